# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The steps of a change, each with what it does and what it may change; and how a rollback puts that back.

A step is taken in the order the plan gives (yrnagent_decide.plan). Each
names what it may change: the package, a managed file, one of the agent's
own files (its environment file among them), the service's enablement, the
agent. A rollback puts back each thing that the steps taken may have
changed, once, in this order: the package first, so that the agent starts
again under its previous launcher; then the files, byte for byte with their
modes and owners, whatever the package did to them, the managed files from
the record, the agent's own from the file itself, kept beside it
(yrnagent_system.keep_before), so that no copy of a secret is made; then the
service's enablement; then the agent, started again with the line it ran
before. Each undo changes only what differs from the state before the
change, so a rollback can be taken again after a crash.
"""

from __future__ import absolute_import, division, print_function

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

# What a step may change, besides the managed files, which it names by their paths.
PACKAGE, ENABLEMENT, AGENT = 'package', 'enablement', 'agent'


class Step:
    """One step of a change, made from the plan's description of it. `change` is the change it belongs to: what
    is wanted, what the host held before, and how apt and dpkg are reached (yrnagent_change.Change)."""

    name = ''
    changes = ()

    def __init__(self, **arguments):
        self.arguments = arguments

    def describe(self):
        """What the step does, in a few words."""
        raise NotImplementedError

    def apply(self, change):
        """Takes the step; returns what it did, or None when nothing needed doing; raises on failure."""
        raise NotImplementedError

    def record(self):
        """The step as the change's record keeps it."""
        return dict(self.arguments, step=self.name)


class WriteFile(Step):
    """Makes one of the managed files, or of the wait's (decide.WAIT_FILES), hold a state, or removes it."""

    name = 'file'

    def __init__(self, path, state):
        Step.__init__(self, path=path, state=state)
        self.path, self.state, self.changes = path, state, (path,)

    def describe(self):
        return ('removing %s' if self.state['content'] is None else 'writing %s') % self.path

    def apply(self, change):
        system.write_file(self.path, self.state)
        return ('removed %s' if self.state['content'] is None else 'wrote %s') % self.path

    def record(self):
        return {'step': self.name, 'path': self.path, 'state': system.encode_file(self.state)}


class AgentFile(Step):
    """Makes one of the agent's own files, its environment file among them, as the request wants it, or removes
    it; what it held is kept beside it until the change ends. Its record names the path alone: what is wanted is
    the request's, and what was there is the file kept."""

    name = 'agent file'

    def __init__(self, path):
        Step.__init__(self, path=path)
        self.path, self.changes, self.shown = path, (path,), None

    def describe(self):
        return 'changing %s' % self.path

    def apply(self, change):
        wanted = secrets.wanted_states(change.wanted)[self.path]
        if wanted['content'] is None and system.read_file(self.path, walk=True)['content'] is None:
            return None  # gone already, as the package's purge removes the environment file
        if any(entry['path'] == self.path and entry['diff'] for entry in change.wanted.get('files') or ()):
            self.shown = (system.read_file(self.path, walk=True)['content'], wanted['content'])
        change.keep_before(self.path)
        system.write_file(self.path, wanted, walk=True)
        words = [word for word in change.before['agent']['changes'].get(self.path, ())
                 if word not in ('written', 'removed')]
        return '%s %s%s' % ('removed' if wanted['content'] is None else 'wrote', self.path,
                            ' (%s)' % ', '.join(words) if words else '')


class Install(Step):
    """Installs a version of the package, up or down. dpkg may write the package's own default into the agent's
    file, and enable the service; a first install's rollback purges, which removes the agent's environment file."""

    name = 'install'
    changes = (PACKAGE,) + decide.MANAGED_FILES + (decide.ENVIRONMENT_FILE, ENABLEMENT)

    def __init__(self, version):
        Step.__init__(self, version=version)
        self.version = version

    def describe(self):
        return 'installing %s %s' % (decide.PACKAGE, self.version)

    def apply(self, change):
        previous = change.before['package']['version']
        change.keep_before(decide.ENVIRONMENT_FILE)
        apt.apt_get(['install', '--no-install-recommends', '--allow-downgrades',
                     '%s=%s' % (decide.PACKAGE, self.version)], change.lists, change.wait)
        service.reload_if_changed(not previous)
        return 'installed %s %s%s' % (decide.PACKAGE, self.version, ' in place of ' + previous if previous else '')


class Purge(Step):
    """Purges the package, which removes the agent's file, a conffile of it, its environment file and the service's
    enablement."""

    name = 'purge'
    changes = Install.changes

    def describe(self):
        return 'purging %s' % decide.PACKAGE

    def apply(self, change):
        change.keep_before(decide.ENVIRONMENT_FILE)
        apt.purge(change.wait)
        service.daemon_reload()
        return 'purged %s' % decide.PACKAGE


class Enable(Step):
    """Enables the service where it is not."""

    name = 'enable'
    changes = (ENABLEMENT,)

    def describe(self):
        return 'enabling %s' % decide.UNIT

    def apply(self, change):
        return service.set_enabled('enabled')


class Restart(Step):
    """Restarts the agent with the wanted line, through the health gate; the line is tried through a runtime
    drop-in, and written to the agent's file only afterwards (Line)."""

    name = 'restart'
    changes = (AGENT,)

    def __init__(self, reason):
        Step.__init__(self, reason=reason)
        self.reason = reason

    def describe(self):
        return 'restarting the agent (%s)' % self.reason

    def apply(self, change):
        command = change.wanted['command']
        if change.before['file_line'] != command:
            service.try_line(command)
        broke = service.start_through_gate(command, change.wanted['settle_seconds'], change.wanted['health_command'])
        if broke:
            raise HostError(broke)
        return 'restarted the agent (%s): it passes the health gate' % self.reason


