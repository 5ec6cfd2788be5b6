# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The host's state, read and changing nothing: what a change's plan starts from (read_host), the plan itself
(assess), what yrnagent_info returns (agent_status), and whether the agent's metrics are set up as a request asks
(metrics_as_wanted).

Commands and files are reached through yrnagent_system, which the unit
tests stand in for.
"""

from __future__ import absolute_import, division, print_function

import glob
import os
import re
import threading
from time import gmtime, strftime

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

RELEASE_READ_LIMIT = 64 * 1024
# The agent's metrics, for Prometheus's node exporter, as a change sets them
# up (yrnagent_program.set_up_metrics): their settings, which it keeps (the
# folder of their file, and what the last change applied left the host
# holding, by digests); their file, in that folder; the entry of the
# program that refreshes it; and the service that runs that, at every end of
# a change and by its timer.
METRICS_SETTINGS = system.STATE_DIR + '/metrics.json'
METRICS_FILE_NAME = 'yrnagent.prom'
METRICS_NAME = 'yrnagent-metrics'
METRICS_SERVICE, METRICS_TIMER = METRICS_NAME + '.service', METRICS_NAME + '.timer'
METRICS_UNIT_FILES = ('/etc/systemd/system/' + METRICS_SERVICE, '/etc/systemd/system/' + METRICS_TIMER)
METRICS_TIMER_WANTS = '/etc/systemd/system/timers.target.wants/' + METRICS_TIMER
METRICS_SERVICE_TEXT = '''# Written by a change of the yrnagent service: refreshes the agent's metrics,
# the file that Prometheus's node exporter reads, in the folder that
# %s names, reading the host as the status does; it
# takes no lock and waits for no dpkg. A refresh that fails leaves the file
# as it was, and says why here.
[Unit]
Description=Refreshes the metrics of the yrnagent service

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 -I -S %s/%s
Nice=10
IOSchedulingClass=idle
TimeoutStartSec=60
''' % (METRICS_SETTINGS, bytecode.PROGRAM_DIR, METRICS_NAME)
METRICS_TIMER_TEXT = '''# Written by a change of the yrnagent service: refreshes the agent's metrics at
# boot and every %d s.
[Unit]
Description=Refreshes the metrics of the yrnagent service every %d s

[Timer]
OnBootSec=1
OnUnitActiveSec=%d
AccuracySec=1

[Install]
WantedBy=timers.target
'''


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
    for pattern in ('/usr/lib/systemd/libsystemd-shared-*.so', '/usr/lib/*/systemd/libsystemd-shared-*.so'):
        for library in glob.glob(system.on_host(pattern)):
            major = re.match(r'libsystemd-shared-(\d+)', os.path.basename(library))
            if major:
                return int(major.group(1)) < 254
    major = re.match(r'systemd (\d+)', system.output(['systemctl', '--version']))
    return bool(major) and int(major.group(1)) < 254


def read_agent_files(wanted, continues):
    """What the host holds of the agent's environment file and its own files against what wanted asks of them,
    with no value: {'changes': {path: what differs, in words (secrets.environment_changes, file_changes)}, for those
    that differ, in the order they are written; 'existed': {path: whether it is there}}. continues is
    comment_continues(). Raises HostError, naming the path, where one is reached through a link, is no regular
    file, or is to be written into a folder that is missing."""
    changes, existed = {}, {}
    for path, state in secrets.wanted_states(wanted).items():
        found = system.read_file(path, walk=True)
        if state['content'] is not None and found['content'] is None and not \
                system.has_folder(os.path.dirname(path)):
            raise HostError("cannot write %s: its folder is missing, and the agent's files are written only into "
                            'folders that are there' % path)
        existed[path] = found['content'] is not None
        words = secrets.environment_changes(secrets.wanted_environment(wanted), found, continues) \
            if path == decide.ENVIRONMENT_FILE else secrets.file_changes(state, found)
        if words:
            changes[path] = words
    return {'changes': changes, 'existed': existed}


def shown_files(wanted, changes):
    """The content before and after of each of the agent's files that changes (as read_agent_files found) and
    whose entry says diff, by path: those alone that a diff may show."""
    states = secrets.wanted_states(wanted)
    return dict((entry['path'], (system.read_file(entry['path'], walk=True)['content'],
                                 states[entry['path']]['content']))
                for entry in wanted['files'] if entry['diff'] and entry['path'] in changes)


def own_state():
    """What the host holds of its own that an image must not carry to its clones: the module's state folder, but
    for its program (the digest key, the outcome kept, the lists and the settings that apt connects with), the
    boot's recovery unit, and the pid file; their paths, sorted."""
    folder = system.on_host(system.STATE_DIR)
    found = [system.STATE_DIR + '/' + name for name in sorted(os.listdir(folder)) if name not in (
        'program', 'programs')] if os.path.isdir(folder) else []
    return found + [path for path in (decide.PID_FILE, decide.RECOVERY_UNIT_FILE)
                    if os.path.lexists(system.on_host(path))]


