# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The host's state, read and changing nothing: what a change's plan starts from (read_host), and what
yrnagent_info returns (agent_status).

Commands and files are reached through yrnagent_system, which the unit
tests stand in for.
"""

from __future__ import absolute_import, division, print_function

import glob
import grp
import hashlib
import hmac
import os
import pwd
import re
from time import gmtime, strftime

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

RELEASE_READ_LIMIT = 64 * 1024


def release():
    """The host's codename, from /etc/os-release, read as the other files are, but through a link, as Debian's is
    one, and at most RELEASE_READ_LIMIT bytes; raises HostError where it cannot be read or names none."""
    content = system.read_file('/etc/os-release', RELEASE_READ_LIMIT, follow=True)['content']
    for line in (content or b'').decode('utf-8', 'replace').splitlines():
        if line.startswith('VERSION_CODENAME='):
            return line.split('=', 1)[1].strip().strip('"\'')
    raise HostError('/etc/os-release names no VERSION_CODENAME')


def comment_continues():
    """Whether the host's systemd, older than 254, continues a comment after a backslash onto the next line."""
    for library in glob.glob(system.on_host('/usr/lib/systemd/libsystemd-shared-*.so')) + \
            glob.glob(system.on_host('/usr/lib/*/systemd/libsystemd-shared-*.so')):
        major = re.match(r'libsystemd-shared-(\d+)', os.path.basename(library))
        if major:
            return int(major.group(1)) < 254
    major = re.match(r'systemd (\d+)', system.output(['systemctl', '--version']))
    return bool(major) and int(major.group(1)) < 254


def read_host(package=None):
    """Everything about the host that a plan needs, changing nothing; package, where given, is the package's
    state as package_state read it."""
    continues = comment_continues()
    files = dict((path, system.read_file(path)) for path in decide.MANAGED_FILES)
    return {
        'release': release(),
        'files': files,
        'file_line': decide.environment_value(files[decide.DEFAULT_FILE]['content'] or b'',
                                              comment_continues=continues),
        'comment_continues': continues,
        'package': package or apt.package_state(),
        'service': service.service_state(),
        'folders': os.path.isdir(system.on_host(system.STATE_DIR)) or os.path.isdir(system.on_host(system.CACHE_DIR)),
    }


def iso(timestamp):
    """A timestamp as systemctl --timestamp=unix shows it ("@seconds"), in ISO 8601, UTC; None for none."""
    seconds = timestamp[1:].split('.')[0]
    if not timestamp.startswith('@') or not seconds.isdigit():
        return None
    return strftime('%Y-%m-%dT%H:%M:%SZ', gmtime(int(seconds)))


# The most that the status reads of any one file, and of the repository's key file, which it returns whole.
STATUS_READ_LIMIT = 1024 * 1024
KEY_READ_LIMIT = 64 * 1024


def key_file():
    """(the text of the repository's key file, why it cannot be read): the text None where the file is missing or
    cannot be read, why None where it could be."""
    try:
        content = system.read_file(decide.KEY_FILE, KEY_READ_LIMIT)['content']
        return (None if content is None else content.decode('ascii')), None
    except HostError as error:
        return None, str(error)
    except UnicodeDecodeError:
        return None, 'cannot read %s: it holds no ASCII-armoured text' % decide.KEY_FILE


# The agent's environment, which its service reads after the agent's file; and the key that lines are digested with,
# root's alone, which never leaves the host: the changes make them, the status only reads them.
ENVIRONMENT_FILE = '/etc/yrnagent.env'
DIGEST_KEY = system.STATE_DIR + '/digest.key'
DIGEST_KEY_LIMIT = 4096


def keyed_digest(text, key):
    """The HMAC-SHA256 of text's UTF-8 bytes under key (bytes), in hexadecimal: how a line is named where it must
    not be shown. Without the key, which stays on the host, no one can try lines against it."""
    return hmac.new(key, text.encode('utf-8', 'surrogateescape'), hashlib.sha256).hexdigest()


def digest_key():
    """The host's digest key, the bytes its file holds, or None where there is none yet; raises HostError where it
    cannot be read."""
    return system.read_file(DIGEST_KEY, DIGEST_KEY_LIMIT)['content'] or None


def owned_as(found, mode, owner, group):
    """Whether file state found (system.read_file's) has mode, and, where this runs as root, who alone can give
    files away, owner and group (ids); a mode, owner or group None is never as wanted."""
    if mode is None or found['mode'] != mode:
        return False
    return os.getuid() != 0 or (owner, group) == (found['uid'], found['gid'])


def environment_differs(wanted):
    """Whether the agent's environment file does not give the service exactly the variables wanted (names to
    values, each taken as text), as systemd reads it, root's, mode 0600; none where there is no file."""
    try:
        found = system.read_file(ENVIRONMENT_FILE, STATUS_READ_LIMIT)
    except HostError:
        return True
    if found['content'] is None:
        return bool(wanted)
    return not owned_as(found, 0o600, 0, 0) or decide.environment(found['content']) != dict(
        (name, str(value)) for name, value in wanted.items())


def file_id(given, by_name):
    """An owner or group as given (a name, or its number), as its id; None where the host knows no such name."""
    if isinstance(given, int) or str(given).isdigit():
        return int(given)
    try:
        return by_name(str(given))[2]
    except KeyError:
        return None


