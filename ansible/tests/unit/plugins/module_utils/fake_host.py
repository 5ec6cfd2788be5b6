# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A host for whole changes, without a host: its files in a scratch folder, and stand-ins for its commands.

The stand-ins answer every command the change runs (dpkg, dpkg-query,
dpkg-deb, apt-get, apt-cache, systemctl, systemd-run, journalctl), as the
real ones do for the package and the service, and note each call with
whether the host's lock was held. dpkg purges the agent's file, a conffile,
the pid file and the service's enablement, and a first install writes the
package's default and enables the service; package files are read whole or
not at all; apt-get purges what depends on the package too, and dpkg
--audit names every package left half made. systemctl reads a drop-in only
once told to reload, and starts the agent, wherever its unit file is there,
with the line the service's environment files give it: its process's
command line, its shell, and the pid file under /proc and /etc. A line
holding one of these words misbehaves: `dies` (the agent ends at once),
`flaps` (systemd restarts the launcher), `badpid` (the pid file holds
another number), `orphan` (no shell runs under the launcher), `zombie` (the
shell under the launcher has ended, unreaped); and an agent whose
environment file or settings (AGENT_CONF) hold `dies` ends at once.

The host's programs run side by side, taking turns on the clock (Clock):
a unit's start is a job, queued behind the boot's recovery while that is
queued or starting (not yet ready, as its Type=notify unit tells systemd),
and systemctl start and systemd-run, without --no-block, wait for it. A
boot reads the units and queues its jobs before any unit runs; another
program's dpkg may run then, whose package's postinst starts the agent and
waits for that start. A stop reaches a unit's processes as its KillMode
says, and kills what is left once its stop timeout has passed. Beside it,
what the unit tests share: their constants, requests, expectations and
host states.
"""

from __future__ import absolute_import, division, print_function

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
import threading

import pytest
from ansible.module_utils import basic
from ansible.module_utils.common import warnings as ansible_warnings
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_call as call
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_durable as durable
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_metrics as metrics
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_status import (
    METRICS_NAME, METRICS_SERVICE, METRICS_TIMER)
from ansible_collections.yrnagentrun.agent.plugins.modules import yrnagent

__metaclass__ = type

# The line the fake's agent runs; a line that holds every kind of quoting.
LINE = '/opt/agent --site "front office"'
QUOTED_LINE = '/opt/agent "front office" \'single "double"\' "it\'s" \'$HOME stays\' 100% \'C:\\agent\' \\$'
KEY = '-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----'
URL = 'http://apt.example.net'
# Where a change keeps the package file of a version.
KEPT = apt.ARCHIVES + '/yrnagentrun_%s_amd64.deb'
# When the keys that the tests have gpg make were made, by gpg's faked clock, and when those that expire can sign
# no more: 2023-06-10.
KEYS_MADE = 1600000000
KEYS_UNTIL = KEYS_MADE + 1000 * 86400
# How many commands and file writes that change the host a change of an enabled service makes, one that alters
# the agent's environment and files too (ALTERED): a power cut, a full disk and a stop are tried at each.
CUT_POINTS = 32
# The agent's own files on the fake host: its settings, another owner's; a secret it does not have yet; a file
# to be removed. Root's, as the tests run them, is the user's that runs them where that is not root.
AGENT_CONF = '/opt/VTQ/Tessivane/Agent/etc/agent.conf'
SECRET_FILE = '/etc/agent/secret'
OLD_FILE = '/opt/VTQ/Tessivane/Agent/etc/old.conf'
AGENT_FILES = (decide.ENVIRONMENT_FILE, AGENT_CONF, SECRET_FILE, OLD_FILE)
ROOT_IDS = (os.getuid(), os.getgid())
OTHER_IDS = (1234, 1234) if os.getuid() == 0 else ROOT_IDS


def agent_file(path, content, mode=0o600, ids=ROOT_IDS, diff=False, state='present'):
    """An entry of the agent's files as the change takes it."""
    return dict(path=path, content=content, mode=mode, uid=ids[0], gid=ids[1], diff=diff, state=state)


# What the fake host's agent has of its own, which wanted() asks for as it is; and what a change that alters its
# environment and files asks for instead: values with quotes, $, backslashes, spaces and UTF-8, its settings
# rewritten root's, a secret written, a file removed.
HELD = dict(environment={'AGENT_TOKEN': 'old-t0ken'},
            files=[agent_file(AGENT_CONF, 'site: old\n', 0o640, OTHER_IDS), agent_file(OLD_FILE, 'old: yes\n')])
ALTERED = dict(environment={'AGENT_TOKEN': u'n3w "t\'ok" $HOME \\ back\\slash caf\u00e9', 'SITE': ' front office '},
               files=[agent_file(AGENT_CONF, 'site: new\n', diff=True), agent_file(SECRET_FILE, 's3cret\n'),
                      agent_file(OLD_FILE, '', state='absent')])
# The agent's file as the package installs it.
PACKAGE_DEFAULT = b"# The agent's whole shell command line.\nYRNAGENT_COMMAND=\n"
# The commands that change nothing on the host.
READING = ('dpkg-query', 'dpkg-deb', 'apt-cache', 'apt-config', 'apt-helper', 'journalctl', 'systemctl show',
           'systemctl --version', 'dpkg --audit', 'dpkg --print-architecture', 'apt-get update', 'apt-get download')
# What apt-get and dpkg (Debian 13's) say while another program holds dpkg's lock.
LOCKED = {'apt-get': 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4321 (apt-get)',
          'dpkg': 'dpkg: error: dpkg frontend lock was locked by /usr/bin/python3.13 process with pid 33'}
# The commands that dpkg's work is done in.
PACKAGING = ('dpkg --install', 'dpkg --purge', 'dpkg --remove', 'dpkg --configure', 'apt-get install',
             'apt-get purge', 'apt-get remove')
# Another package, which depends on yrnagentrun.
DEPENDENT = 'yrnagent-plugins'
VERBS = {
    'dpkg': ('--install', '--purge', '--remove', '--configure', '--audit', '--print-architecture'),
    'apt-get': ('install', 'purge', 'remove', 'download', 'update'),
}


class PowerCut(BaseException):
    """The host lost its power in the middle of a command."""


class Killed(BaseException):
    """systemd killed the unit's processes, once its stop timeout had passed."""


class Hung(BaseException):
    """The code waited for good: for a lock or a job that nothing would ever free."""


class Clock:
    """Time that passes only when the code sleeps, and the host's programs, which take turns as threads: each runs
    until it sleeps or waits for something, then the one due next runs, the clock set to when it is due. Waiting two
    days, or for what no program will ever bring, is waiting for good: the test's own thread gets Hung, or what a
    program raised. keep() saves what is a program's own, and returns what restores it."""

    def __init__(self, keep):
        self.now = self.began = 1000000.0
        self.keep = keep
        self.turn = threading.Condition()
        self.waiting = []  # [thread, when it is due or None, what it waits for or None], in the order they began
        self.current = threading.main_thread()
        self.failure = None

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.block(self.now + seconds, None)

    def wait_until(self, condition):
        """Lets the other programs run until condition() holds."""
        if not condition():
            self.block(None, condition)

    def spawn(self, function, *arguments):
        """Runs function in a program of its own, from once the running one sleeps or waits."""
        def program():
            with self.turn:
                while self.current is not thread:
                    self.turn.wait()
            try:
                function(*arguments)
            except BaseException as error:  # pylint: disable=broad-except
                self.failure = self.failure or error
            with self.turn:
                self.hand_on()
        thread = threading.Thread(target=program, daemon=True)
        self.waiting.append([thread, self.now, None])
        thread.start()

    def block(self, due, condition):
        me, restore = threading.current_thread(), self.keep()
        with self.turn:
            self.waiting.append([me, due, condition])
            self.hand_on()
            while self.current is not me:
                self.turn.wait()
            self.waiting = [entry for entry in self.waiting if entry[0] is not me]
        restore()
        if me is threading.main_thread() and self.failure:
            failure, self.failure = self.failure, None
            raise failure

    def hand_on(self):
        """Gives the turn to the program that comes next, or the test's own thread a failure (under self.turn)."""
        ready = [entry for entry in self.waiting if entry[2] is not None and entry[2]()]
        due = sorted((entry for entry in self.waiting if entry[1] is not None), key=lambda entry: entry[1])
        chosen = ready[0] if ready else due[0] if due else None
        if not ready and (chosen is None or chosen[1] - self.began > 2 * 86400):
            self.failure = self.failure or Hung('waited two days' if chosen else 'nothing could go on')
        if self.failure:
            self.current = threading.main_thread()
        else:
            self.waiting.remove(chosen)
            self.now = max(self.now, chosen[1] or self.now)
            self.current = chosen[0]
        self.turn.notify_all()


