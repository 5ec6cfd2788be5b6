# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A change of the host as one transaction that survives the controller and the host itself.

One lifecycle, under the host's lock: the host is assessed; what it holds
is recorded on disk before the first step and as each step begins; the
steps are taken; then the change is committed, or rolled back whatever
went wrong. However it ends, it ends in one function (end), which leaves the
host as wanted or as before, and then nothing of the change: what it kept
of the agent's files dropped, a small record of the outcome, with no command
line in it, kept (last_change), or for a removal the module's own files
removed, and the record removed last.

A record left behind means a change was cut short: by a power cut, a
shutdown, or a kill; or that its rollback could not put all back. The unit
yrnagent-recover.service, installed with this code on the host, puts the
host back to the record's state at boot, before the agent starts, or, where
it must wait for a lock that another program holds, once it has put back
what needs no dpkg (boot_recovery); a run that finds one does the same
first. Where that cannot put all back, the record stays, and the outcome
says the change failed. SIGTERM, as a shutdown sends it, waits for any dpkg,
or apt-get installing or removing the package, to end; the files are then
put back at once, and the rest is left to the boot. A stop by hand, while
the host runs, rolls the change back whole at once instead.

The module yrnagent runs this code on the host (main, in a transient unit);
its check reads the host with yrnagent_status alone (assess).
"""

from __future__ import absolute_import, division, print_function

import json
import os
import sys

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_durable as durable
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_steps as steps
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_outcome import failure_words
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_record import Record, keep_outcome, now
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_system import Interrupted, Signals

__metaclass__ = type


class Change:
    """A change under way, which its steps read: what is wanted, what the host held before, the package file kept
    of its version, apt's lists, how long dpkg's lock is waited for (None: as long as it takes), and the record that
    keeps it on disk (None before there is one); and what the change did, put back, and could not put back."""

    def __init__(self, wanted, before, lists, wait, boot=False, kept=None, record=None):
        self.wanted, self.before, self.lists, self.wait, self.boot, self.kept = wanted, before, lists, wait, boot, kept
        self.record = record
        self.attempted, self.done, self.rolled_back, self.failures = [], [], [], []
        # Whether the last rollback put back all it undid: an agent that fails its gate again apart, which leaves the
        # host as before.
        self.whole, self.committing = True, False

    def carry_out(self, planned):
        """Takes each step in turn, recording it first; raises at the first that fails."""
        for step in planned:
            self.attempted.append(step)
            self.record.begin_step(step)
            did = step.apply(self)
            if did:
                self.done.append(did)

    def keep_before(self, path):
        """Keeps the agent's file at path beside it until the change ends (yrnagent_system.keep_before): what an
        earlier step of this change kept of it stays, and a name there that none kept is none of its own."""
        system.keep_before(path, path in steps.kept_paths(self.attempted[:-1]))

    def roll_back(self, files_only=False):
        """Puts back all that the steps attempted may have changed, each whatever became of the one before (or the
        managed files alone); what an earlier rollback could not put back is tried again."""
        self.failures, self.whole = [], True
        for action, arguments in steps.undoing(self.attempted, files_only):
            self.undo(action, *arguments)

    def undo(self, action, *arguments):
        """Takes one action of a rollback, keeping what it put back, or why it could not."""
        try:
            did = action(self, *arguments)
        except Exception as error:  # pylint: disable=broad-except
            self.failures.append(failure_words(error))
            self.whole = self.whole and action is steps.start_previous_agent
        else:
            if did:
                self.rolled_back.append(did)

    def commit(self):
        """Marks the change committed in its record, durably, once its steps are taken."""
        self.committing = True
        self.record.commit()

    def in_flight(self):
        """The step the change was taking, described: its commit, once its steps are taken."""
        return 'committing the change' if self.committing else self.attempted[-1].describe()


# The transaction.

def drop_scratch_copies(agent_paths=()):
    """Removes the scratch copies that writes of the change's files, cut short by a power cut, left beside them;
    they may hold the agent's line, or its secrets (the agent's files at agent_paths among them)."""
    for path in (system.RECORD, system.LAST_CHANGE, service.TRIAL_LINE, secrets.DIGEST_KEY_FILE) + \
            decide.MANAGED_FILES + decide.WAIT_FILES:
        system.drop_scratch(path)
    for path in (decide.ENVIRONMENT_FILE,) + tuple(agent_paths):
        system.drop_scratch(path, walk=True)
    apt.drop_policy()


def perform(request):
    """Carries out a request, {'wanted': ..., 'wait': seconds, 'secret': bool}, as one transaction under the
    host's lock, and returns what happened: yrnagent_outcome.RESULT filled in."""
    wanted, wait = request['wanted'], request['wait']
    result = outcome.fresh_result()
    Signals.open()
    try:
        descriptor = system.take_lock(True, wait)
    except HostError as error:
        return dict(result, failed=True, msg=program.waits_for_recovery("The change, for this host's lock,", wait)
                    or str(error))
    try:
        return perform_locked(wanted, wait, request.get('secret', False), result)
    finally:
        if not system.booted():
            system.drop_lock(descriptor)
        os.close(descriptor)


