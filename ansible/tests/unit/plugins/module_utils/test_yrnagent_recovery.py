# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""Changes cut short on the fake host, by a power cut, SIGTERM, a stop of their unit or a full disk, at any step,
and put back at boot or by the next run: dpkg left to end, the files put back at once, the record kept until all
is back, records this code cannot read kept and named, and no scratch copy of the agent's line left."""

from __future__ import absolute_import, division, print_function

import json
import os

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import (ALTERED, CUT_POINTS, KEPT, REMOVAL, SECRET_FILE, PowerCut, as_before, as_before_or_committed,
                       assert_altered, assert_runs, cut_in_half, cut_short, request)

__metaclass__ = type


def test_the_power_cuts_below_try_each_command_that_changes_the_host(host, enabled):
    assert not transaction.perform(request(**ALTERED))['failed']
    assert host.changing == CUT_POINTS


@pytest.mark.parametrize('cut_at', range(1, CUT_POINTS + 1))
def test_a_power_cut_anywhere_leaves_the_host_as_before_or_as_committed_once_booted(host, enabled, cut_at):
    files = host.files()
    host.cut_at = cut_at
    with pytest.raises(PowerCut):
        transaction.perform(request(**ALTERED))
    recorded = transaction.Record.load()
    committed = host.package['version'] == '1.0.1' and (recorded is None or recorded.data.get('committed'))
    assert host.reboot() in (0, None)
    assert transaction.Record.load() is None
    if committed:
        assert host.files()[decide.PIN_FILE]['content'] == decide.pin_text('1.0.1')
        assert_runs(host, '/opt/agent --new')
        assert_altered(host)
        return
    as_before(host, files)
    if recorded:
        kept = system.last_change()
        assert kept['outcome'] == 'interrupted' and kept['message'].startswith('interrupted during '), kept
        assert kept['message'].split('\n')[0].endswith('put back at boot') or ', put back at boot: ' in kept['message']


@pytest.mark.parametrize('cut_at', range(1, CUT_POINTS + 1, 3))
def test_the_next_run_puts_back_a_change_cut_short_then_changes(host, cut_at):
    host.cut_at = cut_at
    with pytest.raises(PowerCut):
        transaction.perform(request(**ALTERED))
    recorded = transaction.Record.load()
    result = transaction.perform(request(**ALTERED))
    assert not result['failed'], result['msg']
    assert_runs(host, '/opt/agent --new')
    assert_altered(host)
    assert host.package['version'] == '1.0.1'
    said = 'applied; its end, cut short, was ended by the next run' if recorded and recorded.data.get('committed') \
        else 'interrupted during '
    assert [note for note in result['notes'] if note.startswith(said)] == ([result['notes'][0]] if recorded else [])


@pytest.mark.parametrize('state', ['stopping', 'running'], ids=['a shutdown', 'a stop by hand'])
def test_sigterm_puts_the_files_back_at_once_and_leaves_the_rest_to_the_boot(host, state):
    files = host.files()
    host.state = state
    host.stop_during = 'systemctl start yrnagent'
    result = transaction.perform(request(command='/opt/agent --new dies'))
    assert result['failed'] and result['msg'].startswith('interrupted during restarting the agent'), result['msg']
    if state == 'running':
        assert 'by a stop while the host runs, and rolled back as a failure is' in result['msg']
        as_before(host, files, 'disabled', 'rolled back')
        return
    assert 'put back at once: put back /etc/apt/preferences.d/yrnagent' in result['msg']
    assert host.files()[decide.PIN_FILE] == files[decide.PIN_FILE]
    assert transaction.Record.load().data['interrupted'].startswith('restarting the agent')
    assert host.reboot() == 0
    assert host.files() == files and host.package['version'] == '1.0.0'
    assert system.last_change()['message'].startswith('interrupted during restarting the agent')