def unit_settings(lines):
    """A unit's KillMode and stop timeout (None: none), from its settings, with systemd's defaults."""
    settings = dict(line.split('=', 1) for line in lines if '=' in line)
    timeout = settings.get('TimeoutStopSec', '90')
    return settings.get('KillMode', 'control-group'), None if timeout == 'infinity' else float(timeout)


class FakeHost:
    """Debian with systemd, yrnagentrun 1.0.0 installed, the agent running LINE, the service disabled; the
    repository publishes 1.0.0 and 1.0.1."""

    def __init__(self, root, monkeypatch):
        self.root = root
        self.real_run = system.run
        self.clock = Clock(self.keep)
        monkeypatch.setattr(system, 'ROOT', root)
        monkeypatch.setattr(system, 'run', self.run)
        monkeypatch.setattr(system, 'time', self.clock)
        monkeypatch.setattr(system.Signals, 'closed', False)
        monkeypatch.setattr(system.Signals, 'held', 0)
        monkeypatch.setattr(system.Signals, 'pending', None)
        monkeypatch.setattr(system, 'before_waiting', None)
        monkeypatch.setattr(program, 'PROGRAM', None)
        monkeypatch.setattr(system, 'notify', self.notified)
        # Whether systemd runs as its init; a root with no running init (a chroot) where not.
        self.init = True
        monkeypatch.setattr(system, 'booted', lambda: self.init)
        catching = system.Signals.catch
        # Handlers are the test's thread's alone; a stop reaches the code through Signals.received all the same.
        monkeypatch.setattr(system.Signals, 'catch', classmethod(
            lambda cls: catching() if threading.current_thread() is threading.main_thread() else None))
        writing, renaming = system.write_file, os.rename

        def write_file(path, state, walk=False):
            self.event('write ' + path)
            writing(path, state, walk)
            if self.after_rename and self.after_rename[0] == path:  # a removal: no rename
                self.after_rename = None
                self.deliver_stop(None)
        monkeypatch.setattr(system, 'write_file', write_file)

        def rename(source, target, **folders):
            # A name in a folder opened on the way to it (yrnagent_system.open_folder), or a path.
            armed = self.after_rename and (target == os.path.basename(self.after_rename[0]) if folders.get(
                'dst_dir_fd') is not None else target.endswith(self.after_rename[0]))
            if armed and self.after_rename[1] == 'cut':
                self.after_rename = None
                self.power_cut('before the rename of %s to %s' % (source, target))
            renaming(source, target, **folders)
            if armed:
                self.after_rename = None
                self.deliver_stop(None)
        monkeypatch.setattr(os, 'rename', rename)
        removing = durable.remove_scratch
        # Once the power is cut, nothing of the change runs any more: no scratch file is cleared away.
        monkeypatch.setattr(durable, 'remove_scratch', lambda *path: None if self.off else removing(*path))
        self.package = {'status': 'installed', 'version': '1.0.0'}
        self.published = ['1.0.0', '1.0.1']
        self.service = {'active': 'inactive', 'enabled': 'disabled', 'main': 0, 'restarts': 0, 'shows': 0, 'line': ''}
        self.loaded = []  # the drop-ins' environment files, as systemd last read them
        self.calls = []
        self.failing = {}  # a command and its verb: the words it fails with, one list item a call
        self.cut_at = None  # the number of the changing command or file write that the power cut ends
        self.changing = 0
        self.stop_at = None  # the number of the changing command or file write that a stop of the unit comes in
        self.stop_during = None  # a command and its verb that a stop of the unit comes in, once
        self.after_rename = None  # a path, and what comes as a file is renamed to it: a stop after, a cut before
        self.cut_on = None  # a command and its verb, or "write PATH", that the power cut ends, the first time
        self.off = False  # the power is cut, until the next boot
        self.full_at = None  # the number of the file write that finds the disk full
        self.full_on = None  # a path whose next write finds the disk full
        self.running = 'change'  # the unit whose code runs: change or recovery
        self.command_seconds = 20  # how long dpkg's work takes, where a stop comes in it
        self.dpkg_seconds = 0  # how long dpkg's work takes otherwise
        self.dpkg_locked_until = 0  # another program holds dpkg's lock until then
        self.jobs = []  # the units whose start is queued, in order; each ordered after the boot's recovery
        self.job_numbers = {}
        self.units = {}  # the units other than the agent's, and their ActiveState; a transient one, until it ends
        self.status_text = ''  # what the boot's recovery last told systemd of itself
        self.recovery_status = None  # the exit status of the boot's recovery that ran last
        self.programs = {}  # what each queued unit runs
        self.state = 'running'  # systemd's, as systemctl is-system-running says it
        self.others = {}  # other packages installed, and their dpkg status; DEPENDENT depends on yrnagentrun
        self.foreign = None  # another program's dpkg run at the next boot
        self.dpkg_held = False  # another program's dpkg run holds dpkg's lock
        self.next_pid = 100
        self.reached_init = False  # a command reached for an init where none runs
        for folder in ('/etc/default', '/etc/apt/keyrings', '/etc/apt/sources.list.d', '/etc/apt/preferences.d',
                       '/etc/systemd/system/multi-user.target.wants', '/usr/sbin', '/proc', '/tmp',
                       '/var/cache/apt/archives', '/etc/agent', os.path.dirname(AGENT_CONF),
                       os.path.dirname(decide.CONTROL_SCRIPT)):
            os.makedirs(root + folder)
        for installed in (decide.CONTROL_SCRIPT, LINE.split()[0]):  # the agent, as its installation brings it
            self.write(installed, b'#!/bin/sh\n', 0o755)
        self.write(decide.ENVIRONMENT_FILE, secrets.environment_text(HELD['environment']), 0o600)
        for entry in HELD['files']:
            self.write(entry['path'], entry['content'].encode(), entry['mode'], entry['uid'] if os.getuid() == 0
                       else None)
        self.write('/etc/os-release', b'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
        self.write(decide.KEY_FILE, KEY.encode())
        self.write(decide.SOURCES_FILE, decide.sources_text(URL, 'bookworm'))
        # Another owner and mode than the change gives its own files: a rollback must keep them.
        self.write(decide.PIN_FILE, decide.pin_text('1.0.0'), 0o640, 1234 if os.getuid() == 0 else None)
        self.write(decide.DEFAULT_FILE, b'# settings\n' + decide.line_file(LINE) + b'OTHER=1\n', 0o600)
        self.install('1.0.0')
        self.start()

    def write(self, path, content, mode=0o644, uid=None):
        with open(self.root + path, 'wb') as stream:
            stream.write(content)
        os.chmod(self.root + path, mode)
        if uid is not None:
            os.chown(self.root + path, uid, uid)

    def files(self):
        """The managed files and the agent's own, with their modes and owners; the agent's with their inodes too,
        which a file put back keeps."""
        files = dict((path, system.read_file(path)) for path in decide.MANAGED_FILES)
        for path in AGENT_FILES:
            files[path] = dict(system.read_file(path), inode=os.lstat(self.root + path).st_ino if os.path.lexists(
                self.root + path) else None)
        return files

    def agent_reads(self):
        """What the agent reads of its own: its environment file and its settings."""
        return b''.join(system.read_file(path)['content'] or b'' for path in (decide.ENVIRONMENT_FILE, AGENT_CONF))

    def lock_held(self):
        """Whether some open file holds the host's lock."""
        try:
            descriptor = os.open(self.root + system.LOCK_FILE, os.O_RDONLY)
        except OSError:
            return False
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except (IOError, OSError) as error:
            if error.errno not in (errno.EAGAIN, errno.EACCES):
                raise
            return True
        finally:
            os.close(descriptor)

    def run(self, argv, env=None, cwd=None, discard=False):
        """The stand-in for system.run: answers as the host's command would."""
        if argv[0] == '/bin/sh':
            return self.real_run(argv, env, cwd)
        name = os.path.basename(argv[0])
        if name in VERBS:
            verb = next(word for word in argv[1:] if word in VERBS[name])
        elif name == 'systemctl':
            verb = ' '.join(word for word in argv[1:] if word == '--version' or not word.startswith('--'))
        else:
            verb = ''
        key = ('%s %s' % (name, verb)).strip()
        self.calls.append((key, argv, self.lock_held()))
        self.environment = env or {}
        stopped = False
        changing = name not in READING and not key.startswith(READING) and '-s' not in argv
        if changing:
            stopped = self.event(key, half=verb in ('install', '--install'))
        if stopped or changing and key == self.stop_during:
            self.stop_during = None
            if key in PACKAGING:
                return self.stopped_while_packaging(key, verb, argv, cwd)
            result = self.answer(name, key, verb, argv, cwd)
            self.deliver_stop(None)
            return result
        return self.answer(name, key, verb, argv, cwd)

    def answer(self, name, key, verb, argv, cwd):
        if key in PACKAGING and (self.clock.now < self.dpkg_locked_until or self.dpkg_held):
            return 100 if name == 'apt-get' else 2, '', LOCKED[name]
        if key in PACKAGING and self.dpkg_seconds:
            self.clock.sleep(self.dpkg_seconds)
        if self.failing.get(key):
            return 100, '', self.failing[key].pop(0)
        answer = getattr(self, 'answer_' + name.replace('-', '_'), None)
        if answer is None:
            return 127, '', '%s: not found' % argv[0]
        return answer(verb, argv, cwd)

    def event(self, what, half=False):
        """Counts a command or a file write that changes the host; the power goes at the one numbered cut_at,
        before it is done, leaving a package that dpkg was installing half installed. Says whether a stop comes
        in this one (stop_at)."""
        self.changing += 1
        if what == self.cut_on:
            self.cut_on, self.cut_at = None, self.changing
        if self.changing == self.cut_at:
            if half:
                self.package = {'status': 'half-installed', 'version': ''}
            self.power_cut(what)
        if what.startswith('write '):
            if self.changing == self.full_at or what[6:] == self.full_on:
                self.full_on = None
                raise decide.HostError('cannot write %s: No space left on device' % what[6:])
            if self.changing == self.stop_at:
                self.after_rename = (what[6:], 'stop')
            return False
        return self.changing == self.stop_at

    def power_cut(self, what):
        """The power goes, in the middle of what."""
        self.off = True
        raise PowerCut(what)

    def fail(self, key, words, times=1):
        """Has command key fail, with words, the next times it runs."""
        self.failing[key] = [words] * times

    def running_line(self):
        """The line the agent's launcher runs, or None."""
        return service.running_line(self.service['main']) if self.service['main'] else None

    # Stops, as systemd makes them.

    def unit_settings(self):
        """The KillMode and stop timeout of the unit whose code runs."""
        if self.running == 'recovery':
            return unit_settings(program.RECOVERY_UNIT_TEXT.splitlines())
        return unit_settings(program.CHANGE_UNIT_PROPERTIES)

    def deliver_stop(self, child):
        """A stop of the running unit: SIGTERM to its main process, the code, through its handler; and to its
        other processes, child (a command running) among them, where its KillMode says. Says whether the child
        got it."""
        kill_mode = self.unit_settings()[0]
        system.Signals.received(signal.SIGTERM)
        return child is not None and kill_mode == 'control-group'

    def stopped_while_packaging(self, key, verb, argv, cwd):
        """A stop that comes while dpkg works: dpkg ends as the unit's KillMode and stop timeout leave it; a
        package that it was unpacking, half installed, where it was cut short."""
        half = verb in ('install', '--install')
        kill_mode, timeout = self.unit_settings()
        try:
            cut = self.deliver_stop(key)
        except BaseException:
            # The code went on without waiting for dpkg, and ended: systemd then kills what is left of the unit.
            if half and kill_mode != 'process':
                self.package = {'status': 'half-installed', 'version': ''}
            raise
        if not cut and timeout is not None and timeout < self.command_seconds:
            cut = 'killed'
        self.clock.now += self.command_seconds
        if cut:
            if half:
                self.package = {'status': 'half-installed', 'version': ''}
            if cut == 'killed':
                raise Killed(key)
            return 143, '', 'dpkg: error: terminated by SIGTERM'
        return self.answer(os.path.basename(argv[0]), key, verb, argv, cwd)

    # dpkg and apt.

    def install(self, version):
        fresh = self.package['status'] == 'not-installed'
        self.package = {'status': 'installed', 'version': version}
        launcher = self.root + decide.LAUNCHER
        if os.path.exists(launcher):
            # A new file, as dpkg leaves it: a running launcher keeps the old one, and its inode.
            os.rename(launcher, '%s.replaced-%d' % (launcher, os.stat(launcher).st_ino))
        self.write(decide.LAUNCHER, ('launcher %s' % version).encode(), 0o755)
        if fresh:
            if not os.path.exists(self.root + decide.DEFAULT_FILE):
                self.write(decide.DEFAULT_FILE, PACKAGE_DEFAULT)
            self.service['enabled'] = 'enabled'

    def purge(self):
        self.package = {'status': 'not-installed', 'version': ''}
        for path in (decide.DEFAULT_FILE, decide.PID_FILE, decide.ENVIRONMENT_FILE):
            if os.path.exists(self.root + path):
                os.unlink(self.root + path)
        self.service['enabled'] = ''

    @staticmethod
    def deb_content(version):
        return ('Package: yrnagentrun\nVersion: %s\nArchitecture: amd64\n\ndata: whole\n' % version).encode()

    def deb(self, folder, version):
        path = os.path.join(folder, 'yrnagentrun_%s_amd64.deb' % version)
        with open(path, 'wb') as stream:
            stream.write(self.deb_content(version))
        return path

    def answer_dpkg_query(self, verb, argv, cwd):
        form, names = argv[argv.index('-f') + 1], argv[argv.index('-f') + 2:]
        known = {'dpkg': {'Package': 'dpkg', 'db:Status-Status': 'installed', 'Version': '1.21.22',
                          'Architecture': 'amd64'}}
        if self.package['status'] != 'not-installed':
            known[decide.PACKAGE] = {'Package': decide.PACKAGE, 'db:Status-Status': self.package['status'],
                                     'Version': self.package['version'], 'Architecture': 'amd64'}
        out = ''.join(re.sub(r'\$\{([^}]+)\}', lambda field: known[name][field.group(1)], form)
                      for name in sorted(names) if name in known)
        if any(name not in known for name in names):
            return 1, out, ''.join('dpkg-query: no packages found matching %s\n' % name for name in names
                                   if name not in known)
        return 0, out, ''

    def answer_dpkg_deb(self, verb, argv, cwd):
        part = argv[1]
        try:
            with open(argv[2], 'rb') as stream:
                content = stream.read().decode()
        except (IOError, OSError):
            return 2, '', "dpkg-deb: error: failed to read archive '%s': No such file or directory" % argv[2]
        fields = apt.stanza_fields(content.split('\n\n')[0])
        if part == '--field':
            wanted = argv[3:]
            return 0, ''.join('%s: %s\n' % (name, fields[name]) for name in wanted if name in fields), ''
        if 'Version' not in fields or part == '--fsys-tarfile' and not content.endswith('data: whole\n'):
            return 2, '', 'dpkg-deb: error: unexpected end of file or stream'
        return 0, '', ''

    def answer_dpkg(self, verb, argv, cwd):
        if verb == '--print-architecture':
            return 0, 'amd64\n', ''
        half = [name for name, status in [(decide.PACKAGE, self.package['status'])] + list(self.others.items())
                if status not in ('installed', 'not-installed', 'config-files')]
        if verb == '--audit':
            return 0, ''.join('The following packages are in a mess due to serious problems during installation:\n '
                              '%s\n' % name for name in half), ''
        if verb == '--configure':
            if self.package['status'] == 'half-configured':
                self.package['status'] = 'installed'
        elif verb == '--install':
            status, out, err = self.answer_dpkg_deb('', ['dpkg-deb', '--fsys-tarfile', argv[-1]], cwd)
            if status != 0:
                self.package = {'status': 'half-installed', 'version': ''}
                return 1, '', err
            with open(argv[-1], 'rb') as stream:
                self.install(apt.stanza_fields(stream.read().decode())['Version'])
        elif verb == '--purge':
            if DEPENDENT in self.others:
                return 1, '', ('dpkg: dependency problems prevent removal of yrnagentrun:\n %s depends on '
                               'yrnagentrun.' % DEPENDENT)
            self.purge()
        elif verb == '--remove':
            self.package = {'status': 'config-files', 'version': ''}
        return 0, '', ''

    def answer_apt_cache(self, verb, argv, cwd):
        return 0, ''.join(' yrnagentrun | %s | %s bookworm/main amd64 Packages\n' % (version, URL)
                          for version in self.published), ''

    def answer_apt_config(self, verb, argv, cwd):
        return 0, '', ''

    def answer_apt_helper(self, verb, argv, cwd):
        return 100, '', 'E: Failed to fetch'

    def answer_apt_get(self, verb, argv, cwd):
        if verb == 'update':
            # The repository's lists, as apt keeps them once it has checked them.
            with open(self.environment['APT_CONFIG']) as stream:
                lists = re.search(r'Dir::State::Lists "([^"]+)"', stream.read()).group(1)
            with open(os.path.join(lists, 'apt.example.net_dists_bookworm_main_binary-amd64_Packages'), 'w') as stream:
                stream.write(''.join('Package: yrnagentrun\nVersion: %s\nArchitecture: amd64\nSHA256: %s\n\n' % (
                    version, hashlib.sha256(self.deb_content(version)).hexdigest()) for version in self.published))
            return 0, '', ''
        if verb == 'purge':
            taken = [DEPENDENT] if DEPENDENT in self.others else []
            if '-s' in argv:
                return 0, ''.join('Purg %s [1.0.0]\n' % name for name in taken + [decide.PACKAGE]), ''
            for name in taken:
                del self.others[name]
            self.purge()
            return 0, '', ''
        version = argv[-1].split('=', 1)[1]
        if version not in self.published:
            return 100, '', "E: Version '%s' for 'yrnagentrun' was not found" % version
        if verb == 'download':
            self.deb(cwd, version)
            return 0, '', ''
        options = dict(argv[index + 1].split('=', 1) for index, word in enumerate(argv) if word == '-o')
        os.makedirs(options['Dir::Cache::Archives'], exist_ok=True)  # as apt makes it, where it is missing
        self.deb(options['Dir::Cache::Archives'], version)
        self.install(version)
        return 0, '', ''

    # systemd.

    def environment_line(self):
        """The line the service's environment files give, read the simple way the change writes them."""
        line = ''
        for path in [decide.DEFAULT_FILE] + self.loaded:
            content = system.read_file(path)['content'] or b''
            for found in re.finditer(br'^YRNAGENT_COMMAND="((?:[^"\\]|\\.)*)"$', content, re.M):
                line = re.sub(r'\\(.)', r'\1', found.group(1).decode())
        return line

    def start(self, arguments=None):
        line = self.environment_line()
        pid = self.next_pid
        self.next_pid += 10
        os.makedirs('%s/proc/%d' % (self.root, pid))
        with open('%s/proc/%d/cmdline' % (self.root, pid), 'wb') as stream:
            stream.write(b'\0'.join([decide.LAUNCHER.encode()] + (arguments or [line.encode()])) + b'\0')
        with open('%s/proc/%d/maps' % (self.root, pid), 'w') as stream:
            stream.write('55d0 r-xp 0 08:01 %d %s\n' % (os.stat(self.root + decide.LAUNCHER).st_ino, decide.LAUNCHER))
        if 'orphan' not in line:
            os.makedirs('%s/proc/%d' % (self.root, pid + 1))
            with open('%s/proc/%d/status' % (self.root, pid + 1), 'w') as stream:
                state = 'Z (zombie)' if 'zombie' in line else 'S (sleeping)'
                stream.write('Name:\tsh\nState:\t%s\nPPid:\t%d\n' % (state, pid))
        self.write(decide.PID_FILE, str(pid + (3 if 'badpid' in line else 2)).encode())
        dies = 'dies' in line or b'dies' in self.agent_reads()
        self.service.update(active='inactive' if dies else 'active', main=pid, shows=0, line=line)

    def stop(self):
        if self.service['main']:
            shutil.rmtree('%s/proc/%d' % (self.root, self.service['main']), ignore_errors=True)
            shutil.rmtree('%s/proc/%d' % (self.root, self.service['main'] + 1), ignore_errors=True)
        self.service.update(active='inactive', main=0)

    def unit_file(self):
        """Whether the agent's unit file is there: with the package's files, installed or not yet configured."""
        return self.package['status'] not in ('not-installed', 'config-files')

    def answer_systemctl(self, verb, argv, cwd):
        unit = (verb.split(' ') + [decide.UNIT])[1]
        unit = decide.UNIT if unit == decide.UNIT + '.service' else unit
        verb = verb.split(' ')[0]
        if verb == '--version':
            return 0, 'systemd 257 (257.9-1)\n', ''
        if not self.init and verb not in ('enable', 'disable', 'is-enabled'):
            # Where no init runs, only what works on unit files alone.
            self.reached_init = self.reached_init or ' '.join(argv)
            return 1, '', 'System has not been booted with systemd as init system (PID 1). Can\'t operate.'
        if verb == 'is-enabled':
            state = self.service['enabled'] if unit == decide.UNIT and self.unit_file() else ''
            return (0 if state == 'enabled' else 1), (state or 'not-found') + '\n', ''
        if verb == 'is-system-running':
            return 0 if self.state == 'running' else 1, self.state + '\n', ''
        if verb == 'show':
            return 0, self.show(unit, argv), ''
        if verb == 'cancel':
            queued = [name for name, number in self.job_numbers.items() if str(number) == unit and name in self.jobs]
            if not queued:
                return 1, '', 'Failed to cancel job %s: Job %s does not exist.' % (unit, unit)
            self.jobs.remove(queued[0])
            self.units.pop(queued[0], None)
            return 0, '', ''
        if verb == 'daemon-reload':
            folder = os.path.dirname(self.root + service.DROP_IN)
            self.loaded = []
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                with open(os.path.join(folder, name)) as stream:
                    self.loaded += re.findall(r'^EnvironmentFile=-?(\S+)$', stream.read(), re.M)
            return 0, '', ''
        if unit == decide.UNIT and verb in ('enable', 'disable', 'start', 'restart') and not self.unit_file():
            return 1, '', 'Failed to %s unit: Unit file yrnagent.service does not exist.' % verb
        if verb in ('enable', 'disable'):
            if self.init:
                self.answer_systemctl('daemon-reload', argv, cwd)  # as systemctl does after enabling or disabling
            if unit == decide.UNIT:
                self.service['enabled'] = verb + 'd'
            else:
                # Linked where its unit file's WantedBy= says.
                content = system.read_file('/etc/systemd/system/' + unit)['content'] or b''
                target = re.search(br'^WantedBy=(\S+)$', content, re.M)
                link = '%s/etc/systemd/system/%s.wants/%s' % (
                    self.root, target.group(1).decode() if target else 'multi-user.target', unit)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                if verb == 'enable' and not os.path.lexists(link):
                    os.symlink('/etc/systemd/system/' + unit, link)
                elif verb == 'disable' and os.path.lexists(link):
                    os.unlink(link)
            return 0, '', ''
        if unit.startswith(METRICS_NAME):
            return self.metrics_unit(verb, unit, argv)
        if verb == 'stop' and unit in self.jobs:
            self.jobs.remove(unit)  # a stop job takes the queued start's place
        if verb in ('stop', 'restart'):
            self.stop()
        if verb in ('start', 'restart'):
            self.queue(unit)
            if '--no-block' not in argv:
                self.clock.wait_until(lambda: unit not in self.jobs)
        return 0, '', ''

    def metrics_unit(self, verb, unit, argv):
        """The metrics' timer, which runs nothing here, and their service, whose start runs a refresh."""
        if unit == METRICS_SERVICE and verb == 'start':
            self.programs[unit] = lambda: self.run_program(unit, 'metrics', metrics.main)
            self.queue(unit)
            if '--no-block' not in argv:
                self.clock.wait_until(lambda: unit not in self.jobs)
        elif unit == METRICS_TIMER:
            self.units[unit] = 'inactive' if verb == 'stop' else 'active'
        return 0, '', ''

    def show(self, unit, argv):
        """What systemctl show says of unit's properties named in argv."""
        if unit != decide.UNIT:
            values = {'ActiveState': self.units.get(unit, 'inactive'), 'Job': self.job_numbers.get(unit, '')
                      if unit in self.jobs else '', 'StatusText': self.status_text if unit == program.RECOVERY_UNIT
                      else '', 'LoadState': 'loaded' if unit in self.units or unit == program.RECOVERY_UNIT else
                      'not-found'}
        else:
            self.service['shows'] += 1
            if 'flaps' in self.service['line'] and self.service['shows'] == 2:
                self.service['restarts'] += 1
                self.stop()
                self.start()
                self.service['shows'] = 2
            values = {'ActiveState': self.service['active'], 'UnitFileState': self.service['enabled'],
                      'NeedDaemonReload': 'no', 'MainPID': str(self.service['main']),
                      'NRestarts': str(self.service['restarts']), 'Environment': self.service.get('environment', ''),
                      'ActiveEnterTimestamp': '@1765445400' if '--timestamp=unix' in argv else
                      'Thu 2025-12-11 09:30:00 UTC'}
        wanted = [word.split('=', 1)[1] for word in argv if word.startswith('--property=')]
        return ''.join('%s=%s\n' % (name, values.get(name, '')) for name in wanted)

    def answer_journalctl(self, verb, argv, cwd):
        """The agent's last words; for the service's unit, after systemd's own of its start."""
        said = 'agent: giving up\n'
        return 0, 'Started yrnagent.service.\n' + said if argv[1:3] == ['-u', decide.UNIT] else said, ''

    def answer_systemd_run(self, verb, argv, cwd):
        """Queues the change's transient unit, ordered after the boot's recovery, which runs the change in a program
        of its own once it starts; without --no-block, waits until it has started."""
        unit = argv[argv.index('--unit') + 1]
        entry = next(index for index, word in enumerate(argv) if word.endswith('/' + program.ENTRY_NAME))
        name = os.path.basename(os.path.dirname(argv[entry]))
        self.units[unit] = 'inactive'
        self.programs[unit] = lambda: self.run_program(unit, 'change', transaction.main, argv[entry + 1:], name)
        self.queue(unit)
        if '--no-block' not in argv:
            self.clock.wait_until(lambda: unit not in self.jobs)
        return 0, '', ''

    def keep(self):
        """What is the running program's own: its signals' state and which unit's code it is; returns what puts it
        back."""
        kept = (system.Signals.closed, system.Signals.held, system.Signals.pending, system.before_waiting, self.running)

        def restore():
            (system.Signals.closed, system.Signals.held, system.Signals.pending, system.before_waiting,
             self.running) = kept
        return restore

    def in_unit(self, unit, function, *arguments):
        """Runs function as the code of unit (change or recovery), whose handlers the test's own are kept from."""
        handlers = [signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGINT)]
        restore, self.running = self.keep(), unit
        system.Signals.closed, system.Signals.held, system.Signals.pending, system.before_waiting = False, 0, None, None
        try:
            return function(*arguments)
        finally:
            restore()
            if threading.current_thread() is threading.main_thread():
                for number, handler in zip((signal.SIGTERM, signal.SIGINT), handlers):
                    signal.signal(number, handler)

    def run_program(self, unit, kind, function, *arguments):
        """The code of unit, as kind (change or recovery), run in a program of its own; the unit then ends."""
        status = self.in_unit(kind, function, *arguments)
        if unit == program.RECOVERY_UNIT:
            self.recovery_status, self.units[unit] = status, 'failed' if status else 'inactive'
        else:
            del self.units[unit]  # --collect
        self.dispatch()

    def notified(self, text):
        """What the boot's recovery tells systemd: READY=1 lets the units ordered after it start."""
        fields = dict(line.split('=', 1) for line in text.split('\n') if '=' in line)
        self.status_text = fields.get('STATUS', self.status_text)
        if fields.get('READY') == '1' and self.units.get(program.RECOVERY_UNIT) == 'activating':
            self.units[program.RECOVERY_UNIT] = 'active'
            self.dispatch()

    # Jobs, and boots.

    def queue(self, unit):
        """Queues unit's start, where it is not, and starts what may start."""
        if unit not in self.jobs:
            self.jobs.append(unit)
            self.job_numbers[unit] = len(self.job_numbers) + 1
        self.dispatch()

    def dispatch(self):
        """Starts each unit queued that may start now: the boot's recovery at once, the others once it is not
        queued or starting (Type=notify: until it is ready)."""
        for unit in list(self.jobs):
            recovering = program.RECOVERY_UNIT in self.jobs or self.units.get(program.RECOVERY_UNIT) == 'activating'
            if unit != program.RECOVERY_UNIT and recovering:
                continue
            self.jobs.remove(unit)
            if unit == program.RECOVERY_UNIT:
                if self.recovery_condition():
                    self.units[unit] = 'activating'
                    self.clock.spawn(self.run_program, unit, 'recovery', transaction.boot_recovery)
            elif unit == decide.UNIT:
                if self.unit_file() and self.service['active'] != 'active':
                    self.start()
            else:
                self.units[unit] = 'active'
                self.clock.spawn(self.programs.pop(unit))

    def reboot(self, until_recovery=False):
        """A boot: no /run, no processes; systemd reads the units anew and queues the boot's jobs before any runs:
        the recovery where it is enabled, then the agent where it is enabled and its unit file there. Unless
        until_recovery, which leaves the boot to go on once the test's own thread waits (settle), lets them all
        run to their end, and returns the recovery's exit status, or None where it did not run."""
        shutil.rmtree(self.root + '/run', ignore_errors=True)
        shutil.rmtree(self.root + '/proc')
        os.makedirs(self.root + '/proc')
        self.service.update(active='inactive', main=0, line='')
        self.loaded = []
        self.cut_at = self.stop_at = self.cut_on = None
        self.off = False
        self.answer_systemctl('daemon-reload', ['systemctl', 'daemon-reload'], None)
        self.recovery_status, self.status_text, self.units = None, '', {}
        self.jobs = [program.RECOVERY_UNIT] if os.path.lexists(self.root + program.RECOVERY_WANTS) else []
        if self.service['enabled'] == 'enabled' and self.unit_file():
            self.jobs.append(decide.UNIT)
        if self.foreign:
            self.dpkg_held = True
            self.clock.spawn(self.foreign)
        if until_recovery:
            return None
        return self.settle()

    def settle(self):
        """Lets the boot's jobs, and every program, run to their end; returns the recovery's exit status, or None
        where it did not run."""
        self.dispatch()
        self.clock.wait_until(lambda: not self.jobs and all(entry[0] is threading.main_thread()
                                                            for entry in self.clock.waiting))
        return self.recovery_status

    def recovery_condition(self):
        """Whether the recovery unit's conditions let it run: one of those marked | holds, or with ! does not. Its
        program, which the tests stand in for, is there."""
        for kind, negated, path in re.findall(r'^Condition(PathExists|PathExistsGlob)=\|(!?)(.+)$',
                                              program.RECOVERY_UNIT_TEXT, re.M):
            if bool(glob.glob(self.root + path) if kind == 'PathExistsGlob' else os.path.exists(self.root + path)) \
                    != bool(negated):
                return True
        return False

    def configure_at_boot(self):
        """Has another program's dpkg configure the package unpacked at boot, as unattended-upgrades or cloud-init
        repairing dpkg do: it holds dpkg's lock while the package's postinst starts the agent and waits for that
        start."""
        def configuring():
            if self.service['enabled'] == 'enabled':
                self.answer_systemctl('start yrnagent.service', ['systemctl', 'start', 'yrnagent.service'], None)
            self.package['status'] = 'installed'
            self.foreign, self.dpkg_held = None, False
        self.foreign = configuring


