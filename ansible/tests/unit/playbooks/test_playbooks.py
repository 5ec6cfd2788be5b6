# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The playbooks' templates that each host, or each play's choice of hosts, renders: what they pick, rendered by
Ansible over variables as a play sees them, and that none uses a filter or a test, which would have each worker
that renders it load every plugin of that kind first."""

from __future__ import absolute_import, division, print_function

import json
import os
import re
import subprocess
import sys

import pytest
import yaml
from ansible.parsing.dataloader import DataLoader
from ansible.template import Templar
from fake_host import collection_with
from jinja2 import Environment, nodes

try:
    from ansible.template import trust_as_template
except ImportError:  # before 2.19 Ansible renders every template it is given
    def trust_as_template(template):
        return template

__metaclass__ = type

PLAYBOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'playbooks')


def play(name, number):
    """Play number (from 0) of playbook name."""
    with open(os.path.join(PLAYBOOKS, name)) as stream:
        return yaml.safe_load(stream)[number]


def rendered(template, **variables):
    """template as Ansible renders it over variables, given as well whole as vars."""
    return Templar(loader=DataLoader(), variables=dict(variables, vars=variables)).template(
        trust_as_template(template))


def known(hostvars):
    """hostvars as a play's variables give them; None for a syntax check's, which has none."""
    return {} if hostvars is None else {'hostvars': hostvars}


def checked(**pending):
    """Hosts' variables once the rollout's check has run, pending as given for each; None for a host with no
    check registered."""
    return dict((name, {} if value is None else {'yrnagent_host_checked': {'pending': value}})
                for name, value in pending.items())


@pytest.mark.parametrize('hostvars, groups, check_mode, chosen', [
    (checked(a=True, b=False, c=True), {'yrnagent': ['c', 'b', 'a']}, False, ['c', 'a']),
    (checked(a=False, b=None), {'yrnagent': ['a', 'b']}, False, []),
    (checked(a=True), {'yrnagent': ['a']}, True, []),
    (checked(a=True), {'other': ['a']}, False, []),
    ({'a': {'yrnagent_host_checked': {'skipped': True}}}, {'yrnagent': ['a']}, False, []),
    (None, {'yrnagent': ['a']}, False, []),  # a syntax check's
])
def test_the_rollout_changes_the_hosts_its_check_left_pending(hostvars, groups, check_mode, chosen):
    """In the group's order."""
    assert rendered(play('rollout.yml', 1)['hosts'], groups=groups, ansible_check_mode=check_mode,
                    **known(hostvars)) == chosen


@pytest.mark.parametrize('hostvars, groups, batches', [
    ({'a': {'yrnagent_batches': [2, '50%']}, 'b': {'yrnagent_batches': [3]}}, {'yrnagent': ['a', 'b']}, [2, '50%']),
    ({'a': {}}, {'yrnagent': ['a']}, [1, '25%']),
    ({}, {'yrnagent': []}, [1, '25%']),
    ({}, {}, [1, '25%']),
    (None, {'yrnagent': ['a']}, [1, '25%']),
])
def test_the_rollouts_batches_are_the_first_hosts(hostvars, groups, batches):
    assert rendered(play('rollout.yml', 1)['serial'], groups=groups, **known(hostvars)) == batches


REPORT = {'yrnagent_status_report': {'unwell': {'b': 'unreachable', 'c': 'its read failed'}}}


@pytest.mark.parametrize('hostvars, groups, chosen', [
    ({'a': REPORT, 'b': REPORT, 'c': REPORT, 'localhost': REPORT}, {'all': ['a', 'b', 'c']}, ['b', 'c']),
    # Limited to c: only c and localhost ran the report's play.
    ({'a': {}, 'b': {}, 'c': REPORT, 'localhost': {}}, {'all': ['a', 'b', 'c']}, ['b', 'c']),
    ({'a': {'yrnagent_status_report': {'unwell': {}}}, 'localhost': {}}, {'all': ['a']}, []),
    ({'localhost': {'yrnagent_status_report': {'failed': True}}}, {'all': []}, []),
    ({'a': {}, 'localhost': {}}, {'all': ['a']}, []),
    (None, {'all': ['a']}, []),  # a syntax check's
])
def test_the_status_fails_the_hosts_its_report_found_not_well_and_no_other(hostvars, groups, chosen):
    assert rendered(play('status.yml', 1)['hosts'], groups=groups, **known(hostvars)) == chosen


@pytest.mark.parametrize('variables, read, timeout', [
    ({'group_names': ['yrnagent', 'web']}, True, 60),
    ({'group_names': ['web'], 'yrnagent_status_timeout': 5}, False, 5),
])
def test_the_status_reads_the_groups_hosts_within_their_timeout(variables, read, timeout):
    task = play('status.yml', 0)['tasks'][0]
    assert rendered('{{ %s }}' % task['when'], **variables) is read
    assert int(rendered(task['timeout'], **variables)) == timeout