@pytest.mark.parametrize('wanted, command, during, left', [
    (request(), 'apt-get install', 'installing yrnagentrun 1.0.1', {'status': 'installed', 'version': '1.0.1'}),
    (request(**REMOVAL), 'apt-get purge', 'purging yrnagentrun', {'status': 'not-installed', 'version': ''}),
    (request(command='/opt/agent --new dies'), 'dpkg --install', 'restarting the agent (the agent ran another command '
     'line), while rolling back after it failed: the agent wrote:\n  agent: giving up\nhealth gate: the service is '
     'inactive, not active', {'status': 'installed', 'version': '1.0.0'}),
], ids=['an upgrade', 'a removal', "a rollback's reinstall"])
@pytest.mark.parametrize('state', ['stopping', 'running'], ids=['a shutdown', 'a stop by hand'])
def test_a_stop_lets_dpkg_end_then_puts_the_files_back_and_leaves_the_rest_to_the_boot(host, enabled, wanted, command,
                                                                                       during, left, state):
    files = host.files()
    host.command_seconds = 100  # longer than systemd gives a unit to stop by default
    host.stop_during, host.state = command, state
    result = transaction.perform(wanted)
    if state == 'running':
        assert result['failed'] and result['msg'].startswith('interrupted during %s by a stop while the host runs, and '
                                                             'rolled back' % during.split(',')[0]), result['msg']
        assert 'The rollback failed' not in result['msg']
        as_before(host, files, outcome='rolled back')
        return
    assert result['failed'] and result['msg'].startswith('interrupted during ' + during), result['msg']
    assert host.package == left, 'dpkg ended its work'
    assert host.files()[decide.PIN_FILE] == files[decide.PIN_FILE], 'the files put back at once'
    assert transaction.Record.load() is not None
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('by', ['boot', 'run', 'run, by hand'])
def test_a_stop_of_a_recovery_lets_dpkg_end_and_keeps_the_record(host, enabled, by):
    files = host.files()
    cut_short(host)
    host.command_seconds = 100
    host.stop_during = 'dpkg --install'
    if by == 'boot':
        assert host.reboot() == 1
    elif by == 'run, by hand':
        result = transaction.perform(request())
        assert result['failed'] and result['msg'].startswith('interrupted by a stop while the host runs, once it had '
                                                             'put back a change cut short'), result['msg']
        as_before(host, files, outcome='interrupted')
        return
    else:
        host.state = 'stopping'
        result = transaction.perform(request())
        assert result['failed'] and result['changed'] and result['msg'].startswith(
            'interrupted while putting back a change cut short on this host; its record stays'), result['msg']
    assert host.package == {'status': 'installed', 'version': '1.0.0'}, 'dpkg ended its work'
    assert transaction.Record.load() is not None
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('kept', [True, False], ids=['its package file kept', 'none could be kept'])
def test_a_removal_cut_short_after_the_purge_boots_its_agent_with_its_file(host, enabled, capsys, kept):
    files = host.files()
    if not kept:
        host.fail('apt-get download', 'E: Failed to fetch')
    cut_short(host, 'write ' + decide.SOURCES_FILE, request(**REMOVAL))
    assert host.package['status'] == 'not-installed'
    assert host.reboot() == 0
    if kept:
        as_before(host, files)
        return
    assert 'after its purge, finished at boot, as no package file of yrnagentrun 1.0.0 was kept to put it back: ' \
        'removed %s' % decide.SOURCES_FILE in capsys.readouterr().out
    assert [path for path in (decide.SOURCES_FILE, decide.KEY_FILE, decide.PIN_FILE, program.RECOVERY_UNIT_FILE,
                              system.STATE_DIR) if os.path.exists(host.root + path)] == []
    assert not transaction.perform(request(**REMOVAL))['failed']


@pytest.mark.parametrize('fault, status, said, next_run_puts_back', [
    (lambda host, patch: setattr(host, 'dpkg_locked_until', host.clock.now + 100), 0, 'put back yrnagentrun 1.0.0',
     None),
    (lambda host, patch: os.unlink(host.root + KEPT % '1.0.0'), 1, 'cannot read %s: No such file' % (KEPT % '1.0.0'),
     True),
    (cut_in_half, 1, 'its SHA-256 differs', True),
    (lambda host, patch: host.fail('dpkg --configure', 'dpkg: error processing package yrnagentrun'), 1,
     'dpkg --configure -a: dpkg: error processing package', True),
    (lambda host, patch: setattr(host, 'full_on', decide.PIN_FILE), 1, 'cannot write /etc/apt/preferences.d/yrnagent',
     True),
    (lambda host, patch: (os.unlink(host.root + KEPT % '1.0.0'), setattr(host, 'published', ['1.0.1'])), 1,
     'cannot read %s: No such file' % (KEPT % '1.0.0'), False),
    (lambda host, patch: (host.package.update(status='half-configured', version='1.0.1'), host.configure_at_boot()),
     0, 'put back yrnagentrun 1.0.0', None),
    (lambda host, patch: os.unlink(host.root + KEPT % '1.0.0'), 1, 'cannot read %s: No such file' % (KEPT % '1.0.0'),
     'then refuses its own request'),
], ids=["dpkg's lock held 100 s", 'the kept file gone', 'the kept file cut short', 'dpkg --configure -a failing',
        'a full disk', 'the kept file gone and its version withdrawn',
        "another program's dpkg at boot starting the agent from the postinst",
        'the kept file gone, the next run then refusing its own request'])
