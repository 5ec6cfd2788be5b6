"""Rolling a line out: bad variables refused before any host is touched, check mode and its diff, the first
rollout and the exact line it hands the agent, in the inventory's batches, a run through a play's roles, with
Ansible's validation of the role's variables, that changes nothing, a change for one host, hosts that strayed
from their line, and two runs of one change at once; and the fleet guide's examples, run as they are from an
operator's folder, on hosts that lack the agent and then have it."""

import os
import re
import shlex

import pytest
import yaml

from fleetlib import (AGENT, ARM, CANARY, CONTROLLERS, EXAMPLES, FIRST, FOURTH, GUIDE, HOSTS, MIXED, ROLLOUT, SECOND,
                      TRIXIE, Line, processes, running, views)


def test_bad_variables_fail_every_host_before_any_is_touched(fleet):
    agents, apt = fleet.agents(), fleet.apt_states()
    # A line that Ansible cannot template names its variable alone, from either controller's Ansible.
    template = Line(AGENT + ' --token T0KEN-in-line --format {{.Name}}')
    unreadable = '^yrnagent_command cannot be templated: it holds {{ or {% that Jinja cannot read'
    for controller, lines, variables, words in (
            ('bookworm', None, {}, "command must be set to the agent's command line"),
            ('trixie', None, {'yrnagent_command': 'first line\nsecond line'}, 'holds a newline or a NUL byte'),
            ('bookworm', Line(AGENT + " 'front office"), {}, "does not parse in the host's /bin/sh: .*Syntax error"),
            ('bookworm', template, {}, unreadable),
            ('trixie', template, {}, unreadable),
            ('trixie', Line(AGENT), {
                'yrnagent_environment': {'AGENT_TOKEN': 'T0KEN-in-environment'},
                'yrnagent_files': [{'path': '/etc/agent/token', 'content': 'T0KEN-in-file'}]},
             'cannot write /etc/agent/token: its folder is missing')):
        play = fleet.play(controller, lines, **variables)
        assert play.status == 2
        assert [name for name, said in play.failed().items() if re.search(words, said)] == list(HOSTS), play
        assert 'T0KEN' not in play.output, play
    assert processes(fleet.agents()) == processes(agents)
    assert fleet.apt_states() == apt


def expect_shown_and_unchanged(fleet, controller, line, shown=None):
    """Check mode with --diff shows every host's change, with its diff and shown in its words, and makes none."""
    agents, apt, files = fleet.agents(), fleet.apt_states(), fleet.files()
    play = fleet.play(controller, line, '--check', '--diff')
    assert play.status == 0 and play.hosts('changed', 0) == []
    assert len(re.findall('^[+]YRNAGENT_COMMAND=', play.output, re.M)) == 3, play
    assert not shown or play.output.count(shown) == 3, play
    assert (fleet.agents(), fleet.apt_states(), fleet.files()) == (agents, apt, files)


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_check_mode_on_hosts_without_the_package_shows_version_and_line(fleet, controller):
    fleet.absent()
    expect_shown_and_unchanged(fleet, controller, FIRST, 'yrnagentrun %s would replace nothing' % fleet.newest())


def test_first_rollout_hands_the_agent_its_exact_line_in_the_inventorys_batches(fleet):
    fleet.absent()
    play = fleet.play('trixie', FIRST)
    assert play.status == 0
    assert play.batches(ROLLOUT) == [[CANARY], [TRIXIE, ARM]]
    agents = fleet.agents()
    assert views(agents) == dict.fromkeys(HOSTS, running(FIRST))
    assert set(agent.version for agent in agents.values()) == {fleet.newest()}


def test_a_second_run_through_a_plays_roles_changes_nothing(fleet):
    agents = fleet.converge(FIRST)
    play = fleet.play('trixie', FIRST, playbook='roles')
    assert play.status == 0 and play.hosts('changed', 0) == list(HOSTS)
    assert 'Validating arguments against arg' in play.output, play
    assert processes(fleet.agents()) == processes(agents)


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_check_mode_shows_a_new_line_with_its_diff_and_changes_nothing(fleet, controller):
    fleet.converge(FIRST)
    expect_shown_and_unchanged(fleet, controller, SECOND)


