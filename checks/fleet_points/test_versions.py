"""Versions: a repository that is not the operator's brings nothing; an upgrade restarts the canary's agent through
the gate and leaves the others running the launcher it replaced, named, until restart on upgrade restarts them one
batch at a time; a pin to an older version waits for apt's locks and holds against full-upgrade; an upgrade to a
launcher that cannot start is caught at the canary. Beside them, an apt source that does not answer."""

import re
import subprocess

import pytest

from fleetlib import ARM, CANARY, HOSTS, TRIXIE, Line, running, wait_for

# Holds apt's and dpkg's locks as apt's daily job does, for sys.argv[1] seconds, then writes when it let them go.
HOLD_LOCKS = '''
import fcntl, sys, time
locks = [open(path, 'a') for path in ('/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock',
                                      '/var/lib/apt/lists/lock', '/var/cache/apt/archives/lock')]
for lock in locks:
    fcntl.lockf(lock, fcntl.LOCK_EX)
open('/run/apt-locked', 'w').close()
time.sleep(float(sys.argv[1]))
open('/run/apt-released', 'w').write('%d' % time.time())
'''


@pytest.fixture
def unrelated(fleet):
    """An apt source on every host where nothing answers."""
    fleet.each(lambda name: fleet.run(name, 'echo %s > /etc/apt/sources.list.d/unrelated.list',
                                      'deb http://%s/unrelated stable main' % fleet.unrelated))


def lines_of(agents):
    return dict((name, Line(agent.line, agent.args)) for name, agent in agents.items())


def replaced(play):
    """The hosts that the play named as running a launcher that an upgrade replaced."""
    return [name for name in HOSTS if any('The agent on %s runs under a launcher that an upgrade replaced' % name
                                          in warning for warning in play.warnings(name))]


def expect_canary_proved(fleet, play, agents):
    """After a change of version: the canary restarted with its line, the others' launchers and agents kept and
    named as running a replaced launcher."""
    assert play.status == 0, play
    assert replaced(play) == [TRIXIE, ARM]
    after = fleet.agents()
    assert after[CANARY].view() == running(Line(agents[CANARY].line, agents[CANARY].args))
    assert after[CANARY].main != agents[CANARY].main
    assert dict((name, after[name].process()[:2]) for name in (TRIXIE, ARM)) == dict(
        (name, agents[name].process()[:2]) for name in (TRIXIE, ARM))
    return after


def expect_restarted_in_turn(agents, before, settle):
    """Every agent runs its line, each launcher started settle seconds or more after the one before it."""
    assert dict((name, agent.view()) for name, agent in agents.items()) == dict(
        (name, running(Line(agent.line, agent.args))) for name, agent in before.items())
    starts = [agents[name].started for name in HOSTS]
    assert all(later - earlier >= settle * 1000000 for earlier, later in zip(starts, starts[1:])), starts


@pytest.mark.parametrize('tampering, controller', [('release changed after signing', 'trixie'),
                                                   ('signed by another key', 'bookworm')])
def test_a_tampered_repository_fails_every_host_with_apts_words(fleet, later, tampering, controller):
    agents = fleet.converge()
    if tampering == 'signed by another key':
        fleet.sh('publish', fleet.stranger)
    else:
        subprocess.run(['sed', '-i', 's/^Origin: YRNAgentRun$/Origin: Someone else/'] + [
            '%s/dists/%s/%s' % (fleet.public, suite, name) for suite in ('bookworm', 'trixie')
            for name in ('InRelease', 'Release')], check=True)
    try:
        play = fleet.play(controller, lines_of(agents), yrnagent_version='latest')
    finally:
        fleet.sh('publish', fleet.operator)
    words = 'GPG error|OpenPGP signature verification failed|NO_PUBKEY|BADSIG|signatures were invalid'
    assert [name for name, said in play.failed().items() if re.search(words, said)] == list(HOSTS), play
    assert dict((name, agent.process()) for name, agent in fleet.agents().items()) == dict(
        (name, agent.process()) for name, agent in agents.items())


def test_latest_upgrades_every_host_restarting_the_canary_alone_and_naming_replaced_launchers(fleet, later, unrelated):
    agents = fleet.converge(version=fleet.current)
    play = fleet.play('trixie', lines_of(agents), yrnagent_version='latest')
    after = expect_canary_proved(fleet, play, agents)
    assert set(agent.version for agent in after.values()) == {later}