def read_host(package=None, wanted=None):
    """Everything about the host that a plan needs, changing nothing; package, where given, is the package's
    state as package_state read it; wanted, where given, what the agent's files are compared with
    (read_agent_files), and for an image or a removal, the wait's files read too (decide.plan)."""
    continues = comment_continues()
    image = bool(wanted) and wanted.get('image', False)
    files = dict((path, system.read_file(path)) for path in decide.MANAGED_FILES + (
        decide.WAIT_FILES if image or wanted and wanted['state'] == 'absent' else ()))
    return {
        'agent': read_agent_files(wanted, continues) if wanted else {'changes': {}, 'existed': {}},
        'release': release(),
        'files': files,
        'file_line': decide.environment_value(files[decide.DEFAULT_FILE]['content'] or b'',
                                              comment_continues=continues),
        'comment_continues': continues,
        'package': package or apt.package_state(),
        'service': service.service_state(),
        'folders': os.path.isdir(system.on_host(system.STATE_DIR)) or os.path.isdir(system.on_host(system.CACHE_DIR)),
    }


def in_background(function, *arguments):
    """Starts function in a thread of its own; returns what waits for it and gives its result, or raises what it
    raised."""
    outcome = {}

    def call():
        try:
            outcome['value'] = function(*arguments)
        except BaseException as error:  # pylint: disable=broad-except
            outcome['error'] = error
    thread = threading.Thread(target=call)
    thread.start()

    def result():
        thread.join()
        if 'error' in outcome:
            raise outcome['error']
        return outcome.get('value')
    return result


def runs_line(command, service, file_line):
    """Whether the agent runs command as its file gives it: the service (as service_state reads it) active, its
    launcher given command, which file_line, the line that the agent's file gives, is too. The host's /bin/sh took
    such a line, and found its first command, when the agent started with it: neither is asked of it again."""
    return service['active'] == 'active' and service['line'] == command == file_line


def agent_lacks(wanted, found, secret=False):
    """What the host lacks to run the agent's line as wanted (a present state), where found (read_host) holds it, in
    a few words; None where it lacks nothing that can be told for certain. The agent's control script must be an
    executable file; the line's first command (decide.first_command) a command that the host's /bin/sh finds, named
    unless the line is secret, and looked up only where the agent does not run the line already (runs_line). A name
    is looked up in every PATH that the service may give the agent's shell: systemd's own, and those of the agent's
    environment wanted, of its file and, before it is refused, of its unit's settings. The change's check and the
    status both judge a host by it."""
    script = system.on_host(decide.CONTROL_SCRIPT)
    if not os.path.isfile(script) or not os.access(script, os.X_OK):
        return ("the agent's control script %s, which stops the agent, is missing or not executable: install the "
                'agent first' % decide.CONTROL_SCRIPT)
    if not wanted['command'] or runs_line(wanted['command'], found['service'], found['file_line']):
        return None
    command = decide.first_command(wanted['command'])
    given = decide.environment_value(found['files'][decide.DEFAULT_FILE]['content'] or b'', 'PATH',
                                     found['comment_continues'])
    paths = [decide.SERVICE_PATH] + [path for path in (wanted['environment'].get('PATH'), given) if path]
    if command is None or system.finds(command, paths) or '/' not in command and system.finds(command, re.findall(
            r'(?:^|\s)"?PATH=([^\s"]*)', service.service_properties('Environment')[0])):
        return None
    return "the host's /bin/sh does not find %s, which the command line runs first: install the agent first, or " \
        'give its whole path' % ('the command' if secret else command)