@pytest.mark.parametrize('by_hand, lines, changed', (
    ('', MIXED, TRIXIE),
    ('systemctl stop yrnagent', MIXED, ARM),
    # A file that holds the wanted line while the agent runs another, as a run cut short before its restart leaves.
    ('cp /etc/default/yrnagent /run/wanted && echo "YRNAGENT_COMMAND=\'%s by-hand\'" >> /etc/default/yrnagent && '
     'systemctl restart yrnagent && mv /run/wanted /etc/default/yrnagent' % AGENT, MIXED, TRIXIE)),
    ids=('a new line for one host', 'an agent stopped by hand', 'a line drifting from its file'))
def test_a_host_that_differs_is_restarted_through_the_gate_alone(fleet, by_hand, lines, changed):
    agents = fleet.converge(FIRST if by_hand == '' else MIXED)
    if by_hand:
        fleet.run(changed, by_hand)
    if 'wanted' in by_hand:
        # The canary's file quoting its line otherwise: every character escaped by a backslash, outside quotes.
        file = fleet.host(CANARY).file('/etc/default/yrnagent')
        requoted = re.sub('^YRNAGENT_COMMAND=.*$', lambda found: 'YRNAGENT_COMMAND=' + ''.join(
            '\\' + character for character in FIRST.text), file.content_string, flags=re.M)
        fleet.run(CANARY, 'printf %%s %s > /etc/default/yrnagent', requoted)
        status = fleet.play('bookworm', lines, playbook='status')
        assert dict((name, host['line_drift']) for name, host in status.report['hosts'].items()) == dict(
            (name, name == changed) for name in HOSTS)
        troubles = 'runs another line than its file; differs from the wanted state: another line'
        assert (status.failed(), status.report['msg']) == (
            {changed: troubles}, '1 of 3 hosts are not well: %s (%s)' % (changed, troubles))
    play = fleet.play('trixie' if 'stop' in by_hand else 'bookworm', lines)
    assert play.status == 0 and play.hosts('changed', 1) == [changed]
    after = fleet.agents()
    assert views(after) == dict((name, running(line)) for name, line in lines.items())
    assert after[changed].main != agents[changed].main
    assert processes(after) == dict(processes(agents), **processes(after, [changed]))
    if 'wanted' in by_hand:
        assert file.content_string == requoted
        fleet.run(CANARY, 'systemctl restart yrnagent')
        assert fleet.agents([CANARY])[CANARY].view() == running(FIRST)


def test_two_runs_of_one_change_started_together_both_end_and_neither_rolls_back(fleet):
    fleet.converge(MIXED)
    for play in [play.wait() for play in [fleet.play(controller, FOURTH, wait=False) for controller in CONTROLLERS]]:
        assert play.status == 0, play
        assert not any(result['result'].get('rolled_back') for result in play.results()), play
    assert views(fleet.agents()) == dict.fromkeys(HOSTS, running(FOURTH))


# The hosts that the guide's inventory names, by the fleet's hosts they stand for; its vault, which the operator
# makes, and the password file that a run no one types for is given.
EXAMPLE_HOSTS = {'agent-01.example.net': CANARY, 'agent-02.example.net': TRIXIE}
TOKEN = 'T0KEN-of-the-guide'
VAULT = ('cd {0} && mkdir -p group_vars/yrnagent && printf \'vault_agent_token: "%s"\\n\' > '
         'group_vars/yrnagent/vault.yml && umask 077 && echo pass-phrase > /root/vault-password && '
         'ansible-vault encrypt --vault-password-file /root/vault-password group_vars/yrnagent/vault.yml'
         .format(GUIDE) % TOKEN)
