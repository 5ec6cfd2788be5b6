# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What a change does to the host, and what it reads there.

Commands, and the words of those that fail; files written to disk so that
a power cut leaves either the old or the new one, and their folders with
them; the host's state (release, package, service, the line its launcher
was given); the host's lock; SIGTERM and SIGINT, held while dpkg runs, or
apt-get installs or removes the package; the repository's lists, read with
apt's full signature check into a folder of the module's own; dpkg and
apt-get, run so that they never start or stop the agent themselves, and the
package files kept for a rollback, checked whole; and the service,
restarted and held to the health gate.

Every path is taken under ROOT, the host's root: a scratch folder in the
unit tests, which stand in for the host's commands too.
"""

from __future__ import absolute_import, division, print_function

import base64
import contextlib
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from time import gmtime, strftime

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError, owned_file

__metaclass__ = type

ROOT = ''
# The repository's lists and the change's records; apt's cache for the
# lists, and the package files kept for a rollback; the changes' folders,
# root's alone, and the lock that a change holds for its whole run.
STATE_DIR = '/var/lib/yrnagent'
CACHE_DIR = '/var/cache/yrnagent'
ARCHIVES = CACHE_DIR + '/archives'
RUN_DIR = '/run/yrnagent'
LOCK_FILE = RUN_DIR + '/lock'
# The state a change in flight began from, and the outcome of the last.
RECORD = STATE_DIR + '/record.json'
LAST_CHANGE = STATE_DIR + '/last-change.json'
# A line tried on the agent before it is written to its file: a drop-in
# of the change's own names, after the agent's file, a file in /run, whose
# assignment wins while it is there, and which the next boot clears. The
# drop-in stays, so that a trial costs systemd no reload.
DROP_IN = '/etc/systemd/system/%s.service.d/yrnagent-change.conf' % decide.UNIT
TRIAL_LINE = RUN_DIR + '/line'
DROP_IN_TEXT = ('# Written by a change of the yrnagent service: the line it tries on the agent,\n'
                '# in %s while it does, overrides the line in %s.\n[Service]\nEnvironmentFile=-%s\n'
                % (TRIAL_LINE, decide.DEFAULT_FILE, TRIAL_LINE))
HEALTH_TIMEOUT = 60
# The most that a file read whole may hold: the managed files, the records
# and the program's own modules are far smaller.
READ_LIMIT = 16 * 1024 * 1024
RELEASE_READ_LIMIT = 64 * 1024
LOCALE = {'LC_ALL': 'C', 'DEBIAN_FRONTEND': 'noninteractive'}
# dpkg's maintainer scripts start and stop the agent through systemctl;
# with this, systemctl leaves that to the change, which alone decides when
# the agent starts. At boot, before the agent's unit, it is what keeps a
# start from waiting for the very unit that runs dpkg.
OFFLINE = {'SYSTEMD_OFFLINE': '1'}
DPKG_OPTIONS = ['--force-confdef', '--force-confold']
# What dpkg and apt-get say when another program holds dpkg's lock.
DPKG_LOCKED = re.compile(r'Could not get lock|Unable to acquire the dpkg|Unable to lock|lock was locked by|'
                         r'database is locked')
# The end of the name of a file being written, beside the file it is to replace.
SCRATCH = '.yrnagent-part'


class Interrupted(BaseException):
    """SIGTERM or SIGINT reached the change: the host shuts down, or someone stops the change."""


class Signals:
    """SIGTERM and SIGINT as a change takes them: an Interrupted where the change stands, but held while dpkg runs,
    or apt-get installs or removes the package, until it has ended; and nothing once the change is closed, when it
    runs to its end."""

    closed = False
    held = 0
    pending = None

    @classmethod
    def catch(cls):
        """Installs the handler."""
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, cls.received)

    @classmethod
    def received(cls, number, frame=None):
        """The handler: raises Interrupted, unless the signal is held or the change closed."""
        del frame
        if cls.closed:
            return
        if cls.held:
            cls.pending = number
            return
        raise Interrupted(number)

    @classmethod
    def open(cls):
        """A change begins: a signal interrupts it again."""
        cls.closed, cls.pending = False, None

    @classmethod
    def close(cls):
        """From now on a signal changes nothing: the change is committed, or handing its record on."""
        cls.closed = True

    @classmethod
    @contextlib.contextmanager
    def holding(cls):
        """Holds SIGTERM and SIGINT for the block's length; one that came meanwhile raises Interrupted after it."""
        cls.held += 1
        try:
            yield
        finally:
            cls.held -= 1
            if not cls.held and cls.pending is not None and not cls.closed:
                number, cls.pending = cls.pending, None
                raise Interrupted(number)  # pylint: disable=lost-exception


def on_host(path):
    """Where the host's path is, under ROOT."""
    return ROOT + path


def run(argv, env=None, cwd=None, discard=False):
    """Runs argv, in folder cwd if given, waits for it, and returns its status, output and error output; with
    discard, its output is thrown away as it comes."""
    environment = dict(os.environ, **LOCALE)
    environment.update(env or {})
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL if discard else
                                   subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd)
    except OSError as error:
        return 127, '', '%s: %s' % (argv[0], error.strerror)
    out, err = process.communicate()
    return process.returncode, (out or b'').decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def output(argv, env=None):
    """What argv writes to its standard output, whether or not it succeeds."""
    return run(argv, env)[1]


def words(out, err):
    """The last lines a failed tool wrote, as one line."""
    lines = [line.strip() for line in (err or out).splitlines() if line.strip()]
    return ' '.join(lines[-10:]) or 'no words'


