"""The status playbook reads the fleet as it is, changing nothing, for real and in check mode alike: each host's
last change, its lines named by digests keyed with the host's own key alone, and, given a wanted version, each host
that differs; a host
whose pid file is wrong is not well, and a run that reads no host fails. Its report is made by an action on the
controller, so both controllers read it. Between runs, each host's node exporter serves the agent's metrics."""

import base64
import calendar
import hashlib
import hmac
import json
import subprocess
import time

import pytest

from fleetlib import (AGENT, CANARY, CONTROLLERS, FOURTH, HOSTS, METRICS_INTERVAL, OTHERS, THIRD, TRIXIE, Line,
                      commands, wait_for)


def rolled_back_at_the_canary(fleet):
    """Brings the hosts to this version, the canary's last change rolled back and the others' applied; returns
    what each host says of its agent."""
    agents = fleet.converge(version=fleet.current)
    outcomes = fleet.each(lambda name: json.loads(fleet.run(
        name, 'cat /var/lib/yrnagent/last-change.json 2> /dev/null || echo {}')).get('outcome'))
    if [outcomes[name] for name in OTHERS] != ['applied'] * 2:
        fleet.converge(dict((name, agent.command if name == CANARY else THIRD if agent.runs(FOURTH) else FOURTH)
                            for name, agent in agents.items()), version=fleet.current)
    if outcomes[CANARY] != 'rolled back':
        play = fleet.play('bookworm', Line("echo 'agent: giving up'; exec sleep 2"), yrnagent_settle_seconds=5)
        assert list(play.failed()) == [CANARY], play
    return fleet.agents()


def keyed(fleet, name, line):
    """The digest that host name gives line, with the key it keeps, or None where it has none."""
    key = base64.b64decode(fleet.run(name, 'base64 -w0 /var/lib/yrnagent/digest.key 2> /dev/null || true'))
    return hmac.new(key, line.encode(), hashlib.sha256).hexdigest() if key else None


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_status_reports_each_hosts_last_change_and_line_changing_nothing(fleet, controller):
    agents = rolled_back_at_the_canary(fleet)
    files = fleet.files()
    lines = commands(agents)
    digests = dict((name, keyed(fleet, name, agent.line)) for name, agent in agents.items())
    for mode in ((), ('--check',)):
        status = fleet.play(controller, lines, *mode, playbook='status')
        assert status.status == 0, status
        assert status.hosts('changed', 0) == list(HOSTS)
        assert status.report['msg'] == 'all 3 hosts are well'
        assert dict((name, (host['well'], host['reachable'], host['active'], host['line_drift'], host['pid_file_ok'],
                            host['launcher_replaced'], host['last_change']['outcome'], host['version'],
                            host['line_sha256'])) for name, host in status.report['hosts'].items()) == dict(
            (name, (True, True, True, False, True, False, 'rolled back' if name == CANARY else 'applied',
                    fleet.current, digests[name])) for name in HOSTS)
        assert status.report['format'] == 2 and all(host['read_at'] for host in status.report['hosts'].values())
        # The operator's table, which names the canary's last change.
        assert len([row for row in status.output.splitlines()
                    if row.startswith(CANARY + ' ') and ' rolled back 20' in row]) == 1
        assert AGENT not in json.dumps(status.report) and not any(
            hashlib.sha256(agent.line.encode()).hexdigest() in json.dumps(status.report) for agent in agents.values())
    assert (fleet.agents(), fleet.files()) == (agents, files)
    status = fleet.play(controller, lines, playbook='status', yrnagent_version=fleet.later)
    assert status.status != 0
    differs = 'differs from the wanted state: version %s' % fleet.current
    assert status.failed() == dict.fromkeys(HOSTS, differs)
    assert status.report['msg'] == '3 of 3 hosts are not well: ' + ', '.join(
        '%s (%s)' % (name, differs) for name in HOSTS)


