# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The pure decisions: what a host's files mean, what a change is to do, and whether the agent is well, decided
without touching the host.

The paths and names of the yrnagent service; how systemd reads the agent's
environment file and how the module writes a command line into it; the
texts of the apt entry, key and pin; the agent's health, for the health
gate, the status and the fleet's report alike; Debian versions as dpkg
orders them; the version that a request leaves installed; the plan of a
change; and what a change's record must hold to be read. Plain Python 3 on
the standard library, importing nothing of the collection: the publishing
check reads the key file's path and texts from this file alone.
"""

from __future__ import absolute_import, division, print_function

import base64
import hashlib
import json
import re

__metaclass__ = type

PACKAGE = 'yrnagentrun'
UNIT = 'yrnagent'
LAUNCHER = '/usr/sbin/YRNAgentRun'
PID_FILE = '/etc/yrnagent.pid'
DEFAULT_FILE = '/etc/default/yrnagent'
# The agent's environment, root's alone, which the service reads after DEFAULT_FILE.
ENVIRONMENT_FILE = '/etc/yrnagent.env'
SOURCES_FILE = '/etc/apt/sources.list.d/yrnagent.sources'
KEY_FILE = '/etc/apt/keyrings/yrnagent.asc'
# The most that KEY_FILE may hold for the status, which reads no more of it and gives gpg no more of what a host says
# it holds.
KEY_FILE_LIMIT = 64 * 1024
PIN_FILE = '/etc/apt/preferences.d/yrnagent'
# The agent's control script, which the service's stop runs; it comes with the agent, which the operator installs.
CONTROL_SCRIPT = '/opt/VTQ/Tessivane/Agent/bin/startup'
# The PATH that systemd gives a service whose settings give none, with /sbin and /bin, which it leaves out where
# they are the same as /usr's.
SERVICE_PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
# The files a change manages, put back in this order.
MANAGED_FILES = (DEFAULT_FILE, PIN_FILE, SOURCES_FILE, KEY_FILE)
COMMAND_KEY = 'YRNAGENT_COMMAND'
# The unit that puts back at boot a change cut short, which a change installs.
RECOVERY_NAME = 'yrnagent-recover'
RECOVERY_UNIT = RECOVERY_NAME + '.service'
RECOVERY_UNIT_FILE = '/etc/systemd/system/' + RECOVERY_UNIT
# What has the agent of an image wait for a file (an image run's waits_for): a drop-in that skips the service's
# starts while the file is missing, and a path unit that, once it is there, starts a target wanting the service: a
# target stays active, so that a stop of the agent afterwards is never undone by the path unit. Read and changed by
# image runs and removals alone, put back as the managed files are.
WAIT_DROP_IN = '/etc/systemd/system/%s.service.d/yrnagent-waits.conf' % UNIT
WAIT_PATH = '/etc/systemd/system/yrnagent-waits.path'
WAIT_TARGET = '/etc/systemd/system/yrnagent-waits.target'
WAIT_FILES = (WAIT_DROP_IN, WAIT_PATH, WAIT_TARGET)
# The paths a file waited for may hold: a unit file names them as they are.
WAIT_PATH_CHARACTERS = re.compile(r'[A-Za-z0-9._/@+-]+\Z')


class HostError(Exception):
    """A step that could not be carried out, in the words of the tool that failed."""


def owned_file(content, mode=0o644):
    """A file of the module's own, root's; readable by all by default, as apt needs its files."""
    return {'content': content, 'mode': mode, 'uid': 0, 'gid': 0}


def same_file(a, b):
    """Whether two file states are one: the same content, and for a file, the same mode and owner."""
    if a['content'] != b['content']:
        return False
    return a['content'] is None or (a['mode'], a['uid'], a['gid']) == (b['mode'], b['uid'], b['gid'])


def digest(text):
    """The SHA-256 of text's UTF-8 bytes, in hexadecimal: how a command line is named where it must not be shown."""
    return hashlib.sha256(text.encode('utf-8', 'surrogateescape')).hexdigest()