def test_a_recovery_keeps_what_it_could_not_finish_and_the_next_run_puts_it_back_first(host, enabled, monkeypatch,
                                                                                       capsys, fault, status, said,
                                                                                       next_run_puts_back):
    files = host.files()
    cut_short(host)
    fault(host, monkeypatch)
    assert host.reboot() == status
    journal = capsys.readouterr().out
    assert said in journal
    if next_run_puts_back is None:
        as_before(host, files)
        assert not service.service_state()['stale'], 'the agent runs the launcher put back'
        return
    assert transaction.Record.load() is not None
    kept = system.last_change()
    assert kept['outcome'] == 'failed' and said in kept['message'], kept
    result = transaction.perform(request(version='1.0.2') if next_run_puts_back == 'then refuses its own request'
                                 else request())
    if next_run_puts_back == 'then refuses its own request':
        assert result['failed'] and result['changed'] and result['msg'].startswith(
            'yrnagentrun 1.0.2 is not published in http://apt.example.net\nNothing else was changed, once a change '
            'cut short was put back: interrupted during installing yrnagentrun 1.0.1, put back by the next run: '), \
            result['msg']
        assert 'put back yrnagentrun 1.0.0 from the repository; started the agent again' in result['msg']
        as_before(host, files)
    elif next_run_puts_back:
        assert not result['failed'], result['msg']
        assert result['restart'] == 'the agent ran another command line', 'the agent ran again before the plan'
        assert result['notes'][0].startswith('interrupted during installing yrnagentrun 1.0.1, put back by the next '
                                             'run')
        assert transaction.Record.load() is None and host.package['version'] == '1.0.1'
    else:
        assert result['failed'] and result['msg'].startswith(
            'a change cut short on this host could not be put back: interrupted during installing'), result['msg']
        assert 'could not put back yrnagentrun 1.0.0' in result['msg']
        assert transaction.Record.load() is not None


def altered(record, value, *keys):
    """The record with what keys lead to in it replaced by value."""
    where = record = json.loads(json.dumps(record))
    for key in keys[:-1]:
        where = where[key]
    where[keys[-1]] = value
    return record


