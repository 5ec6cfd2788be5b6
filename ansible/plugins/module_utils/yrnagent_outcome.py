# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What a change says of itself, decided without touching the host: the result it returns to the module, its
diffs, the words of a change that failed, was interrupted or was put back, and the outcome it keeps for the status.

Plain Python 3 on the standard library, as the rest of the code that runs
on a host.
"""

from __future__ import absolute_import, division, print_function

import copy
import json
import os

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

# What a change returns to the module: each field, and its value until the change says otherwise.
RESULT = {'changed': False, 'failed': False, 'msg': '', 'done': [], 'rolled_back': [], 'notes': [], 'restart': None,
          'stale': False, 'version': '', 'previous_version': '', 'diff': [], 'last_change': None, 'agent_changes': {}}
BEFORE_ANY_CHANGE = 'interrupted before any change'
# What a failure of the health gate says before the agent's own first lines, each indented.
AGENT_WROTE = 'the agent wrote:'
# The outcomes a change keeps, and the fields of the one kept that the status shows: never its message.
OUTCOMES = ('applied', 'rolled back', 'interrupted', 'failed')
LAST_CHANGE_FIELDS = ('outcome', 'started', 'ended', 'version', 'line_sha256')


def fresh_result(**fields):
    """A change's result as RESULT begins it, with the fields given."""
    return dict(copy.deepcopy(RESULT), **fields)


def failure_words(error):
    """What went wrong, in the words of the tool that failed, or of Python where it was no tool."""
    if isinstance(error, HostError):
        return str(error)
    return '%s: %s' % (type(error).__name__, error)


# The words of a change that did not end as asked.

def failed_message(step, failure, rolled_back, failures, record=None):
    """What a change says whose step (its description) failed with failure, and whose rollback put back
    rolled_back, and could not put back failures, its record staying in record where given."""
    return '%s failed: %s%s' % (step, failure_words(failure), rollback_words(rolled_back, failures, record))


def rollback_words(rolled_back, failures, record=None):
    """What a rollback says that put back rolled_back, and could not put back failures, for which the change's
    record stays in record where given."""
    message = ''
    if rolled_back:
        message += '\nrolled back: ' + '\n'.join(rolled_back)
    elif not failures:
        message += '\nNothing to roll back: this run changed nothing that differs from before.'
    if failures:
        message += '\nThe rollback failed: ' + '\n'.join(failures)
    if record:
        message += '\nIts record stays in %s: the next boot or run puts back the rest first.' % record
    return message


def stopped_message(step, failure, rolled_back, failures, record=None):
    """What a change says that a stop while the host runs, not a shutdown, interrupted during step (its
    description), or during the rollback after failure where not None, once it was rolled back as a failure is."""
    return 'interrupted during %s by a stop while the host runs, and rolled back as a failure is%s%s' % (
        step, '; it was rolling back already, after it failed: %s' % failure_words(failure) if failure is not None
        else '', rollback_words(rolled_back, failures, record))


def finished_message(step, boot, version, done, failures=(), record=None):
    """What the recovery of a removal says, cut short during step (its description) after its purge, which it
    finished at boot or by the next run, having done done, as no package file of version could be kept to put it
    back; or, where failures say why, could not finish, its record staying in record."""
    message = 'interrupted during %s after its purge, %s %s, as no package file of %s %s was kept to put it back%s' % (
        step, 'finished' if not failures else 'not finished', 'at boot' if boot else 'by the next run',
        decide.PACKAGE, version, ': ' + '; '.join(done) if done else '')
    if failures:
        message += '\nIt failed: %s' % '\n'.join(failures)
    if record:
        message += '\nIts record stays in %s: the next boot or run finishes it.' % record
    return message


def interrupted_message(step, failure, rolled_back, failures):
    """What a change says that a signal interrupted during step (its description), or during the rollback after
    failure where not None, once it put back rolled_back at once, and could not put back failures."""
    message = 'interrupted during %s' % step
    if failure is not None:
        message += ', while rolling back after it failed: %s' % failure_words(failure)
    if rolled_back:
        message += '\nput back at once: ' + '\n'.join(rolled_back)
    if failures:
        message += '\ncould not put back at once: ' + '\n'.join(failures)
    return message + '\nThe rest is put back at the next boot, or by the next run.'


def recovered_message(step, boot, rolled_back, failures, record=None):
    """What the recovery of a change cut short during step (its description) says, at boot or by the next run,
    once it put back rolled_back, and could not put back failures, its record staying in record where given."""
    message = 'interrupted during %s, put back %s' % (step, 'at boot' if boot else 'by the next run')
    if rolled_back:
        message += ': ' + '; '.join(rolled_back)
    if failures:
        message += '\nThe rollback failed: %s' % '\n'.join(failures)
    if record:
        message += '\nIts record stays in %s: the next boot or run puts back the rest first.' % record
    return message