# The agent's environment file, read as systemd reads an EnvironmentFile=.

_NEWLINE = '\n\r'
_WHITESPACE = ' \t\n\r'
_ESCAPED_IN_DOUBLE_QUOTES = '"\\`$'
_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*\Z')


def _blanks_from(text, character, blanks):
    """Where the blanks that end text begin once character is added to it: blanks, where they began already, or
    None once character is no blank."""
    if character not in _WHITESPACE:
        return None
    return len(text) if blanks is None else blanks


def environment(content, comment_continues=False):
    """The variables that systemd takes from an environment file holding content (bytes), or None when it
    ignores the whole file.

    Comments begin a line with # or ;. A value may be unquoted, where a
    backslash keeps the character after it and blanks at its end are
    dropped; in single quotes, which keep everything; or in double quotes,
    where a backslash keeps a \\ " ` or $ after it and is kept before any
    other. Quotes mean quoting only where a value or a quoted part of it
    begins: after unquoted text they are plain characters. The last
    assignment of a name counts, and one whose name is no shell name is
    left out. A NUL byte anywhere, or a name or value that is not UTF-8,
    makes systemd ignore the file. systemd before 254 continues a comment
    onto the next line after a backslash (comment_continues).
    """
    if b'\0' in content:
        return None
    text = content.decode('latin-1')
    pairs = []
    state, key, value = 'pre-key', '', None
    key_blank = value_blank = None  # where trailing blanks begin in the key and the value

    def push():
        pairs.append((key[:key_blank] if key_blank is not None else key, value or ''))

    for character in text:
        if state == 'pre-key':
            if character in '#;':
                state = 'comment'
            elif character not in _WHITESPACE:
                state, key, key_blank = 'key', character, None
        elif state == 'key':
            if character in _NEWLINE:
                state = 'pre-key'
            elif character == '=':
                state, value, value_blank = 'pre-value', None, None
            else:
                key, key_blank = key + character, _blanks_from(key, character, key_blank)
        elif state == 'pre-value':
            if character in _NEWLINE:
                push()
                state = 'pre-key'
            elif character == "'":
                state = 'single'
            elif character == '"':
                state = 'double'
            elif character == '\\':
                state = 'value-escape'
            elif character not in _WHITESPACE:
                state, value = 'value', (value or '') + character
        elif state == 'value':
            if character in _NEWLINE:
                if value_blank is not None:
                    value = value[:value_blank]
                push()
                state = 'pre-key'
            elif character == '\\':
                state, value_blank = 'value-escape', None
            else:
                value, value_blank = value + character, _blanks_from(value, character, value_blank)
        elif state == 'value-escape':
            state = 'value'
            if character not in _NEWLINE:
                value = (value or '') + character
        elif state == 'single':
            if character == "'":
                state = 'pre-value'
            else:
                value = (value or '') + character
        elif state == 'double':
            if character == '"':
                state = 'pre-value'
            elif character == '\\':
                state = 'double-escape'
            else:
                value = (value or '') + character
        elif state == 'double-escape':
            state = 'double'
            if character in _ESCAPED_IN_DOUBLE_QUOTES:
                value = (value or '') + character
            elif character != '\n':
                value = (value or '') + '\\' + character
        elif state == 'comment':
            if character == '\\':
                state = 'comment-escape'
            elif character in _NEWLINE:
                state = 'pre-key'
        elif state == 'comment-escape':
            state = 'pre-key' if character in _NEWLINE and not comment_continues else 'comment'
    if state in ('pre-value', 'value', 'value-escape', 'single', 'double', 'double-escape'):
        if state == 'value' and value_blank is not None:
            value = value[:value_blank]
        push()

    variables = {}
    for name, raw in pairs:
        try:
            name, raw = name.encode('latin-1').decode('utf-8'), raw.encode('latin-1').decode('utf-8')
        except UnicodeDecodeError:
            return None
        variables.pop(name, None)
        variables[name] = raw
    return dict((name, raw) for name, raw in variables.items() if _NAME.match(name))


