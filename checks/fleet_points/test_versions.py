"""Versions: a repository that is not the operator's brings nothing; an upgrade restarts the canary's agent through
the gate and leaves the others running the launcher it replaced, named, until restart on upgrade restarts them one
batch at a time; a pin to an older version waits for apt's locks and holds against full-upgrade; an upgrade to a
launcher that cannot start is caught at the canary; an upgrade leaves the agent's environment file as it is, root's
alone. Beside them, an apt source that does not answer."""

import os
import re
import subprocess

import pytest

from fleetlib import (CANARY, ENVIRONMENT, HOLD_LOCKS, HOSTS, OTHERS, commands, expect_canary_proved,
                      expect_rolled_back, processes, running, wait_for)


@pytest.fixture
def unrelated(fleet):
    """An apt source on every host where nothing answers."""
    fleet.each(lambda name: fleet.run(name, 'echo %s > /etc/apt/sources.list.d/unrelated.list',
                                      'deb http://%s/unrelated stable main' % fleet.unrelated))
    yield
    fleet.each(lambda name: fleet.run(name, 'rm -f /etc/apt/sources.list.d/unrelated.list'))


@pytest.mark.parametrize('tampering, controller', (('release changed after signing', 'trixie'),
                                                   ('signed by another key', 'bookworm')))
def test_a_tampered_repository_fails_every_host_with_apts_words(fleet, later, tampering, controller):
    agents = fleet.converge()
    if tampering == 'signed by another key':
        for dists in ('%s/dists/%s/' % (fleet.public, suite) for suite in ('bookworm', 'trixie')):
            for signed, how in (('InRelease', '--clearsign'), ('Release.gpg', '-abs')):
                os.unlink(dists + signed)
                subprocess.run(['gpg', '--batch', '--local-user', fleet.stranger, how, '--output', dists + signed,
                                dists + 'Release'], check=True, capture_output=True)
    else:
        subprocess.run(['sed', '-i', 's/^Origin: YRNAgentRun$/Origin: Someone else/'] + [
            '%s/dists/%s/%s' % (fleet.public, suite, name) for suite in ('bookworm', 'trixie')
            for name in ('InRelease', 'Release')], check=True)
    states = fleet.apt_states()
    try:
        play = fleet.play(controller, commands(agents), yrnagent_version='latest')
    finally:
        fleet.sh('publish', fleet.operator, '--restore')
    words = 'GPG error|OpenPGP signature verification failed|NO_PUBKEY|BADSIG|signatures were invalid'
    assert [name for name, said in play.failed().items() if re.search(words, said)] == list(HOSTS), play
    assert (processes(fleet.agents()), fleet.apt_states()) == (processes(agents), states)


def test_latest_upgrades_every_host_restarting_the_canary_alone_and_naming_replaced_launchers(fleet, later, unrelated):
    agents = fleet.converge(version=fleet.current)
    fleet.each(lambda name: fleet.run(name, 'printf %%s %s > %s && chmod 600 %s', 'UPGRADE_NOTE="kept"\n',
                                      ENVIRONMENT, ENVIRONMENT))
    files = fleet.files()
    expect_canary_proved(fleet, fleet.play('trixie', commands(agents), yrnagent_version='latest',
                                           yrnagent_environment={'UPGRADE_NOTE': 'kept'}), agents, later, None)
    assert fleet.files() == files and all('\n600 root root ' in held for held in files.values()), files


def test_a_pin_to_an_older_version_waits_for_apts_locks_and_holds_against_full_upgrade(fleet, later, unrelated):
    agents = fleet.converge(version=later)
    fleet.run(CANARY, 'rm -f /run/apt-locked /run/apt-released && '
              'systemd-run --quiet --collect --unit yrnagent-check-apt-locks python3 -c %s 40', HOLD_LOCKS)
    assert wait_for(lambda: fleet.host(CANARY).file('/run/apt-locked').exists), "apt's locks, held"
    play = fleet.play('bookworm', commands(agents), yrnagent_version=fleet.current)
    installed = [line for line in fleet.host(CANARY).file('/var/log/dpkg.log').content_string.splitlines()
                 if ' status installed yrnagentrun:' in line][-1]
    assert int(fleet.run(CANARY, 'date -d %s +%%s', ' '.join(installed.split()[:2]))) >= int(
        fleet.host(CANARY).file('/run/apt-released').content_string)
    fleet.each(lambda name: fleet.run(name, 'apt-get -qq update 2> /dev/null; '
                                      'DEBIAN_FRONTEND=noninteractive apt-get -qq -y full-upgrade > /dev/null'))
    expect_canary_proved(fleet, play, agents, fleet.current, fleet.current)


@pytest.mark.parametrize('version, controller', (('', 'trixie'), ('latest', 'bookworm')), ids=('pinned', 'latest'))
def test_restart_on_upgrade_restarts_launchers_one_batch_at_a_time(fleet, later, unrelated, version, controller):
    """With the version pinned, the launchers that an upgrade replaced; with latest, every host's upgraded, and the
    pin removed."""
    agents = fleet.agents()
    if version:
        agents = fleet.converge(version=fleet.current, pinned=True)
    elif [(agent.version, agent.pin, agent.launcher) for agent in agents.values()] != [
            (fleet.current, fleet.current, 'installed')] + [(fleet.current, fleet.current, 'replaced')] * 2:
        fleet.rollout(commands(fleet.converge(version=later)), yrnagent_version=fleet.current)
        agents = fleet.agents()
    play = fleet.play(controller, commands(agents), yrnagent_restart_on_upgrade=True, yrnagent_settle_seconds=3,
                      yrnagent_batches=[1], yrnagent_version=version or fleet.current)
    assert play.status == 0 and play.hosts('changed', 1) == list(HOSTS if version else OTHERS), play
    after = fleet.agents()
    assert dict((name, (agent.view(), agent.version, agent.pin)) for name, agent in after.items()) == dict(
        (name, (running(agent.command), later if version else fleet.current, None if version else fleet.current))
        for name, agent in agents.items())
    starts = [after[name].started for name in HOSTS]
    assert all(second - first >= 3000000 for first, second in zip(starts, starts[1:])), starts


def test_an_upgrade_to_a_launcher_that_cannot_start_is_rolled_back_at_the_canary(fleet, later):
    agents = fleet.converge(version=fleet.current, pinned=True)
    broken = later + '+broken1'
    fleet.variant(broken, 'usr/sbin/YRNAgentRun', '#!/bin/sh\necho "YRNAgentRun: cannot start" >&2\nexit 1\n')
    try:
        play = fleet.play('trixie', commands(agents), yrnagent_version='latest')
    finally:
        fleet.withdraw(broken)
    expect_rolled_back(fleet, play, agents, 'the launcher is upgraded to %s' % broken,
                       'put back yrnagentrun %s from /var/cache/yrnagent/' % fleet.current, fleet.current)
    assert 'health gate: ' in play.failed()[CANARY]