# What the tests ask of a host, and what they expect of it.

@contextlib.contextmanager
def module_arguments(monkeypatch, given):
    """Hands a module its arguments as Ansible does."""
    try:
        from ansible.module_utils.testing import patch_module_args  # pylint: disable=import-outside-toplevel
    except ImportError:  # ansible-core before 2.19
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS', json.dumps({'ANSIBLE_MODULE_ARGS': given}).encode())
        yield
        return
    with patch_module_args(given):
        yield


def run_module(host, monkeypatch, capsys, given, check=False, diff=False, module=yrnagent):
    """Runs the module (yrnagent by default) with the arguments given, its commands answered by the host; returns
    what it printed, as JSON, its exit status, and what it wrote to the host's journal."""
    logged = []
    monkeypatch.setattr(basic.AnsibleModule, 'run_command', lambda module, argv, **options: host.run(argv))
    monkeypatch.setattr(basic.AnsibleModule, 'log', lambda module, message, log_args=None: logged.append(message))
    monkeypatch.setattr(call, 'time', host.clock)  # its polls for the change's result take no time
    capsys.readouterr()
    # Ansible keeps a module's warnings for the whole process: each run starts with none. From 2.19 on, once the
    # controller's code is imported (the action's tests), warnings go to its display instead, unless told otherwise.
    ansible_warnings._global_warnings.clear()
    ansible_warnings._global_deprecations.clear()
    if hasattr(ansible_warnings, '_internal'):
        monkeypatch.setattr(ansible_warnings._internal, 'is_controller', False)
    with module_arguments(monkeypatch, dict(given, _ansible_check_mode=check, _ansible_diff=diff)):
        with pytest.raises(SystemExit) as ended:
            module.main()
    # The change, run here rather than in its unit, prints what its journal would hold first.
    out = json.loads(capsys.readouterr().out.strip().splitlines()[-1])
    # Less what Ansible's controller takes out of a result for itself, never to show: from 2.22 on, the values it
    # is to mask (_ansible_new_secrets).
    shown = dict((name, value) for name, value in out.items() if not name.startswith('_ansible_'))
    return shown, ended.value.code, '\n'.join(logged)