def environment_value(content, key=COMMAND_KEY, comment_continues=False):
    """The value that systemd gives variable key from environment file content (bytes), or None when unset."""
    variables = environment(content, comment_continues)
    return None if variables is None else variables.get(key)


def quoted(command, name=COMMAND_KEY):
    """The assignment that gives variable name (the service command line by default) the value `command`,
    double-quoted."""
    return '%s="%s"' % (name, re.sub(r'([\\"`$])', r'\\\1', command))


def line_file(command):
    """An environment file that gives the service command line `command` alone."""
    return (quoted(command) + '\n').encode('utf-8', 'surrogateescape')


def with_command(content, command, comment_continues=False):
    """`content` (bytes, None for no file) with the agent's command line set to `command`.

    The last line that assigns it is replaced; with none, the line is added
    at the end. Raises HostError when systemd would still read another value.
    """
    line = quoted(command).encode('utf-8', 'surrogateescape')
    lines = (content or b'').splitlines(True)
    assigning = re.compile(br'^%s=' % COMMAND_KEY.encode())
    matching = [index for index, text in enumerate(lines) if assigning.match(text)]
    if matching:
        lines[matching[-1]] = line + b'\n'
    else:
        if lines and not lines[-1].endswith((b'\n', b'\r')):
            lines[-1] += b'\n'
        lines.append(line + b'\n')
    result = b''.join(lines)
    if environment_value(result, comment_continues=comment_continues) != command:
        raise HostError('%s assigns %s in a way that a line %s= cannot override; '
                        'set it there on one line of its own' % (DEFAULT_FILE, COMMAND_KEY, COMMAND_KEY))
    return result


def wait_texts(path):
    """The unit files that have the agent wait for the file at path, by their paths (WAIT_FILES); each None where
    path is empty, as no wait is asked for."""
    if not path:
        return dict.fromkeys(WAIT_FILES)
    said = '# Written by the yrnagent Ansible role: the agent starts once %s is there.\n' % path
    return {
        WAIT_DROP_IN: (said + '[Unit]\nConditionPathExists=%s\nWants=yrnagent-waits.path\n' % path).encode('utf-8'),
        WAIT_PATH: (said + '[Unit]\nDescription=Starts the yrnagent service once %s is there\n\n[Path]\n'
                    'PathExists=%s\nUnit=yrnagent-waits.target\n' % (path, path)).encode('utf-8'),
        WAIT_TARGET: (said + '[Unit]\nDescription=The yrnagent service, started once %s is there\n'
                      'Wants=%s.service\n' % (path, UNIT)).encode('utf-8'),
    }


# The first command of the agent's line, as /bin/sh -c takes it.

_BLANKS = ' \t'
_OPERATORS = ';&|<>()\n'
_ASSIGNMENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*=')


def _shell_word(line, index):
    """The shell word of line that begins at index: (where it ends, its text once its quotes are removed, whether
    that text is all it can be: its quotes closed, and no expansion, pattern, brace or tilde in it, which a shell
    may expand)."""
    text, literal, quote = [], not line.startswith('~', index), None
    while index < len(line):
        character = line[index]
        if quote == "'":
            if character == "'":
                quote = None
            else:
                text.append(character)
        elif quote == '"':
            if character == '"':
                quote = None
            elif character == '\\' and line[index + 1:index + 2] in ('$', '`', '"', '\\', '\n'):
                index += 1
                text.append(line[index] if line[index] != '\n' else '')
            else:
                literal = literal and character not in '$`'
                text.append(character)
        elif character in _BLANKS or character in _OPERATORS:
            break
        elif character in '\'"':
            quote = character
        elif character == '\\' and index + 1 < len(line):
            index += 1
            text.append(line[index].replace('\n', ''))  # a backslash before a line break joins the lines
        else:  # a backslash that ends the line among them, which is itself
            literal = literal and character not in '$`*?[{'
            text.append(character)
        index += 1
    return index, ''.join(text), literal and quote is None