CONTROL = '/opt/VTQ/Tessivane/Agent/bin/startup'
# What the agent's installation brings: its folders, its program and its control script, put back where moved away.
NEEDED = 'mkdir -p /opt/VTQ/Tessivane/Agent/etc; for file in %s %s; do [ ! -e $file.away ] || mv $file.away $file; ' \
    'done' % (AGENT, CONTROL)


def test_the_guides_examples_run_as_written_from_an_operators_folder(fleet):
    with open(os.path.join(EXAMPLES, 'inventory.yml')) as stream:
        group = yaml.safe_load(stream)['yrnagent']
    lines = dict((host, Line(text, tuple(shlex.split(text)[1:]))) for host, text in (
        (host, (group['hosts'][name] or {}).get('yrnagent_command', group['vars']['yrnagent_command']))
        for name, host in EXAMPLE_HOSTS.items()))
    roots = dict((release, fleet.guide(release, EXAMPLE_HOSTS)) for release in CONTROLLERS)
    hosts = list(EXAMPLE_HOSTS.values())

    def play(release, *arguments, **options):
        """A play of the guide's inventory from controller release, run from a folder other than the guide's."""
        return fleet.play(release, None, '-i', GUIDE[len('/root/'):] + '/inventory.yml', *arguments, folder='/root',
                          **options)
    # A newcomer's hosts: the folder of the agent's files made, its control script missing from one, its program
    # from the other.
    fleet.each(lambda name: fleet.run(name, NEEDED), hosts)
    fleet.run(CANARY, 'mv %s %s.away', CONTROL, CONTROL)
    fleet.run(TRIXIE, 'mv %s %s.away', AGENT, AGENT)
    try:
        agents, apt = fleet.agents(hosts), fleet.apt_states()
        unvaulted = play('trixie', '--check')
        assert unvaulted.failed() == dict.fromkeys(EXAMPLE_HOSTS, 'yrnagent_environment cannot be templated: it names '
                                                   'a variable that is not defined: vault_agent_token'), unvaulted
        for root in roots.values():
            fleet.sh('in_root', root, VAULT)
        lacking = play('bookworm', '--check', '--vault-password-file', '/root/vault-password')
        assert lacking.status == 2 and lacking.failed() == {
            'agent-01.example.net': "the agent's control script %s, which stops the agent, is missing or not "
            'executable: install the agent first' % CONTROL,
            'agent-02.example.net': "the host's /bin/sh does not find %s, which the command line runs first: "
            'install the agent first, or give its whole path' % AGENT}, lacking
        assert (processes(fleet.agents(hosts), hosts), fleet.apt_states()) == (processes(agents, hosts), apt)
        fleet.each(lambda name: fleet.run(name, NEEDED), hosts)
        shown = play('trixie', '--check', '--diff', '--vault-password-file', '/root/vault-password')
        assert shown.status == 0 and '+name: agent-02.example.net' in shown.output, shown
        rollout = play('bookworm', '--vault-password-file', '/root/vault-password')
        assert rollout.status == 0, rollout
        assert views(fleet.agents(hosts)) == dict((name, running(line)) for name, line in lines.items())
        assert fleet.each(lambda name: fleet.run(name, 'cat /opt/VTQ/Tessivane/Agent/etc/token; echo; grep ^name: '
                                                 '/opt/VTQ/Tessivane/Agent/etc/agent.yml'), hosts) == dict(
            (host, '%s\nname: %s' % (TOKEN, name)) for name, host in EXAMPLE_HOSTS.items())
        status = play('trixie', '--vault-password-file', '/root/vault-password', playbook='status')
        assert (status.status, status.report.get('msg')) == (0, 'all 2 hosts are well'), status
        assert not [each for each in (unvaulted, lacking, shown, rollout, status) if TOKEN in each.output]
    finally:
        fleet.each(lambda name: fleet.run(name, NEEDED + '; rm -r /opt/VTQ/Tessivane/Agent/etc'), hosts)
