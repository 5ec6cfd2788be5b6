# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The pure decisions: the agent's file read as systemd reads it, lines written into it, Debian versions, the
agent's health as the gate and the status judge it, the key file's text, and the first command of a line, held to
what the shell itself runs."""

from __future__ import absolute_import, division, print_function

import os
import shutil
import subprocess

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from fake_host import QUOTED_LINE

__metaclass__ = type


# What systemd 252 (Debian 12) and 257 (Debian 13) gave the service from each file, read off booted hosts;
# a third element where they differ is 257's. None: the variable is unset.
SYSTEMD_READS = [
    (b'YRNAGENT_COMMAND=', ''),
    (b'# comment\nYRNAGENT_COMMAND=\'a "b" $c\'\n', 'a "b" $c'),
    (b'YRNAGENT_COMMAND="a \\"b\\" \\$c \\\\ \\n"', 'a "b" $c \\ \\n'),
    (b'YRNAGENT_COMMAND=plain\\ words   \n', 'plain words'),
    (b'YRNAGENT_COMMAND=first\nYRNAGENT_COMMAND=second\n', 'second'),
    (b'; YRNAGENT_COMMAND=commented\n', None),
    (b"  YRNAGENT_COMMAND = 'spaced'\n", 'spaced'),
    (b'YRNAGENT_COMMAND=\'joined\'" words"\n', 'joined words'),
    (b"SITE_NOTE=Bob's site\nYRNAGENT_COMMAND=agent\n", 'agent'),
    (b'YRNAGENT_COMMAND=agent --site "front office"\n', 'agent --site "front office"'),
    (b"YRNAGENT_COMMAND='a' 'b'  c\n", 'abc'),
    (b"YRNAGENT_COMMAND='unterminated", 'unterminated'),
    (b'YRNAGENT_COMMAND="unterminated\\', 'unterminated'),
    (b'# continued \\\nYRNAGENT_COMMAND=after-comment\n', None, 'after-comment'),
    (b'YRNAGENT_COMMAND=x\\\ny\n', 'xy'),
    (b"YRNAGENT_COMMAND='multi\nline'\n", 'multi\nline'),
    (b'YRNAGENT_COMMAND=a\x01b\n', 'a\x01b'),
    (b'YRNAGENT_COMMAND=ok\nOTHER=\xff\n', None),
    (b'YRNAGENT_COMMAND=before\x00YRNAGENT_COMMAND=after\n', None),
    (b'YRNAGENT_COMMAND=good\n1BAD=x\nYRNAGENT_COMMAND=also\n', 'also'),
    (b'YRNAGENT_COMMAND=tab\there \t \n', 'tab\there'),
    (b'YRNAGENT_COMMAND=a\rYRNAGENT_COMMAND=b\r', 'b'),
    (b'export YRNAGENT_COMMAND=exported\n', None),
    (b'YRNAGENT_COMMAND=caf\xc3\xa9\n', u'caf\u00e9'),
    (b'YRNAGENT_COMMAND=a\x7fb\n', 'a\x7fb'),
    (b'YRNAGENT_COMMAND="in \\a double"\n', 'in \\a double'),
    (b'=YRNAGENT_COMMAND=odd\n', None),
    (b'YRNAGENT_COMMAND=x # not a comment\n', 'x # not a comment'),
]


@pytest.mark.parametrize('case', SYSTEMD_READS, ids=[repr(case[0])[2:30] for case in SYSTEMD_READS])
def test_the_agents_file_is_read_as_systemd_reads_it(case):
    content, old, new = case if len(case) == 3 else case + (case[1],)
    assert decide.environment_value(content, comment_continues=True) == old, 'systemd 252'
    assert decide.environment_value(content, comment_continues=False) == new, 'systemd 257'


@pytest.mark.parametrize('command', [QUOTED_LINE, '', 'a\\b', '`x` "$y"', u'caf\u00e9 100%', "Bob's \\'quote\\'",
                                     ' spaces\tand a tab  ', '\\', '$', '#', ';x', 'a \\n b'])
def test_a_written_line_or_environment_reads_back_byte_for_byte(command):
    written = decide.with_command(b'# head\nYRNAGENT_COMMAND=\nTAIL=1', command)
    assert decide.environment_value(written) == command
    assert written.startswith(b'# head\n') and written.endswith(b'TAIL=1')
    assert decide.environment_value(decide.line_file(command)) == command
    environment = {'AGENT_TOKEN': command, 'A': 'other'}
    for continues in (True, False):
        assert decide.environment(secrets.environment_text(environment), continues) == environment


@pytest.mark.parametrize('content, expected', [
    (None, b'YRNAGENT_COMMAND="x"\n'),
    (b'A=1', b'A=1\nYRNAGENT_COMMAND="x"\n'),
    (b'YRNAGENT_COMMAND=a\nB=2\nYRNAGENT_COMMAND=b\n', b'YRNAGENT_COMMAND=a\nB=2\nYRNAGENT_COMMAND="x"\n'),
])
def test_the_last_assignment_is_replaced_or_one_added(content, expected):
    assert decide.with_command(content, 'x') == expected


@pytest.mark.parametrize('content', [b'YRNAGENT_COMMAND=x\n YRNAGENT_COMMAND=late\n', b'A=1\nB=\xff\n'])
def test_a_file_that_a_line_cannot_set_is_refused(content):
    with pytest.raises(decide.HostError, match='cannot override'):
        decide.with_command(content, 'x2')


VERSION_PAIRS = [
    ('1.0.0', '1.0.0+later1'), ('1.0.0~rc1', '1.0.0'), ('1.0.0', '1.0.1'), ('1.9', '1.10'), ('1.0-1', '1.0-2'),
    ('2.0', '1:1.0'), ('1.0a', '1.0b'), ('1.0', '1.0a'), ('1.0-beta-10', '1.0-beta-9'), ('1.0-rc-2', '1.0-rc1-1'),
    ('1.0~~', '1.0~'), ('1.0-1~bpo1', '1.0-1'), ('0:1.0', '1.0-0.1'), ('1.0+b1', '1.0.1'),
]


@pytest.mark.parametrize('one, other', VERSION_PAIRS)
def test_versions_sort_as_dpkg_sorts_them(one, other):
    """Checked against dpkg itself, where it is here."""
    ours = decide.compare_versions(one, other)
    assert (decide.compare_versions(other, one) < 0) == (ours > 0)
    if shutil.which('dpkg'):
        for relation, holds in (('lt', ours < 0), ('eq', ours == 0), ('gt', ours > 0)):
            assert (subprocess.call(['dpkg', '--compare-versions', one, relation, other]) == 0) == holds, relation


def test_a_revision_is_what_follows_the_last_hyphen():
    assert decide.compare_versions('1.0-beta-10', '1.0-beta-9') > 0
    assert decide.newest(['1.0-rc-2', '1.0-rc-10', '1.0-rc-9']) == '1.0-rc-10'


@pytest.mark.parametrize('asked, installed, published, target', [
    ('', '', ['1.0.0', '1.0.0+later1'], '1.0.0+later1'),
    ('', '1.0.0', ['1.0.0+later1'], '1.0.0'),
    ('latest', '1.0.0', ['1.0.0', '1.0.0+later1'], '1.0.0+later1'),
    ('1.0.0', '1.0.0+later1', ['1.0.0', '1.0.0+later1'], '1.0.0'),
    ('1.0.0', '1.0.0', [], '1.0.0'),
    ('2.0', '1.0.0', ['1.0.0'], None),
    ('latest', '', [], None),
])
def test_the_version_asked_for(asked, installed, published, target):
    assert decide.target_version(asked, installed, published) == target


# An agent as a host shows it, well: launcher 110, its pid file, its shell, the line asked for.
WELL = {'active_state': 'active', 'main_pid': 110, 'restarts': 0, 'line_known': True, 'line_drift': False,
        'agent_shell': True, 'pid_file': '112'}
START = {'main_pid': 110, 'restarts': 0}


@pytest.mark.parametrize('shown, well', [
    ({}, True),
    ({'active_state': 'inactive'}, False),
    ({'active_state': 'failed'}, False),
    ({'active_state': ''}, False),
    ({'main_pid': 0}, False),
    ({'line_drift': True}, False),
    ({'line_known': False}, False),
    ({'agent_shell': False}, False),
    ({'pid_file': '1'}, False),
    ({'pid_file': '113'}, False),
    ({'pid_file': '112\n'}, False),
    ({'pid_file': ''}, False),
    ({'pid_file': None}, False),
    ({'pid_file': '\ufffd\ufffd'}, False),
])
def test_the_gate_and_the_status_judge_an_agent_alike(shown, well):
    seen = dict(WELL, **shown)
    gate = decide.agent_health(seen, start=START)
    status = decide.agent_health(seen)
    assert (gate['troubles'] == []) == (status['troubles'] == []) == well, (gate, status)
    assert gate['pid_file_ok'] == status['pid_file_ok'] and (status['pid_file_ok'] or not well)


@pytest.mark.parametrize('before, now, allowed, well', [
    (0, 0, 0, True),
    (2, 2, 0, False),
    (0, 1, 0, False),
    (0, 1, 1, True),
    (0, 2, 1, False),
])
def test_restarts_count_from_the_gates_start_or_the_agents_last(before, now, allowed, well):
    seen = dict(WELL, restarts=now)
    assert (decide.agent_health(seen, start=dict(START, restarts=before))['troubles'] == []) == (before == now)
    assert (decide.agent_health(seen, restarts_allowed=allowed)['troubles'] == []) == well


OLD_KEY = '-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nold\n-----END PGP PUBLIC KEY BLOCK-----'
NEW_KEY = '-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnew\n-----END PGP PUBLIC KEY BLOCK-----\n'


@pytest.mark.parametrize('keys, text', [
    (OLD_KEY, OLD_KEY),
    ([OLD_KEY], OLD_KEY + '\n'),
    ([OLD_KEY, NEW_KEY], OLD_KEY + '\n' + NEW_KEY),
    ([NEW_KEY, OLD_KEY], NEW_KEY + OLD_KEY + '\n'),
])
def test_the_key_file_holds_every_key_given(keys, text):
    assert decide.key_text(keys) == text


# Pieces of lines: what may come before a command (assignments, exec and an option, redirections, keywords, a
# function's definition, a comment); commands that no PATH here finds, some that one does, expansions; and what may
# follow them, operators among it.
BEFORE = ['A=1', 'B="x y"', 'PATH=/bin', 'exec', 'ex"ec"', '-n', '>out', '2>&1', '2', '<&-', '!', '{', '(', 'if',
          'f()', '#', '\\']
COMMANDS = ['nosuch', '/nonexistent/agent', '"/nonexistent/two words"', "no' 'such", 'no\\ such', 'ls', 'true', ':',
            'echo', '$HOME', '~', '*', './rel']
AFTER = BEFORE + COMMANDS + [';', '&&', '||', '&', '|', ')', '}', 'then', 'fi', "'"]


@settings(derandomize=True, max_examples=600, deadline=None, suppress_health_check=[HealthCheck.filter_too_much])
@given(st.lists(st.sampled_from(BEFORE), max_size=2), st.sampled_from(COMMANDS),
       st.lists(st.sampled_from(AFTER), max_size=3), st.sampled_from([' ', '']))
def test_a_first_command_told_is_one_the_shell_cannot_find(tmp_path_factory, before, word, after, blank):
    """Where the check finds no command that it tells, the agent's shell, which the launcher runs as sh -c --
    LINE, says that it cannot find that very command, or fails before it looks for any, at a redirection: the
    check refuses only what is certainly wrong."""
    line, folder = blank.join(before + [word] + after), str(tmp_path_factory.mktemp('shell'))
    command = decide.first_command(line)

    def shell(*arguments):
        return subprocess.run(['/bin/sh'] + list(arguments), cwd=folder, env={'PATH': '/nonexistent'}, check=False,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
    assume(command is not None and shell('-n', '-c', '--', line).returncode == 0)
    if shell('-c', 'command -v -- "$1"', 'sh', command).returncode != 0:
        ran = shell('-c', '--', line)
        said = ran.stdout
        if os.path.exists(os.path.join(folder, 'out')):  # where the line sends the shell's words
            with open(os.path.join(folder, 'out'), 'rb') as stream:
                said = stream.read() + said
        # Anywhere: commands in the background write at once, their words mixed.
        said = said.decode('utf-8', 'replace')
        assert '%s: not found' % command in said if ': not found' in said else ran.returncode != 0, (line, said)