def first_command(line):
    """The command that /bin/sh -c runs first for line, where it is told for certain without running anything: the
    first word, its quotes removed, after assignments and an exec, an absolute path or a name that PATH finds; None
    where the line begins otherwise (a redirection, a parenthesis, a comment, a function's definition, an expansion,
    a relative path, an exec's option, a PATH of its own) or runs no command."""
    index, after_exec = 0, False
    while True:
        while index < len(line) and line[index] in _BLANKS:
            index += 1
        if index == len(line) or line[index] in _OPERATORS + '#':
            return None
        end, text, literal = _shell_word(line, index)
        raw, rest = line[index:end], line[end:].lstrip(_BLANKS)
        if rest.startswith('(') or raw.isdigit() and line[end:end + 1] in ('<', '>'):
            return None
        assignment = None if after_exec else _ASSIGNMENT.match(raw)
        if assignment and assignment.group() == 'PATH=':
            return None
        if assignment or raw == 'exec' and not after_exec:
            after_exec = after_exec or not assignment
            index = end
            continue
        if not literal or not text or after_exec and text.startswith('-') or '/' in text and \
                not text.startswith('/'):
            return None
        return text


def key_text(keys):
    """The text of KEY_FILE for repository_key: one ASCII-armoured key text as it is given, or a list of them,
    each ending in a line break, one after the other, so that apt trusts every key during a move between them."""
    if isinstance(keys, str):
        return keys
    return ''.join(key if key.endswith('\n') else key + '\n' for key in keys)


def sources_text(url, release):
    """The deb822 entry for repository url on release, trusting the key in KEY_FILE alone."""
    return ('# Written by the yrnagent Ansible role.\nTypes: deb\nURIs: %s\nSuites: %s\nComponents: main\n'
            'Signed-By: %s\n' % (url, release, KEY_FILE)).encode('utf-8')


def pin_text(version):
    """The apt preferences that keep the package at version."""
    return ('Explanation: Written by the yrnagent Ansible role: upgrades, by hand or\n'
            'Explanation: unattended, leave the package at the version the role installed.\n'
            'Package: %s\nPin: version %s\nPin-Priority: 1000\n' % (PACKAGE, version)).encode('utf-8')


def sources_fields(content):
    """The URIs and Suites of a deb822 entry, as a dict; empty for none."""
    fields = {}
    for line in (content or b'').decode('utf-8', 'replace').splitlines():
        name, colon, value = line.partition(':')
        if colon and not line.startswith(('#', ' ', '\t')):
            fields[name.strip()] = value.strip()
    return fields


def pinned_version(content):
    """The version that a pin file holds the package at, or None."""
    found = re.search(br'^Pin: version (\S+)', content or b'', re.M)
    return found.group(1).decode('utf-8', 'replace') if found else None


# The agent's health: one meaning of well, for the health gate, the status and the fleet's report alike.

# The service's states in which its launcher runs, or is about to.
RUNNING_STATES = ('active', 'activating', 'reloading')


def shown_number(text):
    """A number that systemd shows (MainPID, NRestarts), 0 where it shows none."""
    return int(text) if text.isdigit() else 0


