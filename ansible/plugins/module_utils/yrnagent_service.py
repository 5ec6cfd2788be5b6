# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent service for a change: what its launcher runs, its enablement, a line tried on the agent before it
is written to its file, and the agent restarted and held to the health gate.

Commands, files and time are reached through yrnagent_system, which the
unit tests stand in for.
"""

from __future__ import absolute_import, division, print_function

import os
import re
import subprocess

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError, owned_file

__metaclass__ = type

# A line tried on the agent before it is written to its file: a drop-in
# of the change's own names, after the agent's file, a file in /run, whose
# assignment wins while it is there, and which the next boot clears. The
# drop-in stays, so that a trial costs systemd no reload. It names the
# agent's environment file too, which a package older than that file does
# not read.
DROP_IN = '/etc/systemd/system/%s.service.d/yrnagent-change.conf' % decide.UNIT
TRIAL_LINE = system.RUN_DIR + '/line'
DROP_IN_TEXT = ('# Written by a change of the yrnagent service: the line it tries on the agent,\n'
                '# in %s while it does, overrides the line in %s; and the agent\n'
                '# gets the variables of %s.\n[Service]\nEnvironmentFile=-%s\nEnvironmentFile=-%s\n'
                % (TRIAL_LINE, decide.DEFAULT_FILE, decide.ENVIRONMENT_FILE, decide.ENVIRONMENT_FILE, TRIAL_LINE))
HEALTH_TIMEOUT = 60
# How many of the agent's own first lines a failure of the gate leads with.
AGENT_WORDS = 3


# What its launcher runs.

def launcher_arguments(pid):
    """The arguments that launcher process pid was given, its own name first, as bytes; None when it is gone.

    Under an emulator (qemu-user through binfmt_misc) the process's command
    line is the emulator's: its own name, the launcher's file, the name the
    launcher was given where the emulator preserves it, then the launcher's
    arguments.
    """
    try:
        with open(system.on_host('/proc/%d/cmdline' % pid), 'rb') as stream:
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


def line_given(arguments):
    """The command line that a launcher given arguments (as launcher_arguments reads them) runs, its first
    argument, as text; None where it has none."""
    if not arguments or len(arguments) < 2:
        return None
    return arguments[1].decode('utf-8', 'surrogateescape')


def running_line(pid):
    """The command line that launcher process pid runs, its first argument, as text; None when it has none."""
    return line_given(launcher_arguments(pid))


def runs_replaced_launcher(pid):
    """Whether process pid runs a launcher file that an upgrade replaced; None where its maps cannot be read.

    Its maps name the file it runs, natively and under an emulator alike,
    where its executable is the emulator. Read as bytes: a file mapped may
    have any name.
    """
    try:
        inode = os.stat(system.on_host(decide.LAUNCHER)).st_ino
        with open(system.on_host('/proc/%d/maps' % pid), 'rb') as stream:
            for line in stream:
                fields = line.split()
                if len(fields) >= 6 and fields[5] == decide.LAUNCHER.encode() and fields[4] == b'%d' % inode:
                    return False
    except (IOError, OSError):
        return None
    return True


# The service's properties in a root with no running init, where nothing runs: its enablement alone is read, from
# its unit files.
OFFLINE_PROPERTIES = {'ActiveState': 'inactive', 'MainPID': '0', 'NRestarts': '0', 'NeedDaemonReload': 'no'}


def service_properties(*names, **options):
    """The service's systemd properties named, in order, each "" where systemd has none; times as "@seconds"
    where options say unix_times=True. Raises HostError, with systemctl's words, where it cannot show them. In a root
    with no running init, as OFFLINE_PROPERTIES has them, and UnitFileState as systemctl reads it from the unit
    files."""
    if not system.booted():
        offline = dict(OFFLINE_PROPERTIES)
        if 'UnitFileState' in names:
            # Its status says no more than its output: 1 for any state but enabled.
            state = system.run(['systemctl', 'is-enabled', decide.UNIT])[1].strip()
            offline['UnitFileState'] = '' if state == 'not-found' else state
        return [offline.get(name, '') for name in names]
    out = system.checked(['systemctl', 'show', decide.UNIT] + ['--property=' + name for name in names] +
                         (['--timestamp=unix'] if options.get('unix_times') else []))
    properties = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    return [properties.get(name, '') for name in names]


def service_state():
    """The service: whether it is active and enabled, and what its launcher runs."""
    active, enabled, main = service_properties('ActiveState', 'UnitFileState', 'MainPID')
    main = decide.shown_number(main)
    state = {'active': active, 'enabled': enabled, 'line': None, 'stale': False}
    if active == 'active' and main > 0:
        state['line'] = running_line(main)
        # Root reads the maps of any process that still runs: a launcher whose maps cannot be read ended
        # meanwhile, and the one that follows it runs the launcher installed.
        state['stale'] = bool(runs_replaced_launcher(main))
    return state


# Its unit, its enablement, its stop, and a line tried.

def daemon_reload():
    """Has systemd read the units again; where no init runs, nothing: a boot reads them."""
    if system.booted():
        system.checked(['systemctl', 'daemon-reload'])


def reload_if_changed(fresh):
    """Has systemd read the units again where the service's unit file changed on disk since it read it, or is
    new (fresh)."""
    if system.booted() and (fresh or service_properties('NeedDaemonReload')[0] == 'yes'):
        daemon_reload()


def set_enabled(wanted):
    """Enables or disables the service, where it is not already; says what it did, or None."""
    if service_properties('UnitFileState')[0] == wanted:
        return None
    system.checked(['systemctl', 'enable' if wanted == 'enabled' else 'disable', decide.UNIT])
    return '%s %s' % (wanted, decide.UNIT)


def try_line(command):
    """Has the service's next starts run command, leaving its file as it is, until drop_trial."""
    system.make_folder(system.RUN_DIR, 0o700)
    system.write_file(TRIAL_LINE, owned_file(decide.line_file(command), 0o600))