def assess(wanted, lists, wait, package=None, secret=False):
    """Reads the host and the repository, checks the wanted state, and plans the change; raises HostError.

    The repository is read, with apt's full signature check, where the
    version to install depends on what it publishes
    (yrnagent_decide.reads_repository), the host meanwhile; and the host is
    checked for what the agent needs (agent_lacks: secret, whether the line
    may not be named), and the line's parse in its /bin/sh, where the agent
    does not run it already (runs_line). package, where given, is the
    package's state as apt.package_state read it. Returns the host found,
    with the state of its own that an image does not carry (own_state), read
    for an image alone, and the plan (yrnagent_decide.plan).
    """
    present = wanted['state'] == 'present'
    package = package or apt.package_state()
    # Before the repository is read into the module's lists, which are no state of the host's until then.
    own = own_state() if wanted.get('image') else []
    published = []
    if decide.reads_repository(wanted, package):
        reading = in_background(read_host, package, wanted)
        published = apt.read_repository(lists, release(), wait)
        found = reading()
    else:
        found = read_host(package, wanted)
    taken = apt.purged_with() if not present and package['status'] != 'not-installed' else []
    if taken:
        raise HostError('removing %s would remove %s too, which depend on it, and which no rollback could put back: '
                        'remove them first' % (decide.PACKAGE, ', '.join(taken)))
    if present and not runs_line(wanted['command'], found['service'], found['file_line']):
        refused = system.parses(wanted['command'])
        if refused:
            raise HostError("the command line does not parse in the host's /bin/sh: " + refused)
    lacking = agent_lacks(wanted, found, secret) if present else None
    if lacking:
        raise HostError(lacking)
    found['own_state'] = own
    return found, decide.plan(wanted, found, published)


def iso(timestamp):
    """A timestamp as systemctl --timestamp=unix shows it ("@seconds"), in ISO 8601, UTC; None for none."""
    seconds = timestamp[1:].split('.')[0]
    if not timestamp.startswith('@') or not seconds.isdigit():
        return None
    return strftime('%Y-%m-%dT%H:%M:%SZ', gmtime(int(seconds)))


# The most that the status reads of any one file; of the repository's key file, which it returns whole,
# decide.KEY_FILE_LIMIT.
STATUS_READ_LIMIT = 1024 * 1024


def key_file():
    """(the text of the repository's key file, why it cannot be read): the text None where the file is missing or
    cannot be read, why None where it could be."""
    try:
        content = system.read_file(decide.KEY_FILE, decide.KEY_FILE_LIMIT)['content']
        return (None if content is None else content.decode('ascii')), None
    except HostError as error:
        return None, str(error)
    except UnicodeDecodeError:
        return None, 'cannot read %s: it holds no ASCII-armoured text' % decide.KEY_FILE


def environment_differs(environment, continues):
    """Whether the agent's environment file does not give the service exactly the variables wanted (names to text,
    as request.taken gives them), as systemd reads it (continues: comment_continues()), root's, mode 0600; none
    where there is no file."""
    try:
        found = system.read_file(decide.ENVIRONMENT_FILE, secrets.AGENT_FILE_LIMIT)
    except HostError:
        return True
    return bool(secrets.environment_changes(environment, found, continues))


def file_differs(entry):
    """Whether the agent's file that entry wants (as request.taken gives it) is not as wanted on the host
    (secrets.file_changes): missing where its state is absent; otherwise a regular file that holds its content, with
    its mode, owner and group. One reached through a link, or longer than its content, differs, read no further."""
    content = None if entry['state'] == 'absent' else entry['content'].encode('utf-8', 'surrogateescape')
    try:
        found = system.read_file(entry['path'], len(content or b''), walk=True)
    except HostError:
        return True  # a link, no regular file, or one longer than its content
    return bool(secrets.file_changes(dict(entry, content=content), found))