def perform_locked(wanted, wait, secret, result):
    """The transaction, under the host's lock: returns result filled in."""
    paths = [decide.ENVIRONMENT_FILE] + [entry['path'] for entry in wanted.get('files') or ()]
    drop_scratch_copies(paths[1:])
    try:
        record = Record.load()
    except HostError as error:
        return dict(result, failed=True, msg='%s\nNothing was changed.' % error)
    said, put_back = None, False
    if record:
        try:
            said, whole, put_back = recover(record, wait)
        except Interrupted:
            Signals.close()
            if not stopped_by_hand():
                return dict(result, failed=True, changed=True, msg='interrupted while putting back a change cut short '
                            'on this host; its record stays in %s: the next boot or run puts back the rest first.'
                            '\nNothing else was changed.' % system.RECORD)
            # Stopped by hand: the putting back, a rollback itself, runs to its end.
            said, whole, put_back = recover(record, wait)
            if whole:
                return dict(result, failed=True, changed=True, notes=result['notes'] + [said], msg='interrupted by a '
                            'stop while the host runs, once it had put back a change cut short on this host: %s\n'
                            'Nothing else was changed.' % said)
        result['notes'].append(said)
        if not whole:
            return dict(result, failed=True, changed=True, msg='a change cut short on this host could not be put '
                        'back: %s\nNothing else was changed.' % said)
    result['last_change'] = system.last_change()
    started = now()
    lists = apt.Lists.kept(wanted['repository_url'], wanted['repository_key'])
    change = Change(wanted, None, lists, wait)
    try:
        for path in paths:
            # No change is in flight: a name kept beside the agent's files is none of a change's, and is never put
            # back; it may hold a secret that the host no longer has.
            system.drop_before(path, reached_only=True)
        found, decided = status.assess(wanted, lists, wait, secret=secret)
        kept = keep_previous(decided, found, lists, result['notes'])
        program.switch_program()
        program.install_units()
        change = Change(wanted, found, lists, wait, kept=kept, record=Record.begin(wanted, found, decided['version'],
                                                                                   kept))
        change.record.save()
    except Interrupted:
        Signals.close()
        ended(result, end(change, None, outcome.BEFORE_ANY_CHANGE, started))
        return dict(result, failed=True, changed=put_back, msg=outcome.BEFORE_ANY_CHANGE + (
            ' of its own, once it had put back a change cut short: ' + said if put_back else ''))
    except Exception as error:  # pylint: disable=broad-except
        Signals.close()
        then = 'Nothing else was changed, once a change cut short was put back: ' + said if put_back else \
            'Nothing was changed.'
        message = '%s\n%s' % (failure_words(error), then)
        ended(result, end(change, 'failed', message, started))
        return dict(result, failed=True, changed=put_back, msg=message)
    result.update(restart=decided['restart'], stale=decided['stale'], version=decided['version'],
                  previous_version=found['package']['version'], agent_changes=found['agent']['changes'])
    failure = None
    try:
        try:
            change.carry_out(steps.build(decided['steps']))
            Signals.close()
            change.commit()
        except Exception as error:  # pylint: disable=broad-except
            failure = error
            change.roll_back()
        Signals.close()
    except Interrupted:
        return interrupted(change, result, failure)
    result.update(done=change.done, rolled_back=change.rolled_back,
                  changed=put_back or bool(change.done) or failure is not None and bool(change.attempted))
    if failure is None:
        package = apt.package_state()
        if package['status'] == 'installed':
            keeping(result, 'the package files of other versions could not be dropped', apt.drop_other_package_files,
                    package['version'], lists)
        keeping(result, 'the change was applied, but its metrics could not be set up', set_up_metrics, wanted, result)
        how = end(change, 'applied', '\n'.join(result['done']), started, decided['version'])
        ended(result, how)
        if wanted['state'] == 'absent' and found['folders']:
            result.update(changed=True, done=result['done'] + ["removed the module's own files"])
        if how[0] and found['own_state']:
            result.update(changed=True, done=result['done'] + [
                "removed this host's own state, which no image carries: " + ', '.join(found['own_state'])])
        if wanted['state'] == 'present':
            keeping(result, 'the agent could not be read again', find_stale, result)
    else:
        message = outcome.failed_message(change.in_flight(), failure, change.rolled_back, change.failures,
                                         None if change.whole else system.RECORD)
        ended(result, end(change, 'failed' if change.failures else 'rolled back', message, started,
                          decided['version']))
        result.update(failed=True, msg=message, stale=False, version=apt.package_state()['version'])
    if result['changed']:
        keeping(result, 'the files could not be read for the diff', show_diff, found, decided, change, secret,
                result)
    return result


