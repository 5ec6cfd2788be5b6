# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What a change does to the host at its lowest: commands, files, the host's lock, and signals.

Commands, and the words of those that fail; files read whole, and written
so that a power cut leaves either the old or the new one, their folders
with them (yrnagent_durable); JSON kept in files; the host's lock; and
SIGTERM and SIGINT, held while dpkg runs, or apt-get installs or removes
the package. The modules above reach commands, files and time through this
one alone.

Every path is taken under ROOT, the host's root: a scratch folder in the
unit tests, which stand in for the host's commands too.
"""

from __future__ import absolute_import, division, print_function

import base64
import contextlib
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_durable as durable
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError, owned_file

__metaclass__ = type

ROOT = ''
# The repository's lists and the change's records; apt's cache for the
# lists, and the package files kept for a rollback; the changes' folders,
# root's alone, and the lock that a change holds for its whole run.
STATE_DIR = '/var/lib/yrnagent'
CACHE_DIR = '/var/cache/yrnagent'
RUN_DIR = '/run/yrnagent'
LOCK_FILE = RUN_DIR + '/lock'
# The state a change in flight began from, and the outcome of the last.
RECORD = STATE_DIR + '/record.json'
LAST_CHANGE = STATE_DIR + '/last-change.json'
# The most that a file read whole may hold: the managed files, the records
# and the program's own modules are far smaller.
READ_LIMIT = 16 * 1024 * 1024
LOCALE = {'LC_ALL': 'C', 'DEBIAN_FRONTEND': 'noninteractive'}
# The end of the name of a file being written, beside the file it is to replace.
SCRATCH = '.yrnagent-part'
# What the code runs before it first waits for a lock that another program holds, given what it waits for; None
# for nothing. The boot's recovery tells systemd there that it is ready.
before_waiting = None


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


def booted():
    """Whether systemd runs as this host's init: its runtime folder is there, as sd_booted() has it, and this
    process has the root that process 1 has, so that it is no chroot of another system. Otherwise this is a root
    with no running init, as a chroot or an image builder's root is."""
    try:
        return os.path.isdir(on_host('/run/systemd/system')) and \
            os.path.samestat(os.stat(on_host('/proc/1/root')), os.stat(on_host('/')))
    except OSError:
        return False  # no /proc, or process 1's root not this process's to see: no init of this root's


def run(argv, env=None, cwd=None, discard=False):
    """Runs argv, in folder cwd if given, waits for it, and returns its status, output and error output; with
    discard, its output is thrown away as it comes. In a root with no running init, every command runs with
    SYSTEMD_OFFLINE=1: systemctl then works on the unit files alone, and reaches for no init."""
    environment = dict(os.environ, **LOCALE)
    if not booted():
        environment['SYSTEMD_OFFLINE'] = '1'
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

def open_folder(folder, path):
    """A descriptor of folder, opened a name at a time from the host's root down, following no link; None where a
    folder on the way is missing. Raises HostError, naming path, the file to be reached, and the name on the way
    that is a link or no folder."""
    descriptor = os.open(on_host('/'), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    walked = ''
    for name in [name for name in folder.split('/') if name]:
        walked += '/' + name
        try:
            following = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=descriptor)
        except OSError as error:
            try:
                link = error.errno == errno.ENOTDIR and stat.S_ISLNK(os.stat(name, dir_fd=descriptor,
                                                                             follow_symlinks=False).st_mode)
            except OSError:
                link = False
            os.close(descriptor)
            if error.errno == errno.ENOENT:
                return None
            why = 'is a symbolic link' if link else 'is no folder' if error.errno == errno.ENOTDIR else \
                'cannot be opened: ' + error.strerror
            raise HostError('cannot reach %s: %s %s' % (path, walked, why))
        os.close(descriptor)
        descriptor = following
    return descriptor


def has_folder(folder):
    """Whether folder is there, reached from the host's root without following a link; raises HostError as
    open_folder does."""
    descriptor = open_folder(folder, folder)
    if descriptor is not None:
        os.close(descriptor)
    return descriptor is not None


MISSING = {'content': None, 'mode': None, 'uid': None, 'gid': None}


def read_file(path, limit=READ_LIMIT, follow=False, walk=False):
    """Returns {'content': bytes or None when missing, 'mode', 'uid', 'gid'} of the regular file at path, read
    whole; raises HostError, saying why, where anything else is there, or a file larger than limit bytes, or
    one that cannot be read.

    A link at path is not followed, unless follow says so, and a FIFO or a
    device is neither waited on nor read, as the launcher opens its own pid
    file. With walk, no link is followed on the way to it either
    (open_folder), and a file whose folder is missing is missing.
    """
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    folder = open_folder(os.path.dirname(path), path) if walk else None
    if walk and folder is None:
        return dict(MISSING)
    try:
        descriptor = os.open(os.path.basename(path) if walk else on_host(path), flags, dir_fd=folder)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return dict(MISSING)
        raise HostError('cannot read %s: %s' % (
            path, 'it is a symbolic link' if error.errno == errno.ELOOP and not follow else error.strerror))
    finally:
        if folder is not None:
            os.close(folder)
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
    durable.sync_folder(on_host(folder))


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


