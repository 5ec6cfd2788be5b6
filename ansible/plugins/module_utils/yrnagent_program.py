# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The change's program and units on the host: this code kept whole, each version in a folder of its own, and the
units that run it, the transient one of a change, the one that puts back at boot a change cut short, and the timer
and service that refresh the agent's metrics.

The module yrnagent stages the program (stage_program), with the bytecode
of each of its modules, which its calls then load rather than compile
(yrnagent_bytecode); a change switches the boot's recovery to it and
installs the units (switch_program, install_units), sets the metrics up as
its request asks once it is applied (set_up_metrics) and has them
refreshed at its end (refresh_metrics); a removal forgets them all
(forget).
"""

from __future__ import absolute_import, division, print_function

import glob
import json
import os
import sys
import tempfile

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_durable as durable
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError, owned_file

__metaclass__ = type

# This code, kept on the host: each version whole in a folder of its own,
# named by a digest of its text, and the one the boot's recovery runs
# through a link. The link is switched only while no record waits, so that
# a record is always put back by the program that wrote it.
PROGRAMS_DIR = system.STATE_DIR + '/programs'
PROGRAM_DIR = bytecode.PROGRAM_DIR
MODULES_PATH = 'ansible_collections/yrnagentrun/agent/plugins/module_utils'
# Each module of the program, before those that import it.
MODULES = ('yrnagent_bytecode', 'yrnagent_durable', 'yrnagent_decide', 'yrnagent_secrets', 'yrnagent_request',
           'yrnagent_outcome', 'yrnagent_system', 'yrnagent_apt', 'yrnagent_service', 'yrnagent_status',
           'yrnagent_steps', 'yrnagent_program', 'yrnagent_record', 'yrnagent_change', 'yrnagent_call',
           'yrnagent_key_rules', 'yrnagent_openpgp', 'yrnagent_metrics')
ENTRY_NAME = 'yrnagent-change'
ENTRY = PROGRAM_DIR + '/' + ENTRY_NAME
ENTRY_TEXT = '''# The entry to a change of the yrnagent service, and to its recovery at boot.
import os
import sys
FOLDER = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, FOLDER)
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change
sys.exit(yrnagent_change.main(sys.argv[1:], os.path.basename(FOLDER)))
'''
# A program folder that no run has used for this long is dropped once another is switched to.
PROGRAM_KEPT_SECONDS = 86400
# The program running, as its folder is named; None where it runs from elsewhere (the unit tests).
PROGRAM = None
RECOVERY_NAME, RECOVERY_UNIT, RECOVERY_UNIT_FILE = decide.RECOVERY_NAME, decide.RECOVERY_UNIT, decide.RECOVERY_UNIT_FILE
RECOVERY_WANTS = '/etc/systemd/system/multi-user.target.wants/' + RECOVERY_UNIT
RECOVERY_UNIT_TEXT = '''# Written by a change of the yrnagent service: puts back at boot, before the
# agent starts, a change that a power cut or a shutdown cut short. It runs
# only when such a change left its record, or a scratch copy of it, or where
# no outcome of a change is kept, as a removal cut short while it removed
# this unit's own files leaves the host; never where this code is gone. It
# waits for dpkg and for any run of a change as long as it takes; it tells
# systemd it is ready, so that the agent and a change may start, at its end,
# or before it first waits, once it has put back what needs no dpkg. A
# shutdown's SIGTERM reaches it alone, which lets dpkg end first; its record
# stays for the next boot.
[Unit]
Description=Puts back a change of the yrnagent service that was cut short
ConditionPathExists=|%s
ConditionPathExistsGlob=|%s/.%s.*
ConditionPathExists=|!%s
ConditionPathExists=%s
After=local-fs.target
Before=%s.service

[Service]
Type=notify
NotifyAccess=main
ExecStart=/usr/bin/python3 -I -S %s recover
TimeoutStartSec=infinity
KillMode=mixed
TimeoutStopSec=infinity

[Install]
WantedBy=multi-user.target
''' % (system.RECORD, system.STATE_DIR, os.path.basename(system.RECORD), system.LAST_CHANGE, ENTRY, decide.UNIT,
       ENTRY)
# The transient unit a change runs in. A stop's SIGTERM reaches the change
# alone (KillMode=mixed), which holds it while dpkg runs, or apt-get
# installs or removes the package, then puts back what it can; the unit's
# other processes are killed only once the change has ended, and no timeout
# cuts dpkg short. A run that comes while the boot's recovery is queued or
# running starts after it.
CHANGE_UNIT_PROPERTIES = ('KillMode=mixed', 'TimeoutStopSec=infinity', 'After=' + RECOVERY_UNIT)
# The entry of this program that refreshes the agent's metrics, which imports
# what a refresh needs alone, run by their service (yrnagent_status), at
# every end of a change and by its timer.
METRICS_ENTRY_TEXT = '''# The entry to a refresh of the yrnagent service's metrics.
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_metrics
sys.exit(yrnagent_metrics.main())
'''
# What set_up_metrics says where it kept anew, alone, what the host holds.
METRICS_KEPT = 'kept what the host now holds, by its digests, for the metrics'


def recovery_busy():
    """What the boot's recovery of a change cut short does, as it told systemd, where it runs; None where it does
    not."""
    out = system.output(['systemctl', 'show', '--property=ActiveState', '--property=StatusText', RECOVERY_UNIT])
    properties = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    if properties.get('ActiveState') not in ('activating', 'active'):
        return None
    return properties.get('StatusText') or 'puts the host back'


def waits_for_recovery(what, seconds):
    """Why a run failed, what (its start, the host's lock) having waited seconds for the boot's recovery, or None
    where that does not run."""
    busy = recovery_busy()
    if busy is None:
        return None
    return ("%s waited %d s, the longest a run waits (wait_seconds), for the boot's recovery of a change cut short, "
            "%s, which %s: journalctl -u %s says more.\nNothing was changed." % (
                what, seconds, RECOVERY_UNIT, busy, RECOVERY_NAME))


def program_sources():
    """The texts of this program's modules, by name, as this process imported them; the change's, which imports
    the rest, the module's call and the metrics', imported here, as a change alone needs them."""
    # Here alone: they cost every check their imports otherwise.
    import inspect  # pylint: disable=import-outside-toplevel
    from ansible_collections.yrnagentrun.agent.plugins.module_utils import \
        yrnagent_call, yrnagent_change, yrnagent_metrics  # pylint: disable=import-outside-toplevel,cyclic-import
    modules = dict((name, sys.modules.get(MODULES_PATH.replace('/', '.') + '.' + name)) for name in MODULES)
    modules.update(yrnagent_call=yrnagent_call, yrnagent_change=yrnagent_change, yrnagent_metrics=yrnagent_metrics)
    return dict((name, inspect.getsource(module)) for name, module in modules.items())


def program_name(sources):
    """The name of the folder of the program whose modules' texts sources gives, by name: a digest of it all."""
    return decide.digest(json.dumps([ENTRY_TEXT, METRICS_ENTRY_TEXT] + [sources[name] for name in MODULES]))[:24]


def program_files(sources):
    """The files of the program whose modules' texts sources gives, by name: each path in its folder, and its
    text."""
    files = dict(('%s/%s.py' % (MODULES_PATH, name), sources[name]) for name in MODULES)
    files[ENTRY_NAME], files[status.METRICS_NAME] = ENTRY_TEXT, METRICS_ENTRY_TEXT
    return files


def keep_bytecode(folder, sources, named):
    """Writes, on disk, beside each module of the program in folder, whose texts sources gives by name, the
    bytecode that this Python compiles of it, where the folder does not keep it already; compiled as the module in
    folder named, where the folder is to be renamed to. A call that runs this very code then loads it
    (yrnagent_bytecode.load_kept), as does the change, rather than compile it."""
    for name in MODULES:
        where, source = bytecode.cached(name), sources[name].encode('utf-8')
        if where is not None and bytecode.kept_code(system.on_host(folder), name, source) is None:
            system.write_file('%s/%s' % (folder, where), owned_file(bytecode.compiled(
                source, system.on_host('%s/%s/%s.py' % (named, MODULES_PATH, name)))))


def stage_program(sources):
    """Keeps this code on the host, whole, in a folder of its own, with its bytecode (keep_bytecode), where it is
    not already: written in a scratch folder, on disk, then renamed into place at once; sources maps each module's
    name to its text. Returns the folder. Never touches another program, which a record may be waiting for, but to
    add this Python's bytecode of this program; a folder of this program's name that holds anything else (an
    earlier version of this code wrote through the link) is left as it is."""
    name, files = program_name(sources), program_files(sources)
    candidates = sorted(glob.glob(system.on_host('%s/%s*' % (PROGRAMS_DIR, name))))
    for found in (PROGRAMS_DIR + '/' + os.path.basename(path) for path in candidates):
        if all(system.read_file(found + '/' + path)['content'] == text.encode('utf-8')
               for path, text in files.items()):
            os.utime(system.on_host(found))  # used again: not dropped as old while this run may need it
            keep_bytecode(found, sources, found)
            return found
    system.make_folder(PROGRAMS_DIR)
    scratch = PROGRAMS_DIR + '/' + os.path.basename(tempfile.mkdtemp(
        prefix='.%s.' % name, dir=system.on_host(PROGRAMS_DIR)))
    folder = PROGRAMS_DIR + '/' + (name if not candidates else name + '-' + scratch.rsplit('.', 1)[1])
    try:
        for path, text in sorted(files.items()):
            system.write_file(scratch + '/' + path, owned_file(text.encode('utf-8')))
        keep_bytecode(scratch, sources, folder)
        try:
            os.rename(system.on_host(scratch), system.on_host(folder))
        except OSError as error:
            if not os.path.isdir(system.on_host(folder)):  # else another run staged the same program meanwhile
                raise HostError('cannot keep the program in %s: %s' % (folder, error.strerror))
        system.sync_folder(PROGRAMS_DIR)
    finally:
        system.remove_tree(scratch)
    return folder


def switch_program():
    """Has the boot's recovery run this program from now on, where it runs from a folder of PROGRAMS_DIR: the link
    PROGRAM_DIR switched to it by one rename, on disk. Taken under the host's lock while no record waits. Drops
    the programs that no run has used for PROGRAM_KEPT_SECONDS, and the one the link named before."""
    if PROGRAM is None:
        return
    target, link = 'programs/' + PROGRAM, system.on_host(PROGRAM_DIR)
    if os.path.islink(link) and os.readlink(link) == target:
        return
    if os.path.isdir(link) and not os.path.islink(link):
        # Kept whole in its place by an earlier version of this code, which no record waits for now.
        system.remove_tree(PROGRAM_DIR)
    durable.link(link, target)
    for name in os.listdir(system.on_host(PROGRAMS_DIR)):
        other = system.on_host(PROGRAMS_DIR + '/' + name)
        if name != PROGRAM and system.time.time() - os.stat(other).st_mtime > PROGRAM_KEPT_SECONDS:
            system.remove_tree(PROGRAMS_DIR + '/' + name)


def install_units():
    """Installs the service's drop-in that tries lines, and the unit that puts back at boot a change cut short,
    enabled, where they are not."""
    unit, drop_in = (owned_file(text.encode('utf-8')) for text in (RECOVERY_UNIT_TEXT, service.DROP_IN_TEXT))
    if decide.same_file(system.read_file(RECOVERY_UNIT_FILE), unit) and \
            decide.same_file(system.read_file(service.DROP_IN), drop_in) and \
            os.path.lexists(system.on_host(RECOVERY_WANTS)):
        return
    system.write_file(service.DROP_IN, drop_in)
    system.write_file(RECOVERY_UNIT_FILE, unit)
    system.checked(['systemctl', 'enable', RECOVERY_UNIT])  # which has systemd read the units again
    system.sync_folder(os.path.dirname(RECOVERY_WANTS))


def forget(clear, running=None, image=False):
    """Removes the module's own files from the host, as a removal ends: the package files kept, the lists, the
    outcome and all else in STATE_DIR but the record and this code; then the record, which clear() removes; then the
    recovery unit, which runs at boot as long as it is enabled, and finishes this where a power cut left it, no
    outcome being kept; and last this code, but for the program folder named running, where a run of it goes on.
    The metrics go first (forget_metrics), while their settings name their file's folder. Raises where the record
    stays; once it is removed, returns what could not be removed, or None.

    As an image run ends (image), the package files kept stay, as no host's
    own, and the pid file, which a launcher that ran on this host left, goes
    first, where no agent runs that its control script is to stop: a clone
    keeps nothing of this host's."""
    forget_metrics()
    if image and not service.agent_runs():
        system.write_file(decide.PID_FILE, owned_file(None))
    elif not image:
        system.remove_tree(system.CACHE_DIR)
    for path in entries(system.STATE_DIR):
        if path not in (system.RECORD, PROGRAM_DIR, PROGRAMS_DIR):
            remove(path)
    clear()
    try:
        units = [path for path in (RECOVERY_WANTS, RECOVERY_UNIT_FILE, service.DROP_IN)
                 if os.path.lexists(system.on_host(path))]
        if RECOVERY_WANTS in units or RECOVERY_UNIT_FILE in units:
            # Its status is not needed: the files go below, the link too where it stays.
            system.run(['systemctl', 'disable', RECOVERY_UNIT])
        for path in units:
            system.write_file(path, owned_file(None))
        if units:
            system.remove_empty_folder(os.path.dirname(service.DROP_IN))
            service.daemon_reload()
        for path in entries(PROGRAMS_DIR) + ([] if running else [PROGRAM_DIR, PROGRAMS_DIR]):
            if path != '%s/%s' % (PROGRAMS_DIR, running) and os.path.lexists(system.on_host(path)):
                remove(path)
        system.remove_empty_folder(system.STATE_DIR)
    except (HostError, OSError) as error:
        # The change has ended: what is left is the next removal's to remove, as its plan finds the folder.
        return str(error)
    return None


def entries(folder):
    """The paths of what folder holds, sorted; none where it is missing."""
    found = system.on_host(folder)
    return [folder + '/' + name for name in sorted(os.listdir(found))] if os.path.isdir(found) else []


def remove(path):
    """Removes what is at path, a folder with all in it, or a file or link, where it is there."""
    if os.path.isdir(system.on_host(path)) and not os.path.islink(system.on_host(path)):
        system.remove_tree(path)
    else:
        system.write_file(path, owned_file(None))


# The agent's metrics.

def set_up_metrics(wanted):
    """Has the host's metrics as wanted asks, once a change is committed: where it names their folder
    (metrics_directory), their timer and its service installed and started, refreshing them every metrics_interval
    seconds, and their settings kept, what the change leaves the host holding among them; where it names none, all
    of it removed, their file with it. Returns what it did, in a few words, or None."""
    directory = wanted.get('metrics_directory') or ''
    if not directory:
        return forget_metrics()
    held = system.load_json(status.METRICS_SETTINGS)
    settings = status.metrics_settings(wanted, system.digest_key())
    if held != settings:
        system.save_json(status.METRICS_SETTINGS, settings)  # before the timer starts, whose first refresh reads them
    written = []
    for path, unit in status.metrics_units(wanted['metrics_interval']).items():
        if not decide.same_file(system.read_file(path), unit):
            system.write_file(path, unit)
            written.append(path)
    started = bool(written) or not os.path.lexists(system.on_host(status.METRICS_TIMER_WANTS))
    if started:
        service.daemon_reload()
        system.checked(['systemctl', 'enable', status.METRICS_TIMER])
        system.checked(['systemctl', 'restart', status.METRICS_TIMER])
    before = held.get('directory') if isinstance(held, dict) else None
    if before not in (None, directory) and not request.directory_problem(before):
        system.write_file(before + '/' + status.METRICS_FILE_NAME, owned_file(None))
    if started or before != directory:
        return 'set the metrics up in %s, refreshed every %d s' % (directory, wanted['metrics_interval'])
    return METRICS_KEPT if held != settings else None


def forget_metrics():
    """Removes the metrics: their timer, stopped, their units, their file and their settings. Returns what it did,
    in a few words, or None."""
    try:
        held = system.load_json(status.METRICS_SETTINGS)
    except HostError:
        held = None  # settings that cannot be read name no folder: the rest goes all the same
    units = [path for path in status.METRICS_UNIT_FILES if system.read_file(path)['content'] is not None]
    if not units and held is None:
        return None
    if units:
        # Its failure leaves nothing behind: a timer that systemd does not know runs nothing.
        system.run(['systemctl', 'disable', '--now', status.METRICS_TIMER])
        for path in units:
            system.write_file(path, owned_file(None))
        service.daemon_reload()
    directory = held.get('directory') if isinstance(held, dict) else None
    if directory and not request.directory_problem(directory):
        system.write_file(directory + '/' + status.METRICS_FILE_NAME, owned_file(None))
    system.write_file(status.METRICS_SETTINGS, owned_file(None))
    return 'turned the metrics off'


def refresh_metrics():
    """Has the metrics refreshed where they are set up: their service started, without waiting for it, whose
    journal says how the refresh went."""
    if os.path.lexists(system.on_host(status.METRICS_UNIT_FILES[0])):
        system.run(['systemctl', '--no-block', 'start', status.METRICS_SERVICE])