def collection_with(folder, path, text):
    """The collection, in folder, as it is but for its file at path, which holds text; the folder, for
    ANSIBLE_COLLECTIONS_PATH."""
    real = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..', '..', '..'))
    made = os.path.join(str(folder), 'ansible_collections', 'yrnagentrun', 'agent')
    for part in ('meta', 'playbooks', 'roles', 'plugins/action', 'plugins/modules', 'plugins/module_utils',
                 'plugins/plugin_utils'):
        if part != os.path.dirname(path):
            os.makedirs(os.path.dirname(os.path.join(made, part)), exist_ok=True)
            os.symlink(os.path.join(real, part), os.path.join(made, part))
            continue
        os.makedirs(os.path.join(made, part))
        for name in os.listdir(os.path.join(real, part)):
            os.symlink(os.path.join(real, part, name), os.path.join(made, part, name))
        os.unlink(os.path.join(made, path))
        with open(os.path.join(made, path), 'w') as stream:
            stream.write(text)
    return str(folder)


def trusted(value):
    """value with each text in it trusted as a template, as Ansible trusts what an inventory or a playbook holds."""
    try:
        from ansible.template import trust_as_template  # pylint: disable=import-outside-toplevel
    except ImportError:  # before 2.19 Ansible templates any text
        return value
    if isinstance(value, dict):
        return dict((key, trusted(item)) for key, item in value.items())
    if isinstance(value, list):
        return [trusted(item) for item in value]
    return trust_as_template(value) if isinstance(value, str) else value