def write_file(path, wanted, walk=False):
    """Makes path hold wanted's content, mode and owner, replacing it whole, or removes it for no content;
    durably: the file and its folder are on disk before it returns. With walk, no link is followed on the way to
    it (open_folder), and a missing folder is not made: HostError."""
    folder = descriptor = None
    try:
        if walk:
            descriptor = open_folder(os.path.dirname(path), path)
            if descriptor is None:
                if wanted['content'] is None:
                    return  # a missing folder holds no file
                raise HostError('cannot write %s: its folder is missing' % path)
            folder = descriptor
        name = os.path.basename(path) if walk else on_host(path)
        if wanted['content'] is None:
            try:
                os.unlink(name, dir_fd=folder)
            except OSError as error:
                if error.errno != errno.ENOENT:
                    raise
                return
            if walk:
                os.fsync(folder)
            else:
                sync_folder(os.path.dirname(path))
            return
        if not walk:
            make_folder(os.path.dirname(path))
        durable.write(name, wanted['content'], wanted['mode'],
                      (wanted['uid'], wanted['gid']) if os.getuid() == 0 else None, SCRATCH, folder)
    except (IOError, OSError) as error:
        raise HostError('cannot %s %s: %s' % ('remove' if wanted['content'] is None else 'write', path,
                                              error.strerror))
    finally:
        if descriptor is not None:
            os.close(descriptor)


# The agent's files as they were before a change: each kept whole under a second name beside it, a hard link to
# it, so that its content, mode, owner and times come back exactly, and no copy of a secret is made anywhere.