def agent_health(seen, start=None, restarts_allowed=0, image=False):
    """The verdicts on the agent that a host shows: {'active': whether the service is active, 'pid_file_ok':
    whether the pid file holds the launcher's process id plus 2, 'runs': whether the agent runs, those two and the
    agent's shell alive under the launcher, whatever its line and restarts, 'prepared': whether it is prepared as an
    image and not started, 'troubles': what keeps the agent from being well, in a few words each, the gravest first,
    empty when it is well}.

    seen is what the host shows, as the status returns it: 'active_state',
    systemd's ActiveState of the service ('' or None for none);
    'main_pid', its MainPID while it is active, else 0; 'restarts', its
    NRestarts; and, while it is active, 'line_known', whether the line its
    launcher was given could be compared with the one it is to run, and
    'line_drift', whether it differs; 'agent_shell', whether a process runs
    under the launcher; and, where judged, 'pid_file', the pid file's text,
    None where there is none. start is the gate's: the 'main_pid' and
    'restarts' that the start it holds the agent to left, and the line the
    launcher is to run is the one it started. Without it, as for the status,
    that line is the agent's file's, restarts count since the agent's last
    start, and the service must be enabled where seen says ('enabled').

    A host prepared as an image (image, as its inventory says; the
    status's alone) is well where its service is enabled ('enabled', its
    UnitFileState) and its launcher runs not, nor is about to: a clone
    starts it at its boot. Whether it keeps state of its own, the pid file
    among it, is the status's to judge (yrnagent_status.own_state).
    """
    active = seen['active_state'] == 'active'
    main = seen['main_pid'] if active else 0
    verdicts = {'active': active, 'pid_file_ok': bool(main) and seen.get('pid_file') == str(main + 2),
                'prepared': False}
    verdicts['runs'] = verdicts['pid_file_ok'] and bool(seen['agent_shell'])
    troubles = verdicts['troubles'] = []
    if image:
        if seen['active_state'] in RUNNING_STATES or seen['active_state'] is None:
            troubles.append('its agent is %s: a host prepared as an image leaves its agent not started' %
                            (seen['active_state'] or 'in a state unknown'))
        elif seen.get('enabled') != 'enabled':
            troubles.append('the service is %s, not enabled: a host prepared as an image starts it at boot' %
                            (seen.get('enabled') or 'not installed'))
        verdicts['prepared'] = not troubles
        return verdicts
    troubles += running_troubles(seen, start, restarts_allowed, main, verdicts['pid_file_ok'])
    if 'enabled' in seen and seen['enabled'] != 'enabled':
        # As a change enables it: an agent that does not start at boot is gone at the next one.
        troubles.append('the service is %s, not enabled: its agent does not start at boot' % (
            seen['enabled'] or 'in a state unknown'))
    return verdicts


def running_troubles(seen, start, restarts_allowed, main, pid_file_ok):
    """What keeps the agent that seen shows, its launcher main where it is active, from running well, as
    agent_health says it, the gravest first; pid_file_ok, whether its pid file holds main plus 2."""
    troubles = []
    if not main:
        return ['the service is %s, not active' % (seen['active_state'] or 'unknown')
                if seen['active_state'] != 'active' else 'the service shows no launcher process']
    if start is not None and main != start['main_pid']:
        troubles.append('the launcher was started again: its process %s became %s' % (start['main_pid'], main))
    restarts = seen['restarts'] - (start['restarts'] if start is not None else 0)
    if restarts > restarts_allowed:
        troubles.append('systemd restarted the launcher (%s restarts before, %s now)' % (
            start['restarts'], seen['restarts']) if start is not None else
            'systemd restarted the launcher %d times since the agent was started, more than %d' % (
                restarts, restarts_allowed))
    if not seen['line_known']:
        troubles.append('the line that the launcher (process %d) was given cannot be read' % main if start is not None
                        else "whether the launcher (process %d) runs its file's line cannot be read" % main)
    elif seen['line_drift']:
        troubles.append('the launcher (process %d) was not given the command line asked for' % main
                        if start is not None else 'runs another line than its file')
    if not seen['agent_shell']:
        troubles.append('no agent shell runs under the launcher (process %d)' % main)
    if 'pid_file' in seen and not pid_file_ok:
        troubles.append('%s holds "%s", not MainPID + 2 = %d' % (PID_FILE, seen['pid_file'][:20], main + 2)
                        if seen['pid_file'] is not None else
                        '%s, which must hold MainPID + 2 = %d, is missing or cannot be read' % (PID_FILE, main + 2))
    return troubles


# Debian versions, compared as dpkg does.

def _order(character):
    """Where a character of a version's non-digit part sorts, as dpkg has it: ~, the end, letters, the rest."""
    if character == '~':
        return -1
    if character.isalpha():
        return ord(character)
    return ord(character) + 256 if character else 0