def wanted(**changes):
    """A wanted state, with changes: version 1.0.1, pinned, with a new line, on the canary, the agent's environment
    and files as the host holds them."""
    return dict(dict(state='present', command='/opt/agent --new', repository_url=URL, repository_key=KEY,
                     version='1.0.1', settle_seconds=1, health_command='', restart_on_upgrade=False, canary=True,
                     **HELD), **changes)


def request(**changes):
    """A request of the change to wanted(**changes), which waits for no lock."""
    return {'wanted': wanted(**changes), 'wait': 0, 'secret': False}


REMOVAL = dict(state='absent', command='')


def assert_runs(host, line):
    """The agent is active, its launcher given line, and the pid file holds its process id plus 2."""
    assert (host.service['active'], host.running_line()) == ('active', line)
    assert system.read_file(decide.PID_FILE)['content'] == str(host.service['main'] + 2).encode()
    assert not os.path.exists(host.root + service.TRIAL_LINE), 'a line still tried'


def as_before(host, files, enabled='enabled', outcome=None):
    """The host as the fake made it: its files, 1.0.0, the enablement, the agent running LINE, no record; and where
    outcome is given, the change's outcome kept, the host's lock held for every command the change ran."""
    assert host.files() == files
    assert (host.package, host.service['enabled']) == ({'status': 'installed', 'version': '1.0.0'}, enabled)
    assert_runs(host, LINE)
    assert transaction.Record.load() is None
    if outcome:
        assert system.last_change()['outcome'] == outcome
        assert all(locked for key, argv, locked in host.calls), [key for key, argv, locked in host.calls if not locked]