def watched_state(wanted, key, continues):
    """What a host that holds wanted, a request as agent_request takes it, holds of the agent's, named by digests
    keyed with key, the host's (secrets.state_digest): its line, and each of its files, its environment file first;
    for the metrics to compare the host with later (agent_status, watched). continues is comment_continues()."""
    return {'line_sha256': secrets.keyed_digest(key, wanted['command']),
            'files': dict((path, secrets.state_digest(key, path, state, continues))
                          for path, state in secrets.wanted_states(wanted).items())}


def drift(watched, key, lines, continues):
    """Where the host holds the agent's line, environment and files otherwise than watched_state named them
    (watched): {'line': whether either of lines, its file's line and, where it runs, its launcher's, differs, and each
    file's path: whether it differs}. A file that cannot be read as the agent's differs; everything does where the
    host has no key (key None). continues is comment_continues()."""
    def differs(path):
        """Whether the agent's file at path differs from its digest in watched."""
        try:
            found = system.read_file(path, secrets.AGENT_FILE_LIMIT, walk=True)
        except HostError:
            return True
        return secrets.state_digest(key, path, found, continues) != watched['files'][path]
    said = {'line': key is None or any(line is None or secrets.keyed_digest(key, line) != watched['line_sha256']
                                       for line in lines)}
    said.update((path, key is None or differs(path)) for path in watched['files'])
    return said


def compared(command, environment, files, line, continues, state=None):
    """(what differs, as agent_status says it in 'differs'; why a change refuses what is given, or None) for the
    line (command), the environment and the files given, each None where not given, on a host whose launcher runs
    line (None where none runs or it cannot be read). What a change refuses is compared no further. Where the state
    wanted is absent, the host is compared with what a removal leaves (secrets.wanted_states): no environment file,
    and none of the files given, whatever the state of its entry; the line is not compared."""
    given = dict((name, value) for name, value in (('command', command), ('environment', environment),
                                                   ('files', files)) if value is not None)
    refused = request.refusal(given)
    if refused:
        return [], refused
    try:
        environment, files = request.taken(environment or {}, files or [])
    except HostError as error:
        return [], str(error)
    if state == 'absent':
        return [('environment' if path == decide.ENVIRONMENT_FILE else path)
                for path in secrets.wanted_states({'state': 'absent', 'files': files})
                if (environment_differs({}, continues) if path == decide.ENVIRONMENT_FILE else
                    file_differs({'path': path, 'state': 'absent'}))], None
    differs = ['line'] if command is not None and line is not None and line != command else []
    if 'environment' in given and environment_differs(environment, continues):
        differs.append('environment')
    return differs + [entry['path'] for entry in files if file_differs(entry)], None


def metrics_units(interval):
    """The metrics' unit files, by path, as they are written, their timer's refreshing every interval seconds."""
    return dict(zip(METRICS_UNIT_FILES, (decide.owned_file(text.encode('utf-8')) for text in (
        METRICS_SERVICE_TEXT, METRICS_TIMER_TEXT % (interval, interval, interval)))))


def metrics_settings(wanted, key):
    """The metrics' settings that wanted asks for, their digests keyed with key, the host's."""
    return {'directory': wanted['metrics_directory'],
            'watched': watched_state(wanted, key, comment_continues())}


def metrics_as_wanted(wanted):
    """Whether the host's metrics are as wanted asks, so that yrnagent_program.set_up_metrics would do nothing;
    changes nothing."""
    directory, held = wanted.get('metrics_directory') or '', system.load_json(METRICS_SETTINGS)
    units = [system.read_file(path) for path in METRICS_UNIT_FILES]
    if not directory:
        return held is None and all(unit['content'] is None for unit in units)
    key = system.digest_key(make=False)
    return bool(key) and held == metrics_settings(wanted, key) and \
        os.path.lexists(system.on_host(METRICS_TIMER_WANTS)) and \
        all(decide.same_file(unit, wanted_unit)
            for unit, wanted_unit in zip(units, metrics_units(wanted['metrics_interval']).values()))