def drop_trial():
    """Has the service's next starts run its file's line again."""
    system.write_file(TRIAL_LINE, owned_file(None))


def stop_service():
    """Stops the agent, through its control script; says so, or None where it was not running."""
    if service_properties('ActiveState')[0] not in decide.RUNNING_STATES:
        return None
    system.checked(['systemctl', 'stop', decide.UNIT])
    return 'stopped the agent'


# The health gate.

def agent_shells(launcher):
    """Whether any process runs under process `launcher`: a child that has ended, a zombie the launcher has not
    reaped yet, runs no more. Read as bytes: a process's name may be any."""
    wanted = b'\nPPid:\t%d\n' % int(launcher)
    for entry in os.listdir(system.on_host('/proc')):
        if entry.isdigit():
            try:
                with open(system.on_host('/proc/%s/status' % entry), 'rb') as stream:
                    shown = stream.read()
                if wanted in shown and not re.search(br'^State:\t[ZX]', shown, re.M):
                    return True
            except (IOError, OSError):
                pass  # a process that ended meanwhile
    return False


def held(start, line, pid_file=False):
    """None while the service stays active with the launcher and the restart count that start (its 'main_pid' and
    'restarts') says, the launcher given line, and the agent's shell runs under the launcher, and, with pid_file,
    the pid file holds MainPID + 2; otherwise what broke, as yrnagent_decide.agent_health says it."""
    active, main, restarts = service_properties('ActiveState', 'MainPID', 'NRestarts')
    seen = {'active_state': active, 'main_pid': decide.shown_number(main), 'restarts': decide.shown_number(restarts)}
    if active == 'active' and seen['main_pid']:
        given = launcher_arguments(seen['main_pid'])
        seen.update(line_known=given is not None, line_drift=given is not None and line_given(given) != line,
                    agent_shell=agent_shells(seen['main_pid']))
        if pid_file:
            try:
                content = system.read_file(decide.PID_FILE, 64)['content']
            except HostError as error:
                return str(error)
            seen['pid_file'] = None if content is None else content.decode('utf-8', 'replace')
    troubles = decide.agent_health(seen, start)['troubles']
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
    otherwise what broke, after the agent's own first lines, and before the
    journal's lines since the start.
    """
    system.run(['systemctl', 'reset-failed', decide.UNIT])
    # Stopped, then started: the journal's lines since are this start's alone.
    status, out, err = system.run(['systemctl', 'stop', decide.UNIT])
    since = system.time.time()
    if status == 0:
        status, out, err = system.run(['systemctl', 'start', decide.UNIT])
    if status != 0:
        broke = 'systemctl could not restart %s: %s' % (decide.UNIT, system.words(out, err))
    else:
        main, restarts = service_properties('MainPID', 'NRestarts')
        start = {'main_pid': decide.shown_number(main), 'restarts': decide.shown_number(restarts)}
        end = system.time.time() + settle
        broke = None
        while broke is None and system.time.time() < end:
            system.time.sleep(1)
            broke = held(start, line)
        if broke is None:
            broke = held(start, line, pid_file=True)
        if broke is None and health:
            broke = health_failure(health)
    if broke is None:
        return None
    system.time.sleep(1)  # the journal takes the agent's last lines a moment after they were written

    def journal(*matches):
        return [line for line in system.output(['journalctl'] + list(matches) + [
            '--since', '@%.6f' % since, '-n', '20', '-o', 'cat', '--no-pager', '-q']).splitlines() if line.strip()]
    # What the unit's processes wrote, the agent and its shell among them, and not systemd's words of the unit.
    own = ['  ' + (line if len(line) <= 200 else line[:197] + '...')
           for line in journal('_SYSTEMD_UNIT=%s.service' % decide.UNIT)[:AGENT_WORDS]]
    return '%shealth gate: %s\njournalctl -u %s since this start:\n%s' % (
        '\n'.join([outcome.AGENT_WROTE] + own + ['']) if own else '', broke, decide.UNIT,
        '\n'.join('  ' + line for line in journal('-u', decide.UNIT)))


def agent_runs():
    """Whether the service is active, its launcher running."""
    return service_properties('ActiveState')[0] == 'active'