def end(change, kind, message, started, version=None, running=None):
    """Ends a change, however it ended: applied (kind 'applied', its record marked committed where it is live),
    rolled back, put back at boot or by the next run, a removal finished, stopped at any point, refused. This alone
    removes the record.

    Where the change is applied, or its rollback put back all it undid
    (change.whole), the host is as wanted or as before: what the change
    kept of the agent's files is dropped, each put back already where it
    was rolled back; the outcome is kept, of kind (None keeps the last
    one: nothing was changed), or where a removal leaves no package, or an
    image is applied, the module's own files are removed instead, the
    outcome with them, and for an image the host's own state, the digest key
    and the pid file among it, but for the package files kept; and the
    record is removed last. Otherwise the record stays, with what the
    change kept, for the next boot or run to put back the rest first, and
    the outcome kept is `failed`. A run that goes on once it has ended a
    removal keeps the program it runs (running, its folder's name).

    Returns whether the change ended, its record removed, and None or what
    could not be done: where the record stays for that, the next boot or
    run ends the change.
    """
    command = change.wanted['command'] or None
    image = change.wanted.get('image', False) and kind == 'applied'
    try:
        if not change.whole:
            keep_outcome('failed', started, version, command, message)
            return False, None
        forget = image or change.wanted['state'] == 'absent' and (
            kind == 'applied' or apt.package_state()['status'] == 'not-installed')
        for path in steps.kept_paths(change.attempted):
            system.drop_before(path)
        if forget:
            left = program.forget(Record.clear, running, image)
            return True, "the module's own files could not all be removed: %s" % left if left else None
        if kind:
            keep_outcome(kind, started, version, command, message)
        Record.clear()
    except Exception as error:  # pylint: disable=broad-except
        return False, 'the change could not end, and its record stays for the next boot or run to end it: %s' % \
            failure_words(error)
    return True, None


def ended(result, how):
    """Notes for the controller where the change could not end as it should (how, as end says it)."""
    if how[1]:
        result['notes'].append('On %s, %s' % (os.uname()[1], how[1]))


def with_end(message, problem):
    """What a recovery says, message, and where the change it put back could not end as it should, why (problem)."""
    return message + ('\n' + problem[:1].upper() + problem[1:] if problem else '')


def keeping(result, what, action, *arguments):
    """Takes an action that follows a change's outcome, and cannot change it: where it fails, the controller gets
    a note saying so, `what` could not be done."""
    try:
        action(*arguments)
    except Exception as error:  # pylint: disable=broad-except
        result['notes'].append('On %s, %s: %s' % (os.uname()[1], what, failure_words(error)))


def set_up_metrics(wanted, result):
    """Sets the metrics up as wanted asks (yrnagent_program.set_up_metrics), where the agent is to run (a removal
    forgets them), noting in result what that did: what they keep of the host is said only where the change did
    nothing else."""
    did = program.set_up_metrics(wanted) if wanted['state'] == 'present' else None
    if did and (did != program.METRICS_KEPT or not result['done']):
        result.update(changed=True, done=result['done'] + [did])


