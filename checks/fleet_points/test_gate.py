"""The health gate: a change that fails it stops at the canary, which gets back its line byte for byte and its
version from the package file it kept, while the other hosts are left alone; and a change runs to its end on its
host when its controller goes away."""

import os
import signal
import time

from fleetlib import CANARY, Line, wait_for


def processes(agents):
    return dict((name, agent.process()) for name, agent in agents.items() if name != CANARY)


def expect_rolled_back(fleet, play, words, rolled_back, agents, files):
    """The play failed at the canary alone, in words, having rolled back as rolled_back says; the canary runs its
    line and version as before, with no pin; every file as before and the other hosts untouched."""
    assert play.status != 0
    assert list(play.failed()) == [CANARY], play
    failure = play.results(CANARY)[-1]['result']
    assert words in failure['msg'] and rolled_back in '\n'.join(failure['rolled_back']), failure
    after = fleet.agents()
    assert after[CANARY].view() == agents[CANARY].view()
    assert (after[CANARY].version, after[CANARY].pin) == (fleet.current, None)
    assert fleet.files() == files
    assert processes(after) == processes(agents)


def test_an_agent_that_ends_fails_the_gate_at_the_canary_which_is_rolled_back(fleet, later):
    agents, files = fleet.converge(version=fleet.current), fleet.files()
    words = 'agent: the site does not answer, giving up'
    play = fleet.play('trixie', Line("echo '%s'; exec sleep 2" % words), yrnagent_settle_seconds=5)
    expect_rolled_back(fleet, play, words, 'started the agent again with its previous command line: '
                       'it passes the health gate', agents, files)


def test_a_failing_health_command_with_an_upgrade_while_the_version_is_withdrawn_is_rolled_back(fleet, later):
    agents, files = fleet.converge(version=fleet.current), fleet.files()
    fleet.withdraw(fleet.current)
    try:
        # The health command holds for every line but the new one.
        play = fleet.play('bookworm', Line(agents[CANARY].line + ' --moved'), yrnagent_version=later,
                          yrnagent_health_command='! grep -qa -- --moved /run/agent.args')
    finally:
        fleet.publish(fleet.current)
    expect_rolled_back(fleet, play, 'the health command exited with status 1',
                       'put back yrnagentrun %s from /var/cache/yrnagent/archives/yrnagentrun_%s_amd64.deb'
                       % (fleet.current, fleet.current), agents, files)
    assert 'started the agent again with its previous command line' in play.failed()[CANARY]


def test_a_change_whose_controller_is_killed_runs_to_its_end_on_the_canary(fleet):
    agents = fleet.converge()
    since = fleet.run(CANARY, 'date +%s')
    running = fleet.play('trixie', Line("echo 'agent: giving up'; exec sleep 2"), wait=False,
                         yrnagent_settle_seconds=30)

    def changing():
        return fleet.host(CANARY).run('systemctl list-units --no-legend --state=active,activating "yrnagent-change-*" '
                                      '| grep -q .').rc == 0
    assert wait_for(changing), 'the canary\'s change began'
    while fleet.controller_processes('trixie'):
        for pid in fleet.controller_processes('trixie'):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it ended meanwhile
        time.sleep(0.1)
    running.wait()
    assert wait_for(lambda: not changing(), 60), 'the canary\'s change ended within a minute of its controller'
    after = fleet.agents()
    assert after[CANARY].view() == agents[CANARY].view()
    journal = fleet.run(CANARY, "journalctl -u 'yrnagent-change-*' --since @%s -o cat --no-pager" % since)
    assert journal.count('started the agent again with its previous command line: it passes the health gate') == 1
    assert processes(after) == processes(agents)