@pytest.mark.parametrize('case', ('a wrong pid file', 'a mistyped inventory'))
def test_status_fails_a_host_the_gate_would_fail_and_a_run_that_read_no_host(fleet, case):
    agents = fleet.converge()
    if case == 'a wrong pid file':
        fleet.run(CANARY, 'printf 1 > /etc/yrnagent.pid')
        try:
            status = fleet.play('trixie', commands(agents), playbook='status')
        finally:
            fleet.run(CANARY, 'printf %d > /etc/yrnagent.pid' % (agents[CANARY].main + 2))
        words = '/etc/yrnagent.pid holds "1", not MainPID + 2 = %d' % (agents[CANARY].main + 2)
        assert list(status.failed()) == [CANARY] and words in status.failed()[CANARY], status
        assert [name for name, host in status.report['hosts'].items() if not host['well']] == [CANARY]
    else:
        status = fleet.play('bookworm', commands(agents), '-i', '/nonexistent/inventry.yml', playbook='status')
        assert status.report['hosts'] == {}, status
        assert status.report['msg'].startswith('no host was read: the inventory has no group yrnagent'), status
    assert status.status == 2, status


def test_each_hosts_node_exporter_shows_its_agent_drift_last_change_and_keys_within_an_interval(fleet):
    """Every host keeps the agent's metrics (the inventory's yrnagent_metrics_directory), which its own node
    exporter serves: after a change rolled back at the canary, a kill and a line changed by hand."""
    agents = fleet.converge(THIRD, version=fleet.current)  # an agent that reads no token of its own
    token = {'AGENT_TOKEN': 'T0KEN-of-the-metrics'}
    fleet.rollout(commands(agents), yrnagent_environment=token)
    play = fleet.play('trixie', Line("echo 'agent: giving up'; exec sleep 2"), yrnagent_settle_seconds=5,
                      yrnagent_environment=token)
    assert list(play.failed()) == [CANARY], play
    expiry = [line.split(':')[6] for line in subprocess.check_output(
        ['gpg', '--with-colons', '--list-keys', fleet.operator], text=True).splitlines() if line.startswith('pub:')]
    try:
        for name in HOSTS:
            ended = calendar.timegm(time.strptime(json.loads(fleet.run(name, 'cat /var/lib/yrnagent/last-change.json'))[
                'ended'], '%Y-%m-%dT%H:%M:%SZ'))
            outcome = 'rolled back' if name == CANARY else 'applied'
            # Within an interval of the change's end, whose refresh runs as it ends.
            assert wait_for(lambda: 'yrnagent_last_change_timestamp_seconds{outcome="%s"}' % outcome in fleet.scrape(
                name)[0], METRICS_INTERVAL + 20), name
            samples, text = fleet.scrape(name)
            release = 'trixie' if name == TRIXIE else 'bookworm'
            assert dict((sample, value) for sample, value in samples.items() if sample.startswith('yrnagent_')) == {
                'yrnagent_up': 1, 'yrnagent_restarts_total': 0, 'yrnagent_change_in_flight': 0,
                'yrnagent_info{release="%s",version="%s"}' % (release, fleet.current): 1,
                'yrnagent_drift{what="line"}': 0, 'yrnagent_drift{what="environment"}': 0,
                'yrnagent_last_change_timestamp_seconds{outcome="%s"}' % outcome: ended,
                'yrnagent_repository_key_expiry_timestamp_seconds{fingerprint="%s"}' % fleet.operator: int(expiry[0]),
            }, name
            assert [sample for sample in samples if sample.startswith('node_textfile_mtime_seconds{')], samples
            assert token['AGENT_TOKEN'] not in text and AGENT not in text, name
        for name, by_hand, sample in (
                (TRIXIE, 'kill -9 "$(cat /run/agent.pid)"', 'yrnagent_up'),
                (CANARY, "sed -i 's/^YRNAGENT_COMMAND=.*/YRNAGENT_COMMAND=by-hand/' /etc/default/yrnagent",
                 'yrnagent_drift{what="line"}')):
            began = time.monotonic()
            fleet.run(name, by_hand)
            assert wait_for(lambda: fleet.scrape(name)[0][sample] == (sample != 'yrnagent_up'),
                            METRICS_INTERVAL + 20), (name, sample)
            assert time.monotonic() - began < METRICS_INTERVAL + 10, (name, sample)
    finally:
        fleet.rollout(commands(agents))
    assert wait_for(lambda: [fleet.scrape(name)[0]['yrnagent_drift{what="line"}'] for name in HOSTS] == [0] * 3,
                    METRICS_INTERVAL + 20)
