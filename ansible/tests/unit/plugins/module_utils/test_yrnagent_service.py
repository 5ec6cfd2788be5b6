# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The service for a change: the health gate's decisions on the fake host, and the line a launcher runs."""

from __future__ import absolute_import, division, print_function

import os

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from fake_host import LINE

__metaclass__ = type


# The line that the agent's file gives, the line the gate holds the agent to, the health command, and what the gate
# says breaks.
@pytest.mark.parametrize('given, line, health, broke', [
    ('/opt/agent ok', '/opt/agent ok', '', None),
    ('/opt/agent dies', '/opt/agent dies', '', 'the service is inactive, not active'),
    ('/opt/agent flaps', '/opt/agent flaps', '', 'the launcher was started again'),
    ('/opt/agent badpid', '/opt/agent badpid', '', '/etc/yrnagent.pid holds "'),
    ('/opt/agent orphan', '/opt/agent orphan', '', 'no agent shell runs under the launcher'),
    ('/opt/agent zombie', '/opt/agent zombie', '', 'no agent shell runs under the launcher'),
    ('/opt/agent other', '/opt/agent steady', '',
     'the launcher (process 110) was not given the command line asked for'),
    ('/opt/agent steady', '/opt/agent steady', 'exit 3', 'the health command exited with status 3'),
    ('/opt/agent steady', '/opt/agent steady', 'true', None),
])
def test_the_health_gate(host, given, line, health, broke):
    host.write(decide.DEFAULT_FILE, decide.line_file(given))
    said = service.start_through_gate(line, 3, health)
    assert said is None if broke is None else (said or '').startswith(
        'the agent wrote:\n  agent: giving up\nhealth gate: ' + broke) and said.endswith(
        'journalctl -u yrnagent since this start:\n  Started yrnagent.service.\n  agent: giving up'), said


def test_the_gate_counts_systemds_restarts(host, monkeypatch):
    host.write(decide.DEFAULT_FILE, decide.line_file('/opt/agent steady'))
    showing = host.answer_systemctl

    def restarting(verb, argv, cwd):
        answer = showing(verb, argv, cwd)
        if verb.startswith('show') and host.service['shows'] == 2:
            host.service['restarts'] += 1  # systemd restarted it, and gave it the same process id
        return answer
    monkeypatch.setattr(host, 'answer_systemctl', restarting)
    assert service.start_through_gate('/opt/agent steady', 3, '').startswith(
        'the agent wrote:\n  agent: giving up\nhealth gate: systemd restarted the launcher (0 restarts before, 1 now)')


@pytest.mark.parametrize('cmdline, line', [
    (b'/usr/sbin/YRNAgentRun\0/opt/agent a\0', '/opt/agent a'),
    (b'/usr/sbin/YRNAgentRun\0/opt/agent a\0ignored\0', '/opt/agent a'),
    (b'/usr/sbin/YRNAgentRun\0', None),
    (b'/usr/sbin/YRNAgentRun\0\0', ''),
    (b'/usr/libexec/qemu-binfmt/aarch64-binfmt-P\0/usr/sbin/YRNAgentRun\0/usr/sbin/YRNAgentRun\0/opt/agent a\0',
     '/opt/agent a'),
    (b'/usr/bin/qemu-aarch64-static\0/usr/sbin/YRNAgentRun\0/opt/agent a\0', '/opt/agent a'),
])
def test_the_running_line_is_the_launchers_first_argument(host, cmdline, line):
    os.makedirs(host.root + '/proc/4242')
    with open(host.root + '/proc/4242/cmdline', 'wb') as stream:
        stream.write(cmdline)
    assert service.running_line(4242) == line


def test_the_gate_passes_beside_processes_whose_names_are_not_text(host):
    for pid, shown in ((7, b'Name:\t\xff\xfeagent\nPPid:\t1\n'), (8, b'Name:\t\xc3\nState:\tS\nPPid:\t7\n')):
        os.makedirs('%s/proc/%d' % (host.root, pid))
        with open('%s/proc/%d/status' % (host.root, pid), 'wb') as stream:
            stream.write(shown)
    assert service.agent_shells(7) and not service.agent_shells(8)
    assert service.start_through_gate(LINE, 2, '') is None
