"""The health gate: a change that fails it stops at the canary, which gets back its line byte for byte and its
version, from the package file it kept where the repository no longer has it, or the token in its environment and
its settings file that its agent refused, while the other hosts are left alone; and a change runs to its end on its
host when its controller goes away."""

import os
import signal
import time

import pytest

from fleetlib import (AGENT, CANARY, ENVIRONMENT, OTHERS, SETTINGS, Line, expect_rolled_back, processes, running,
                      wait_for)

AGAIN = 'started the agent again with its previous command line: it passes the health gate'
GIVING_UP = Line("echo 'agent: giving up'; exec sleep 2")
# An agent that reads its token from its environment and its settings from a file, and ends where either is not
# the good one; none at all is good.
READING = Line('[ "${AGENT_TOKEN-good}" = good ] || { echo "agent: token refused"; exit 1; }; [ ! -e %s ] || '
               'grep -qx "mode: good" %s || { echo "agent: settings refused"; exit 1; }; exec %s --from-environment'
               % (SETTINGS, SETTINGS, AGENT), ('--from-environment',))
GOOD = dict(yrnagent_environment={'AGENT_TOKEN': 'good'},
            yrnagent_files=[dict(path=SETTINGS, content='mode: good\n', mode='0640', diff=True)])


@pytest.mark.parametrize('failing', ('an agent that ends', 'a health command that fails with an upgrade',
                                     'a refused token', 'a refused settings file'))
def test_a_change_that_fails_the_gate_is_rolled_back_at_the_canary(fleet, later, failing):
    if 'refused' in failing:
        fleet.converge(READING, version=fleet.current)
        fleet.rollout(READING, **GOOD)
    agents, files = fleet.converge(version=fleet.current), fleet.files()
    if 'refused' in failing:
        refused = dict(GOOD, yrnagent_environment={'AGENT_TOKEN': 'bad'}) if 'token' in failing else dict(
            GOOD, yrnagent_files=[dict(GOOD['yrnagent_files'][0], content='mode: bad\n')])
        play = fleet.play('bookworm' if 'token' in failing else 'trixie', READING, **refused)
        expect_rolled_back(fleet, play, agents, 'agent: %s refused' % failing.split()[2], AGAIN)
        assert 'put back %s' % (ENVIRONMENT if 'token' in failing else SETTINGS) in play.failed()[CANARY]
    elif failing == 'an agent that ends':
        play = fleet.play('trixie', GIVING_UP, yrnagent_settle_seconds=5)
        expect_rolled_back(fleet, play, agents, 'agent: giving up', AGAIN)
    else:
        fleet.withdraw(fleet.current)
        try:
            # The health command holds for every line but the new one.
            play = fleet.play('bookworm', Line(agents[CANARY].line + ' --moved'), yrnagent_version=later,
                              yrnagent_health_command='! grep -qa -- --moved /run/agent.args')
        finally:
            fleet.publish(fleet.current)
        expect_rolled_back(fleet, play, agents, 'the health command exited with status 1',
                           'put back yrnagentrun %s from /var/cache/yrnagent/archives/yrnagentrun_%s_amd64.deb'
                           % (fleet.current, fleet.current))
        assert AGAIN in play.failed()[CANARY]
    assert fleet.files() == files


def test_a_change_whose_controller_is_killed_runs_to_its_end_on_the_canary(fleet):
    agents = fleet.converge()
    since = fleet.run(CANARY, 'date +%s')
    playing = fleet.play('trixie', GIVING_UP, wait=False, yrnagent_settle_seconds=30)
    root = os.path.join(fleet.scratch, 'controller-trixie', 'root')

    def changing():
        return fleet.host(CANARY).run("systemctl list-units --no-legend --state=active,activating 'yrnagent-change-*' "
                                      '| grep -q .').rc == 0

    def controller_processes():
        found = []
        for pid in filter(str.isdigit, os.listdir('/proc')):
            try:
                found += [int(pid)] if os.readlink('/proc/%s/root' % pid) == root else []
            except OSError:
                pass  # it ended meanwhile
        return found
    assert wait_for(changing), "the canary's change began"
    while controller_processes():
        for pid in controller_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it ended meanwhile
        time.sleep(0.1)
    playing.wait()
    assert wait_for(lambda: not changing(), 60), "the canary's change ended within a minute of its controller"
    after = fleet.agents()
    assert after[CANARY].view() == running(agents[CANARY].command)
    journal = fleet.run(CANARY, "journalctl -u 'yrnagent-change-*' --since @%s -o cat --no-pager" % since)
    assert journal.count(AGAIN) == 1
    assert processes(after, OTHERS) == processes(agents, OTHERS)
