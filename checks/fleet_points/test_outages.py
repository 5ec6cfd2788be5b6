"""Hosts that go away: one that cannot be reached is named while the others converge; a change cut short by a power
cut or a clean shutdown of its host is put back at boot, before the agent starts, its environment and settings with
it, and leaves no task's arguments, its secrets among them, on the host, however long another program's dpkg holds
dpkg's lock there, a run meanwhile failing within its wait naming the recovery, and that dpkg's start of the agent
never waiting on it for good; the next run says that it was interrupted; one stopped by hand while dpkg unpacks lets
dpkg end first, then is rolled back whole."""

import base64
import time

import pytest

from fleetlib import (ARM, CANARY, ENVIRONMENT, SETTINGS, THIRD, TRIXIE, Line, commands, expect_canary_proved,
                      expect_rolled_back, processes, running, wait_for)

BAD = Line("echo 'agent: up for a while, then giving up'; touch /run/agent-started; exec sleep 15")
CUT_TOKEN = 'CUT-S3CRET-in-the-gate'


def recovered(fleet):
    """What the canary's recovery said at its last boot."""
    return [line for line in fleet.run(CANARY, 'journalctl -b -u yrnagent-recover -o cat --no-pager').splitlines()
            if line.startswith('interrupted during')]


def warned(play):
    """Whether the play warned, once, that the canary's last change was interrupted."""
    return len(set(warning for warning in play.warnings(CANARY) if warning.startswith(
        'The last change of the agent on %s was interrupted: interrupted during' % CANARY))) == 1


def play_until(fleet, controller, lines, marker, **variables):
    """Starts a play of lines from controller, and returns it once file marker exists on the canary."""
    fleet.run(CANARY, 'rm -f %s', marker)
    playing = fleet.play(controller, lines, wait=False, **variables)
    assert wait_for(lambda: fleet.host(CANARY).file(marker).exists), marker
    return playing


def test_an_unreachable_host_is_named_while_the_others_converge_and_lose_their_pin(fleet):
    fleet.converge(version=fleet.current, pinned=True)
    fleet.shut_down(TRIXIE)
    try:
        play = fleet.play('bookworm', THIRD)
        assert play.hosts('unreachable', 1) == [TRIXIE]
        status = fleet.play('bookworm', THIRD, playbook='status')
        assert status.status != 0
        assert dict((name, (host['reachable'], host['active'])) for name, host in status.report['hosts'].items()) == {
            CANARY: (True, True), TRIXIE: (False, False), ARM: (True, True)}
        assert [row for row in status.output.splitlines() if row.startswith(TRIXIE + ' ') and ' unreachable ' in row]
        agents = fleet.agents([CANARY, ARM])
        assert dict((name, (agent.view(), agent.pin)) for name, agent in agents.items()) == dict.fromkeys(
            agents, (running(THIRD), None))
    finally:
        fleet.boot(TRIXIE)