def agent_status(command=None, environment=None, files=None, state=None, secret=False, watched=None):
    """What the host runs, and what its last change did, as yrnagent_info returns it; reads no lock, no
    repository, and changes nothing. What it sees of the agent is in the shape that yrnagent_decide.agent_health
    reads, beside that function's verdicts. What cannot be read is named in 'unreadable', with why, and never
    raised; the repository's key file, public, is returned as it is, or why it cannot be read, for the controller
    to check where it is given the keys to trust.

    Given the line (command), the environment and the files (as
    yrnagent_files has them) wanted, it says in 'differs' which of them
    the host does not have as wanted: 'line', where its launcher runs
    another, or where none runs, its file gives another, 'environment', and
    each file's path; never a value. Given the state wanted, absent, it says
    which of them a removal would remove (compared). What a change refuses
    of them (yrnagent_request.refusal, or an owner the host lacks) is
    compared no further: 'refused' says why, in the change's own words.
    Given the state present, 'lacks' says what the host lacks to run the
    agent, as the change's check says it (agent_lacks: the line's first
    command not named where secret). Lines are named by their digests keyed
    with the host's key, and by none where it has no key yet.

    Given watched, what the last change applied left the host holding, as
    watched_state names it, it says in 'drift' which of the line, the
    environment and the files the host holds otherwise (drift).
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
    active, main, restarts, since, enabled = tried(lambda: service.service_properties(
        'ActiveState', 'MainPID', 'NRestarts', 'ActiveEnterTimestamp', 'UnitFileState', unix_times=True), [''] * 5)
    main = decide.shown_number(main) if active == 'active' else 0
    arguments = service.launcher_arguments(main) if main else None
    if main and arguments is None:
        unreadable.append('cannot read the arguments of the launcher, process %d' % main)
    replaced = service.runs_replaced_launcher(main) if main else False
    if replaced is None:
        unreadable.append('cannot read the maps of the launcher, process %d' % main)
    held = dict((path, reading(path)) for path in (decide.DEFAULT_FILE, decide.SOURCES_FILE, decide.PIN_FILE,
                                                   decide.PID_FILE, system.LAST_CHANGE))
    line, line_known = service.line_given(arguments), arguments is not None and held[decide.DEFAULT_FILE] is not False
    continues = comment_continues()
    file_line = decide.environment_value(held[decide.DEFAULT_FILE] or b'', comment_continues=continues)
    seen = dict(active_state=active or None, enabled=enabled or None, main_pid=main,
                restarts=decide.shown_number(restarts),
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
    package = tried(apt.package_state, {'status': None, 'version': '', 'architecture': ''})
    key, key_error = key_file()
    digests = tried(lambda: system.digest_key(make=False), None)
    if kept and not digests:
        kept['line_sha256'] = None  # kept before the host had a key, by a version that did not key its digests
    # With no launcher running, the line it would start with: the one its file gives.
    differs, refused = compared(command, environment, files, file_line if line is None and main == 0 else line,
                                continues, state)
    lacks = agent_lacks(
        {'command': command, 'environment': request.taken(environment or {}, [])[0]},
        {'service': {'active': active, 'line': line}, 'file_line': file_line, 'comment_continues': continues,
         'files': {decide.DEFAULT_FILE: {'content': held[decide.DEFAULT_FILE] or None}}},
        secret) if state == 'present' and refused is None else None
    said = dict(
        seen,
        active=health['active'],
        pid_file_ok=health['pid_file_ok'],
        since=iso(since) if health['active'] else None,
        release=codename,
        architecture=package['architecture'] or None,
        package=package['status'],
        version=package['version'] or None,
        line_sha256=secrets.keyed_digest(digests, line) if line is not None and digests else None,
        differs=differs,
        refused=refused,
        lacks=lacks,
        launcher_replaced=bool(replaced),
        repository=dict(url=sources['URIs'], suite=sources.get('Suites')) if 'URIs' in sources else None,
        pin=decide.pinned_version(held[decide.PIN_FILE] or b''),
        change_in_flight=os.path.lexists(system.on_host(system.RECORD)),
        own_state=own_state(),
        last_change=kept,
        unreadable=unreadable,
        repository_key=key,
        repository_key_error=key_error,
    )
    if watched is not None:
        said['drift'] = drift(watched, digests, [file_line] + ([line] if line is not None else []), continues)
    return said