def keep_before(path, again=False):
    """Keeps the agent's file at path as it is under secrets.before_name beside it, where it is there; on disk with its
    folder. Where this change kept it already (again), what it kept stays. A name there that the change did not keep
    itself is never taken for its own: it is removed first, whether or not there is a file to keep. Reaches it as
    read_file does with walk."""
    folder = open_folder(os.path.dirname(path), path)
    if folder is None:
        return
    kept = secrets.before_name(path)
    try:
        if not again:
            unlink_if_there(kept, folder)
        try:
            os.link(os.path.basename(path), kept, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
        except OSError as error:
            if error.errno != errno.ENOENT and not (again and error.errno == errno.EEXIST):
                raise
        os.fsync(folder)
    except OSError as error:
        raise HostError('cannot keep %s for a rollback: %s' % (path, error.strerror))
    finally:
        os.close(folder)


def unlink_if_there(name, folder):
    """Removes name from the folder whose descriptor is folder; says whether it was there."""
    try:
        os.unlink(name, dir_fd=folder)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise
        return False
    return True


def put_back_before(path, existed):
    """Puts the agent's file at path back as keep_before kept it, by one rename, where it was replaced or removed;
    or removes it, and any name kept beside it, where it did not exist before (existed false; None where that is not
    known): no name kept is taken for a file that was not there. Says what it did, or None."""
    folder = open_folder(os.path.dirname(path), path)
    if folder is None:
        return None
    name, kept = os.path.basename(path), secrets.before_name(path)
    try:
        if existed is False:
            removed = unlink_if_there(name, folder)
            unlink_if_there(kept, folder)
            os.fsync(folder)
            return 'removed %s' % path if removed else None
        before = os.stat(kept, dir_fd=folder, follow_symlinks=False)
        try:
            now = os.stat(name, dir_fd=folder, follow_symlinks=False)
        except OSError as error:
            if error.errno != errno.ENOENT:
                raise
            now = None
        if now is not None and os.path.samestat(now, before):
            os.unlink(kept, dir_fd=folder)  # never replaced: a rename onto it would leave both names
            did = None
        else:
            os.rename(kept, name, src_dir_fd=folder, dst_dir_fd=folder)
            did = 'put back %s' % path
        os.fsync(folder)
        return did
    except OSError as error:
        if error.errno == errno.ENOENT:
            return None
        raise HostError('cannot put back %s: %s' % (path, error.strerror))
    finally:
        os.close(folder)


def drop_before(path, reached_only=False):
    """Removes what keep_before kept of the agent's file at path, on disk. With reached_only, a folder that cannot be
    reached as open_folder reaches it is left alone: no change writes there."""
    try:
        folder = open_folder(os.path.dirname(path), path)
    except HostError:
        if reached_only:
            return
        raise
    if folder is None:
        return
    try:
        if unlink_if_there(secrets.before_name(path), folder):
            os.fsync(folder)
    except OSError as error:
        raise HostError('cannot remove what was kept of %s: %s' % (path, error.strerror))
    finally:
        os.close(folder)


def drop_scratch(path, walk=False):
    """Removes what writes of path that a power cut ended left beside it: scratch copies of what it was to hold,
    named as write_file has yrnagent_durable name them, or earlier versions of this code had tempfile name them
    (8 characters between the name and SCRATCH, either way), and nothing else. With walk, reached as write_file
    reaches it with walk; a folder that cannot be reached so was never written into."""
    made = re.compile(r'\.%s\.[a-z0-9_]{8}%s\Z' % (re.escape(os.path.basename(path)), re.escape(SCRATCH)))
    if walk:
        try:
            folder = open_folder(os.path.dirname(path), path)
        except HostError:
            return
        if folder is not None:
            try:
                for name in filter(made.match, os.listdir(folder)):
                    durable.remove_scratch(name, folder)
            finally:
                os.close(folder)
        return
    folder = on_host(os.path.dirname(path))
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if made.match(name):
            durable.remove_scratch(os.path.join(folder, name))


def sync_file(path):
    """Flushes the file at path, and its name in its folder, to disk."""
    durable.sync_file(on_host(path))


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


def digest_key(make=True):
    """The host's key for keyed digests (secrets.keyed_digest), made once, durably, root's alone, where there is
    none yet; without make, None where there is none. It never leaves the host."""
    key = read_file(secrets.DIGEST_KEY_FILE)['content']
    if not key and make:
        key = os.urandom(32)
        make_folder(STATE_DIR)
        write_file(secrets.DIGEST_KEY_FILE, owned_file(key, 0o600))
    return key or None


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


def parses(command):
    """None when the host's /bin/sh parses command; otherwise its words."""
    status, out, err = run(['/bin/sh', '-n', '-c', '--', command])
    return None if status == 0 else words(out, err)


def finds(command, paths):
    """Whether the host's /bin/sh finds command (command -v), an absolute path, or a name that it looks up in any of
    paths (PATH's values) from the folder /, as the service's shell does; each path taken under ROOT."""
    # Found in any of them is found in all of them, one after the other; a relative folder is one under /.
    folders = ':'.join(on_host(folder if folder.startswith('/') else '/' + folder)
                       for path in paths for folder in path.split(':'))
    target = on_host(command) if command.startswith('/') else command
    return run(['/bin/sh', '-c', 'command -v -- "$1" > /dev/null', 'sh', target], env={'PATH': folders},
               cwd=on_host('/'))[0] == 0


def waiting(what):
    """Runs before_waiting, where set, before a wait for what, a lock that another program holds."""
    if before_waiting:
        before_waiting(what)  # pylint: disable=not-callable


def notify(text):
    """Tells systemd text (lines NAME=VALUE: READY=1, STATUS=...) over the socket that it gave this unit's main
    process in $NOTIFY_SOCKET; nothing where there is none. Says whether it was sent."""
    address = os.environ.get('NOTIFY_SOCKET', '')
    if not address.startswith(('/', '@')):
        return False
    import socket  # pylint: disable=import-outside-toplevel # here alone: the boot's recovery's, costly to import
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as stream:
        try:
            stream.connect('\0' + address[1:] if address.startswith('@') else address)
            stream.sendall(text.encode('utf-8'))
        except OSError:
            return False
    return True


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
    said = False
    while True:
        try:
            fcntl.flock(descriptor, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
            if not exclusive or lock_file_is(descriptor):
                return descriptor
            # Removed by the run that held it (drop_lock): the lock is the file there now.
            os.close(descriptor)
            make_folder(RUN_DIR, 0o700)
            descriptor = os.open(on_host(LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            continue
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
        if not said:
            waiting("the host's lock, which a change holds")
            said = True
        time.sleep(0.5)


def lock_file_is(descriptor):
    """Whether the host's lock file is the file open as descriptor."""
    try:
        return os.path.samestat(os.fstat(descriptor), os.stat(on_host(LOCK_FILE)))
    except OSError:
        return False


def drop_lock(descriptor):
    """Removes the host's lock file, where it is the one that descriptor holds, and its folder where it is left
    empty: in a root with no running init, whose /run no boot empties, so that an image keeps none of it. A run that
    waits for the lock meanwhile takes the file there next (take_lock)."""
    try:
        if lock_file_is(descriptor):
            os.unlink(on_host(LOCK_FILE))
        os.rmdir(on_host(RUN_DIR))
    except OSError:
        pass  # another run's lock or files there, or none: what stays is what the next run takes again