def test_a_pin_to_an_older_version_waits_for_apts_locks_and_holds_against_full_upgrade(fleet, later, unrelated):
    agents = fleet.converge(version=later)
    fleet.run(CANARY, 'rm -f /run/apt-locked /run/apt-released && '
              'systemd-run --quiet --collect --unit yrnagent-check-apt-locks python3 -c %s 40', HOLD_LOCKS)
    assert wait_for(lambda: fleet.host(CANARY).file('/run/apt-locked').exists), "apt's locks, held"
    play = fleet.play('bookworm', lines_of(agents), yrnagent_version=fleet.current)
    installed = [line for line in fleet.host(CANARY).file('/var/log/dpkg.log').content_string.splitlines()
                 if ' status installed yrnagentrun:' in line][-1]
    assert int(fleet.run(CANARY, 'date -d %s +%%s', ' '.join(installed.split()[:2]))) >= int(
        fleet.host(CANARY).file('/run/apt-released').content_string)
    fleet.each(lambda name: fleet.run(name, 'apt-get -qq update 2> /dev/null; '
                                      'DEBIAN_FRONTEND=noninteractive apt-get -qq -y full-upgrade > /dev/null'))
    after = expect_canary_proved(fleet, play, agents)
    assert set((agent.version, agent.pin) for agent in after.values()) == {(fleet.current, fleet.current)}


def test_restart_on_upgrade_restarts_replaced_launchers_one_batch_at_a_time(fleet, later, unrelated):
    agents = fleet.agents()
    if not (set((agent.version, agent.pin) for agent in agents.values()) == {(fleet.current, fleet.current)} and
            [agent.launcher for agent in agents.values()] == ['installed', 'replaced', 'replaced']):
        agents = fleet.converge(version=later)
        fleet.rollout(lines_of(agents), yrnagent_version=fleet.current)
        agents = fleet.agents()
    play = fleet.play('trixie', lines_of(agents), yrnagent_restart_on_upgrade=True, yrnagent_settle_seconds=3,
                      yrnagent_batches=[1], yrnagent_version=fleet.current)
    assert play.status == 0, play
    assert play.hosts('changed', 1) == [TRIXIE, ARM]
    expect_restarted_in_turn(fleet.agents(), agents, 3)


def test_latest_with_restart_on_upgrade_unpins_and_restarts_one_batch_at_a_time(fleet, later, unrelated):
    agents = fleet.converge(version=fleet.current, pinned=True)
    play = fleet.play('bookworm', lines_of(agents), yrnagent_restart_on_upgrade=True, yrnagent_settle_seconds=3,
                      yrnagent_batches=[1], yrnagent_version='latest')
    assert play.status == 0, play
    assert play.hosts('changed', 1) == list(HOSTS)
    after = fleet.agents()
    assert set((agent.version, agent.pin) for agent in after.values()) == {(later, None)}
    expect_restarted_in_turn(after, agents, 3)


def test_an_upgrade_to_a_launcher_that_cannot_start_is_rolled_back_at_the_canary(fleet, later):
    agents = fleet.converge(version=fleet.current, pinned=True)
    broken = later + '+broken1'
    fleet.variant(broken, launcher='#!/bin/sh\necho "YRNAgentRun: this build cannot start" >&2\nexit 1\n')
    try:
        play = fleet.play('trixie', lines_of(agents), yrnagent_version='latest')
    finally:
        fleet.withdraw(broken)
    assert play.status != 0
    assert list(play.failed()) == [CANARY], play
    failure = play.results(CANARY)[-1]['result']
    assert 'the launcher is upgraded to %s' % broken in failure['msg'] and 'health gate: ' in failure['msg'], failure
    assert 'put back yrnagentrun %s from /var/cache/yrnagent/' % fleet.current in '\n'.join(failure['rolled_back'])
    after = fleet.agents()
    assert after[CANARY].view() == running(Line(agents[CANARY].line, agents[CANARY].args))
    assert (after[CANARY].version, after[CANARY].pin) == (fleet.current, fleet.current)
    assert dict((name, after[name].process()) for name in (TRIXIE, ARM)) == dict(
        (name, agents[name].process()) for name in (TRIXIE, ARM))
