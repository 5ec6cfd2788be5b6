"""Rolling a line out: variables refused before any host is touched, check mode and its diff, the first rollout
and the exact line it hands the agent, in the inventory's batches, a run that changes nothing, a change for one
host, hosts that strayed from their line, and two runs of one change at once."""

import re

import pytest

from fleetlib import (AGENT, ARM, CANARY, CONTROLLERS, FIRST, FOURTH, HOSTS, MIXED, ROLLOUT, SECOND, TRIXIE, Line,
                      running)

BOTH = pytest.mark.parametrize('controller', CONTROLLERS)


def processes(agents):
    return dict((name, agent.process()) for name, agent in agents.items())


def views(agents):
    return dict((name, agent.view()) for name, agent in agents.items())


def test_bad_variables_fail_every_host_before_any_is_touched(fleet):
    agents, apt = fleet.agents(), fleet.apt_states()
    cases = (
        ('bookworm', None, {}, "command must be set to the agent's command line"),
        ('trixie', None, {'yrnagent_command': 'first line\nsecond line'}, 'holds a newline or a NUL byte'),
        ('bookworm', Line(AGENT + " 'front office"), {}, "does not parse in the host's /bin/sh: .*Syntax error"))
    for controller, lines, variables, words in cases:
        play = fleet.play(controller, lines, **variables)
        assert play.status == 2
        assert [name for name, said in play.failed().items() if re.search(words, said)] == list(HOSTS), play
    assert processes(fleet.agents()) == processes(agents)
    assert fleet.apt_states() == apt


@BOTH
def test_check_mode_on_hosts_without_the_package_shows_version_and_line(fleet, controller):
    fleet.absent()
    apt = fleet.apt_states()
    play = fleet.play(controller, FIRST, '--check', '--diff')
    assert play.status == 0
    assert play.hosts('changed', 0) == []
    assert play.output.count('yrnagentrun %s would replace nothing' % fleet.newest()) == 3, play
    assert len(re.findall('^[+]YRNAGENT_COMMAND=', play.output, re.M)) == 3, play
    assert fleet.apt_states() == apt


def test_first_rollout_hands_the_agent_its_exact_line_in_the_inventorys_batches(fleet):
    fleet.absent()
    play = fleet.play('trixie', FIRST)
    assert play.status == 0
    assert play.batches(ROLLOUT) == [[CANARY], [TRIXIE, ARM]]
    agents = fleet.agents()
    assert views(agents) == dict.fromkeys(HOSTS, running(FIRST))
    assert set(agent.version for agent in agents.values()) == {fleet.newest()}


def test_a_second_run_changes_nothing(fleet):
    agents = fleet.converge(FIRST)
    play = fleet.play('bookworm', FIRST)
    assert play.status == 0
    assert play.hosts('changed', 0) == list(HOSTS)
    assert processes(fleet.agents()) == processes(agents)


@BOTH
def test_check_mode_shows_a_new_line_with_its_diff_and_changes_nothing(fleet, controller):
    agents = fleet.converge(FIRST)
    files = fleet.files()
    play = fleet.play(controller, SECOND, '--check', '--diff')
    assert play.status == 0
    assert play.hosts('changed', 0) == []
    assert len(re.findall('^[+]YRNAGENT_COMMAND=', play.output, re.M)) == 3, play
    after = fleet.agents()
    assert processes(after) == processes(agents)
    assert views(after) == dict.fromkeys(HOSTS, running(FIRST))
    assert fleet.files() == files


def test_a_change_for_one_host_restarts_that_host_alone(fleet):
    agents = fleet.converge(FIRST)
    play = fleet.play('bookworm', MIXED)
    assert play.status == 0
    assert play.hosts('changed', 0) == [CANARY, ARM]
    after = fleet.agents()
    assert views(after) == dict((name, running(line)) for name, line in MIXED.items())
    assert after[TRIXIE].main != agents[TRIXIE].main
    assert processes(after) == dict(processes(agents), **{TRIXIE: after[TRIXIE].process()})


def test_an_agent_stopped_by_hand_is_started_through_the_gate_and_reported(fleet):
    agents = fleet.converge(MIXED)
    fleet.run(ARM, 'systemctl stop yrnagent')
    play = fleet.play('trixie', MIXED)
    assert play.status == 0
    assert play.hosts('changed', 1) == [ARM]
    after = fleet.agents()
    assert views(after) == dict((name, running(line)) for name, line in MIXED.items())
    assert processes(after) == dict(processes(agents), **{ARM: after[ARM].process()})


def test_a_drifting_line_is_restarted_and_a_line_quoted_otherwise_left_alone(fleet):
    agents = fleet.converge(MIXED)
    # A file that holds the wanted line while the agent runs another, as a run cut short before its restart leaves.
    fleet.run(TRIXIE, 'cp /etc/default/yrnagent /run/wanted && echo %s >> /etc/default/yrnagent && '
              'systemctl restart yrnagent && mv /run/wanted /etc/default/yrnagent',
              "YRNAGENT_COMMAND='%s by-hand'" % AGENT)
    # The canary's line again, every character escaped by a backslash, outside quotes, where the role quoted it.
    file = fleet.host(CANARY).file('/etc/default/yrnagent')
    requoted = re.sub('^YRNAGENT_COMMAND=.*$', lambda line: 'YRNAGENT_COMMAND=' + ''.join('\\' + c for c in FIRST.text),
                      file.content_string, flags=re.M)
    fleet.run(CANARY, 'printf %%s %s > /etc/default/yrnagent', requoted)
    status = fleet.play('bookworm', MIXED, playbook='status')
    assert status.status != 0
    assert dict((name, host['line_drift']) for name, host in status.report['hosts'].items()) == {
        CANARY: False, TRIXIE: True, ARM: False}
    assert status.failed()['localhost'] == ('1 of 3 hosts are not well: %s (runs another line than its file; '
                                            'differs from the wanted state: another line)' % TRIXIE)
    play = fleet.play('bookworm', MIXED)
    assert play.status == 0
    assert play.hosts('changed', 1) == [TRIXIE]
    assert file.content_string == requoted
    after = fleet.agents()
    assert views(after) == dict((name, running(line)) for name, line in MIXED.items())
    assert processes(after) == dict(processes(agents), **{TRIXIE: after[TRIXIE].process()})
    fleet.run(CANARY, 'systemctl restart yrnagent')
    assert fleet.agents([CANARY])[CANARY].view() == running(FIRST)


def test_two_runs_of_one_change_started_together_both_end_and_neither_rolls_back(fleet):
    if all(agent.runs(FOURTH) for agent in fleet.agents().values()):
        fleet.converge(MIXED)
    runs = [fleet.play(controller, FOURTH, wait=False) for controller in CONTROLLERS]
    for play in [run.wait() for run in runs]:
        assert play.status == 0, play
        assert not any(result['result'].get('rolled_back') for result in play.results()), play
    assert views(fleet.agents()) == dict.fromkeys(HOSTS, running(FOURTH))