@pytest.mark.parametrize('made, said', [
    (lambda record: b'{"format": 1, "started": "2025-', 'it is no JSON'),
    (lambda record: b'[' * 100000, 'it is no JSON'),
    (lambda record: b'[]', 'it holds no record but a JSON list'),
    (lambda record: dict(record, format=7, program='later'), 'it is in format 7, which this code (format 2) does not '
     'know (written by program later)'),
    (lambda record: dict((name, value) for name, value in record.items() if name != 'wanted'),
     'its field wanted is missing'),
    (lambda record: dict(record, steps=[{'step': 'reboot'}]), 'it holds a step this code does not know'),
    (lambda record: altered(record, 'not base64!', 'before', 'files', decide.DEFAULT_FILE, 'content'),
     'the state it holds of /etc/default/yrnagent is not one this code reads'),
    (lambda record: altered(record, {'content': None}, 'before', 'files', decide.PIN_FILE),
     'the state it holds of /etc/apt/preferences.d/yrnagent is not one this code reads'),
    (lambda record: altered(record, 'written', 'steps', 0, 'state'), 'it holds a step this code does not know'),
    (lambda record: altered(record, {}, 'before', 'package'), 'its field before.package.status is missing'),
    (lambda record: altered(record, {}, 'before', 'service'), 'its field before.service.active is missing'),
    (lambda record: altered(record, 'kept', 'kept'), 'its field kept is missing'),
    (lambda record: altered(record, {'version': '1.0.0'}, 'kept'), 'its field kept.path is missing'),
    (lambda record: altered(record, 'yes', 'committed'), 'its field committed is of another type'),
    (lambda record: altered(record, [], 'before', 'agent', 'existed'), 'its field before.agent.existed is missing'),
    (lambda record: dict(record, steps=[{'step': 'agent file', 'path': '/etc/shadow'}]),
     'it holds a step this code does not know'),
    (lambda record: altered(record, ['/etc/shadow'], 'wanted', 'files'),
     "its field wanted.files does not name the agent's files that the change read"),
    (lambda record: altered(record, True, 'before', 'agent', 'existed', decide.LAUNCHER),
     "it names '/usr/sbin/YRNAgentRun' among the agent's files, which cannot be one"),
], ids=['torn', 'nested deeply', 'a list', 'a later format', 'another shape', 'an unknown step', 'a file not base64',
        'a file with no mode', "a file step's state not a file's", 'no package', 'no service', 'kept as text',
        'kept with no path', 'committed as text', "the agent's files as a list", 'an agent file not recorded',
        'a file asked for not read', 'a file of the package among the agent\'s'])
def test_a_record_this_code_cannot_read_is_kept_and_named_by_the_next_run_and_the_boot(host, enabled, capsys, made,
                                                                                       said):
    content = made(cut_short(host))
    content = content if isinstance(content, bytes) else json.dumps(content).encode()
    system.write_file(system.RECORD, decide.owned_file(content, 0o600))
    status = host.package
    result = transaction.perform(request())
    assert result['failed'] and result['msg'].startswith(
        '/var/lib/yrnagent/record.json, the record of a change cut short, cannot be read by this code: ' + said), \
        result['msg']
    assert result['msg'].endswith('Nothing was changed.')
    assert host.package == status
    assert host.reboot() == 1
    assert said in capsys.readouterr().out
    assert system.read_file(system.RECORD)['content'] == content


def test_a_record_of_the_first_format_is_put_back(host, enabled):
    files = host.files()
    record = cut_short(host)
    for name in ('format', 'program', 'kept'):
        del record[name]
    system.write_file(system.RECORD, decide.owned_file(json.dumps(record).encode(), 0o600))
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('at', range(1, CUT_POINTS + 1))
@pytest.mark.parametrize('fault, said', [('full_at', ''), ('stop_at', 'interrupted')], ids=['a full disk', 'a stop'])
def test_a_full_disk_or_a_stop_at_any_step_leaves_the_host_whole_and_says_what_happened(host, enabled, fault, said,
                                                                                        at):
    files = host.files()
    setattr(host, fault, at)
    result = transaction.perform(request(**ALTERED))
    assert host.package['status'] == 'installed', 'dpkg never cut short'
    assert result['msg'].startswith(said) if result['failed'] else result['done'] and result['changed'], result
    assert host.reboot() in (0, None)
    as_before_or_committed(host, files, result)


@pytest.mark.parametrize('path', [system.RECORD, decide.DEFAULT_FILE, decide.ENVIRONMENT_FILE, SECRET_FILE])
@pytest.mark.parametrize('then', ['boot', 'run'])
def test_no_scratch_copy_of_the_agents_line_or_secrets_outlives_a_power_cut(host, enabled, path, then):
    folder = host.root + os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    operators = sorted('.%s.%s' % (os.path.basename(path), end) for end in ('swp', 'bak', 'orig.yrnagent-part'))
    for name in operators:
        host.write(os.path.join(os.path.dirname(path), name), b'an operator\'s file')
    host.after_rename = (path, 'cut')
    with pytest.raises(PowerCut):
        transaction.perform(request(**ALTERED))
    scratch = [name for name in os.listdir(folder) if name.startswith('.') and name not in operators and
               not name.endswith(secrets.BEFORE)]
    assert len(scratch) == 1
    host.reboot()
    if then == 'run':
        transaction.perform(request(**ALTERED))
    assert sorted(name for name in os.listdir(folder) if name.startswith('.')) == operators
