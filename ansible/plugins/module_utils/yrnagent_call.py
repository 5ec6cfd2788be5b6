# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The module yrnagent's call on a host: the wanted state it is given, checked; then, in check mode, the host read
and checked, and what would change; otherwise the change carried out in a transient systemd unit, and waited for, or,
in a root with no running init, where only an image is prepared, in this process.

Here rather than in the module's own file, which Python compiles at every
call: this is loaded from the bytecode that the host keeps of it
(yrnagent_bytecode). Commands, files and time are reached through
yrnagent_system, which the unit tests stand in for.
"""

from __future__ import absolute_import, division, print_function

import base64
import json
import os
import shutil
import sys
import tempfile
import time

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

ARGUMENTS = request.ARGUMENTS
# A change's unit still runs while it is stopped: the change then lets dpkg end and puts back what it can.
RUNNING = ('ActiveState=active', 'ActiveState=activating', 'ActiveState=deactivating')
WANTED = ('command', 'state', 'repository_url', 'repository_key', 'version', 'settle_seconds', 'health_command',
          'restart_on_upgrade', 'canary', 'environment', 'files', 'metrics_directory', 'metrics_interval', 'image',
          'waits_for')


def check(module, wanted):
    """Reads the host and checks the wanted state, changing nothing; exits with what would change.

    The repository's lists are read into a scratch folder, from a copy of
    the module's own, taken under the host's lock, shared, which is then let
    go: a check never holds it across the network, where the boot's recovery
    or a change would wait for it.
    """
    scratch = tempfile.mkdtemp(prefix='yrnagent-check.', dir=system.on_host('/tmp'))
    try:
        os.chmod(scratch, 0o755)  # apt fetches as its own user
        folder = scratch[len(system.ROOT):]
        lists = apt.Lists(wanted['repository_url'], wanted['repository_key'], folder + '/apt', folder + '/cache')
        package = apt.package_state()
        descriptor = system.take_lock(False, 0)
        busy = descriptor is None
        try:
            cut_short = not busy and os.path.lexists(system.on_host(system.RECORD))
            if not busy and decide.reads_repository(wanted, package):
                lists.adopt(apt.Lists.kept(wanted['repository_url'], wanted['repository_key']))
        finally:
            if descriptor not in (None, -1):
                os.close(descriptor)
        found, decided = status.assess(wanted, lists, module.params['wait_seconds'], package,
                                       module.params['secret'])
        kept = system.last_change()
        shown = status.shown_files(wanted, found['agent']['changes'])
        metrics = wanted['state'] == 'present' and not status.metrics_as_wanted(wanted)
    except HostError as error:
        module.fail_json(msg=str(error))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    planned = decided['steps']
    differs = bool(planned) or decided['forget'] or metrics
    result = dict(changed=differs, pending=differs or busy or cut_short, agent_changes=found['agent']['changes'],
                  version=decided['version'], previous_version=found['package']['version'], restart=decided['restart'],
                  stale=decided['stale'], done=[], rolled_back=[], last_change=kept, init=init_found())
    if module._diff:
        result['diff'] = outcome.diffs(found['files'], outcome.predicted_files(wanted, found, planned),
                                       decided['restart'], decided['version'], found['package']['version'], True,
                                       module.params['secret']) + \
            outcome.agent_diffs(found['agent']['changes'], True, shown)
        if metrics:
            result['diff'].append(dict(prepared='the metrics would be %s\n' % (
                'set up for the state asked, in %s, refreshed every %d s' % (
                    wanted['metrics_directory'], wanted['metrics_interval'])
                if wanted['metrics_directory'] else 'turned off')))
        if decided['stale'] and planned:
            result['diff'].append(dict(prepared="the agent would keep running the launcher that this upgrade replaces, "
                                                "until its next start\n"))
    if decided['stale'] and not planned:
        name_stale_launcher(module)
    warn_interrupted(module, kept)
    if busy:
        result['msg'] = 'another change of the agent is in progress on this host'
    elif cut_short:
        result['msg'] = unreadable() or 'a change of the agent on this host was cut short; the next change puts ' \
            'it back first'
    module.exit_json(**result)


def carry_out(module, wanted):
    """Carries out the change in a transient systemd unit, which runs to its end whatever becomes of this call,
    and exits with its result; where no init runs, in this process."""
    # Here alone, as the change's own code: a check, which most calls are, loads none of it.
    # pylint: disable-next=import-outside-toplevel
    from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
    try:
        staged = program.stage_program(program.program_sources())
    except (HostError, IOError, OSError) as error:
        module.fail_json(msg='cannot keep the change\'s program on the host: %s' % error)
    if not system.booted():
        # pylint: disable-next=import-outside-toplevel
        from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change
        program.PROGRAM = os.path.basename(staged)
        ended(module, yrnagent_change.perform_caught(dict(wanted=wanted, wait=module.params['wait_seconds'],
                                                          secret=module.params['secret'])))
    system.make_folder(system.RUN_DIR, 0o700)
    drop_stale_folders(module)
    folder = tempfile.mkdtemp(prefix='change-', dir=system.on_host(system.RUN_DIR))
    request = dict(wanted=wanted, wait=module.params['wait_seconds'], secret=module.params['secret'],
                   environment=dict(os.environ))
    descriptor = os.open(os.path.join(folder, 'request.json'), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, 'w') as stream:
        json.dump(request, stream)
    unit = 'yrnagent-%s' % os.path.basename(folder)
    # Not systemd-run --wait, which needs a D-Bus daemon that a minimal host lacks; and without waiting for the
    # unit to start, which may be queued behind the boot's recovery.
    status, out, err = module.run_command(['systemd-run', '--quiet', '--no-block', '--collect', '--unit', unit] +
                                          ['--property=' + setting for setting in program.CHANGE_UNIT_PROPERTIES] +
                                          ['--description', 'A change of the yrnagent service', sys.executable, '-I',
                                           '-S', system.on_host(staged + '/' + program.ENTRY_NAME), 'change', folder])
    if status != 0:
        shutil.rmtree(folder, ignore_errors=True)
        module.fail_json(msg='systemd-run could not start the change: %s' % (err or out).strip())
    result = wait_for_result(module, unit, os.path.join(folder, 'result.json'), module.params['wait_seconds'],
                             program.waits_for_recovery)
    shutil.rmtree(folder, ignore_errors=True)
    if isinstance(result, str):
        module.fail_json(msg=result)
    ended(module, result)


def ended(module, result):
    """Exits with the result of a change, its notes warned of."""
    for note in result.pop('notes'):
        module.warn(note)
    failed = result.pop('failed')
    diff = result.pop('diff')
    result.update(pending=False, init=init_found())
    if result['stale']:
        name_stale_launcher(module)
    warn_interrupted(module, result['last_change'])
    if module._diff and diff:
        result['diff'] = diff
    if failed:
        module.fail_json(**result)
    module.exit_json(**result)


def init_found():
    """What runs as the host's init, as the module's result says it: systemd, or none in a root with no running init
    (a chroot, an image builder's root)."""
    return 'systemd' if system.booted() else 'none'


def unit_state(module, unit):
    """The ActiveState of unit, and its queued job's number, "" for none."""
    out = module.run_command(['systemctl', 'show', '--property=ActiveState', '--property=Job', unit])[1]
    properties = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    return 'ActiveState=' + properties.get('ActiveState', ''), properties.get('Job', '')


def drop_stale_folders(module):
    """Removes the folders of earlier changes whose controller went away before it read their result, and whose
    unit has ended: not one still queued, which reads its request once it starts."""
    for name in os.listdir(system.on_host(system.RUN_DIR)):
        path = os.path.join(system.on_host(system.RUN_DIR), name)
        if name.startswith('change-') and time.time() - os.stat(path).st_mtime > 60:
            state, job = unit_state(module, 'yrnagent-' + name)
            if state not in RUNNING and not job:
                shutil.rmtree(path, ignore_errors=True)


def wait_for_result(module, unit, path, wait, waits_for_recovery):
    """The result that the change in unit writes to path, once it has; or why it has none, as text: the unit ended
    without one, or was still queued, waiting for the boot's recovery (as waits_for_recovery says it), wait seconds
    on, when its start was cancelled. A unit that has started is waited for to its end."""
    deadline = time.time() + wait
    while True:
        try:
            with open(path) as stream:
                return json.load(stream)
        except (IOError, OSError):
            pass
        state, job = unit_state(module, unit)
        if job and time.time() >= deadline and module.run_command(['systemctl', 'cancel', job])[0] == 0:
            return waits_for_recovery('The change, to start,', wait) or \
                'the change in unit %s did not start within %d s (wait_seconds).\nNothing was changed.' % (unit, wait)
        if not job and state not in RUNNING and not os.path.exists(path):
            journal = module.run_command(['journalctl', '-u', unit, '-n', '20', '-o', 'cat', '--no-pager', '-q'])[1]
            return 'the change in unit %s ended without a result: %s' % (unit, journal.strip())
        time.sleep(0.5)


def handed_over(module):
    """The agent's files as the module's action hands them over, each content given as text decoded, and any
    other left as it is for refusal to name; the content of each whose entry does not say diff is masked wherever
    it would be shown."""
    files = []
    for entry in module.params['files']:
        content = entry['content']
        if isinstance(content, str):
            try:
                content = base64.b64decode(content, validate=True).decode('utf-8')
            except ValueError:  # binascii.Error and UnicodeDecodeError among them
                module.fail_json(msg='files: the content of %s was not handed over as UTF-8 text by the action of '
                                     'yrnagentrun.agent.yrnagent' % entry['path'])
        if content and isinstance(content, str) and not entry['diff']:
            module.no_log_values.add(content)
        files.append(dict(entry, content=content))
    return files


def unreadable():
    """Why the record of a change cut short cannot be read, or None where it can."""
    # pylint: disable-next=import-outside-toplevel
    from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_record import Record
    try:
        Record.load()
    except HostError as error:
        return str(error)
    return None


def name_stale_launcher(module):
    """Warns that the agent runs under a launcher that an upgrade replaced, naming the host."""
    module.warn('The agent on %s runs under a launcher that an upgrade replaced; it stays until the agent\'s next '
                'start. restart_on_upgrade restarts it.' % os.uname()[1])


def warn_interrupted(module, kept):
    """Warns, naming the host, where its last change was interrupted."""
    words = outcome.interruption(kept)
    if words:
        module.warn(words)


def main(module):
    """Checks the wanted state that module (an AnsibleModule of ARGUMENTS) is given, then in check mode reports, or
    else carries out the change; exits."""
    if not module.params['secret']:
        # Kept out of the host's journal always, but shown to the controller unless secret.
        module.no_log_values.difference_update([module.params['command'], module.params['health_command']])
    wanted = dict((name, module.params[name]) for name in WANTED)
    wanted['files'] = handed_over(module)
    refused = request.refusal(dict(wanted, wait_seconds=module.params['wait_seconds']))
    if not refused and not wanted['image'] and not system.booted():
        refused = ('no init runs here: a root with no running init, as a chroot or an image builder\'s, can only be '
                   'prepared as an image (image), whose agent each clone starts at its boot')
    if refused:
        module.fail_json(msg=refused, init=init_found())
    try:
        wanted['environment'], wanted['files'] = request.taken(wanted['environment'], wanted['files'])
    except HostError as error:
        module.fail_json(msg=str(error))
    wanted['repository_key'] = decide.key_text(wanted['repository_key'])
    if module.check_mode:
        check(module, wanted)
    carry_out(module, wanted)