def as_before_or_committed(host, files, result):
    """The host as before, the change failed; or as the change leaves it, and the change said it was applied."""
    if host.package['version'] == '1.0.1':
        assert not result['failed'], result['msg']
        assert host.files()[decide.PIN_FILE]['content'] == decide.pin_text('1.0.1')
        assert_runs(host, '/opt/agent --new')
        assert_altered(host)
    else:
        assert result['failed'], result
        as_before(host, files)


def assert_altered(host):
    """The agent's environment and files as ALTERED asks, and nothing of what was kept of them beside them."""
    assert decide.environment(system.read_file(decide.ENVIRONMENT_FILE)['content']) == ALTERED['environment']
    assert [system.read_file(entry['path'])['content'] for entry in ALTERED['files']] == [
        b'site: new\n', b's3cret\n', None]
    assert not [name for path in AGENT_FILES for name in os.listdir(host.root + os.path.dirname(path))
                if name.endswith(secrets.BEFORE)]


def cut_short(host, at='apt-get install', asked=None):
    """Carries out asked (request() where None) until the power is cut in `at`, a command and its verb or "write
    PATH"; returns the record left, as JSON, or None."""
    host.cut_on = at
    try:
        transaction.perform(asked or request())
    except PowerCut:
        content = system.read_file(system.RECORD)['content']
        return content and json.loads(content.decode())
    raise AssertionError('the power was not cut in ' + at)


def cut_in_half(host, monkeypatch=None):
    """Cuts the package file kept of 1.0.0 short."""
    with open(host.root + KEPT % '1.0.0', 'r+b') as stream:
        stream.truncate(20)


# Hosts in the states that the status tells apart.

def kept(outcome=None, content=None, **fields):
    """Has the host keep a last change of that outcome, its fields as given; or content as its record."""
    record = dict(dict(outcome=outcome, started='2026-12-11T09:29:50Z', ended='2026-12-11T09:29:58Z', version='1.0.0',
                       line_sha256=decide.digest(LINE), message=''), **fields)
    content = json.dumps(record).encode() if content is None else content
    return lambda host: system.write_file(system.LAST_CHANGE, decide.owned_file(content, 0o600))


def removed_while_running(host):
    host.package = {'status': 'not-installed', 'version': ''}
    os.unlink(host.root + decide.LAUNCHER)


def os_release(make):
    """Has make put at /etc/os-release's path what it makes there, the file itself moved to /usr/lib, as in Debian."""
    def made(host):
        os.makedirs(host.root + '/usr/lib', exist_ok=True)
        os.rename(host.root + '/etc/os-release', host.root + '/usr/lib/os-release')
        make(host.root + '/etc/os-release')
    return made


def key_file_error(why):
    """How the status differs where it cannot read the key file, for why."""
    return {'repository_key': None, 'repository_key_error': 'cannot read %s: %s' % (decide.KEY_FILE, why)}


NO_RELEASE = {'release': None, 'unreadable': ['cannot read /etc/os-release: it is not a regular file']}
# A secret, which no read, report or table may hold; the agent's environment and files that hold it, and files that
# differ: in their mode, by a link, and by being there.
SECRET = 'tok-314159'
ENVIRONMENT = {'TOKEN': SECRET, 'QUOTED': 'a "b" $c \\ d'}
CONFIG = {'path': '/etc/VTQ/agent.yml', 'content': 'token: %s\n' % SECRET}
DIFFERING = [{'path': '/etc/VTQ/mode.yml', 'content': 'a', 'mode': '0640'},
             {'path': '/etc/VTQ/link.yml', 'content': 'a'}, {'path': '/etc/VTQ/gone.yml', 'state': 'absent'},
             {'path': '/etc/VTQ/zero.yml', 'content': 'a', 'mode': 0}]
# More than the most that an agent's file may hold.
LARGE = 'a' * (1024 * 1024 + 1)
DIGEST_KEY = b'k' * 32
# The fake host's own agent files, as a request lists them.
HELD_PATHS = tuple(entry['path'] for entry in HELD['files'])
HELD_FILES = [{'path': path} for path in HELD_PATHS]
# What the check, and the status, say that a host lacks.
LACKS_SCRIPT = ("the agent's control script /opt/VTQ/Tessivane/Agent/bin/startup, which stops the agent, is missing or "
                'not executable: install the agent first')
NOT_FOUND = "the host's /bin/sh does not find %s, which the command line runs first: install the agent first"
BROKEN_DPKG = "dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7: newline in field name"


