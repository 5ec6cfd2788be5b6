# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The status that yrnagent_info returns, read on the fake host in each state the status tells apart; and what a
host lacks to run the agent at all."""

from __future__ import absolute_import, division, print_function

import json
import os

import pytest
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_info as info
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import HOST_STATES, KEY, LACKS_SCRIPT, LINE, NOT_FOUND, SECRET, URL, request

__metaclass__ = type


def test_the_status_of_a_host_as_wanted(host, enabled):
    assert status.agent_status() == {
        'release': 'bookworm', 'architecture': 'amd64', 'package': 'installed', 'version': '1.0.0', 'active': True,
        'active_state': 'active', 'since': '2025-12-11T09:30:00Z', 'restarts': 0, 'main_pid': 100,
        'agent_shell': True, 'pid_file': '102', 'pid_file_ok': True, 'line_sha256': None, 'differs': [],
        'refused': None, 'lacks': None, 'line_known': True, 'line_drift': False, 'launcher_replaced': False,
        'repository': {'url': URL, 'suite': 'bookworm'}, 'pin': '1.0.0', 'change_in_flight': False,
        'last_change': None, 'unreadable': [], 'repository_key': KEY, 'repository_key_error': None,
        'enabled': 'enabled', 'own_state': ['/etc/yrnagent.pid']}


@pytest.mark.parametrize('made, read, variables', [state[1:4] for state in HOST_STATES if state[2] is not None],
                         ids=[state[0] for state in HOST_STATES if state[2] is not None])
def test_the_status_says_what_is_not_well(host, enabled, within_seconds, made, read, variables):
    expected = status.agent_status()
    if made:
        made(host)
    expected.update(read)
    found = status.agent_status(**info.wanted_arguments(variables, lambda value: value)[0])
    assert found == expected and SECRET not in json.dumps(found)


def test_the_status_names_the_last_change_and_never_its_line(host, enabled):
    transaction.perform(request(command='/opt/agent dies'))
    last = status.agent_status()['last_change']
    assert sorted(last) == ['ended', 'line_sha256', 'outcome', 'started', 'version']
    assert (last['outcome'], last['version'], last['line_sha256']) == (
        'rolled back', '1.0.1', secrets.keyed_digest(system.digest_key(), '/opt/agent dies'))
    assert b'/opt/agent dies' not in system.read_file(system.LAST_CHANGE)['content']


# The host made so, the line and environment wanted, whether the line is secret, and what the host lacks.
@pytest.mark.parametrize('made, command, environment, secret, lacks', [
    (None, '/opt/agent --x', {}, False, None),
    (lambda host: os.unlink(host.root + decide.CONTROL_SCRIPT), '/opt/agent', {}, False, LACKS_SCRIPT),
    (lambda host: os.chmod(host.root + decide.CONTROL_SCRIPT, 0o644), '/opt/agent', {}, False, LACKS_SCRIPT),
    (None, "A='x y' exec /opt/VTQ/agent --x", {}, False, NOT_FOUND % '/opt/VTQ/agent'),
    (None, '/opt/VTQ/agent --token t0ken', {}, True, NOT_FOUND % 'the command'),
    (None, 'agent --x', {}, False, NOT_FOUND % 'agent'),
    (None, 'agent --x', {'PATH': '/usr/bin:/opt'}, False, None),
    (lambda host: host.write(decide.DEFAULT_FILE, b'PATH=/opt\n' + decide.line_file('agent')), 'agent --x', {},
     False, None),
    (lambda host: host.service.update(environment='LANG=C "PATH=/opt"'), 'agent --x', {}, False, None),
    (None, 'PATH=/nowhere agent --x', {}, False, None),
    (lambda host: os.unlink(host.root + '/opt/agent'), LINE, {}, False, None),
], ids=['installed', 'no control script', 'a control script not executable', 'its program missing',
        'its program missing, the line secret', 'a name found nowhere', "a name found in the agent's environment",
        "a name found in the agent's file", "a name found in the unit's settings", 'a PATH of its own',
        'its program gone from under the agent that runs the line'])
def test_what_the_host_lacks_to_run_the_agent_is_named(host, made, command, environment, secret, lacks):
    if made:
        made(host)
    said = status.agent_lacks(dict(command=command, environment=environment), status.read_host(), secret)
    assert said is None if lacks is None else said.startswith(lacks), said