def file_mode(given):
    """A mode as given (a number, or its octal digits as text), as a number; None where it is neither."""
    if isinstance(given, int) and not isinstance(given, bool):
        return given
    return int(given, 8) if isinstance(given, str) and given and set(given) <= set('01234567') else None


def file_differs(entry):
    """Whether the file that entry of yrnagent_files wants is not as wanted on the host: its path, absolute,
    missing where its state is absent; otherwise a regular file that holds its content (text, as UTF-8), with its
    mode, owner and group (root's, 0600, by default), reached through no link."""
    path = entry['path']
    if not path.startswith('/') or os.path.normpath(path) != path:
        return True
    if entry.get('state') == 'absent':
        return os.path.lexists(system.on_host(path))
    folder = os.path.dirname(path)
    while folder != '/':
        if os.path.islink(system.on_host(folder)):
            return True
        folder = os.path.dirname(folder)
    content = (entry.get('content') or '').encode('utf-8', 'surrogateescape')
    try:
        found = system.read_file(path, len(content))
    except HostError:
        return True  # a link, no regular file, or one longer than its content
    return found['content'] != content or not owned_as(
        found, file_mode(entry.get('mode') or '0600'), file_id(entry.get('owner') or 'root', pwd.getpwnam),
        file_id(entry.get('group') or 'root', grp.getgrnam))


def agent_status(command=None, environment=None, files=None):
    """What the host runs, and what its last change did, as yrnagent_info returns it; reads no lock, no
    repository, and changes nothing. What it sees of the agent is in the shape that yrnagent_decide.agent_health
    reads, beside that function's verdicts. What cannot be read is named in 'unreadable', with why, and never
    raised; the repository's key file, public, is returned as it is, or why it cannot be read, for the controller
    to check where it is given the keys to trust.

    Given the line (command), the environment and the files (as
    yrnagent_files has them) wanted, it says in 'differs' which of them
    the host does not have as wanted: 'line', where its launcher runs
    another, 'environment', and each file's path; never a value. Lines are
    named by their digests keyed with the host's key, and by none where it
    has no key yet.
    """
    unreadable = []

    def tried(read, unknown):
        """What read() returns; unknown, with why named, where it raises HostError."""
        try:
            return read()
        except HostError as error:
            unreadable.append(str(error))
            return unknown

    def reading(path):
        """The content of file path, None where there is none; False, with why named, where it cannot be read."""
        return tried(lambda: system.read_file(path, STATUS_READ_LIMIT)['content'], False)

    codename = tried(release, None)
    state, main, restarts, since = tried(lambda: service.service_properties(
        'ActiveState', 'MainPID', 'NRestarts', 'ActiveEnterTimestamp', unix_times=True), [''] * 4)
    main = decide.shown_number(main) if state == 'active' else 0
    arguments = service.launcher_arguments(main) if main else None
    if main and arguments is None:
        unreadable.append('cannot read the arguments of the launcher, process %d' % main)
    replaced = service.runs_replaced_launcher(main) if main else False
    if replaced is None:
        unreadable.append('cannot read the maps of the launcher, process %d' % main)
    held = dict((path, reading(path)) for path in (decide.DEFAULT_FILE, decide.SOURCES_FILE, decide.PIN_FILE,
                                                   decide.PID_FILE, system.LAST_CHANGE))
    line, line_known = service.line_given(arguments), arguments is not None and held[decide.DEFAULT_FILE] is not False
    file_line = decide.environment_value(held[decide.DEFAULT_FILE] or b'', comment_continues=comment_continues())
    seen = dict(active_state=state or None, main_pid=main, restarts=decide.shown_number(restarts),
                agent_shell=bool(main) and service.agent_shells(main), line_known=line_known,
                line_drift=line_known and line != file_line,
                pid_file=held[decide.PID_FILE].decode('utf-8', 'replace')[:64]
                if isinstance(held[decide.PID_FILE], bytes) else None)
    health = decide.agent_health(seen)
    sources = decide.sources_fields(held[decide.SOURCES_FILE] or b'')
    if held[system.LAST_CHANGE] is False:
        kept = outcome.unknown_change()
    else:
        kept, why = outcome.last_change_shown(held[system.LAST_CHANGE])
        if why:
            unreadable.append('%s holds no outcome of a change that this collection can read: %s' % (
                system.LAST_CHANGE, why))
    package = tried(apt.package_state, {'status': None, 'version': ''})
    key, key_error = key_file()
    digests = tried(digest_key, None)
    if kept and not digests:
        kept['line_sha256'] = None  # kept before the host had a key, by a version that did not key its digests
    differs = ['line'] if command is not None and line is not None and line != command else []
    if environment is not None and environment_differs(environment):
        differs.append('environment')
    differs += [entry['path'] for entry in files or [] if file_differs(entry)]
    return dict(
        seen,
        active=health['active'],
        pid_file_ok=health['pid_file_ok'],
        since=iso(since) if health['active'] else None,
        release=codename,
        architecture=tried(apt.architecture, None) or None,
        package=package['status'],
        version=package['version'] or None,
        line_sha256=keyed_digest(line, digests) if line is not None and digests else None,
        differs=differs,
        launcher_replaced=bool(replaced),
        repository=dict(url=sources['URIs'], suite=sources.get('Suites')) if 'URIs' in sources else None,
        pin=decide.pinned_version(held[decide.PIN_FILE] or b''),
        change_in_flight=os.path.lexists(system.on_host(system.RECORD)),
        last_change=kept,
        unreadable=unreadable,
        repository_key=key,
        repository_key_error=key_error,
    )