def checked(argv, env=None, what=None):
    """Runs argv and returns its output; raises HostError, with its words, when it fails."""
    status, out, err = run(argv, env)
    if status != 0:
        raise HostError('%s: %s' % (what or ' '.join(argv[:2]), words(out, err)))
    return out


# Files, written so that a crash leaves the old one or the new one whole.

def read_file(path, limit=READ_LIMIT, follow=False):
    """Returns {'content': bytes or None when missing, 'mode', 'uid', 'gid'} of the regular file at path, read
    whole; raises HostError, saying why, where anything else is there, or a file larger than limit bytes, or
    one that cannot be read.

    A link at path is not followed, unless follow says so, and a FIFO or a
    device is neither waited on nor read, as the launcher opens its own pid
    file.
    """
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        descriptor = os.open(on_host(path), flags)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return {'content': None, 'mode': None, 'uid': None, 'gid': None}
        raise HostError('cannot read %s: %s' % (
            path, 'it is a symbolic link' if error.errno == errno.ELOOP and not follow else error.strerror))
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise HostError('cannot read %s: it is not a regular file' % path)
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(descriptor, min(limit + 1 - size, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        content = b''.join(chunks)
    except (IOError, OSError) as error:
        raise HostError('cannot read %s: %s' % (path, error.strerror))
    finally:
        os.close(descriptor)
    if len(content) > limit:
        raise HostError('cannot read %s: it holds more than %d bytes' % (path, limit))
    return {'content': content, 'mode': info.st_mode & 0o7777, 'uid': info.st_uid, 'gid': info.st_gid}


def sync_folder(folder):
    """Flushes folder's entries to disk: the names of the files made, renamed or removed in it."""
    descriptor = os.open(on_host(folder), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def make_folder(folder, mode=0o755):
    """Makes folder and those above it where missing, durably; another run making it at once is no error."""
    parent = os.path.dirname(folder)
    if parent != folder and not os.path.isdir(on_host(parent)):
        make_folder(parent, 0o755)
    try:
        os.mkdir(on_host(folder), mode)
    except OSError as error:
        if error.errno != errno.EEXIST:
            raise
        return
    os.chmod(on_host(folder), mode)  # whatever the umask
    sync_folder(parent)


def write_file(path, wanted):
    """Makes path hold wanted's content, mode and owner, replacing it whole, or removes it for no content;
    durably: the file and its folder are on disk before it returns."""
    folder = os.path.dirname(path)
    try:
        if wanted['content'] is None:
            try:
                os.unlink(on_host(path))
            except OSError as error:
                if error.errno != errno.ENOENT:
                    raise
                return
            sync_folder(folder)
            return
        make_folder(folder)
        descriptor, scratch = tempfile.mkstemp(prefix='.%s.' % os.path.basename(path), suffix=SCRATCH,
                                               dir=on_host(folder))
        renamed = False
        try:
            with os.fdopen(descriptor, 'wb') as stream:
                stream.write(wanted['content'])
                stream.flush()
                if os.getuid() == 0:
                    os.fchown(stream.fileno(), wanted['uid'], wanted['gid'])
                os.fchmod(stream.fileno(), wanted['mode'])
                os.fsync(stream.fileno())
            os.rename(scratch, on_host(path))
            renamed = True
        finally:
            if not renamed:
                remove_scratch(scratch)
        sync_folder(folder)
    except (IOError, OSError) as error:
        raise HostError('cannot %s %s: %s' % ('remove' if wanted['content'] is None else 'write', path,
                                              error.strerror))


def remove_scratch(scratch):
    """Removes a scratch file whose write failed or was cut short, where it is still there: the error that ended
    the write is the one to tell."""
    try:
        os.unlink(scratch)
    except OSError:
        pass


def drop_scratch(path):
    """Removes what writes of path that a power cut ended left beside it: scratch copies of what it was to hold,
    named as write_file has tempfile name them (8 characters between the name and SCRATCH), and nothing else."""
    folder = on_host(os.path.dirname(path))
    made = re.compile(r'\.%s\.[a-z0-9_]{8}%s\Z' % (re.escape(os.path.basename(path)), re.escape(SCRATCH)))
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if made.match(name):
            remove_scratch(os.path.join(folder, name))


def sync_file(path):
    """Flushes the file at path, and its name in its folder, to disk."""
    descriptor = os.open(on_host(path), os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    sync_folder(os.path.dirname(path))


def remove_tree(folder):
    """Removes folder and everything in it, where it is there."""
    shutil.rmtree(on_host(folder), ignore_errors=True)


def save_json(path, value):
    """Writes value as JSON to path, root's alone, durably."""
    make_folder(os.path.dirname(path))
    write_file(path, owned_file(json.dumps(value, sort_keys=True).encode('utf-8'), 0o600))


def load_json(path):
    """What path holds as JSON, or None when it is missing or unreadable."""
    content = read_file(path)['content']
    try:
        return json.loads(content.decode('utf-8')) if content else None
    except (ValueError, RecursionError):
        return None


def last_change():
    """The outcome of the host's last change, as kept: {'outcome', 'started', 'ended', 'version',
    'line_sha256', 'message'}, or None."""
    return load_json(LAST_CHANGE)


def remove_empty_folder(folder):
    """Removes folder where nothing is left in it: another's files there are not the module's to remove."""
    try:
        os.rmdir(on_host(folder))
    except OSError as error:
        if error.errno not in (errno.ENOENT, errno.ENOTEMPTY, errno.EEXIST):
            raise


def encode_file(state):
    """A file's state as JSON can carry it."""
    encoded = dict(state)
    if state['content'] is not None:
        encoded['content'] = base64.b64encode(state['content']).decode('ascii')
    return encoded


def decode_file(encoded):
    """A file's state from what encode_file made of it."""
    state = dict(encoded)
    if encoded['content'] is not None:
        state['content'] = base64.b64decode(encoded['content'])
    return state


# Reading the host.

def release():
    """The host's codename, from /etc/os-release, read as the other files are, but through a link, as Debian's is
    one, and at most RELEASE_READ_LIMIT bytes; raises HostError where it cannot be read or names none."""
    content = read_file('/etc/os-release', RELEASE_READ_LIMIT, follow=True)['content']
    for line in (content or b'').decode('utf-8', 'replace').splitlines():
        if line.startswith('VERSION_CODENAME='):
            return line.split('=', 1)[1].strip().strip('"\'')
    raise HostError('/etc/os-release names no VERSION_CODENAME')


def comment_continues():
    """Whether the host's systemd, older than 254, continues a comment after a backslash onto the next line."""
    for library in glob.glob(on_host('/usr/lib/systemd/libsystemd-shared-*.so')) + \
            glob.glob(on_host('/usr/lib/*/systemd/libsystemd-shared-*.so')):
        major = re.match(r'libsystemd-shared-(\d+)', os.path.basename(library))
        if major:
            return int(major.group(1)) < 254
    major = re.match(r'systemd (\d+)', output(['systemctl', '--version']))
    return bool(major) and int(major.group(1)) < 254


def package_state():
    """{'status': dpkg's word for the package's state, 'version': the version installed or ''}."""
    word, version = (output(['dpkg-query', '-W', '-f', '${db:Status-Status} ${Version}', decide.PACKAGE]) +
                     ' ').split(' ', 1)
    return {'status': word or 'not-installed', 'version': version.strip() if word == 'installed' else ''}


def launcher_arguments(pid):
    """The arguments that launcher process pid was given, its own name first, as bytes; None when it is gone.

    Under an emulator (qemu-user through binfmt_misc) the process's command
    line is the emulator's: its own name, the launcher's file, the name the
    launcher was given where the emulator preserves it, then the launcher's
    arguments.
    """
    try:
        with open(on_host('/proc/%d/cmdline' % pid), 'rb') as stream:
            arguments = stream.read().split(b'\0')[:-1]
    except (IOError, OSError):
        return None
    name = os.path.basename(decide.LAUNCHER).encode()
    if not arguments or os.path.basename(arguments[0]) == name:
        return arguments
    arguments = arguments[1:]
    if len(arguments) >= 3 and os.path.basename(arguments[1]) == name:
        arguments = arguments[1:]
    return arguments


def running_line(pid):
    """The command line that launcher process pid runs, its first argument, as text; None when it has none."""
    arguments = launcher_arguments(pid)
    if not arguments or len(arguments) < 2:
        return None
    return arguments[1].decode('utf-8', 'surrogateescape')


def runs_replaced_launcher(pid):
    """Whether process pid runs a launcher file that an upgrade replaced; None where its maps cannot be read.

    Its maps name the file it runs, natively and under an emulator alike,
    where its executable is the emulator. Read as bytes: a file mapped may
    have any name.
    """
    try:
        inode = os.stat(on_host(decide.LAUNCHER)).st_ino
        with open(on_host('/proc/%d/maps' % pid), 'rb') as stream:
            for line in stream:
                fields = line.split()
                if len(fields) >= 6 and fields[5] == decide.LAUNCHER.encode() and fields[4] == b'%d' % inode:
                    return False
    except (IOError, OSError):
        return None
    return True


def service_properties(*names):
    """The service's systemd properties named, in order, each "" where systemd has none."""
    out = output(['systemctl', 'show', decide.UNIT] + ['--property=' + name for name in names])
    properties = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    return [properties.get(name, '') for name in names]


def service_state():
    """The service: whether it is active and enabled, and what its launcher runs."""
    active, enabled, main = service_properties('ActiveState', 'UnitFileState', 'MainPID')
    main = int(main) if main.isdigit() else 0
    state = {'active': active, 'enabled': enabled, 'line': None, 'stale': False}
    if active == 'active' and main > 0:
        state['line'] = running_line(main)
        # Root reads the maps of any process that still runs: a launcher whose maps cannot be read ended
        # meanwhile, and the one that follows it runs the launcher installed.
        state['stale'] = bool(runs_replaced_launcher(main))
    return state


def read_host(package=None):
    """Everything about the host that a plan needs, changing nothing; package, where given, is the package's
    state as package_state read it."""
    continues = comment_continues()
    files = dict((path, read_file(path)) for path in decide.MANAGED_FILES)
    return {
        'release': release(),
        'files': files,
        'file_line': decide.environment_value(files[decide.DEFAULT_FILE]['content'] or b'',
                                              comment_continues=continues),
        'comment_continues': continues,
        'package': package or package_state(),
        'service': service_state(),
        'folders': os.path.isdir(on_host(STATE_DIR)) or os.path.isdir(on_host(CACHE_DIR)),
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
        content = read_file(decide.KEY_FILE, KEY_READ_LIMIT)['content']
        return (None if content is None else content.decode('ascii')), None
    except HostError as error:
        return None, str(error)
    except UnicodeDecodeError:
        return None, 'cannot read %s: it holds no ASCII-armoured text' % decide.KEY_FILE


def agent_status():
    """What the host runs, and what its last change did, as yrnagent_info returns it; reads no lock, no
    repository, and changes nothing. What cannot be read is named in 'unreadable', with why, and never raised;
    the repository's key file, public, is returned as it is, or why it cannot be read, for the controller to
    check where it is given the keys to trust."""
    unreadable = []

    def reading(path):
        """The content of file path, None where there is none; False, with why named, where it cannot be read."""
        try:
            return read_file(path, STATUS_READ_LIMIT)['content']
        except HostError as error:
            unreadable.append(str(error))
            return False

    try:
        codename = release()
    except HostError as error:
        codename = None
        unreadable.append(str(error))
    out = output(['systemctl', 'show', decide.UNIT, '--timestamp=unix', '--property=ActiveState',
                  '--property=MainPID', '--property=NRestarts', '--property=ActiveEnterTimestamp'])
    shown = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    state = shown.get('ActiveState', '')
    active = state == 'active'
    main = int(shown['MainPID']) if active and shown.get('MainPID', '').isdigit() else 0
    arguments = launcher_arguments(main) if main else None
    if main and arguments is None:
        unreadable.append('cannot read the arguments of the launcher, process %d' % main)
    line = arguments[1].decode('utf-8', 'surrogateescape') if arguments and len(arguments) >= 2 else None
    replaced = runs_replaced_launcher(main) if main else False
    if replaced is None:
        unreadable.append('cannot read the maps of the launcher, process %d' % main)
    files = dict((path, reading(path))
                 for path in (decide.DEFAULT_FILE, decide.SOURCES_FILE, decide.PIN_FILE, decide.PID_FILE, LAST_CHANGE))
    line_known = arguments is not None and files[decide.DEFAULT_FILE] is not False
    file_line = decide.environment_value(files[decide.DEFAULT_FILE] or b'', comment_continues=comment_continues())
    sources = decide.sources_fields(files[decide.SOURCES_FILE] or b'')
    if files[LAST_CHANGE] is False:
        kept = dict((name, 'unknown' if name == 'outcome' else None) for name in decide.LAST_CHANGE_FIELDS)
    else:
        kept, why = decide.last_change_shown(files[LAST_CHANGE])
        if why:
            unreadable.append('%s holds no outcome of a change that this collection can read: %s' % (LAST_CHANGE, why))
    package = package_state()
    restarts = shown.get('NRestarts', '')
    key, key_error = key_file()
    return dict(
        release=codename,
        architecture=output(['dpkg', '--print-architecture']).strip() or None,
        package=package['status'],
        version=package['version'] or None,
        active=active,
        active_state=state or None,
        since=iso(shown.get('ActiveEnterTimestamp', '')) if active else None,
        restarts=int(restarts) if restarts.isdigit() else 0,
        main_pid=main,
        agent_shell=bool(main) and agent_shells(main),
        pid_file=files[decide.PID_FILE].decode('utf-8', 'replace')[:64] if isinstance(files[decide.PID_FILE], bytes)
        else None,
        pid_file_ok=bool(main) and files[decide.PID_FILE] == str(main + 2).encode(),
        line_sha256=decide.digest(line) if line is not None else None,
        line_known=line_known,
        line_drift=line_known and line != file_line,
        launcher_replaced=bool(replaced),
        repository=dict(url=sources['URIs'], suite=sources.get('Suites')) if 'URIs' in sources else None,
        pin=decide.pinned_version(files[decide.PIN_FILE] or b''),
        change_in_flight=os.path.lexists(on_host(RECORD)),
        last_change=kept,
        unreadable=unreadable,
        repository_key=key,
        repository_key_error=key_error,
    )


def parses(command):
    """None when the host's /bin/sh parses command; otherwise its words."""
    status, out, err = run(['/bin/sh', '-n', '-c', '--', command])
    return None if status == 0 else words(out, err)


def take_lock(exclusive, wait):
    """Takes the host's lock, waiting up to wait seconds for the change that holds it, or as long as it takes for
    None; returns its descriptor.

    A shared lock, for a read, is only tried, and no lock file is made for
    it: None when a change holds the lock, -1 when none ever took it.
    """
    if not exclusive:
        try:
            descriptor = os.open(on_host(LOCK_FILE), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as error:
            if error.errno == errno.ENOENT:
                return -1
            raise
    else:
        make_folder(RUN_DIR, 0o700)
        descriptor = os.open(on_host(LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    deadline = None if wait is None else time.time() + wait
    while True:
        try:
            fcntl.flock(descriptor, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
            return descriptor
        except (IOError, OSError) as error:
            if error.errno not in (errno.EAGAIN, errno.EACCES):
                raise
        if not exclusive:
            os.close(descriptor)
            return None
        if deadline is not None and time.time() >= deadline:
            os.close(descriptor)
            raise HostError('another change of the agent has held %s for %d s, the longest a run waits for it; '
                            'nothing was changed' % (LOCK_FILE, wait))
        time.sleep(0.5)


# The repository's lists: read with apt's full signature check, into a
# folder of the module's own, so that apt fetches only what changed and no
# other source's trouble is the agent's.

class Lists:
    """apt's settings for reading one repository, and for installing from it; with no repository, the host's
    own lists, read as they are."""

    def __init__(self, url, key, folder, cache):
        self.url, self.key, self.folder, self.cache = url, key, folder, cache
        self.sources = os.path.join(folder, 'yrnagent.sources')
        self.key_file = os.path.join(folder, 'key.asc')
        self.empty = os.path.join(folder, 'empty')
        self.config = os.path.join(folder, 'apt.conf')
        self.lists = os.path.join(folder, 'lists')
        self.release = None

    def environment(self):
        """The environment that has apt read these lists."""
        return {'APT_CONFIG': on_host(self.config)} if self.url else {}

    def places(self):
        """apt's settings that make it read this repository's lists alone, and keep its caches here."""
        return [('Dir::Etc::SourceList', on_host(self.sources)), ('Dir::Etc::SourceParts', on_host(self.empty)),
                ('Dir::State::Lists', on_host(self.lists) + '/'), ('Dir::Cache', on_host(self.cache) + '/')]

    def install_options(self):
        """apt-get's options to install from these lists, over the host's own settings, and keep the package
        file in ARCHIVES."""
        options = []
        for name, value in self.places() if self.url else []:
            options += ['-o', '%s=%s' % (name, value)]
        return options + ['-o', 'Dir::Cache::Archives=%s/' % on_host(ARCHIVES)]

    def prepare(self, release_name):
        """Writes the settings for repository url on release_name; forgets the lists read from another
        repository, or with another key."""
        self.release = release_name
        for folder in (self.folder, self.empty, self.cache):
            make_folder(folder)
        os.chmod(on_host(self.folder), 0o755)  # apt fetches as its own user
        key = self.key.encode('utf-8')
        text = decide.sources_text(self.url, release_name).replace(decide.KEY_FILE.encode(),
                                                                   on_host(self.key_file).encode())
        if read_file(self.key_file)['content'] != key or read_file(self.sources)['content'] != text:
            shutil.rmtree(on_host(self.lists), ignore_errors=True)
            write_file(self.key_file, owned_file(key))
            write_file(self.sources, owned_file(text))
        make_folder(os.path.join(self.lists, 'partial'))
        if self.settings_changed() or read_file(self.config)['mode'] != 0o600:
            # The host's settings for how apt connects, and nothing else: no hooks. A proxy's address may
            # carry a password: root's alone.
            connecting = checked(['apt-config', 'dump', 'Acquire'])
            settings = [('Dir::Etc::Parts', on_host(self.empty)), ('Dir::Etc::main', '/dev/null'),
                        ('Dir::Etc::PreferencesParts', on_host(self.empty)), ('Dir::Etc::Preferences', '/dev/null')]
            write_file(self.config, owned_file((connecting + ''.join(
                '%s "%s";\n' % setting for setting in settings + self.places())).encode('utf-8'), 0o600))

    def adopt(self, other):
        """Starts these lists as a copy of other's, taken at once, where other read the same repository with the
        same key; changes nothing of other's, which a change may read again later."""
        key = self.key.encode('utf-8')
        sources = read_file(other.sources)['content']
        if not self.url or sources is None or read_file(other.key_file)['content'] != key or \
                not os.path.isdir(on_host(other.lists)):
            return
        make_folder(self.lists)
        write_file(self.key_file, owned_file(key))
        sources = sources.replace(on_host(other.key_file).encode(), on_host(self.key_file).encode())
        write_file(self.sources, owned_file(sources))
        for name in os.listdir(on_host(other.lists)):
            if os.path.isfile(on_host(os.path.join(other.lists, name))):
                # With their times, which apt sends as If-Modified-Since: for a copy dated now, a server may
                # answer "not modified" though the repository changed since apt fetched it, and nothing is checked.
                shutil.copy2(on_host(os.path.join(other.lists, name)), on_host(os.path.join(self.lists, name)))

    def settings_changed(self):
        """Whether the host's apt settings may have changed since they were last written into self.config."""
        try:
            written = os.stat(on_host(self.config)).st_mtime
        except OSError:
            return True
        paths = [on_host('/etc/apt/apt.conf'), on_host('/etc/apt/apt.conf.d')]
        if os.path.isdir(paths[1]):
            paths += [os.path.join(paths[1], name) for name in os.listdir(paths[1])]
        return any(os.path.exists(path) and os.stat(path).st_mtime >= written for path in paths)

    def update(self, wait):
        """Reads the repository's lists again; waits up to wait seconds for their lock; raises HostError with
        apt's words.

        The repository's InRelease file is fetched first, through apt's own
        transport and settings: when it is byte for byte the one that apt
        checked and keeps in the lists, which hold this repository's alone,
        they are still the repository's, and apt has nothing to fetch or
        check again.
        """
        environment = self.environment()
        latest = os.path.join(self.folder, 'InRelease')
        address = '%s/dists/%s/InRelease' % (self.url.rstrip('/'), self.release)
        kept = [name for name in os.listdir(on_host(self.lists)) if name.endswith('_InRelease')]
        if len(kept) == 1 and \
                run([on_host('/usr/lib/apt/apt-helper'), 'download-file', address, on_host(latest)], environment)[0] == 0 and \
                read_file(latest)['content'] == read_file(os.path.join(self.lists, kept[0]))['content']:
            return
        deadline = time.time() + wait
        while True:
            status, out, err = run(['apt-get', '-q', 'update', '--error-on=any'], environment)
            if status == 0:
                return
            if 'Could not get lock' not in err or time.time() >= deadline:
                raise HostError(words(out, err))
            time.sleep(1)

    def stanzas(self):
        """The package's stanzas in the repository's own Packages lists, which apt verified when it fetched them,
        as dicts of their fields; None where apt keeps them compressed, or there is no repository."""
        folder = on_host(self.lists)
        names = sorted(os.listdir(folder)) if self.url and os.path.isdir(folder) else []
        lists = [name for name in names if name.endswith('_Packages')]
        if not lists or any('_Packages.' in name for name in names):
            return None
        found = []
        for name in lists:
            with open(os.path.join(folder, name), 'rb') as stream:
                stanzas = stream.read().decode('utf-8', 'replace').split('\n\n')
            found += [fields for fields in map(stanza_fields, stanzas)
                      if fields.get('Package') == decide.PACKAGE and 'Version' in fields]
        return found

    def published(self):
        """The versions of the package that these lists hold: from the repository's own lists, or else as
        apt-cache has them."""
        found = self.stanzas()
        if found is not None:
            return [fields['Version'] for fields in found]
        out = output(['apt-cache', 'madison', decide.PACKAGE], self.environment())
        return [line.split('|')[1].strip() for line in out.splitlines() if line.count('|') >= 2]

    def sha256(self, version, architecture):
        """The SHA-256 digests that the signed indexes give the package file of version for architecture, as a
        set: empty where these lists do not list it."""
        found = self.stanzas()
        if found is None:
            out = output(['apt-cache', 'show', '%s=%s' % (decide.PACKAGE, version)], self.environment())
            found = [stanza_fields(stanza) for stanza in out.split('\n\n')]
        return set(fields['SHA256'] for fields in found if fields.get('Version') == version and 'SHA256' in fields
                   and fields.get('Architecture') in (architecture, 'all'))


def stanza_fields(stanza):
    """The fields of a stanza of a Packages list, as a dict, their values stripped."""
    return dict((name, value.strip()) for name, value in re.findall(r'^([A-Za-z0-9-]+): *(.*)$', stanza, re.M))


def read_repository(lists, release_name, wait):
    """The versions published for the host: with a repository, read again from it into the lists; with none,
    in the host's own lists as they are."""
    if lists.url:
        lists.prepare(release_name)
        lists.update(wait)
    return lists.published()


# The package: installed and removed by apt-get and dpkg, which leave the
# agent alone (OFFLINE) and which no signal interrupts; and the package
# files kept for a rollback, checked whole.

def package_command(argv, wait, what):
    """Runs dpkg or apt-get (argv) to its end, SIGTERM and SIGINT held until then, and returns its output;
    raises HostError with its words, `what` failed.

    While another program holds dpkg's lock, it tries again every second,
    for up to wait seconds, or as long as it takes for None, saying so once
    in the journal; a signal ends the wait.
    """
    deadline = None if wait is None else time.time() + wait
    said = False
    while True:
        with Signals.holding():
            status, out, err = run(argv, OFFLINE)
        if status == 0:
            return out
        if not DPKG_LOCKED.search(err) or deadline is not None and time.time() >= deadline:
            raise HostError('%s: %s' % (what, words(out, err)))
        if not said:
            sys.stderr.write("waiting for dpkg's lock, which another program holds: %s\n" % words(out, err))
            said = True
        time.sleep(1)


def apt_get(arguments, lists, wait):
    """Runs apt-get with arguments, waiting up to wait seconds for dpkg's lock; raises HostError with apt's words."""
    passed = [word for option in DPKG_OPTIONS for word in ('-o', 'Dpkg::Options::=' + option)]
    package_command(['apt-get', '-q', '-y'] + passed + lists.install_options() + arguments, wait,
                    'apt-get ' + arguments[0])


def dpkg(arguments, wait):
    """Runs dpkg with arguments, waiting up to wait seconds for its lock; raises HostError with dpkg's words."""
    package_command(['dpkg'] + DPKG_OPTIONS + arguments, wait, 'dpkg ' + arguments[0])


def interrupted_dpkg():
    """What dpkg --audit says of packages that an interrupted dpkg left half made, or ''."""
    return output(['dpkg', '--audit']).strip()


def repair_dpkg(wait):
    """Has dpkg finish what an interrupted run of it left half configured; says what it did, or None; raises
    HostError when dpkg cannot."""
    if not interrupted_dpkg():
        return None
    package_command(['dpkg'] + DPKG_OPTIONS + ['--configure', '-a'], wait, 'dpkg --configure -a')
    return 'dpkg --configure -a finished what an interrupted dpkg left'


def architecture():
    """The host's architecture, as dpkg names it."""
    return output(['dpkg', '--print-architecture']).strip()


def file_sha256(path):
    """The SHA-256 of the host's file at path, in hexadecimal."""
    digest = hashlib.sha256()
    with open(on_host(path), 'rb') as stream:
        for block in iter(lambda: stream.read(1 << 16), b''):
            digest.update(block)
    return digest.hexdigest()


def package_problem(path, version, digests=()):
    """Why the host's file at path is not a whole package file of version: read to its end, control and files,
    and its SHA-256 one of digests where any are given. None when it is."""
    try:
        if digests and file_sha256(path) not in digests:
            return '%s is not the file expected: its SHA-256 differs' % path
    except (IOError, OSError) as error:
        return 'cannot read %s: %s' % (path, error.strerror)
    fields = stanza_fields(output(['dpkg-deb', '--field', on_host(path), 'Package', 'Version']))
    if (fields.get('Package'), fields.get('Version')) != (decide.PACKAGE, version):
        return '%s is no package file of %s %s' % (path, decide.PACKAGE, version)
    for part in ('--ctrl-tarfile', '--fsys-tarfile'):
        status, out, err = run(['dpkg-deb', part, on_host(path)], discard=True)
        if status != 0:
            return '%s is not whole: %s' % (path, words(out, err))
    return None


def package_file(version, digests=()):
    """The package file of version kept in ARCHIVES, whole, as the host's path, or None."""
    folder = on_host(ARCHIVES)
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.startswith(decide.PACKAGE + '_') and name.endswith('.deb') and \
                not package_problem(os.path.join(ARCHIVES, name), version, digests):
            return os.path.join(ARCHIVES, name)
    return None


def keep_package_file(version, lists):
    """Keeps the package file of installed version in ARCHIVES, for a rollback: the one there, or a copy of apt's,
    or one downloaded; checked whole, and against the signed index where the lists name that version; on disk.
    Returns {'version', 'path', 'sha256'}; raises HostError saying why no such file can be kept."""
    arch = architecture()
    name = '%s_%s_%s.deb' % (decide.PACKAGE, version.replace(':', '%3a'), arch)
    digests = lists.sha256(version, arch)
    kept = package_file(version, digests)
    why = []
    cached = '/var/cache/apt/archives/' + name
    for source in [] if kept else ([cached] if os.path.isfile(on_host(cached)) else []) + [None]:
        kept = fetch_package_file(source, name, version, digests, lists, why)
        if kept:
            break
    if not kept:
        raise HostError('no whole package file of %s %s can be kept here for a rollback: %s' % (
            decide.PACKAGE, version, '; '.join(why)))
    sync_file(kept)
    return {'version': version, 'path': kept, 'sha256': file_sha256(kept)}


def fetch_package_file(source, name, version, digests, lists, why):
    """Puts the package file of version, copied from the host's file source, or downloaded from the repository
    for None, into ARCHIVES as name: made in a scratch folder, checked whole and against digests, on disk, then
    renamed. Returns its path; or None, having added to why what was wrong."""
    make_folder(ARCHIVES)
    scratch = os.path.join(ARCHIVES, os.path.basename(tempfile.mkdtemp(prefix='.partial.', dir=on_host(ARCHIVES))))
    try:
        if source:
            shutil.copyfile(on_host(source), on_host(os.path.join(scratch, name)))
        else:
            status, out, err = run(['apt-get', '-q', 'download', '%s=%s' % (decide.PACKAGE, version)],
                                   lists.environment(), on_host(scratch))
            if status != 0:
                why.append('apt-get download: %s' % words(out, err))
                return None
        had = [os.path.join(scratch, found) for found in os.listdir(on_host(scratch)) if found.endswith('.deb')]
        problem = package_problem(had[0], version, digests) if had else 'apt-get download left no package file'
        if problem:
            why.append(problem.replace(had[0] if had else scratch, 'the file from ' + (source or 'the repository')))
            return None
        sync_file(had[0])
        os.rename(on_host(had[0]), on_host(os.path.join(ARCHIVES, name)))
        sync_folder(ARCHIVES)
        return os.path.join(ARCHIVES, name)
    finally:
        remove_tree(scratch)


def drop_other_package_files(version, lists):
    """Keeps in ARCHIVES the package file of version alone, once it is kept whole and on disk; never the last copy
    of one."""
    kept = package_file(version, lists.sha256(version, architecture()))
    if not kept:
        return
    sync_file(kept)
    folder = on_host(ARCHIVES)
    for name in os.listdir(folder):
        if name.endswith('.deb') and os.path.join(ARCHIVES, name) != kept:
            os.unlink(os.path.join(folder, name))


def purge(wait):
    """Purges the package, whatever state dpkg left it in; waits up to wait seconds for dpkg's lock."""
    try:
        package_command(['apt-get', '-q', '-y', 'purge', decide.PACKAGE], wait, 'apt-get purge')
        failure = None
    except HostError as error:
        failure = error
    if package_state()['status'] == 'not-installed':
        return
    # A package that apt will not touch, half installed, is dpkg's to purge.
    dpkg(['--purge', '--force-remove-reinstreq', decide.PACKAGE], wait)
    if package_state()['status'] != 'not-installed':
        raise failure or HostError('dpkg --purge left %s %s' % (decide.PACKAGE, package_state()['status']))


def restore_package(before, kept, lists, wait, repository=True):
    """Puts the package back as before said it was, where it is not: from the package file kept (kept, as
    keep_package_file said, checked again first; for None, a whole one of that version in ARCHIVES), or from
    the repository where none is and repository allows it. Returns what it did, or None; raises HostError,
    saying why, when it cannot."""
    now = package_state()
    if (now['status'], now['version']) == (before['status'], before['version']):
        return None
    if before['status'] == 'not-installed':
        purge(wait)
        return 'purged %s, which this host did not have' % decide.PACKAGE
    if before['status'] == 'config-files':
        dpkg(['--remove', '--force-remove-reinstreq', decide.PACKAGE], wait)
        return 'removed %s, which this host had removed' % decide.PACKAGE
    if before['status'] != 'installed':
        raise HostError('could not put back %s: it was %s before' % (decide.PACKAGE, before['status']))
    if kept and kept['version'] == before['version']:
        problem = package_problem(kept['path'], kept['version'], [kept['sha256']])
        path = None if problem else kept['path']
    else:
        path = package_file(before['version'])
        problem = None if path else 'no package file of it is kept here'
    try:
        if path:
            dpkg(['--install', on_host(path)], wait)
        elif repository:
            apt_get(['install', '--no-install-recommends', '--allow-downgrades',
                     '%s=%s' % (decide.PACKAGE, before['version'])], lists, wait)
        else:
            raise HostError(problem)
    except HostError as error:
        raise HostError('could not put back %s %s%s: %s' % (
            decide.PACKAGE, before['version'], ', and ' + problem if problem and repository else '', error))
    return 'put back %s %s from %s' % (decide.PACKAGE, before['version'], path or 'the repository')


# The service.

def daemon_reload():
    """Has systemd read the units again."""
    checked(['systemctl', 'daemon-reload'])


def reload_if_changed(fresh):
    """Has systemd read the units again where the service's unit file changed on disk since it read it, or is
    new (fresh)."""
    if fresh or service_properties('NeedDaemonReload')[0] == 'yes':
        daemon_reload()


def set_enabled(wanted):
    """Enables or disables the service, where it is not already; says what it did, or None."""
    if service_properties('UnitFileState')[0] == wanted:
        return None
    checked(['systemctl', 'enable' if wanted == 'enabled' else 'disable', decide.UNIT])
    return '%s %s' % (wanted, decide.UNIT)


def try_line(command):
    """Has the service's next starts run command, leaving its file as it is, until drop_trial."""
    make_folder(RUN_DIR, 0o700)
    write_file(TRIAL_LINE, owned_file(decide.line_file(command), 0o600))


def drop_trial():
    """Has the service's next starts run its file's line again."""
    write_file(TRIAL_LINE, owned_file(None))


def stop_service():
    """Stops the agent, through its control script; says so, or None where it was not running."""
    if service_properties('ActiveState')[0] not in ('active', 'activating', 'reloading'):
        return None
    checked(['systemctl', 'stop', decide.UNIT])
    return 'stopped the agent'


# The health gate.

def agent_shells(launcher):
    """Whether any process runs under process `launcher`. Read as bytes: a process's name may be any."""
    wanted = b'\nPPid:\t%d\n' % int(launcher)
    for entry in os.listdir(on_host('/proc')):
        if entry.isdigit():
            try:
                with open(on_host('/proc/%s/status' % entry), 'rb') as stream:
                    if wanted in stream.read():
                        return True
            except (IOError, OSError):
                pass  # a process that ended meanwhile
    return False


def given_line(pid, line):
    """Whether launcher process pid was given command line `line`; None where its arguments cannot be read."""
    arguments = launcher_arguments(pid)
    if arguments is None:
        return None
    return len(arguments) >= 2 and arguments[1].decode('utf-8', 'surrogateescape') == line


def held(main, restarts, line, pid_file=False):
    """None while the service stays active with its launcher, given line, and its restart count, and the agent's
    shell runs under the launcher, and, with pid_file, the pid file holds MainPID + 2; otherwise what broke."""
    active, now_main, now_restarts = service_properties('ActiveState', 'MainPID', 'NRestarts')
    seen = {'active': active, 'main': now_main, 'restarts': now_restarts}
    if active == 'active' and now_main.isdigit() and int(now_main) > 0:
        seen.update(line=given_line(int(now_main), line), shell=agent_shells(now_main))
        if pid_file:
            try:
                seen['pid_file'] = read_file(decide.PID_FILE, 64)['content']
            except HostError as error:
                return str(error)
    troubles = decide.agent_troubles(seen, start={'main': main, 'restarts': restarts})
    return troubles[0] if troubles else None


def health_failure(command):
    """None when health command `command` exits 0 within HEALTH_TIMEOUT seconds; otherwise how it failed."""
    process = subprocess.Popen(['/bin/sh', '-c', command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        status = process.wait(HEALTH_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.wait()
        return 'the health command did not finish within %d s' % HEALTH_TIMEOUT
    return None if status == 0 else 'the health command exited with status %d' % status


def start_through_gate(line, settle, health):
    """Restarts the agent, which is to run command line `line`, and holds it to the health gate for settle
    seconds.

    The service stays active with the same launcher process, given that
    line, and restart count, and the agent's shell runs under the launcher;
    then the pid file holds the launcher's process id plus 2, and health
    command `health`, when given, exits 0. Returns None when it passes;
    otherwise what broke, with the journal's lines since the start.
    """
    run(['systemctl', 'reset-failed', decide.UNIT])
    # Stopped, then started: the journal's lines since are this start's alone.
    status, out, err = run(['systemctl', 'stop', decide.UNIT])
    since = time.time()
    if status == 0:
        status, out, err = run(['systemctl', 'start', decide.UNIT])
    if status != 0:
        broke = 'systemctl could not restart %s: %s' % (decide.UNIT, words(out, err))
    else:
        main, restarts = service_properties('MainPID', 'NRestarts')
        end = time.time() + settle
        broke = None
        while broke is None and time.time() < end:
            time.sleep(1)
            broke = held(main, restarts, line)
        if broke is None:
            broke = held(main, restarts, line, pid_file=True)
        if broke is None and health:
            broke = health_failure(health)
    if broke is None:
        return None
    time.sleep(1)  # the journal takes the agent's last lines a moment after they were written
    journal = output(['journalctl', '-u', decide.UNIT, '--since', '@%.6f' % since, '-n', '20', '-o', 'cat',
                      '--no-pager', '-q'])
    return 'health gate: %s\njournalctl -u %s since this start:\n%s' % (
        broke, decide.UNIT, ''.join('  %s\n' % line for line in journal.splitlines()).rstrip('\n'))


def agent_runs():
    """Whether the service is active, its launcher running."""
    return service_properties('ActiveState')[0] == 'active'