def test_a_power_cut_while_the_canary_decides_is_put_back_at_boot_and_reported(fleet, later):
    agents = fleet.converge(version=fleet.current)
    # Its environment and settings as an agent that reads them (test_gate's) takes them.
    fleet.run(CANARY, 'printf %%s %s > %s && chmod 600 %s && printf %%s %s > %s && chmod 640 %s',
              'AGENT_TOKEN="good"\n', ENVIRONMENT, ENVIRONMENT, 'mode: good\n', SETTINGS, SETTINGS)
    files = fleet.files()
    # Without pipelining in Ansible's own settings, as by its default: the playbook turns it on for its plays, so
    # that no task's arguments, the secrets among them, are left in a file on the host.
    playing = play_until(fleet, 'bookworm', BAD, '/run/agent-started', yrnagent_settle_seconds=30,
                         yrnagent_version=later, yrnagent_environment={'AGENT_TOKEN': CUT_TOKEN},
                         yrnagent_files=[dict(path=SETTINGS, content='mode: cut\n')],
                         settings=['ANSIBLE_PIPELINING=False'])
    time.sleep(4)
    fleet.power_cut(CANARY)
    playing.wait()
    fleet.boot(CANARY)
    after = fleet.agents([CANARY])[CANARY]
    assert (after.view(), after.version, after.pin) == (running(agents[CANARY].command), fleet.current, None)
    assert fleet.files() == files
    assert fleet.run(CANARY, 'grep -rlF -e %s -e %s /root /home /tmp /var/tmp 2> /dev/null || true', CUT_TOKEN,
                     base64.b64encode(b'mode: cut\n').decode()) == '', 'a task\'s arguments left on the host'
    assert fleet.run(CANARY, 'dpkg --audit') == ''
    assert recovered(fleet) == [
        'interrupted during restarting the agent (the agent ran another command line), put back at boot: put back '
        'yrnagentrun %s from /var/cache/yrnagent/archives/yrnagentrun_%s_amd64.deb; '
        'removed /etc/apt/preferences.d/yrnagent; put back %s; put back %s' % (fleet.current, fleet.current,
                                                                               ENVIRONMENT, SETTINGS)]
    change = fleet.play('trixie', commands(agents), playbook='status').report['hosts'][CANARY]['last_change']
    assert (change['outcome'], change['version']) == ('interrupted', later)
    play = fleet.play('bookworm', BAD, yrnagent_settle_seconds=30, yrnagent_version=later)
    assert warned(play), play
    expect_rolled_back(fleet, play, agents, 'health gate: the service is inactive',
                       'put back yrnagentrun %s ' % fleet.current)
    assert 'started the agent again with its previous command line: it passes the health gate' in play.failed()[CANARY]
    assert fleet.files() == files


# Another program's dpkg at the canary's next boot, before its recovery (unattended-upgrades or cloud-init finishing
# what an earlier dpkg left): it configures the package, whose postinst, slow while /root/yrnagent-busy is there,
# holds dpkg's lock for 10 minutes, unless the point ends it sooner, then starts the agent and waits for that start.
BUSY_BOOT = """[Unit]
DefaultDependencies=no
Before=yrnagent-recover.service
ConditionPathExists=/root/yrnagent-busy
[Service]
ExecStart=/usr/bin/dpkg --configure -a
ExecStartPost=/usr/bin/timeout 60 /bin/sh -c 'until [ -e /run/postinst-began ]; do sleep 0.1; done'
"""
SLOW = {'preinst': '#!/bin/sh\nif [ -e /run/yrnagent-slow-preinst ]; then touch /run/preinst-began; sleep 25; fi\n',
        'postinst': '#!/bin/sh\nif [ -e /root/yrnagent-busy ]; then touch /run/postinst-began; sleep 600 & '
                    'echo $! > /run/postinst-sleep; wait; fi\n'}