def find_stale(result):
    """Reads whether the agent runs a launcher that an upgrade replaced, into result."""
    after = status.read_host()
    result['stale'] = after['service']['stale'] and after['service']['active'] == 'active'


def show_diff(found, decided, change, secret, result):
    """Reads the managed files as the change left them, for its diff, into result; and names the agent's files it
    changed, showing those alone whose entries say diff."""
    after_files = dict((path, system.read_file(path)) for path in decide.MANAGED_FILES)
    result['diff'] = outcome.diffs(found['files'], after_files, decided['restart'] if change.done else None,
                                   result['version'], result['previous_version'], False, secret)
    if not result['failed']:
        result['diff'] += outcome.agent_diffs(found['agent']['changes'], False, dict(
            (step.path, step.shown) for step in change.attempted if getattr(step, 'shown', None)))


def keep_previous(decided, found, lists, notes):
    """Keeps the package file of the version installed, where the plan replaces it or purges it, before the first
    step; returns what keep_package_file said of it, or None. An upgrade or downgrade that could not be undone is
    refused (HostError); a removal goes on, and the controller is told."""
    installed, taken = found['package']['version'], set(step['step'] for step in decided['steps'])
    if not installed or not taken & {'install', 'purge'}:
        return None
    try:
        return apt.keep_package_file(installed, lists)
    except HostError as error:
        if 'install' in taken:
            raise HostError('%s; the change is refused, as nothing could put the version back' % error)
        notes.append('%s: a rollback would need the repository' % error)
        return None


def stopped_by_hand():
    """Whether a stop that reached the change came while the host runs, by hand, not from a shutdown; in a root with
    no running init, which never shuts down, always."""
    return not system.booted() or system.output(['systemctl', 'is-system-running']).strip() in ('running', 'degraded')


def interrupted(change, result, failure=None):
    """SIGTERM or SIGINT during the steps, or during the rollback after failure, where any dpkg or apt-get has ended
    first. A stop by hand, while the host runs, rolls the change back whole at once, as a failure would; a shutdown
    has the files put back at once, and leaves the record, and the rest, to the boot's recovery or the next run."""
    Signals.close()
    record = change.record
    if not change.attempted:
        ended(result, end(change, None, outcome.BEFORE_ANY_CHANGE, record.data['started']))
        return dict(result, failed=True, msg=outcome.BEFORE_ANY_CHANGE)
    if stopped_by_hand():
        change.roll_back()
        message = outcome.stopped_message(change.in_flight(), failure, change.rolled_back, change.failures,
                                          None if change.whole else system.RECORD)
        ended(result, end(change, 'failed' if change.failures else 'rolled back', message, record.data['started'],
                          record.data['version']))
        return dict(result, failed=True, changed=True, msg=message, done=change.done, rolled_back=change.rolled_back,
                    stale=False, version=apt.package_state()['version'])
    change.roll_back(files_only=True)
    record.data['interrupted'] = change.in_flight()
    keeping(result, 'the record could not say where it was interrupted', record.save)
    message = outcome.interrupted_message(record.data['interrupted'], failure, change.rolled_back, change.failures)
    return dict(result, failed=True, changed=True, msg=message, done=change.done, rolled_back=change.rolled_back)


# The recovery.

def recover(record, wait, ready=None):
    """Puts the host back to the state that a change cut short recorded, waiting up to wait seconds for dpkg's
    lock (None: as long as it takes); at boot, where ready is given, which tells systemd that the boot may go on.
    Returns what it says, whether the change ended, and whether it changed anything.

    A change committed is ended as applied; a removal whose undo is
    impossible is finished instead (finish_removal); any other is put back,
    its outcome kept `interrupted`. Each ends in end: where not all could be
    put back, the record stays, for the next boot or run to put back the
    rest first, and the outcome kept is `failed`. The next run also starts
    the agent where it ran before the change and a boot left it down.
    """
    boot = ready is not None
    drop_scratch_copies(steps.kept_paths(record.steps()))
    before = record.before()
    wanted = record.wanted()
    lists = apt.Lists.kept(wanted['repository_url'], wanted['repository_key'])
    lists.release = before['release']
    change = Change(wanted, before, lists, wait, boot, record.data.get('kept'), record)
    change.attempted = record.steps()
    started, version = record.data['started'], record.data['version']
    if record.data.get('committed'):
        message = 'applied; its end, cut short, was ended %s' % ('at boot' if boot else 'by the next run')
        done, problem = end(change, 'applied', message, started, version, None if boot else program.PROGRAM)
        return with_end(message, problem), done, True
    in_flight = record.data.get('interrupted') or (change.in_flight() if change.attempted else 'its first step')
    if boot:
        system.before_waiting = lambda what: let_boot_go_on(change, what, ready)
    if purged_for_good(record):
        return finish_removal(change, in_flight)
    change.roll_back()
    if boot:
        queue_agent()
    elif change.whole and before['service']['active'] == 'active' and not service.agent_runs():
        # A boot that could not put all back left the agent down: it runs again before this run plans from it.
        change.undo(steps.start_previous_agent)
    message = outcome.recovered_message(in_flight, boot, change.rolled_back, change.failures,
                                        None if change.whole else system.RECORD)
    done, problem = end(change, 'failed' if change.failures else 'interrupted', message, started, version)
    return with_end(message, problem), done, bool(change.rolled_back)