def _compare_part(a, b):
    """Compares two upstream versions or revisions, as dpkg does: non-digit and digit runs in turn."""
    while a or b:
        a_text, b_text = re.match(r'[^0-9]*', a).group(), re.match(r'[^0-9]*', b).group()
        for index in range(max(len(a_text), len(b_text))):
            difference = _order(a_text[index:index + 1]) - _order(b_text[index:index + 1])
            if difference:
                return difference
        a, b = a[len(a_text):], b[len(b_text):]
        a_digits, b_digits = re.match(r'[0-9]*', a).group(), re.match(r'[0-9]*', b).group()
        difference = int(a_digits or 0) - int(b_digits or 0)
        if difference:
            return difference
        a, b = a[len(a_digits):], b[len(b_digits):]
    return 0


def compare_versions(a, b):
    """Negative, zero or positive as Debian version a sorts before, with or after b.

    The epoch ends at the first colon, the revision begins after the last
    hyphen: an upstream version may hold hyphens of its own.
    """
    def split(version):
        epoch, rest = version.split(':', 1) if ':' in version else ('0', version)
        upstream, revision = rest.rsplit('-', 1) if '-' in rest else (rest, '0')
        return int(epoch or 0), upstream, revision
    a_epoch, a_upstream, a_revision = split(a)
    b_epoch, b_upstream, b_revision = split(b)
    return (a_epoch - b_epoch) or _compare_part(a_upstream, b_upstream) or _compare_part(a_revision, b_revision)


def newest(versions):
    """The newest of the Debian versions given, or None for none."""
    best = None
    for version in versions:
        if best is None or compare_versions(version, best) > 0:
            best = version
    return best


def reads_repository(wanted, package):
    """Whether the version that wanted leaves installed depends on what the repository publishes: with none
    installed (package, as apt.package_state reads it), another asked for, or the latest."""
    return wanted['state'] == 'present' and (not package['version'] or wanted['version'] not in (
        '', package['version']))


def target_version(asked_version, installed, published):
    """The version that asking for asked_version leaves installed, or None when it is not published."""
    if asked_version == '':
        return installed or newest(published)
    if asked_version == 'latest':
        return newest(published)
    return asked_version if asked_version == installed or asked_version in published else None


# The plan of a change: its steps, as the change's record keeps them.

