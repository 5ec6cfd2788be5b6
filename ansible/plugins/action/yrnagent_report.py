# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent_report action: the fleet's table and JSON report, made on the controller from what
yrnagent_info read on each host, and the verdict on each host: the health gate's, and what the status alone
knows besides."""

from __future__ import absolute_import, division, print_function

import json
import os
import time

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_durable as durable
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_outcome import shown
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_keys as keys
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_variables as variables

__metaclass__ = type

display = Display()
READ = 'yrnagent_status_read'
COLUMNS = ('host', 'system', 'version', 'agent', 'restarts', 'line', 'last change', 'well')
# Restarts by systemd since the agent's last start that a host may have and still be well: one is named, as a
# launcher killed once; more are a fault that comes back.
RESTARTS_ALLOWED = 1
# The role's variables (yrnagent_ and the option's name) that the report reads and judges, as the module takes them.
READ_OPTIONS = ('state', 'version', 'repository_url', 'repository_key', 'settle_seconds', 'wait_seconds', 'image')
ARGUMENTS = dict(
    hosts=dict(type='list', elements='str', required=True),
    path=dict(type='path', default='yrnagent-status.json'),
    group=dict(type='str', default='yrnagent'),
    restarts_allowed=dict(type='int', default=RESTARTS_ALLOWED),
)
# The report's format: 2 adds 'format', the repository and the pin, what differs, and when and how long each host
# was read, to the first, which had no 'format'.
FORMAT = 2
# A host's entry in the report: each field that yrnagent_info returns, its type (a dict's, its fields), and its
# value where unknown.
FIELDS = (
    ('release', str, None), ('architecture', str, None), ('package', str, None), ('version', str, None),
    ('active', bool, False), ('active_state', str, None), ('since', str, None), ('restarts', int, 0),
    ('main_pid', int, 0), ('agent_shell', bool, False), ('pid_file', str, None), ('pid_file_ok', bool, False),
    ('line_sha256', str, None), ('line_known', bool, False), ('line_drift', bool, False),
    ('launcher_replaced', bool, False), ('repository', ('url', 'suite'), None), ('pin', str, None),
    ('change_in_flight', bool, False), ('last_change', outcome.LAST_CHANGE_FIELDS, None), ('differs', list, []),
    ('refused', str, None), ('lacks', str, None), ('unreadable', list, []), ('variable_errors', list, []),
    ('read_at', str, None), ('read_seconds', float, None), ('enabled', str, None), ('own_state', list, []),
)
# dpkg's words for the package's states, as the status says them.
PACKAGE_STATES = {'not-installed': 'not installed', 'config-files': 'removed, its configuration files kept',
                  'unpacked': 'unpacked but not configured', 'triggers-awaited': 'awaiting triggers',
                  'triggers-pending': 'awaiting triggers'}
# The most of a failed read's words, or of a trouble's, that the report keeps; of the items of a list a host gives;
# and of a cell of the table. Any other text a host gives is kept as outcome.shown keeps it.
WORDS_KEPT = 400
ITEMS_KEPT = 20
CELL_WIDTH = 60


def iso_now():
    """The time, in ISO 8601, UTC."""
    return time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())


def plain(value, kind, unknown):
    """value as a plain value of kind (a dict's: the tuple of its fields, each text), or unknown where it is not
    one; its text shown as the report shows it, a list's first ITEMS_KEPT items alone, and how many more."""
    if kind is int or kind is float:
        return kind(value) if isinstance(value, (int, kind)) and not isinstance(value, bool) else unknown
    if kind is list:
        if not isinstance(value, list):
            return list(unknown)
        more = ['and %d more' % (len(value) - ITEMS_KEPT)] if len(value) > ITEMS_KEPT else []
        return [shown(str(item)) for item in value[:ITEMS_KEPT]] + more
    if isinstance(kind, tuple):
        if not isinstance(value, dict):
            return unknown
        kept = dict((name, plain(value.get(name), str, None)) for name in kind)
        if 'outcome' in kept:
            kept['outcome'] = kept['outcome'] or 'unknown'
        return kept
    if kind is str and isinstance(value, str):
        return shown(value)
    return kind(value) if isinstance(value, kind) else unknown


def read_error(read):
    """Why a host's read failed, in the words of what failed, on one line."""
    words = str(read.get('msg') or 'its read returned nothing')
    stderr = read.get('module_stderr')
    if isinstance(stderr, str) and stderr.strip():
        words = words.rstrip('.') + ': ' + stderr.strip().splitlines()[-1]
    return shown(' '.join(words.split()), WORDS_KEPT)


def entry(read):
    """A host's entry in the report, from the result of its yrnagent_info task: each field of its type, or
    unknown; 'reachable', false where Ansible could not reach it, and 'read_error', why the read failed."""
    if not isinstance(read, dict):
        read = {'failed': True, 'msg': 'its read left no result'}
    failed = bool(read.get('unreachable') or read.get('failed')) or not isinstance(read.get('active'), bool)
    host = dict((name, unknown if failed else plain(read.get(name), kind, unknown))
                for name, kind, unknown in FIELDS)
    host.update(reachable=not read.get('unreachable'), read_error=read_error(read) if failed else None)
    return host


def wanted_state(facts):
    """What a host's variables ask for that the controller judges, each of READ_OPTIONS, as the module
    yrnagentrun.agent.yrnagent takes it from the role: of that option's type, so that a version written 1.0 in YAML
    is "1.0", and its default where unset; 'errors', each variable that cannot be templated, with why; and
    'refused', why that module refuses them, in its words, or None. The host compares the line, the environment and
    the files itself, and says why it refuses them (yrnagent_info)."""
    wanted, given = {'errors': []}, {}
    for option in READ_OPTIONS:
        name = 'yrnagent_' + option
        value, error = variables.templated(name, lambda name=name: facts.get(name))
        if error:
            wanted['errors'].append(error)
        elif value is not None:
            given[option] = value
    checked = ArgumentSpecValidator(dict((option, request.ARGUMENTS[option]) for option in READ_OPTIONS)).validate(
        given)
    wanted.update(checked.validated_parameters)
    wanted['refused'] = checked.errors.msg if checked.error_messages else request.refusal(
        dict((option, wanted[option]) for option in READ_OPTIONS))
    return wanted


def differences(host, wanted):
    """How a host differs from the wanted state, in a few words each: the line, the environment and each file that
    its read found to differ, as what a removal leaves where the host is meant to be absent; and, where it is meant
    to run the agent, the version, where given. A version installed whose launcher the agent does not run yet is not
    the one it runs."""
    differs = ['another line' if item == 'line' else item for item in host['differs']]
    if wanted['state'] == 'present' and wanted['version'] not in ('', 'latest'):
        if host['version'] != wanted['version']:
            differs.append('version %s' % (host['version'] or 'none'))
        elif host['launcher_replaced']:
            differs.append('version %s installed, the launcher it replaced running' % host['version'])
    return differs


def package_state(host):
    """The package's state on a host, in words."""
    return PACKAGE_STATES.get(host['package'], host['package'] or 'in a state unknown')


def troubles(host, wanted, restarts_allowed=RESTARTS_ALLOWED):
    """What is not well with a host, in a few words each; empty when it is well.

    A host meant to run the agent is judged as the health gate judges it,
    against its file's line, with restarts by systemd past restarts_allowed;
    and its package must be installed. One prepared as an image, as its
    variables say, is well with its agent enabled and not started, where it
    holds no state of its own. A host meant to be absent must have
    no package and no agent. Either way, a change in flight, a last change
    that failed, anything that could not be read, a difference from the
    wanted state, and a wanted state that the module yrnagent refuses, in its
    words, or a host that lacks what the agent needs, in that module's check's
    words, make it unwell. What could not be read is named first, then what
    is refused.
    """
    if not host['reachable']:
        return ['unreachable: %s' % host['read_error']]
    if host['read_error']:
        return ['its read failed: %s' % host['read_error']]
    found = host['unreadable'] + wanted['errors'] + host['variable_errors'] + [
        refused for refused in (wanted['refused'], host['refused']) if refused]
    if wanted['state'] == 'absent':
        if host['package'] != 'not-installed':
            found.append('meant to be absent, but %s is %s' % (decide.PACKAGE, package_state(host)))
        if host['active']:
            found.append('meant to be absent, but its agent runs')
    elif wanted['state'] == 'present':
        if host['package'] != 'installed':
            found.append('%s is %s' % (decide.PACKAGE, package_state(host)))
        if host['lacks']:
            found.append(host['lacks'])
        found += decide.agent_health(host, restarts_allowed=restarts_allowed, image=wanted['image'])['troubles']
        if wanted['image'] and host['own_state']:
            found.append("prepared as an image, it holds this host's own state, which no clone may carry: " +
                         ', '.join(host['own_state']))
    if host['change_in_flight']:
        found.append('a change is in flight, or was cut short and waits to be put back')
    last = host['last_change']
    if last and last['outcome'] == 'failed':
        found.append('its last change failed, ending %s' % (last['ended'] or 'at a time unknown'))
    differs = differences(host, wanted) if wanted['state'] in ('present', 'absent') else []
    if differs:
        found.append('differs from the wanted state: %s' % ', '.join(differs))
    return found


def when(timestamp):
    """An ISO 8601 time as the table shows it."""
    return timestamp.replace('T', ' ').rstrip('Z')


def row(name, host):
    """The table's line for a host, each cell shown as the report shows text, at most CELL_WIDTH characters."""
    return tuple(shown(cell, CELL_WIDTH) for cell in cells(name, host))


def cells(name, host):
    """The cells of the table's line for a host."""
    if not host['reachable'] or host['read_error']:
        return (name, '-', '-', 'unreachable' if not host['reachable'] else 'not read', '-', '-', '-', 'no')
    version = (host['version'] or '?') if host['package'] == 'installed' else \
        'none' if host['package'] == 'not-installed' else host['package'] or '?'
    agent = 'active since %s' % when(host['since'] or '?') if host['active'] else \
        'prepared, not started' if host.get('prepared') else 'not active'
    if host['launcher_replaced']:
        agent += ', launcher replaced'
    line = '-' if not host['active'] else 'unknown' if not host['line_known'] else \
        'drifts' if host['line_drift'] else 'as its file'
    if host['differs']:
        line += ', differs: ' + ', '.join(host['differs'])
    last = host['last_change']
    change = last['outcome'] + (' ' + when(last['ended']) if last['ended'] else '') if last else ''
    if host['change_in_flight']:
        change = 'in flight' + ('; last ' + change if change else '')
    return (name, '%s/%s' % (host['release'] or '?', host['architecture'] or '?'), version, agent,
            str(host['restarts']), line, change or 'none', 'no' if host['troubles'] else 'yes')


def table(rows):
    """The rows as a table of aligned columns, its heading first."""
    widths = [max(len(cells[index]) for cells in [COLUMNS] + rows) for index in range(len(COLUMNS))]
    return '\n'.join('  '.join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()
                     for cells in [COLUMNS] + rows)


def key_troubles(name, host, texts, read, checked):
    """Where host name, meant to run the agent, is given the keys texts to trust, what is wrong with the keys its
    key file holds, as checked (keys.Keys) finds it; sets its 'repository_keys', their fingerprints, where they
    could be checked. The keys given are checked even where the host could not be read."""
    if not texts:
        return []
    if not host['reachable'] or host['read_error']:
        checked.given(texts)
        return []
    if read.get('repository_key_error') is not None:
        return [str(read['repository_key_error'])]
    content = read.get('repository_key')
    troubles, trusted = checked.host(name, texts, content if isinstance(content, str) else None)
    host['repository_keys'] = None if trusted is None else plain(trusted, list, [])
    return troubles


def judged(name, facts, read, restarts_allowed, checked):
    """Host name's entry in the report, from its variables and the result of its read, with its 'troubles', its
    key file checked by checked (keys.Keys) where keys to trust are given, and how it 'differs' from the wanted
    state."""
    host = entry(read)
    host['repository_keys'] = None
    wanted = wanted_state(facts)
    host['prepared'] = wanted['state'] == 'present' and wanted['image'] and not host['read_error'] and \
        decide.agent_health(host, image=True)['prepared']
    texts = keys.given(wanted['repository_key']) if wanted['state'] == 'present' and not wanted['refused'] else []
    found = troubles(host, wanted, restarts_allowed) + key_troubles(
        name, host, texts, read if isinstance(read, dict) else {}, checked)
    # Each in the one form that the report shows a host's text in, whatever part of it came from the host.
    host['troubles'] = [shown(trouble, WORDS_KEPT) for trouble in found]
    host['differs'] = differences(host, wanted) if host['reachable'] and not host['read_error'] else []
    return host


def none_read(names, group, groups):
    """Why a run read no host: hosts given (names), the group they come from, and the inventory's groups."""
    if names:
        return 'none of the %d hosts of group %s was read in this run' % (len(names), group)
    if group not in groups:
        return 'the inventory has no group %s: was an inventory given, and could Ansible parse it?' % group
    return 'group %s of the inventory holds no host' % group


def verdict(report, names, groups):
    """The run's verdict, in words, from its report: hosts given (names), and the inventory's groups."""
    read = report['hosts']
    unwell = ['%s (%s)' % (name, '; '.join(host['troubles'])) for name, host in read.items() if host['troubles']]
    if not read:
        words = 'no host was read: %s' % none_read(names, report['group'], groups)
    elif unwell:
        words = '%d of %d hosts are not well: %s' % (len(unwell), len(read), ', '.join(unwell))
    else:
        words = 'all %d hosts are well' % len(read) if len(read) > 1 else 'the one host read is well'
    if report['not_read']:
        words += '; a partial report: %d of the %d hosts of group %s were not read in this run: %s' % (
            len(report['not_read']), len(names), report['group'], ', '.join(report['not_read']))
    return words


def fleet_report(args, task_vars):
    """The run's report, from the hosts' reads and variables, and the table's rows. A host of the group that the
    play runs on but that has no read, as where its read had not ended, is not well; one that the play leaves
    out, as --limit does, is named in not_read."""
    hostvars, playing = task_vars['hostvars'], task_vars.get('ansible_play_hosts_all') or []
    report = {'format': FORMAT, 'generated': iso_now(), 'group': args['group'], 'hosts': {}, 'not_read': []}
    rows = []
    with keys.Keys(time.time(), decide.KEY_FILE) as checked:
        for name in args['hosts']:
            # Each host's variables are gathered anew at each lookup: once a host.
            facts = hostvars[name] if name in hostvars else {}
            if READ not in facts and name not in playing:
                report['not_read'].append(name)  # left out of this run, by --limit
                continue
            host = judged(name, facts, facts.get(READ), args['restarts_allowed'], checked)
            rows.append(row(name, host))
            host['well'] = not host['troubles']
            report['hosts'][name] = host
    report['warnings'] = [shown(warning, WORDS_KEPT) for warning in checked.warnings]
    report.update(partial=bool(report['not_read']), well=bool(rows) and all(
        host['well'] for host in report['hosts'].values()))
    report['msg'] = verdict(report, args['hosts'], task_vars.get('groups') or {})
    return report, rows


def failed_report(error, group):
    """The report of a run that could not make one, for the reason error, saying that it is not well."""
    return {'format': FORMAT, 'generated': iso_now(), 'group': group if isinstance(group, str) else 'yrnagent',
            'hosts': {}, 'not_read': [], 'warnings': [], 'partial': False, 'well': False,
            'msg': 'no report could be made: %s' % shown(' '.join(str(error).split()), WORDS_KEPT)}


class ActionModule(ActionBase):
    """Reports the fleet from the hosts' yrnagent_status_read results; returns the hosts that are not well."""

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(ARGUMENTS)
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        path = self._task.args.get('path')
        path = os.path.expanduser(path if isinstance(path, str) else ARGUMENTS['path']['default'])
        try:
            args = self.validate_argument_spec(ARGUMENTS)[1]
            path = args['path']
            report, rows = fleet_report(args, task_vars)
        except Exception as error:  # pylint: disable=broad-except
            # A setting mistyped, or anything else that keeps this run from judging the fleet: its report says so,
            # and no report of an earlier run stays behind to say that the fleet is well.
            report, rows = failed_report(error, self._task.args.get('group')), []
        if rows:
            display.display(table(rows))
        display.display(report['msg'])
        result.update(changed=False, path=os.path.abspath(path), hosts=len(rows), well=report['well'],
                      partial=report['partial'], msg=report['msg'], unwell=dict(
                          (name, '; '.join(host['troubles'])) for name, host in report['hosts'].items()
                          if host['troubles']))
        if report['warnings']:
            result['warnings'] = list(report['warnings'])
        try:
            durable.write(path, (json.dumps(report, indent=2, sort_keys=True) + '\n').encode('utf-8'))
        except (IOError, OSError) as error:
            try:
                os.unlink(path)
            except OSError:
                pass  # none there, or a folder: nothing that a reader could take for this run's report
            result.update(failed=True, msg='cannot write the report %s: %s; %s' % (
                path, error.strerror or error, report['msg']))
            return result
        if not rows:
            result['failed'] = True
        return result