def purged_for_good(record):
    """Whether the change recorded is a removal cut short after its purge, whose version no package file kept here
    can put back: its undo is impossible."""
    was = record.data['before']['package']
    return record.data['wanted']['state'] == 'absent' and was['status'] == 'installed' and \
        any(step['step'] == 'purge' for step in record.data['steps']) and \
        apt.package_state()['status'] == 'not-installed' and not apt.package_file(was['version'])


def finish_removal(change, in_flight):
    """Finishes a removal that cannot be undone, as it was asked: the operator asked for the package to be gone,
    and it is. Takes the rest of its steps, each recorded first, the agent's files that its request listed among
    them, by the paths its record keeps; then ends it as applied, which removes the module's own files. Where a step
    fails, the record stays for the next boot or run to finish it. Returns what recover returns."""
    try:
        found = status.read_host(wanted=change.wanted)
        change.carry_out(steps.build(decide.plan(change.wanted, found, [])['steps']))
    except Exception as error:  # pylint: disable=broad-except
        change.failures.append(failure_words(error))
        change.whole = False
    message = outcome.finished_message(in_flight, change.boot, change.record.data['before']['package']['version'],
                                       change.done, change.failures, None if change.whole else system.RECORD)
    done, problem = end(change, 'applied', message, change.record.data['started'], None,
                        None if change.boot else program.PROGRAM)
    return with_end(message, problem), done, True


def forget_left():
    """At boot, where no record waits and no outcome is kept: the module's own files that a removal, cut short as it
    removed them, left behind, removed as that removal's end would, where the package is gone. Returns the exit
    status."""
    if system.read_file(system.LAST_CHANGE)['content'] is not None or \
            apt.package_state()['status'] != 'not-installed':
        return 0
    message = "a removal's end, cut short, was ended at boot"
    done, problem = end(Change(dict(state='absent', command=''), None, None, None, True), 'applied', message, None)
    sys.stdout.write(with_end(message, problem) + '\n')
    return 0 if done and not problem else 1


def let_boot_go_on(change, what, ready):
    """At boot, before the recovery first waits for what, a lock that another program holds: puts back what needs
    no dpkg, the files and the enablement; keeps the agent from starting on a package that dpkg has not finished;
    and tells systemd it is ready, so that a start of the agent, or a change, that another program's dpkg run may
    wait for is not held behind this wait."""
    for action, arguments in steps.undoing(change.attempted, without_dpkg=True):
        change.undo(action, *arguments)
    if apt.package_state()['status'] != 'installed' and not service.agent_runs():
        system.run(['systemctl', '--no-block', 'stop', decide.UNIT])  # the start the boot queued, cancelled
    system.before_waiting = lambda later: ready('waits for ' + later)
    ready('waits for ' + what)


def queue_agent():
    """At boot, once a change is put back: the agent's unit started where it is enabled and its package installed,
    which the boot may not have queued when it read the units, or restarted where it started meanwhile under a
    launcher or with a line that the recovery replaced; and not started, or stopped, where it is not to run."""
    wanted = apt.package_state()['status'] == 'installed' and \
        service.service_properties('UnitFileState')[0] == 'enabled'
    try:
        found = status.read_host()
    except HostError:
        found = None  # its file unreadable: the agent is started, or restarted, on what the file says
    verb = 'stop'
    if wanted and (not found or found['service']['active'] != 'active'):
        verb = 'restart' if service.agent_runs() else 'start'
    elif wanted and (found['service']['stale'] or found['service']['line'] != found['file_line']):
        verb = 'restart'
    elif wanted:
        return
    # Without waiting: the agent's unit is ordered after this one.
    system.run(['systemctl', '--no-block', verb, decide.UNIT])