def plan(wanted, found, published):
    """The steps from `found` (the host as read) to `wanted`, in the order they are taken, and what the host is
    left with.

    Returns {'steps': [{'step': name, and its arguments}...], 'version': the
    version to be installed, 'restart': why the agent is restarted or None,
    'stale': whether the agent is left running a launcher that an upgrade
    replaced, 'forget': whether the module's own files are removed once the
    change is committed, which alone makes a host pending where nothing else
    is}. The agent's environment file and its own files are written where
    found['agent']['changes'] names them, as the host compared them with
    those wanted, before the agent is restarted with them. Raises HostError
    when the wanted state cannot be reached.

    An image (wanted['image']) is planned as a rollout is, but for its
    agent: stopped where it runs, never started, and the wait for a file
    (wanted['waits_for']) written or removed (WAIT_FILES, which
    found['files'] then holds); the module's own files, and the host's own
    state that found['own_state'] names, are removed once it is committed.
    """
    files, package, service = found['files'], found['package'], found['service']
    agent = found.get('agent', {}).get('changes', {})
    image = wanted.get('image', False)
    steps = []
    if wanted['state'] == 'absent' or image:
        # Stopped first: a removal's purge, and an image, leave no agent running.
        if package['status'] == 'installed' and service['active'] in RUNNING_STATES:
            steps.append({'step': 'stop'})
    if wanted['state'] == 'absent':
        if package['status'] != 'not-installed':
            steps.append({'step': 'purge'})
        # With no package to purge, the agent's file too, as a removal cut short after its purge put it back.
        for path in (SOURCES_FILE, KEY_FILE, PIN_FILE) + ((DEFAULT_FILE,) if package['status'] == 'not-installed'
                                                          else ()) + WAIT_FILES:
            if path in files and files[path]['content'] is not None:
                steps.append({'step': 'file', 'path': path, 'state': owned_file(None)})
        steps += [{'step': 'agent file', 'path': path} for path in agent]
        # The module's own files go last, once the rest is gone: whatever the change itself left there too.
        return {'steps': steps, 'version': '', 'restart': None, 'stale': False,
                'forget': bool(steps) or found['folders']}

    version = target_version(wanted['version'], package['version'], published)
    if version is None:
        where = wanted['repository_url'] or "the host's package lists"
        raise HostError('%s%s is not published in %s' % (
            PACKAGE, ' ' + wanted['version'] if wanted['version'] else '', where))
    desired = {}
    if wanted['repository_url']:
        desired[KEY_FILE] = owned_file(wanted['repository_key'].encode('utf-8'))
        desired[SOURCES_FILE] = owned_file(sources_text(wanted['repository_url'], found['release']))
    pinned = wanted['version'] not in ('', 'latest')
    desired[PIN_FILE] = owned_file(pin_text(wanted['version']) if pinned else None)
    for path in (KEY_FILE, SOURCES_FILE, PIN_FILE):
        if path in desired and not same_file(files[path], desired[path]):
            steps.append({'step': 'file', 'path': path, 'state': desired[path]})
    upgrading = version != package['version']
    if upgrading:
        steps.append({'step': 'install', 'version': version})
    if upgrading or service['enabled'] != 'enabled':
        steps.append({'step': 'enable'})
    if image:
        for path, content in sorted(wait_texts(wanted.get('waits_for', '')).items()):
            if files[path]['content'] != content:
                steps.append({'step': 'file', 'path': path, 'state': owned_file(content)})
    steps += [{'step': 'agent file', 'path': path} for path in agent]
    # An image's agent is never started: each clone starts it at its boot.
    restart = None if image else restart_reason(wanted, service, agent, version if upgrading else None)
    if restart:
        steps.append({'step': 'restart', 'reason': restart})
    if found['file_line'] != wanted['command']:
        # Refused here, before any change, where the file cannot be made to give the line.
        with_command(files[DEFAULT_FILE]['content'], wanted['command'], found['comment_continues'])
        steps.append({'step': 'line'})
    stale = not image and restart is None and service['active'] == 'active' and (service['stale'] or upgrading)
    # An image keeps none of the host's own state: what the host holds is removed as the change ends.
    return {'steps': steps, 'version': version, 'restart': restart, 'stale': stale,
            'forget': image and (bool(steps) or bool(found['own_state']))}


def restart_reason(wanted, service, agent, upgrade):
    """Why the agent is restarted, as service (found) runs it, for wanted, the agent's files changing as agent
    names them, and its package upgraded to version upgrade (None for none); None where it is not."""
    if service['active'] != 'active':
        return 'the agent was not running'
    if service['line'] != wanted['command']:
        return 'the agent ran another command line'
    if agent:
        return "the agent's environment or files change: " + '; '.join(
            '%s (%s)' % (path, ', '.join(words)) for path, words in agent.items())
    if upgrade and (wanted['restart_on_upgrade'] or wanted['canary']):
        return 'the launcher is upgraded to %s' % upgrade
    if service['stale'] and wanted['restart_on_upgrade']:
        return 'the agent ran a launcher that an upgrade replaced'
    return None


# A change's record, as this code writes it: format 2, the paths of the
# agent's files asked for (wanted.files) in it or not, as earlier versions of
# this code wrote it; an image's (wanted.image) with the state of the wait's
# files beside the managed files'. Format 1 is the same without the agent's environment
# and files (before.agent, the steps "agent file") and the mark of a change
# committed; format 0 without the format, the program and the package file
# kept, as the first version of this code wrote it.

