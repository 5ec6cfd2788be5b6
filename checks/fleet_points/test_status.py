"""The status playbook reads the fleet as it is, changing nothing, for real and in check mode alike: each host's
last change, its lines named by their digests alone, and, given a wanted version, each host that differs. Its
report is made by an action on the controller, so both controllers read it."""

import json

import pytest

from fleetlib import AGENT, CANARY, CONTROLLERS, FOURTH, HOSTS, THIRD, Line, digest


def rolled_back_at_the_canary(fleet):
    """Brings the hosts to this version, the canary's last change rolled back and the others' applied; returns
    what each host says of its agent."""
    agents = fleet.converge(version=fleet.current)
    kept = fleet.last_changes()
    others = [name for name in HOSTS if name != CANARY]
    if any((kept[name] or {}).get('outcome') != 'applied' for name in others):
        lines = dict((name, Line(agents[name].line)) for name in HOSTS)
        lines.update((name, THIRD if agents[name].runs(FOURTH) else FOURTH) for name in others)
        agents = fleet.converge(lines, version=fleet.current)
    if (kept[CANARY] or {}).get('outcome') != 'rolled back':
        play = fleet.play('bookworm', Line("echo 'agent: giving up'; exec sleep 2"), yrnagent_settle_seconds=5)
        assert list(play.failed()) == [CANARY], play
    return fleet.agents()


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_status_reports_each_hosts_last_change_and_line_changing_nothing(fleet, controller):
    agents = rolled_back_at_the_canary(fleet)
    files = fleet.files()
    lines = dict((name, Line(agent.line)) for name, agent in agents.items())
    for mode in ((), ('--check',)):
        status = fleet.play(controller, lines, *mode, playbook='status')
        assert status.status == 0, status
        assert status.hosts('changed', 0) == list(HOSTS)
        assert dict((name, (host['reachable'], host['active'], host['line_drift'], host['pid_file_ok'],
                            host['launcher_replaced'], host['last_change']['outcome'], host['version'],
                            host['line_sha256'])) for name, host in status.report['hosts'].items()) == dict(
            (name, (True, True, False, True, False, 'rolled back' if name == CANARY else 'applied', fleet.current,
                    digest(agents[name].line))) for name in HOSTS)
        # The operator's table, which names the canary's last change.
        assert len([row for row in status.output.splitlines()
                    if row.startswith(CANARY + ' ') and ' rolled back 20' in row]) == 1
        assert AGENT not in json.dumps(status.report)
    after = fleet.agents()
    assert dict((name, agent.process()) for name, agent in after.items()) == dict(
        (name, agent.process()) for name, agent in agents.items())
    assert fleet.files() == files
    status = fleet.play(controller, lines, playbook='status', yrnagent_version=fleet.later)
    assert status.status != 0
    assert status.failed()['localhost'] == '3 of 3 hosts are not well: ' + ', '.join(
        '%s (differs from the wanted state: version %s)' % (name, fleet.current) for name in HOSTS)