class Stop(Step):
    """Stops the agent, through its control script, before the package is purged."""

    name = 'stop'
    changes = (AGENT,)

    def describe(self):
        return 'stopping the agent'

    def apply(self, change):
        return service.stop_service()


class Line(Step):
    """Writes the wanted line to the agent's file, keeping the rest of it, its mode and owner; then drops the
    drop-in that tried it."""

    name = 'line'
    changes = (decide.DEFAULT_FILE,)

    def describe(self):
        return "setting the agent's command line in %s" % decide.DEFAULT_FILE

    def apply(self, change):
        now = system.read_file(decide.DEFAULT_FILE)
        content = decide.with_command(now['content'], change.wanted['command'], change.before['comment_continues'])
        system.write_file(decide.DEFAULT_FILE, dict(now, content=content) if now['content'] is not None
                          else decide.owned_file(content))
        service.drop_trial()
        return "set the agent's command line in %s" % decide.DEFAULT_FILE


STEPS = dict((kind.name, kind) for kind in (WriteFile, AgentFile, Install, Purge, Enable, Restart, Stop, Line))


def build(planned):
    """The steps that the plan's descriptions name, in order."""
    return [STEPS[described['step']](**dict((name, value) for name, value in described.items() if name != 'step'))
            for described in planned]


def from_record(recorded):
    """The step that a change's record kept."""
    if 'state' in recorded:
        recorded = dict(recorded, state=system.decode_file(recorded['state']))
    return build([recorded])[0]


# Putting back what the steps changed.

def kept_paths(attempted):
    """The agent's own files that the steps attempted may have changed, each once, in order: those kept beside
    themselves while the change is in flight."""
    paths = []
    for step in attempted:
        paths += [path for path in step.changes if path.startswith('/') and path not in decide.MANAGED_FILES +
                  decide.WAIT_FILES and path not in paths]
    return paths


def undoing(attempted, files_only=False, without_dpkg=False):
    """What puts back all that the steps attempted may have changed, in the order a rollback takes it: a list of
    (function, arguments), each called with the change first. With files_only, the files alone; without dpkg,
    those and the enablement, but the agent's environment file where dpkg is to put back the package, whose purge
    would remove it again."""
    changed = set(what for step in attempted for what in step.changes)
    undos = [(put_back_file, (path,)) for path in decide.MANAGED_FILES + decide.WAIT_FILES if path in changed]
    undos += [(put_back_kept, (path,)) for path in kept_paths(attempted)]
    if files_only:
        return undos
    if without_dpkg:
        return [undo for undo in undos if PACKAGE not in changed or undo[1] != (decide.ENVIRONMENT_FILE,)] + (
            [(put_back_enablement, ())] if ENABLEMENT in changed else [])
    if PACKAGE in changed:
        undos[:0] = [(finish_dpkg, ()), (put_back_package, ())]
    if ENABLEMENT in changed:
        undos.append((put_back_enablement, ()))
    if AGENT in changed:
        undos.append((start_previous_agent, ()))
    return undos


def finish_dpkg(change):
    """Has dpkg finish what an interrupted run of it left half done; says so, or None."""
    return apt.repair_dpkg(change.wait)


def put_back_package(change):
    """Puts the package back as it was before the change; at boot, from the file kept alone."""
    was = apt.package_state()['status']
    did = apt.restore_package(change.before['package'], change.kept, change.lists, change.wait,
                              repository=not change.boot)
    if did:
        service.reload_if_changed('installed' not in (was, change.before['package']['status']))
    return did


def put_back_file(change, path):
    """Puts back managed file path as it was before the change, where it differs; says so, or None."""
    before = change.before['files'][path]
    if decide.same_file(system.read_file(path), before):
        return None
    system.write_file(path, before)
    return ('removed %s' if before['content'] is None else 'put back %s') % path


def put_back_kept(change, path):
    """Puts back the agent's own file at path as the change found it, from the file kept beside it, or removes it
    where there was none; says so, or None."""
    return system.put_back_before(path, change.before.get('agent', {}).get('existed', {}).get(path))


def put_back_enablement(change):
    """Enables or disables the service again, as it was, where the package is back."""
    enabled = change.before['service']['enabled']
    if enabled in ('enabled', 'disabled') and apt.package_state()['status'] == 'installed':
        did = service.set_enabled(enabled)
        return '%s again' % did if did else None
    return None


def start_previous_agent(change):
    """Has the agent run as before the change: started again with the line it ran, through the health gate, or
    stopped where none ran. At boot the service starts it by itself. Says what it did; raises HostError, saying
    whether an agent runs, when the agent does not pass the gate again."""
    service.drop_trial()
    before = change.before
    was = before['service']
    if before['package']['status'] != 'installed' or was['active'] != 'active' or was['line'] is None:
        return None if change.boot or not service.stop_service() else 'stopped the agent, which was not running before'
    if change.boot:
        return None
    line = was['line']
    if before['file_line'] != line:
        # The file held another line than the agent ran: the agent gets its own for this start alone.
        service.try_line(line)
    broke = service.start_through_gate(line, change.wanted['settle_seconds'], change.wanted['health_command'])
    service.drop_trial()
    if broke:
        raise HostError('started the agent again with its previous command line: it fails the health gate too, '
                        'and %s\n%s' % ('an agent runs' if service.agent_runs() else 'no agent runs', broke))
    return 'started the agent again with its previous command line: it passes the health gate'