def per_host_templates():
    """Each template that a play's choice of hosts, or each host's task, renders: (where, template)."""
    rollout, status, failing = play('rollout.yml', 1), play('status.yml', 0), play('status.yml', 1)
    read, report = status['tasks'][0], status['tasks'][1]
    templates = [('rollout hosts', rollout['hosts']), ('rollout serial', rollout['serial']),
                 ('status read when', '{{ %s }}' % read['when']), ('status read timeout', read['timeout']),
                 ('status failing hosts', failing['hosts'])]
    templates += [('status report ' + name, value) for name, value in sorted(report[next(
        name for name in report if name.endswith('yrnagent_report'))].items())]
    return templates


@pytest.mark.parametrize('where, template', per_host_templates())
def test_no_template_a_host_or_a_plays_hosts_render_uses_a_filter_or_a_test(where, template):
    used = list(Environment().parse(template).find_all((nodes.Filter, nodes.Test)))
    assert used == [], '%s uses %s' % (where, ', '.join(node.name for node in used))


# The module's host code, for the role's runs here: its options and refusals, and no host read.
FAKE_MODULE = '''#!/usr/bin/python
"""The module yrnagent as the playbooks' tests have it: it takes its options and refuses what it refuses, and finds
the host as wanted."""
from ansible.module_utils.basic import AnsibleModule
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request


def main():
    """Exits with a check that finds nothing to change, unless the request is refused."""
    module = AnsibleModule(argument_spec=request.ARGUMENTS, supports_check_mode=True)
    refused = request.refusal(dict(module.params, files=[]))
    if refused:
        module.fail_json(msg=refused)
    module.exit_json(changed=False, pending=False, agent_changes={}, done=[])


main()
'''
# How users call the role: a play of each kind, over the group's host.
USES = [
    {'name': 'roles', 'hosts': 'yrnagent', 'roles': ['yrnagentrun.agent.yrnagent']},
    {'name': 'include_role', 'hosts': 'yrnagent', 'tasks': [
        {'ansible.builtin.include_role': {'name': 'yrnagentrun.agent.yrnagent'}}]},
    {'name': 'import_role', 'hosts': 'yrnagent', 'tasks': [
        {'ansible.builtin.import_role': {'name': 'yrnagentrun.agent.yrnagent'}}]},
    {'name': 'include_role, not validated', 'hosts': 'yrnagent', 'tasks': [
        {'ansible.builtin.include_role': {'name': 'yrnagentrun.agent.yrnagent', 'tasks_from': 'check',
                                          'rolespec_validate': False}}]},
]
TOKEN = 'T0KEN-in-environment'


def test_the_role_works_as_users_use_it_and_the_rollout_in_check_mode(tmp_path):
    collections = collection_with(tmp_path, 'plugins/modules/yrnagent.py', FAKE_MODULE)
    inventory = {'yrnagent': {'hosts': {'agent-01': {}}, 'vars': {
        'ansible_connection': 'local', 'ansible_become': False, 'ansible_python_interpreter': sys.executable,
        'yrnagent_command': '/opt/agent --site "front office" 100%', 'yrnagent_environment': {'AGENT_TOKEN': TOKEN},
        'yrnagent_files': [{'path': '/etc/agent/agent.yml', 'content': 'site: front\n', 'mode': '0640'}],
        'yrnagent_repository_url': 'http://apt.example.net', 'yrnagent_version': '1.0.0',
        'yrnagent_repository_key': '-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----'}}}
    (tmp_path / 'inventory.yml').write_text(json.dumps(inventory))
    (tmp_path / 'uses.yml').write_text(json.dumps([dict(play, gather_facts=False) for play in USES]))
    (tmp_path / 'ansible.cfg').write_text('')

    def playbook(*arguments):
        return subprocess.run(
            ['ansible-playbook', '-i', 'inventory.yml'] + list(arguments), cwd=str(tmp_path), env=dict(
                os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_CONFIG=str(tmp_path / 'ansible.cfg'),
                ANSIBLE_LOCAL_TEMP=str(tmp_path / 'tmp'), ANSIBLE_REMOTE_TEMP=str(tmp_path / 'tmp')),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=120, check=False)
    for arguments in (['--syntax-check', 'uses.yml'], ['--syntax-check', 'yrnagentrun.agent.rollout'],
                      ['--syntax-check', 'yrnagentrun.agent.status']):
        ran = playbook(*arguments)
        assert ran.returncode == 0, ran.stdout
    ran = playbook('-vvv', '--check', 'uses.yml', 'yrnagentrun.agent.rollout')
    assert ran.returncode == 0 and ran.stdout.count('Validating arguments against arg') == 3, ran.stdout
    # Pipelined, however the role is used: no task's arguments put in a file on the host, Python reading its module
    # from its standard input ("&& sleep 0" after it up to 2.19, nothing from 2.22 on).
    assert ' PUT ' not in ran.stdout and re.search(r"EXEC /bin/sh -c '?/\S*python3( && sleep 0)?'?$", ran.stdout,
                                                   re.M), ran.stdout
    assert re.findall(r'^PLAY \[(.*)\]', ran.stdout, re.M) == [play['name'] for play in USES] + [
        'Check every host before any is changed', 'Roll out the agent to the hosts that differ, one batch at a time']
    assert ran.stdout.count('TASK [yrnagentrun.agent.yrnagent : Check the host') == 5, ran.stdout
    assert TOKEN not in ran.stdout, ran.stdout