def interruption(kept):
    """A warning for the controller where the host's last change was cut short, naming the host; or None."""
    if not kept or kept.get('outcome') != 'interrupted':
        return None
    return 'The last change of the agent on %s was interrupted: %s' % (os.uname()[1], kept.get('message', ''))


# Diffs.

def diffs(before, after, restart, version, previous, check, secret):
    """Ansible's diffs of a change: each managed file that differs, then the version and the restart.

    With secret, the agent's file is not shown: only that its line changes.
    """
    shown = []
    for path in decide.MANAGED_FILES:
        if before[path]['content'] == after[path]['content']:
            continue
        if path == decide.DEFAULT_FILE and secret:
            shown.append(dict(prepared="the agent's command line in %s %s\n" % (
                path, 'would change' if check else 'changed')))
        else:
            shown.append(dict(before_header=path, after_header=path, before=shown_text(before[path]['content']),
                              after=shown_text(after[path]['content'])))
    if version and version != previous:
        shown.append(dict(prepared='%s %s %s %s\n' % (decide.PACKAGE, version, 'would replace' if check else 'replaced',
                                                      previous or 'nothing')))
    elif previous and not version:
        shown.append(dict(prepared='%s %s %s\n' % (decide.PACKAGE, previous, 'would be purged' if check else
                                                   'was purged')))
    if restart:
        shown.append(dict(prepared='the agent %s through the health gate: %s\n' % (
            'would be restarted' if check else 'was restarted', restart)))
    return shown


def agent_diffs(changes, check, shown):
    """Ansible's diffs of the agent's environment file and its own files that differ (changes: each path, and what
    differs in words, the names of variables among them), never a value; shown gives, by path, the content before
    and after of each file whose entry says diff, which alone is shown."""
    said = []
    for path, words in changes.items():
        if path in shown:
            said.append(dict(before_header=path, after_header=path, before=shown_text(shown[path][0]),
                             after=shown_text(shown[path][1])))
        elif set(words) & {'written', 'removed'}:
            said.append(dict(prepared='%s %s %s\n' % (path, 'would be' if check else 'was',
                                                      'removed' if 'removed' in words else 'written')))
        else:
            said.append(dict(prepared='%s %s: %s\n' % (path, 'would change' if check else 'changed',
                                                       ', '.join(words))))
    return said


def shown_text(content):
    """A file's content as a diff shows it: empty for no file."""
    return '' if content is None else content.decode('utf-8', 'replace')


def predicted_files(wanted, found, planned):
    """The managed files as the planned steps would leave them."""
    files = dict(found['files'])
    for step in planned:
        if step['step'] == 'file':
            files[step['path']] = step['state']
        elif step['step'] == 'line':
            current = files[decide.DEFAULT_FILE]
            files[decide.DEFAULT_FILE] = dict(current, content=decide.with_command(
                current['content'], wanted['command'], found['comment_continues']))
    return files


# The outcome kept for the status: never a command line.

def kept_outcome(outcome, started, ended, version, line_digest, message):
    """The outcome of a change as the host keeps it, with no command line in it, its keyed digest alone
    (line_digest), nor the agent's own words or its journal, where the agent may have printed its line."""
    said = [line[:-len(AGENT_WROTE)].rstrip() if line.endswith(AGENT_WROTE) else line
            for line in message.split('\n') if not line.startswith(('  ', 'journalctl -u '))]
    return {'outcome': outcome, 'started': started, 'ended': ended, 'version': version or None,
            'line_sha256': line_digest, 'message': '\n'.join(said)}


def last_change_shown(content):
    """The last change's outcome as the status shows it, from its file's bytes (None for no file): the record,
    {'outcome', 'started', 'ended', 'version', 'line_sha256'}, or None for none; and None, or why it is unknown.

    A record of another shape is shown with the outcome 'unknown', the
    fields that are not text left out, never taken for no change.
    """
    if content is None:
        return None, None
    try:
        kept = json.loads(content.decode('utf-8'))
    except (ValueError, RecursionError):
        kept = None
    if not isinstance(kept, dict):
        return unknown_change(), 'it is not a JSON object'
    shown = dict((name, kept.get(name) if isinstance(kept.get(name), str) else None) for name in LAST_CHANGE_FIELDS)
    if shown['outcome'] not in OUTCOMES or shown['ended'] is None:
        shown['outcome'] = 'unknown'
        return shown, 'it names no outcome of a change and when it ended'
    return shown, None


def unknown_change():
    """The last change as the status shows one that cannot be read."""
    return dict((name, 'unknown' if name == 'outcome' else None) for name in LAST_CHANGE_FIELDS)
