# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A request of the agent, checked once for the change and the status alike: the options that the module yrnagent
takes, each value held to what a change writes, and what it cannot write refused in the collection's words, naming
an option, a variable or a path and never a value; and the agent's environment and files that a request gives,
taken as the change writes them.

Plain Python 3 on the standard library, as the rest of the code that runs
on a host; it imports yrnagent_decide and yrnagent_secrets alone.
"""

from __future__ import absolute_import, division, print_function

import grp
import os
import pwd
import re

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

# The options of an agent's file, as the module yrnagent and yrnagent_info take them: its content raw, so that one
# given as a number is refused in words of this collection's own rather than taken as some other text.
FILE_OPTIONS = dict(
    path=dict(type='str', required=True),
    content=dict(type='raw', default='', no_log=True),
    mode=dict(type='raw', default='0600'),
    owner=dict(type='str', default='root'),
    group=dict(type='str', default='root'),
    diff=dict(type='bool', default=False),
    state=dict(type='str', default='present', choices=['present', 'absent']),
)
# The module yrnagent's options.
ARGUMENTS = dict(
    command=dict(type='str', default='', no_log=True),
    state=dict(type='str', default='present', choices=['present', 'absent']),
    repository_url=dict(type='str', default=''),
    repository_key=dict(type='raw', default='', no_log=False),
    version=dict(type='str', default=''),
    settle_seconds=dict(type='int', default=15),
    health_command=dict(type='str', default='', no_log=True),
    restart_on_upgrade=dict(type='bool', default=False),
    canary=dict(type='bool', default=False),
    secret=dict(type='bool', default=False),
    wait_seconds=dict(type='int', default=900),
    metrics_directory=dict(type='str', default=''),
    metrics_interval=dict(type='int', default=60),
    environment=dict(type='dict', default={}, no_log=True),
    files=dict(type='list', elements='dict', default=[], options=FILE_OPTIONS),
    image=dict(type='bool', default=False),
    waits_for=dict(type='str', default=''),
)
# The longest that a change waits, or holds the agent to the health gate, in seconds: 366 days, which the host's
# clock and systemd count without overflow.
SECONDS_LIMIT = 366 * 86400
# The highest user or group id: the next, 2**32 - 1, tells chown to leave an owner as it is.
ID_LIMIT = 2 ** 32 - 2
_DIGITS = re.compile(r'[0-9]+\Z')
# The least interval between two refreshes of the agent's metrics, in seconds.
METRICS_LEAST_INTERVAL = 5


def refusal(wanted):
    """What no change can do of the request wanted, beyond its options' types, naming no value; None where it can.

    wanted holds the module's options as AnsibleModule took them, the
    files' content as text; each part is checked where wanted has it: the
    module gives all, the status those it compares. The command line is
    required only where wanted says the state is present.
    """
    if 'command' in wanted:
        if wanted.get('state') == 'present' and not wanted['command'].strip():
            return "command must be set to the agent's command line unless state is absent"
        if '\n' in wanted['command'] or '\0' in wanted['command']:
            return ("command holds a newline or a NUL byte, which the service's environment file cannot carry: "
                    "give the agent its whole command line on one line")
    if 'repository_url' in wanted and 'repository_key' in wanted:
        keys = [wanted['repository_key']] if isinstance(wanted['repository_key'], str) else wanted['repository_key']
        if not isinstance(keys, list) or not all(isinstance(key, str) for key in keys) or \
                bool(wanted['repository_url']) != any(keys) or \
                any(keys) and not all('-----BEGIN PGP PUBLIC KEY BLOCK-----' in key for key in keys):
            return ('repository_url and repository_key are set together, the key as an ASCII-armoured OpenPGP public '
                    'key block, or a list of them')
    if wanted.get('image') and wanted.get('state') == 'absent':
        return 'image prepares the agent to run in the clones of a machine image: state must be present'
    if wanted.get('image') and wanted.get('metrics_directory'):
        return ("metrics_directory: an image carries no metrics, whose drift each host judges by its own key: set it "
                "for the clones, on their first rollout")
    if wanted.get('waits_for'):
        refused = waits_for_problem(wanted['waits_for'])
        if refused:
            return refused
    for name, least in (('settle_seconds', 1), ('wait_seconds', 0)):
        if name in wanted and not least <= wanted[name] <= SECONDS_LIMIT:
            return '%s must be from %d to %d seconds (366 days)' % (name, least, SECONDS_LIMIT)
    if wanted.get('metrics_directory') and directory_problem(wanted['metrics_directory']):
        return 'metrics_directory: ' + directory_problem(wanted['metrics_directory'])
    if 'metrics_interval' in wanted and wanted['metrics_interval'] < METRICS_LEAST_INTERVAL:
        return 'metrics_interval must be %d seconds or more' % METRICS_LEAST_INTERVAL
    if 'environment' in wanted:
        refused = environment_problem(wanted['environment'])
        if refused:
            return refused
    return files_problem(wanted['files']) if 'files' in wanted else None


def directory_problem(directory):
    """What keeps directory from being the folder of the agent's metrics' file; None where nothing does."""
    if not isinstance(directory, str) or not directory.startswith('/') or directory.startswith('//') or \
            os.path.normpath(directory) != directory or directory == '/' or re.search('[\0\n]', directory):
        return 'it must be the absolute path of a folder, with no "." or ".."'
    return None


def waits_for_problem(path):
    """What keeps the agent of an image from waiting for the file at path; None where nothing does."""
    why = None if path == decide.ENVIRONMENT_FILE else secrets.path_problem(path)
    if why is None and not decide.WAIT_PATH_CHARACTERS.match(path):
        why = 'a unit file names it as it is: letters, digits and . _ - + @ / alone'
    return 'waits_for: %r cannot be the file that the agent waits for: %s' % (path, why) if why else None


def environment_problem(environment):
    """What is wrong with the environment asked for (names to values), naming a variable and never its value; None
    where nothing is."""
    if not isinstance(environment, dict):
        return 'environment must map the names of variables to their values'
    for name, value in sorted(environment.items(), key=lambda item: str(item[0])):
        text = secrets.value_text(value)
        if not isinstance(name, str) or not secrets.VARIABLE_NAME.match(name):
            return 'environment: %r is no variable name of the shell' % (name,)
        if name == decide.COMMAND_KEY:
            return 'environment: %s is the command line, which command gives' % name
        if text is None:
            return 'environment: the value of %s must be text or a number' % name
        if re.search('[\0\n\r]', text):
            return ('environment: the value of %s holds a NUL byte, a newline or a carriage return, which the '
                    "service's environment file does not carry: one line a variable" % name)
        try:
            text.encode('utf-8')
        except UnicodeEncodeError:
            return 'environment: the value of %s is not UTF-8 text, which systemd alone takes' % name
    if len(secrets.environment_text(dict((name, secrets.value_text(value)) for name, value in environment.items()))) \
            > secrets.AGENT_FILE_LIMIT:
        return 'environment: its file would hold more than %d bytes' % secrets.AGENT_FILE_LIMIT
    return None


def owner_problem(given):
    """What keeps given, a file's owner or group, from naming one: a NUL byte, or a number beyond ID_LIMIT; None
    where nothing does."""
    if not isinstance(given, str) or '\0' in given:
        return 'must be a name with no NUL byte, or a number'
    if _DIGITS.match(given) and int(given) > ID_LIMIT:
        return 'must be a number up to %d' % ID_LIMIT
    return None


def files_problem(files):
    """What is wrong with the agent's files asked for (their entries, as the module takes them, content as text),
    naming a path and never a content; None where nothing is."""
    if not isinstance(files, list) or not all(isinstance(entry, dict) for entry in files):
        return 'files must be a list of entries, each a mapping'
    seen = set()
    for entry in files:
        path = entry.get('path')
        why = secrets.path_problem(path)
        if why:
            return 'files: %r cannot be one of the agent\'s files: %s' % (path, why)
        if path in seen:
            return 'files: %s is given twice' % path
        seen.add(path)
        if secrets.file_mode(entry.get('mode', '0600')) is None:
            return 'files: the mode of %s must be octal digits, such as "0600", or a number up to 0o7777' % path
        for name in ('owner', 'group'):
            why = owner_problem(entry.get(name, 'root'))
            if why:
                return 'files: the %s of %s %s' % (name, path, why)
        content = entry.get('content')
        if content is not None and not isinstance(content, str):
            return ('files: the content of %s is not text: give it as text, in quotes where YAML would read a '
                    'number' % path)
        if len((content or '').encode('utf-8', 'surrogateescape')) > secrets.AGENT_FILE_LIMIT:
            return 'files: the content of %s is larger than %d bytes, the most an agent\'s file holds' % (
                path, secrets.AGENT_FILE_LIMIT)
    return None


def file_id(given, by_name):
    """An owner or group as given (a name, or its number, held to owner_problem), as its id; None where the host
    knows no such name."""
    if _DIGITS.match(given):
        return int(given)
    try:
        return by_name(given)[2]
    except KeyError:
        return None


def taken(environment, files):
    """The agent's environment and files that a request gives, refused by nothing (refusal), as the change takes
    them: each value as text; each file's content as text, its mode as a number and its owner and group as the
    host's ids. Raises HostError, naming the path, where the host has no such owner or group."""
    entries = []
    for entry in files:
        uid, gid = file_id(entry.get('owner', 'root'), pwd.getpwnam), file_id(entry.get('group', 'root'), grp.getgrnam)
        if uid is None or gid is None:
            raise HostError('files: the owner or group of %s is no user or group on this host' % entry['path'])
        entries.append(dict(path=entry['path'], content=entry.get('content') or '',
                            mode=secrets.file_mode(entry.get('mode', '0600')), uid=uid, gid=gid,
                            diff=entry.get('diff', False), state=entry.get('state', 'present')))
    return dict((name, secrets.value_text(value)) for name, value in environment.items()), entries