def boot_recovery():
    """Puts back, at boot, a change that a power cut or a shutdown cut short, waiting for the host's and dpkg's
    locks as long as it takes; returns the exit status: 1 where its record stays.

    Its unit is of Type=notify: the units ordered after it, the agent's and a
    change's, start once it tells systemd it is ready: at its end, or before
    it first waits for a lock that another program holds. It waits on
    nothing before: so no dpkg run, its own or another's, whose package's
    postinst starts the agent and waits for that start, can wait on it while
    it waits for dpkg.
    """
    told = []

    def ready(status_text):
        """Tells systemd that the recovery is ready, the first time, and what it does."""
        system.notify(('' if told else 'READY=1\n') + 'STATUS=' + status_text)
        told.append(status_text)
    system.before_waiting = lambda what: ready('waits for ' + what)
    try:
        return recover_at_boot(ready)
    finally:
        if not told:
            ready('ended')


def recover_at_boot(ready):
    """The recovery at boot, which tells systemd through ready; returns the exit status."""
    Signals.catch()
    Signals.open()
    try:
        descriptor = system.take_lock(True, None)
        try:
            drop_scratch_copies()
            record = Record.load()
            if record is None:
                return forget_left()
            message, whole = recover(record, None, ready)[:2]
        finally:
            os.close(descriptor)
    except Interrupted:
        message, whole = 'stopped before it could put all back: the record stays for the next boot or run', False
    except HostError as error:
        message, whole = str(error), False
        try:
            keep_outcome('failed', None, None, None, message)
        except Exception as failure:  # pylint: disable=broad-except
            message += '\nIts outcome could not be kept: %s' % failure_words(failure)
    sys.stdout.write(message + '\n')
    return 0 if whole else 1


# The entry.

def perform_from(folder):
    """Carries out the request in folder, writes the result beside it, and prints what it did for the journal.

    The request is removed once read: it may hold the agent's line. The
    environment of the module's task comes with it: a proxy, say.
    """
    path = os.path.join(folder, 'request.json')
    with open(path) as stream:
        request = json.load(stream)
    os.unlink(path)
    for name, value in request.get('environment', {}).items():
        if name not in ('INVOCATION_ID', 'JOURNAL_STREAM', 'NOTIFY_SOCKET', 'SYSTEMD_EXEC_PID'):
            os.environ[name] = value
    result = perform_caught(request)
    durable.write(os.path.join(folder, 'result.json'), json.dumps(result).encode('utf-8'), 0o600)
    sys.stdout.write((result['msg'] if result['failed'] else '\n'.join(result['done']) or 'nothing to change') + '\n')
    return 0


def perform_caught(request):
    """Carries out a request as perform does, SIGTERM and SIGINT taken as stops of the change, and returns its
    result, whatever it raised: in the change's unit, or in the module's own process where no init runs."""
    Signals.catch()
    try:
        result = perform(request)
    except (Interrupted, Exception) as error:  # pylint: disable=broad-except
        # Before the first step, or after the last: what could be put back was, and a record left is the
        # boot's or the next run's to finish.
        result = outcome.fresh_result(failed=True, msg=outcome.BEFORE_ANY_CHANGE if isinstance(error, Interrupted)
                                      else 'the change failed outside its steps: %s' % failure_words(error))
    Signals.close()
    return result


def main(arguments, name=None):
    """The entry on the host: `change FOLDER` or `recover`; name is the program's, as its folder is named. Either
    has the metrics refreshed at its end, however it ended."""
    program.PROGRAM = name
    if arguments[:1] == ['change'] and len(arguments) == 2:
        ended = perform_from(arguments[1])
    elif arguments == ['recover']:
        ended = boot_recovery()
    else:
        sys.stderr.write('usage: yrnagent-change change FOLDER | recover\n')
        return 2
    program.refresh_metrics()
    return ended