def agent_given(mode=0o600):
    """Has the host hold ENVIRONMENT, in an environment file of that mode, CONFIG, and DIFFERING as it differs."""
    def made(host):
        host.write(decide.ENVIRONMENT_FILE, b'TOKEN=%s\nQUOTED="a \\"b\\" \\$c \\\\ d"\n' % SECRET.encode(), mode)
        os.makedirs(host.root + '/etc/VTQ')
        host.write(CONFIG['path'], CONFIG['content'].encode(), 0o600)
        for name in ('mode', 'zero', 'number'):
            host.write('/etc/VTQ/%s.yml' % name, b'4711' if name == 'number' else b'a', 0o600)
        host.write('/etc/VTQ/large.yml', LARGE.encode(), 0o600)
        os.symlink('mode.yml', host.root + '/etc/VTQ/link.yml')
        host.write('/etc/VTQ/gone.yml', b'gone', 0o600)
    return made


def purged(host):
    """Has the host as a removal leaves it: no package, no agent, no environment file, none of HELD's files."""
    host.stop()
    host.package.update(status='not-installed', version='')
    for path in (decide.ENVIRONMENT_FILE,) + HELD_PATHS:
        os.unlink(host.root + path)


def refused(words):
    """How the status differs where a change refuses, in words, what it is given."""
    return {'refused': words}


NUL_IN = 'files: the %s of /etc/VTQ/mode.yml must be a name with no NUL byte, or a number'


def keyed(host):
    """Gives the host a digest key, as its first change of the agent does."""
    os.makedirs(host.root + system.STATE_DIR, exist_ok=True)
    host.write(secrets.DIGEST_KEY_FILE, DIGEST_KEY, 0o600)


def prepared(host):
    """Has the host be as an image run leaves it: its service enabled, its agent stopped, no pid file."""
    host.service['enabled'] = 'enabled'
    host.stop()
    os.unlink(host.root + decide.PID_FILE)