RECORD_FORMAT = 2
_RECORD_FIELDS = {'started': str, 'before': dict, 'steps': list, 'version': str, 'wanted': dict,
                  'kept': (dict, type(None))}
# The fields of the record's parts, each where it is in the record; a part that may be None (kept) is checked where
# it is there.
_PART_FIELDS = (
    ('wanted', {'state': str, 'command': str, 'settle_seconds': int, 'health_command': str, 'repository_url': str,
                'repository_key': str}),
    ('before', {'release': str, 'files': dict, 'file_line': (str, type(None)), 'comment_continues': bool,
                'package': dict, 'service': dict}),
    ('before.package', {'status': str, 'version': str}),
    ('before.service', {'active': str, 'enabled': str, 'line': (str, type(None))}),
    ('kept', {'version': str, 'path': str, 'sha256': str}),
    ('before.agent', {'changes': dict, 'existed': dict}),
)
_STEP_ARGUMENTS = {'file': {'path': str, 'state': dict}, 'install': {'version': str}, 'purge': {}, 'enable': {},
                   'restart': {'reason': str}, 'stop': {}, 'line': {}, 'agent file': {'path': str}}


def _typed(value, kind):
    """Whether value is of kind, where a bool is no int."""
    return isinstance(value, kind) and isinstance(value, bool) == (kind is bool)


def _file_state(state):
    """Whether state is a file's state as the record keeps it: its content None, or base64 text; its mode, uid and
    gid whole numbers, which no file alone may have None for."""
    if not isinstance(state, dict) or not set(('content', 'mode', 'uid', 'gid')) <= set(state):
        return False
    content = state['content']
    if content is not None:
        if not isinstance(content, str):
            return False
        try:
            base64.b64decode(content, validate=True)
        except ValueError:
            return False
    owner = int if content is not None else (int, type(None))
    return all(_typed(state[name], owner) for name in ('mode', 'uid', 'gid'))


def record_problem(data):
    """Why data, a record as JSON gave it, cannot be read by this code; None when it can. What a recovery reads of
    it is checked, each file's state and each step's arguments among it."""
    if not isinstance(data, dict):
        return 'it holds no record but a JSON %s' % type(data).__name__
    form = data.get('format', 0)
    if form not in (0, 1, RECORD_FORMAT):
        return 'it is in format %r, which this code (format %d) does not know' % (form, RECORD_FORMAT)
    if not isinstance(data.get('committed', False), bool):
        return 'its field committed is of another type'
    for where, fields in (('', _RECORD_FIELDS),) + _PART_FIELDS:
        part = data
        for name in where.split('.') if where else ():
            part = part.get(name)
        if part is None:
            continue
        for name, kind in fields.items():
            if not _typed(part.get(name), kind):
                return 'its field %s is missing or of another type' % (where + '.' + name if where else name)
    held = data['before']['files']
    if not isinstance(data['wanted'].get('image', False), bool):
        return 'its field wanted.image is of another type'
    if set(held) not in (set(MANAGED_FILES), set(MANAGED_FILES + WAIT_FILES)):
        return 'it does not hold the state of each managed file'
    for path in held:
        if not _file_state(held[path]):
            return 'the state it holds of %s is not one this code reads' % path
    agent_files = data['before'].get('agent', {}).get('existed', {})
    files = data['wanted'].get('files', [])
    if not isinstance(files, list) or not all(isinstance(path, str) and path in agent_files for path in files):
        return "its field wanted.files does not name the agent's files that the change read"
    for step in data['steps']:
        name = step.get('step') if isinstance(step, dict) else None
        arguments = _STEP_ARGUMENTS.get(name) if isinstance(name, str) else None
        if arguments is None or set(step) != set(arguments) | {'step'} or \
                not all(_typed(step[argument], kind) for argument, kind in arguments.items()) or \
                name == 'file' and (step['path'] not in held or not _file_state(step['state'])) or \
                name == 'agent file' and step['path'] not in agent_files:
            return 'it holds a step this code does not know: %s' % json.dumps(step)[:80]
    return None