@pytest.mark.parametrize('cut', ('a power cut, then a boot where dpkg is busy', 'its unit stopped by hand'))
def test_a_change_cut_while_dpkg_unpacks_leaves_dpkg_whole_and_the_next_run_installs(fleet, later, cut):
    agents = fleet.converge(version=fleet.current)
    script = 'postinst' if 'power cut' in cut else 'preinst'
    slow = later + ('+slow1' if 'power cut' in cut else '+slow2')
    fleet.variant(slow, 'DEBIAN/' + script, SLOW[script])
    try:
        fleet.run(CANARY, 'touch /run/yrnagent-slow-preinst' if script == 'preinst' else 'touch /root/yrnagent-busy')
        playing = play_until(fleet, 'bookworm', commands(agents), '/run/%s-began' % script, yrnagent_version=slow)
        if cut == 'its unit stopped by hand':
            fleet.run(CANARY, "systemctl stop 'yrnagent-change-*'")
            assert 'interrupted during installing yrnagentrun %s by a stop while the host runs, and rolled back as a ' \
                'failure is' % slow in playing.wait().failed()[CANARY], playing
            after = fleet.agents([CANARY])[CANARY]
            assert (after.active, after.main, after.version) == ('active', agents[CANARY].main, fleet.current)
            assert fleet.run(CANARY, 'ls /var/lib/yrnagent/record.json 2> /dev/null || true') == ''
        else:
            fleet.run(CANARY, 'cd /etc/systemd/system && printf %%s %s > busy-boot.service && '
                      'ln -sf ../busy-boot.service multi-user.target.wants/', BUSY_BOOT)
            fleet.power_cut(CANARY)
            playing.wait()
            fleet.boot(CANARY)
            waiting = fleet.play('bookworm', commands(agents), yrnagent_version=slow, yrnagent_wait_seconds=15)
            assert list(waiting.failed()) == [CANARY] and waiting.failed()[CANARY].startswith(
                "The change, for this host's lock, waited 15 s, the longest a run waits (wait_seconds), for the "
                "boot's recovery of a change cut short, yrnagent-recover.service, which waits for dpkg's lock, which "
                "another program holds"), waiting
            fleet.run(CANARY, 'rm /root/yrnagent-busy && kill "$(cat /run/postinst-sleep)"')  # 10 minutes cut short
            assert wait_for(lambda: fleet.run(CANARY, 'systemctl show -P ActiveState yrnagent-recover busy-boot')
                            .split() == ['inactive', 'inactive']), 'the other dpkg, and the recovery, ended'
            assert wait_for(lambda: fleet.agents([CANARY])[CANARY].runs(agents[CANARY].command)), 'the agent restarted'
            after = fleet.agents([CANARY])[CANARY]
            assert (after.view(), after.version) == (running(agents[CANARY].command), fleet.current)
            assert [line for line in recovered(fleet) if line.startswith(
                'interrupted during installing yrnagentrun %s, put back at boot: ' % slow)
                and 'put back yrnagentrun %s from ' % fleet.current in line], recovered(fleet)
            assert fleet.run(CANARY, 'systemctl show -P Result yrnagent-recover busy-boot').split() == ['success'] * 2
            assert "waiting for dpkg's lock" in fleet.run(CANARY, 'journalctl -b -u yrnagent-recover -o cat')
        assert fleet.run(CANARY, 'dpkg --audit; apt-get check -qq 2>&1 || echo apt-get check failed') == ''
        play = fleet.play('bookworm', commands(agents), yrnagent_version=slow)
    finally:
        fleet.withdraw(slow)
    assert warned(play) == (cut != 'its unit stopped by hand'), play
    expect_canary_proved(fleet, play, agents, slow, slow)


def test_a_clean_shutdown_during_the_gate_and_with_nothing_in_flight_boots_the_agents_as_before(fleet):
    agents = fleet.converge()
    playing = play_until(fleet, 'trixie', BAD, '/run/agent-started', yrnagent_settle_seconds=30)
    time.sleep(4)
    fleet.each(fleet.shut_down, (CANARY, TRIXIE))
    playing.wait()
    for name in (CANARY, TRIXIE):
        fleet.boot(name, wait=False)
    fleet.each(fleet.answering, (CANARY, TRIXIE))
    after = fleet.agents()
    assert dict((name, (agent.view(), agent.version)) for name, agent in after.items()) == dict(
        (name, (running(agent.command), agent.version)) for name, agent in agents.items())
    assert processes(after, [ARM]) == processes(agents, [ARM])
    assert fleet.each(lambda name: fleet.run(name, "systemctl list-units --all --state=failed --no-legend 'yrnagent*'"),
                      (CANARY, TRIXIE)) == {CANARY: '', TRIXIE: ''}
    assert recovered(fleet) == ['interrupted during restarting the agent (the agent ran another command line), '
                                'put back at boot']
    assert fleet.run(TRIXIE, 'systemctl show -P ConditionResult yrnagent-recover') == 'no'
