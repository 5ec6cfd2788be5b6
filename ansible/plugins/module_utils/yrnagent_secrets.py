# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The agent's secrets, decided without touching the host: the rules of its environment and its own files, which
yrnagent_request holds a request to; those files written out, and compared with what a host holds, naming names and
paths alone, never a value; and the keyed digests that stand for a value where one must be named.

Plain Python 3 on the standard library, as the rest of the code that runs
on a host; it imports yrnagent_decide alone, for the environment file's
syntax as systemd reads it.
"""

from __future__ import absolute_import, division, print_function

import hashlib
import hmac
import json
import os
import re

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide

__metaclass__ = type

# The random key of the host's keyed digests, root's alone, made once by the first change; never leaves the host.
DIGEST_KEY_FILE = '/var/lib/yrnagent/digest.key'
# The folders that the agent's own files may be in, at any depth.
FILE_FOLDERS = ('/opt/VTQ/Tessivane/Agent/', '/etc/')
# What an agent's file may not be: the files that the package and the collection manage themselves, whose changes
# take steps of their own; and the folders of systemd's units and of apt, whose files take effect only through a
# reload or an update that no change of an agent's file makes.
NOT_AGENT_FILES = (decide.DEFAULT_FILE, decide.PID_FILE, decide.ENVIRONMENT_FILE) + decide.MANAGED_FILES
NOT_AGENT_FOLDERS = ('/etc/systemd/', '/etc/apt/')
# The most that the agent's environment file, or any one of its own files, may hold: the status reads no more.
AGENT_FILE_LIMIT = 1024 * 1024
# The end of the name under which a change keeps the file it replaces or removes, beside it, until it is committed.
BEFORE = '.yrnagent-before'
# The names a variable may have: the shell's; the command line's own is not the environment's.
VARIABLE_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*\Z')
_MODE = re.compile(r'(0o?)?[0-7]{1,4}\Z')


def keyed_digest(key, text):
    """The HMAC-SHA256 of text's UTF-8 bytes under key (bytes), in hexadecimal: how a value is named where it must be
    told from another but not shown, even to one who could guess it."""
    return hmac.new(key, text.encode('utf-8', 'surrogateescape'), hashlib.sha256).hexdigest()


def state_digest(key, path, state, comment_continues=False):
    """The keyed digest of what the agent's file at path holds, as state gives it (content None for no file): for its
    environment file, the variables that systemd reads from it, as environment_changes compares them; for any other,
    its content; and its mode, owner and group."""
    held = None
    if state['content'] is not None:
        held = [decide.environment(state['content'], comment_continues) if path == decide.ENVIRONMENT_FILE else
                hashlib.sha256(state['content']).hexdigest(), state['mode'], state['uid'], state['gid']]
    return keyed_digest(key, json.dumps(held, sort_keys=True))


def before_name(path):
    """The name under which a change keeps the file at path, beside it, while it is in flight."""
    return '.%s%s' % (os.path.basename(path), BEFORE)


# What a request may ask.

def value_text(value):
    """A variable's value as the agent gets it: text as it is, a number as it is written; None for anything else."""
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    return None


def file_mode(mode):
    """A file's mode as a number, from a number or octal digits ("0600"); None where it is neither."""
    if isinstance(mode, int) and not isinstance(mode, bool):
        return mode if 0 <= mode <= 0o7777 else None
    if isinstance(mode, str) and _MODE.match(mode):
        return int(mode.replace('0o', ''), 8)
    return None


def path_problem(path):
    """What keeps path from being one of the agent's files; None where nothing does."""
    if isinstance(path, str) and '\0' in path:
        return 'it holds a NUL byte'
    if not isinstance(path, str) or not path.startswith('/') or path.startswith('//') or \
            os.path.normpath(path) != path or not path.startswith(FILE_FOLDERS):
        return 'it must be an absolute path, with no "." or "..", under %s' % ' or '.join(
            folder.rstrip('/') for folder in FILE_FOLDERS)
    if path in NOT_AGENT_FILES or path.startswith(NOT_AGENT_FOLDERS):
        return 'it is a file of the yrnagent service or of the host that a change of it manages otherwise'
    if path.endswith((BEFORE, '.yrnagent-part')):
        return "its name ends as the change's own files beside the agent's do"
    return None


# The files wanted, and how they differ from what a host holds.

def environment_text(environment):
    """The environment file that gives the agent the variables asked for: one double-quoted assignment a line, read
    back by systemd byte for byte."""
    return ''.join(['# Written by the yrnagent Ansible role: the agent\'s environment, read by the service.\n'] +
                   [decide.quoted(value, name) + '\n' for name, value in sorted(environment.items())]).encode('utf-8')


def wanted_environment(wanted):
    """The variables that the agent is to get: none where it is to be removed (state absent)."""
    return (wanted.get('environment') or {}) if wanted['state'] == 'present' else {}


def wanted_states(wanted):
    """The state that the change is to leave each of the agent's files in, by path, in the order it writes them:
    its environment file first, root's alone, then its files in the order given. A removal (state absent) removes
    what the role added: the environment file, and every file the request lists, whatever its entry's state."""
    environment = wanted_environment(wanted)
    states = {decide.ENVIRONMENT_FILE: decide.owned_file(environment_text(environment) if environment else None,
                                                         0o600)}
    for entry in wanted.get('files') or ():
        if entry['state'] == 'absent' or wanted['state'] == 'absent':
            states[entry['path']] = decide.owned_file(None)
        else:
            states[entry['path']] = {'content': entry['content'].encode('utf-8', 'surrogateescape'),
                                     'mode': entry['mode'], 'uid': entry['uid'], 'gid': entry['gid']}
    return states


def file_changes(wanted, found):
    """What differs between a file's state wanted and the one found (content None for no file), in words: "written"
    where it is missing, "removed" where it is to go, or which of its content, mode, owner and group differ."""
    if wanted['content'] is None:
        return [] if found['content'] is None else ['removed']
    if found['content'] is None:
        return ['written']
    return [word for word, name in (('content', 'content'), ('mode', 'mode'), ('owner', 'uid'), ('group', 'gid'))
            if wanted[name] != found[name]]


def environment_changes(environment, found, comment_continues=False):
    """What differs between the environment wanted (names to values) and the environment file found (a file's
    state), in words: the names of the variables that systemd would give other values or none, sorted, then the
    file's mode, owner or group where they differ, or "removed" where it is to go. A file that gives the same
    variables, however it quotes them, does not differ."""
    held = (decide.environment(found['content'], comment_continues) or {}) if found['content'] is not None else {}
    names = sorted(name for name in set(environment) | set(held) if environment.get(name) != held.get(name))
    wanted = decide.owned_file(environment_text(environment) if environment else None, 0o600)
    return names + [word for word in file_changes(wanted, found) if word not in ('content', 'written')]
