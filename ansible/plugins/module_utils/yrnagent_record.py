# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A change's record on the host, and the outcome each change keeps: what the host held before a change, the
package file kept of its version and the steps it began, on disk until the change has ended; and the
outcome of the last change, with no command line in it, its digest keyed with the host's own key.

Files are reached through yrnagent_system, which the unit tests stand in
for.
"""

from __future__ import absolute_import, division, print_function

import json
import time

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_steps as steps
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type


def now():
    """The time, in ISO 8601, UTC."""
    return time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())


def encode_found(found):
    """The host's state as read_host found it, as JSON can carry it."""
    return dict(found, files=dict((path, system.encode_file(state)) for path, state in found['files'].items()))


def decode_found(encoded):
    """The host's state from what encode_found made of it."""
    return dict(encoded, files=dict((path, system.decode_file(state)) for path, state in encoded['files'].items()))


def keep_outcome(kind, started, version, command, message):
    """Keeps the outcome of a change, of kind (yrnagent_outcome.OUTCOMES), as yrnagent_outcome.kept_outcome makes
    it, its line named by a digest keyed with the host's key."""
    line_digest = secrets.keyed_digest(system.digest_key(), command) if command else None
    system.save_json(system.LAST_CHANGE, outcome.kept_outcome(kind, started, now(), version, line_digest, message))


def agent_files_problem(data):
    """Why the agent's files that a record, readable otherwise (decide.record_problem), names are not all files a
    request may name, which a recovery may put back or remove; None where they are."""
    for path in data['before'].get('agent', {}).get('existed', {}):
        if path != decide.ENVIRONMENT_FILE and secrets.path_problem(path):
            return 'it names %r among the agent\'s files, which cannot be one' % path[:80]
    return None


class Record:
    """What the host held before a change, the package file kept of its version, the paths of the agent's files it
    was asked for (never their content), and the steps the change began, kept on disk until the change has ended;
    root's alone, as it holds the agent's line. It names its format and the program that wrote it."""

    def __init__(self, data):
        self.data = data

    @classmethod
    def begin(cls, wanted, found, version, kept):
        """A new record of the change of a host found so, towards wanted, with version; kept, the package file of
        the version installed, as keep_package_file said, or None."""
        return cls({'format': decide.RECORD_FORMAT, 'program': program.PROGRAM, 'started': now(), 'kept': kept,
                    'before': encode_found(found), 'steps': [], 'version': version,
                    'wanted': dict([(name, wanted[name]) for name in (
                        'state', 'command', 'settle_seconds', 'health_command', 'repository_url', 'repository_key')],
                        files=[entry['path'] for entry in wanted.get('files') or ()],
                        image=wanted.get('image', False))})

    @classmethod
    def load(cls):
        """The record on disk, or None where there is none; raises HostError, naming it and saying why, where
        this code cannot read it: it is kept."""
        content = system.read_file(system.RECORD)['content']
        if content is None:
            return None
        try:
            data = json.loads(content.decode('utf-8'))
        except (ValueError, RecursionError) as error:
            data, problem = None, 'it is no JSON (%s): it was cut short or damaged' % error
        else:
            problem = decide.record_problem(data) or agent_files_problem(data)
        if problem:
            writer = data.get('program') if isinstance(data, dict) else None
            raise HostError(
                '%s, the record of a change cut short, cannot be read by this code: %s%s. It is kept: the boot runs '
                'the program that wrote it (systemctl start %s runs it now); where that cannot read it either, put '
                'the host back by hand and remove the record.' % (
                    system.RECORD, problem, ' (written by program %s)' % writer if writer else '',
                    program.RECOVERY_UNIT))
        return cls(data)

    def save(self):
        """Writes the record, durably."""
        system.save_json(system.RECORD, self.data)

    def begin_step(self, step):
        """Records that step is about to be taken, durably."""
        self.data['steps'].append(step.record())
        self.save()

    @staticmethod
    def clear():
        """Removes the record, durably: the change has ended (yrnagent_change.end alone calls this)."""
        system.write_file(system.RECORD, decide.owned_file(None))

    def commit(self):
        """Marks the change committed, durably: from now on it is ended as applied, never undone."""
        self.data['committed'] = True
        self.save()

    def wanted(self):
        """What the change asked for, as a recovery takes it: the version and the restarts asked for left out; and
        for a removal, which the recovery may finish, the agent's files by their paths alone, all to be removed: the
        record keeps no content of them."""
        wanted = self.data['wanted']
        return dict(wanted, restart_on_upgrade=False, canary=False, version='', files=[
            dict(path=path, state='absent', diff=False) for path in wanted.get('files', [])
            if wanted['state'] == 'absent'])

    def before(self):
        """The host's state before the change."""
        return decode_found(self.data['before'])

    def steps(self):
        """The steps the change began, in order."""
        return [steps.from_record(step) for step in self.data['steps']]
