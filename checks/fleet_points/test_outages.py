"""Hosts that go away: one that cannot be reached is named while the others converge; a change cut short by a power
cut or a clean shutdown of its host is put back at boot, before the agent starts, and the next run says that it was
interrupted."""

import time

from fleetlib import ARM, CANARY, THIRD, TRIXIE, Line, running, wait_for

BAD = Line("echo 'agent: up for a while, then giving up'; touch /run/agent-started; exec sleep 15")
SLOW_PREINST = '#!/bin/sh\nif [ -e /run/yrnagent-slow-preinst ]; then touch /run/yrnagent-preinst-began; sleep 25; fi\n'


def lines_of(agents):
    return dict((name, Line(agent.line, agent.args)) for name, agent in agents.items())


def processes(agents, names):
    return dict((name, agents[name].process()[:2]) for name in names)


def recovered(fleet):
    """What the canary's recovery said at its last boot."""
    return [line for line in fleet.run(CANARY, 'journalctl -b -u yrnagent-recover -o cat --no-pager').splitlines()
            if line.startswith('interrupted during')]


def interrupted(play):
    """The distinct warnings of the play that the canary's last change was interrupted."""
    return set(warning for warning in play.warnings(CANARY)
               if 'The last change of the agent on %s was interrupted: interrupted during' % CANARY in warning)


def play_until_the_bad_agent_runs(fleet, controller, **variables):
    """Starts a play of the bad line to a 30 s gate from controller, and waits until the canary's agent has run 4 s."""
    fleet.run(CANARY, 'rm -f /run/agent-started')
    running = fleet.play(controller, BAD, wait=False, yrnagent_settle_seconds=30, **variables)
    assert wait_for(lambda: fleet.host(CANARY).file('/run/agent-started').exists), "the canary's bad agent, started"
    time.sleep(4)
    return running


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
    agents, files = fleet.converge(version=fleet.current), fleet.files()
    playing = play_until_the_bad_agent_runs(fleet, 'bookworm', yrnagent_version=later)
    fleet.power_cut(CANARY)
    playing.wait()
    fleet.boot(CANARY)
    after = fleet.agents()
    assert after[CANARY].view() == agents[CANARY].view()
    assert (after[CANARY].version, after[CANARY].pin) == (fleet.current, None)
    assert fleet.files() == files
    assert fleet.run(CANARY, 'dpkg --audit') == ''
    assert recovered(fleet) == [
        'interrupted during restarting the agent (the agent ran another command line), put back at boot: put back '
        'yrnagentrun %s from /var/cache/yrnagent/archives/yrnagentrun_%s_amd64.deb; '
        'removed /etc/apt/preferences.d/yrnagent' % (fleet.current, fleet.current)]
    status = fleet.play('trixie', lines_of(agents), playbook='status')
    change = status.report['hosts'][CANARY]['last_change']
    assert (change['outcome'], change['version']) == ('interrupted', later)
    play = fleet.play('bookworm', BAD, yrnagent_settle_seconds=30, yrnagent_version=later)
    assert play.status != 0
    assert len(interrupted(play)) == 1, play
    failure = play.results(CANARY)[-1]['result']
    assert 'health gate: the service is inactive' in failure['msg'], failure
    assert 'put back yrnagentrun %s ' % fleet.current in failure['msg'] and (
        'started the agent again with its previous command line: it passes the health gate' in failure['msg']), failure
    after = fleet.agents()
    assert after[CANARY].view() == agents[CANARY].view() and after[CANARY].version == fleet.current
    assert fleet.files() == files
    assert processes(after, (TRIXIE, ARM)) == processes(agents, (TRIXIE, ARM))


def test_a_power_cut_while_dpkg_unpacks_is_put_back_at_boot_and_the_next_run_installs(fleet, later):
    agents = fleet.converge(version=fleet.current)
    slow = later + '+slow1'
    fleet.variant(slow, preinst=SLOW_PREINST)
    try:
        fleet.run(CANARY, 'touch /run/yrnagent-slow-preinst && rm -f /run/yrnagent-preinst-began')
        playing = fleet.play('bookworm', lines_of(agents), wait=False, yrnagent_version=slow)
        assert wait_for(lambda: fleet.host(CANARY).file('/run/yrnagent-preinst-began').exists), 'dpkg, unpacking'
        fleet.power_cut(CANARY)
        playing.wait()
        fleet.boot(CANARY)
        after = fleet.agents([CANARY])[CANARY]
        assert (after.view(), after.version) == (agents[CANARY].view(), fleet.current)
        assert fleet.run(CANARY, 'dpkg --audit; apt-get check -qq 2>&1 || echo apt-get check failed') == ''
        assert [line for line in recovered(fleet) if line.startswith(
            'interrupted during installing yrnagentrun %s, put back at boot: ' % slow)
            and 'put back yrnagentrun %s from ' % fleet.current in line], recovered(fleet)
        play = fleet.play('bookworm', lines_of(agents), yrnagent_version=slow)
    finally:
        fleet.withdraw(slow)
    assert play.status == 0, play
    assert len(interrupted(play)) == 1, play
    after = fleet.agents()
    assert set(agent.version for agent in after.values()) == {slow}
    assert after[CANARY].view() == running(Line(agents[CANARY].line, agents[CANARY].args))
    assert processes(after, (TRIXIE, ARM)) == processes(agents, (TRIXIE, ARM))


def test_a_clean_shutdown_during_the_gate_and_with_nothing_in_flight_boots_the_agents_as_before(fleet):
    agents = fleet.converge()
    playing = play_until_the_bad_agent_runs(fleet, 'trixie')
    fleet.each(fleet.shut_down, (CANARY, TRIXIE))
    playing.wait()
    for name in (CANARY, TRIXIE):
        fleet.boot(name, wait=False)
    fleet.each(fleet.answering, (CANARY, TRIXIE))
    after = fleet.agents()
    assert dict((name, (after[name].view(), after[name].version)) for name in (CANARY, TRIXIE)) == dict(
        (name, (agents[name].view(), agents[name].version)) for name in (CANARY, TRIXIE))
    assert fleet.each(lambda name: fleet.run(name, "systemctl list-units --all --state=failed --no-legend 'yrnagent*'"),
                      (CANARY, TRIXIE)) == {CANARY: '', TRIXIE: ''}
    assert recovered(fleet) == ['interrupted during restarting the agent (the agent ran another command line), '
                                'put back at boot']
    assert fleet.run(TRIXIE, 'systemctl show -P ConditionResult yrnagent-recover') == 'no'
    assert processes(after, (ARM,)) == processes(agents, (ARM,))