IMAGE = {'yrnagent_image': True}
# A host made so; how its status differs from the fake's as it starts (None: not compared); the state its
# variables want; whether it is well; and words that say why not.
HOST_STATES = [
    ('as wanted', None, {}, {}, True, None),
    ('pid file off', lambda host: host.write(decide.PID_FILE, b'1'), {'pid_file_ok': False, 'pid_file': '1'}, {},
     False, '/etc/yrnagent.pid holds "1", not MainPID + 2 = 102'),
    ('pid file a FIFO', lambda host: (os.unlink(host.root + decide.PID_FILE), os.mkfifo(host.root + decide.PID_FILE)),
     None, {}, False, 'cannot read /etc/yrnagent.pid: it is not a regular file'),
    ('no agent shell', lambda host: os.unlink('%s/proc/%d/status' % (host.root, host.service['main'] + 1)),
     {'agent_shell': False}, {}, False, 'no agent shell runs under the launcher (process 100)'),
    ('restarted once', lambda host: host.service.update(restarts=1), {'restarts': 1}, {}, True, None),
    ('restarted twice', lambda host: host.service.update(restarts=2), {'restarts': 2}, {}, False,
     'systemd restarted the launcher 2 times since the agent was started, more than 1'),
    ('stopped', lambda host: host.stop(), {'active': False, 'active_state': 'inactive', 'since': None, 'main_pid': 0,
                                           'agent_shell': False, 'pid_file_ok': False, 'line_sha256': None,
                                           'line_known': False}, {}, False, 'the service is inactive, not active'),
    ('line drifting', lambda host: host.write(decide.DEFAULT_FILE, decide.line_file('/opt/agent --later')),
     {'line_drift': True}, {}, False, 'runs another line than its file'),
    ("launcher's line unreadable", lambda host: os.unlink('%s/proc/100/cmdline' % host.root), None, {}, False,
     "whether the launcher (process 100) runs its file's line cannot be read"),
    ('its file a link', lambda host: (os.rename(host.root + decide.DEFAULT_FILE, host.root + '/etc/default/elsewhere'),
                                      os.symlink('elsewhere', host.root + decide.DEFAULT_FILE)),
     {'line_known': False, 'unreadable': ['cannot read /etc/default/yrnagent: it is a symbolic link']}, {}, False,
     'cannot read /etc/default/yrnagent: it is a symbolic link'),
    ('change in flight', lambda host: system.save_json(system.RECORD, {'steps': []}), {
        'change_in_flight': True, 'own_state': [system.RECORD, decide.PID_FILE]}, {}, False,
     'a change is in flight, or was cut short and waits to be put back'),
    ('half installed', lambda host: host.package.update(status='half-installed', version=''),
     {'package': 'half-installed', 'version': None}, {}, False, 'yrnagentrun is half-installed'),
    ('installed, its version unknown', lambda host: host.package.update(version=''), {'version': None}, {}, True,
     None),
    ('removed while its launcher runs', removed_while_running, None, {}, False, 'yrnagentrun is not installed'),
    ('last change applied', kept('applied'), None, {}, True, None),
    ('last change rolled back', kept('rolled back'), None, {}, True, None),
    ('last change interrupted, put back', kept('interrupted'), None, {}, True, None),
    ('last change failed', kept('failed'), None, {}, False, 'its last change failed, ending 2026-12-11T09:29:58Z'),
    ('last change a list', kept(content=b'["applied"]'), None, {}, False, 'it is not a JSON object'),
    ('last change ended at a number', kept('applied', ended=1765445398), None, {}, False, 'it names no outcome'),
    ('last change with no end', kept(content=b'{"outcome": "applied"}'), None, {}, False, 'it names no outcome'),
    ('last change torn', kept(content=b'{"outcome": "appl'), None, {}, False, 'it is not a JSON object'),
    ('last change nested deeply', kept(content=b'[' * 100000), None, {}, False, 'it is not a JSON object'),
    ('last change not text', kept(content=b'\xff\xfe'), None, {}, False, 'it is not a JSON object'),
    ('meant to be absent, purged', purged, None, {'yrnagent_state': 'absent', 'yrnagent_files': HELD_FILES}, True,
     None),
    ('meant to be absent, purged, its environment and a file listed left',
     lambda host: (purged(host), agent_given()(host)), None,
     {'yrnagent_state': 'absent', 'yrnagent_files': HELD_FILES + [CONFIG, {'path': '/etc/VTQ/no.yml'}]}, False,
     'differs from the wanted state: environment, /etc/VTQ/agent.yml'),
    ('no control script', lambda host: os.unlink(host.root + decide.CONTROL_SCRIPT), {'lacks': LACKS_SCRIPT}, {},
     False, LACKS_SCRIPT),
    ('its program missing, the agent running the line wanted', lambda host: os.unlink(host.root + '/opt/agent'),
     None, {'yrnagent_command': LINE}, True, None),
    ('its program missing, another line wanted', lambda host: os.unlink(host.root + '/opt/agent'), None,
     {'yrnagent_command': '/opt/agent --other'}, False, NOT_FOUND % '/opt/agent'),
    ('its program missing, another line wanted, secret', lambda host: os.unlink(host.root + '/opt/agent'), None,
     {'yrnagent_command': '/opt/agent --other', 'yrnagent_no_log': True}, False, NOT_FOUND % 'the command'),
    ('meant to be absent, installed', None, None, {'yrnagent_state': 'absent'}, False,
     'meant to be absent, but yrnagentrun is installed'),
    ('meant to be absent, its launcher running on', removed_while_running, None, {'yrnagent_state': 'absent'}, False,
     'meant to be absent, but its agent runs'),
    ('the line wanted', None, None, {'yrnagent_command': LINE}, True, None),
    ('another line wanted', None, None, {'yrnagent_command': '/opt/agent --other'}, False,
     'differs from the wanted state: another line'),
    ('the version wanted', None, None, {'yrnagent_version': '1.0.0'}, True, None),
    ('the version wanted, written 1.0 in YAML', lambda host: (host.install('1.0'), host.stop(), host.start()), None,
     {'yrnagent_version': 1.0}, True, None),
    ('another version wanted', None, None, {'yrnagent_version': '1.0.1'}, False,
     'differs from the wanted state: version 1.0.0'),
    ('upgraded, its agent not restarted', lambda host: host.install('1.0.1'),
     {'launcher_replaced': True, 'version': '1.0.1'}, {'yrnagent_version': '1.0.1'}, False,
     'version 1.0.1 installed, the launcher it replaced running'),
    ('upgraded, its agent not restarted, no version wanted', lambda host: host.install('1.0.1'), None, {}, True, None),
    ('latest wanted', None, None, {'yrnagent_version': 'latest'}, True, None),
    ('no key file', lambda host: os.unlink(host.root + decide.KEY_FILE), {'repository_key': None}, {}, True, None),
    ('key file a link', lambda host: (os.unlink(host.root + decide.KEY_FILE),
                                      os.symlink('/dev/zero', host.root + decide.KEY_FILE)),
     key_file_error('it is a symbolic link'), {}, True, None),
    ('key file not text', lambda host: host.write(decide.KEY_FILE, b'\x99\x01\x0d'),
     key_file_error('it holds no ASCII-armoured text'), {}, True, None),
    ('key file too large', lambda host: host.write(decide.KEY_FILE, b'k' * (64 * 1024 + 1)),
     key_file_error('it holds more than 65536 bytes'), {}, True, None),
    ("os-release a link, as Debian's", os_release(lambda path: os.symlink('../usr/lib/os-release', path)), {}, {},
     True, None),
    ('os-release a FIFO', os_release(os.mkfifo), NO_RELEASE, {}, False,
     'cannot read /etc/os-release: it is not a regular file'),
    ('os-release a link to a device', os_release(lambda path: os.symlink('/dev/zero', path)), NO_RELEASE, {}, False,
     'cannot read /etc/os-release: it is not a regular file'),
    ("a file the launcher maps named in bytes that are not text",
     lambda host: open('%s/proc/100/maps' % host.root, 'ab').write(b'7f00 r--p 0 08:01 77 /opt/caf\xe9.so\n'), {},
     {}, True, None),
    ("the launcher's maps unreadable", lambda host: os.unlink('%s/proc/100/maps' % host.root),
     {'unreadable': ['cannot read the maps of the launcher, process 100']}, {}, False,
     'cannot read the maps of the launcher, process 100'),
    ('meant to be absent, its package state unreadable',
     lambda host: (host.stop(), host.fail('dpkg-query', BROKEN_DPKG)), None, {'yrnagent_state': 'absent'}, False,
     'dpkg-query cannot read the state of yrnagentrun: ' + BROKEN_DPKG),
    ('its dpkg database unreadable', lambda host: host.fail('dpkg-query', BROKEN_DPKG),
     {'architecture': None, 'package': None, 'version': None,
      'unreadable': ['dpkg-query cannot read the state of yrnagentrun: ' + BROKEN_DPKG]}, {}, False,
     'dpkg-query cannot read the state of yrnagentrun: ' + BROKEN_DPKG),
    ('its service unreadable', lambda host: host.fail('systemctl show yrnagent', 'Failed to connect to bus: No medium'),
     None, {}, False, 'systemctl show: Failed to connect to bus: No medium'),
    ('its agent shell a zombie',
     lambda host: host.write('/proc/101/status', b'Name:\tsh\nState:\tZ (zombie)\nPPid:\t100\n'),
     {'agent_shell': False}, {}, False, 'no agent shell runs under the launcher (process 100)'),
    ('os-release holding escape sequences', lambda host: host.write(
        '/etc/os-release', b'VERSION_CODENAME=bookworm\x1b[2J\x1b]0;owned\x07\xc2\x9b1m\xe2\x80\xae\n'),
     {'release': 'bookworm\x1b[2J\x1b]0;owned\x07\x9b1m\u202e'}, {}, True, None),
    ('last change ending in a forged row', kept('applied', ended='2026-12-11T09:29:58Z\nagent-02  -  -  -  yes'), None,
     {}, True, None),
    ('last change ending in 900 KB', kept('applied', ended='9' * 900 * 1024), None, {}, True, None),
    ('the environment and the files wanted', agent_given(), {}, {
        'yrnagent_environment': ENVIRONMENT,
        'yrnagent_files': [CONFIG, {'path': '/etc/VTQ/no.yml', 'state': 'absent'}]},
     True, None),
    ('another environment, and files that differ', agent_given(),
     {'differs': ['environment'] + [entry['path'] for entry in DIFFERING]},
     {'yrnagent_environment': dict(ENVIRONMENT, TOKEN='tok-other'), 'yrnagent_files': [CONFIG] + DIFFERING}, False,
     'differs from the wanted state: environment, /etc/VTQ/mode.yml, /etc/VTQ/link.yml, /etc/VTQ/gone.yml'),
    ('an environment that no change writes', agent_given(), refused('environment: the value of TOKEN must be text or '
                                                                    'a number'),
     {'yrnagent_environment': dict(ENVIRONMENT, TOKEN=None)}, False, 'environment: the value of TOKEN must be text'),
    ('a file given twice', agent_given(), refused('files: /etc/VTQ/agent.yml is given twice'),
     {'yrnagent_files': [CONFIG, CONFIG]}, False, 'files: /etc/VTQ/agent.yml is given twice'),
    ('a content larger than an agent file holds, as the host holds it', agent_given(), refused(
        "files: the content of /etc/VTQ/large.yml is larger than 1048576 bytes, the most an agent's file holds"),
     {'yrnagent_files': [{'path': '/etc/VTQ/large.yml', 'content': LARGE}]}, False, 'is larger than 1048576 bytes'),
    ('a content written as a number', agent_given(), refused(
        'files: the content of /etc/VTQ/number.yml is not text: give it as text, in quotes where YAML would read a '
        'number'), {'yrnagent_files': [{'path': '/etc/VTQ/number.yml', 'content': 4711}]}, False, 'is not text'),
    ('a NUL byte in a path', agent_given(), refused("files: '/etc/VTQ/a\\x00b' cannot be one of the agent's files: it "
                                                    'holds a NUL byte'),
     {'yrnagent_files': [{'path': '/etc/VTQ/a\0b', 'content': 'a'}]}, False, 'it holds a NUL byte'),
    ('a NUL byte in an owner', agent_given(), refused(NUL_IN % 'owner'),
     {'yrnagent_files': [{'path': '/etc/VTQ/mode.yml', 'content': 'a', 'owner': 'ro\0ot'}]}, False, NUL_IN % 'owner'),
    ('a NUL byte in a group', agent_given(), refused(NUL_IN % 'group'),
     {'yrnagent_files': [{'path': '/etc/VTQ/mode.yml', 'content': 'a', 'group': '\0'}]}, False, NUL_IN % 'group'),
    ('an owner the host lacks, of digits that are no ASCII number', agent_given(), refused(
        'files: the owner or group of /etc/VTQ/mode.yml is no user or group on this host'),
     {'yrnagent_files': [{'path': '/etc/VTQ/mode.yml', 'content': 'a', 'owner': '\u00b2'}]}, False,
     'files: the owner or group of /etc/VTQ/mode.yml is no user or group on this host'),
    ('the environment readable by all', agent_given(0o644), {'differs': ['environment']},
     {'yrnagent_environment': ENVIRONMENT}, False, 'differs from the wanted state: environment'),
    ('a line that cannot be templated', None, None, {'yrnagent_command': '--format {{.Name}} ' + SECRET}, False,
     'yrnagent_command cannot be templated: it holds {{ or {% that Jinja cannot read: mark it !unsafe'),
    ('its service disabled', lambda host: host.service.update(enabled='disabled'), {'enabled': 'disabled'}, {}, False,
     'the service is disabled, not enabled: its agent does not start at boot'),
    ('prepared as an image', prepared, None, IMAGE, True, None),
    ('prepared as an image, its inventory saying nothing of it', prepared, None, {}, False,
     'the service is inactive, not active'),
    ('an image whose agent runs', None, None, IMAGE, False,
     'its agent is active: a host prepared as an image leaves its agent not started'),
    ('an image whose service is disabled', lambda host: (prepared(host), host.service.update(enabled='disabled')),
     None, IMAGE, False, 'the service is disabled, not enabled'),
    ('an image that keeps its digest key', lambda host: (prepared(host), keyed(host)), None, IMAGE, False,
     "prepared as an image, it holds this host's own state, which no clone may carry: /var/lib/yrnagent/digest.key"),
    ('an image whose agent was started, and ended', lambda host: (prepared(host), host.write(decide.PID_FILE, b'9')),
     None, IMAGE, False, 'which no clone may carry: /etc/yrnagent.pid'),
    ('an image whose file gives another line', lambda host: (prepared(host), host.write(
        decide.DEFAULT_FILE, decide.line_file('/opt/agent --later'))), None, dict(IMAGE, yrnagent_command=LINE),
     False, 'differs from the wanted state: another line'),
    ('its digest key there', keyed, {'line_sha256': secrets.keyed_digest(DIGEST_KEY, LINE),
                                     'own_state': [secrets.DIGEST_KEY_FILE, decide.PID_FILE]}, {}, True, None),
]
