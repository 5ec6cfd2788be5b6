# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""Whole changes on the fake host at their edges: a stop during each package command, a removal that fails after the
purge, a recovery that fails at each undo, records this code cannot read, a full disk and a signal at each step, the
package files kept, and the program kept with its record."""

from __future__ import absolute_import, division, print_function

import json
import os
import subprocess
import sys

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import LINE, FakeHost, PowerCut
from test_yrnagent_change import CUT_POINTS, KEPT, assert_runs, fail_write_once, request

__metaclass__ = type

REMOVAL = dict(state='absent', command='')


@pytest.fixture
def host(tmp_path, monkeypatch):
    made = FakeHost(str(tmp_path), monkeypatch)
    made.service['enabled'] = 'enabled'
    return made


def as_before(host, files, enabled='enabled'):
    """The host as the fake made it: its files, 1.0.0, the service's enablement, the agent running LINE; no
    record, and dpkg with nothing half done."""
    assert host.files() == files
    assert (host.package, host.service['enabled']) == ({'status': 'installed', 'version': '1.0.0'}, enabled)
    assert_runs(host, LINE)
    assert transaction.Record.load() is None


def as_before_or_committed(host, files, result):
    """The host as before, the change failed; or as the change leaves it, and the change said it was applied."""
    if host.package['version'] == '1.0.1':
        assert not result['failed'], result['msg']
        assert host.files()[decide.PIN_FILE]['content'] == decide.pin_text('1.0.1')
        assert_runs(host, '/opt/agent --new')
    else:
        assert result['failed'], result
        as_before(host, files)


@pytest.mark.parametrize('wanted, command, during, left', [
    (request(), 'apt-get install', 'installing yrnagentrun 1.0.1', {'status': 'installed', 'version': '1.0.1'}),
    (request(**REMOVAL), 'apt-get purge', 'purging yrnagentrun', {'status': 'not-installed', 'version': ''}),
    (request(command='/opt/agent --new dies'), 'dpkg --install', 'restarting the agent (the agent ran another command '
     'line), while rolling back after it failed: health gate: the service is inactive, not active',
     {'status': 'installed', 'version': '1.0.0'}),
], ids=['an upgrade', 'a removal', "a rollback's reinstall"])
def test_a_stop_lets_dpkg_end_then_puts_the_files_back_and_leaves_the_rest_to_the_boot(host, wanted, command, during,
                                                                                       left):
    files = host.files()
    host.command_seconds = 100  # longer than systemd gives a unit to stop by default
    host.stop_during = command
    result = transaction.perform(wanted)
    assert result['failed'] and result['msg'].startswith('interrupted during ' + during), result['msg']
    assert host.package == left, 'dpkg ended its work'
    assert host.files()[decide.PIN_FILE] == files[decide.PIN_FILE], 'the files put back at once'
    assert transaction.Record.load() is not None
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('by', ['boot', 'run'])
def test_a_stop_of_a_recovery_lets_dpkg_end_and_keeps_the_record(host, by):
    files = host.files()
    host.cut_on = 'apt-get install'
    with pytest.raises(PowerCut):
        transaction.perform(request())
    host.command_seconds = 100
    host.stop_during = 'dpkg --install'
    if by == 'boot':
        assert host.reboot() == 1
    else:
        result = transaction.perform(request())
        assert result['failed'] and result['changed'] and result['msg'].startswith(
            'interrupted while putting back a change cut short on this host; its record stays'), result['msg']
    assert host.package == {'status': 'installed', 'version': '1.0.0'}, 'dpkg ended its work'
    assert transaction.Record.load() is not None
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('enabled', ['enabled', 'disabled'])
@pytest.mark.parametrize('failure', [
    lambda host, patch: fail_write_once(patch, decide.SOURCES_FILE),
    lambda host, patch: fail_write_once(patch, decide.PIN_FILE),
    lambda host, patch: host.fail('systemctl daemon-reload', 'Failed to reload daemon'),
], ids=['the entry', 'the pin', "systemd's reload"])
def test_a_removal_that_fails_after_the_purge_puts_back_the_agents_file_enablement_and_agent(host, monkeypatch, failure,
                                                                                             enabled):
    host.service['enabled'] = enabled
    files = host.files()
    failure(host, monkeypatch)
    result = transaction.perform(request(**REMOVAL))
    assert result['failed'] and 'The rollback failed' not in result['msg'], result['msg']
    assert 'put back /etc/default/yrnagent' in result['msg']
    as_before(host, files, enabled)
    assert system.last_change()['outcome'] == 'rolled back'


def test_a_removal_cut_short_after_the_purge_boots_its_agent_with_its_file(host):
    files = host.files()
    host.cut_on = 'write ' + decide.SOURCES_FILE
    with pytest.raises(PowerCut):
        transaction.perform(request(**REMOVAL))
    assert host.package['status'] == 'not-installed'
    assert host.reboot() == 0
    as_before(host, files)


def withdrawn_and_gone(host, monkeypatch):
    os.unlink(host.root + KEPT % '1.0.0')
    host.published = ['1.0.1']


def cut_in_half(host, monkeypatch):
    with open(host.root + KEPT % '1.0.0', 'r+b') as stream:
        stream.truncate(20)


@pytest.mark.parametrize('fault, status, said, next_run_puts_back', [
    (lambda host, patch: setattr(host, 'dpkg_locked_until', host.clock.now + 100), 0, 'put back yrnagentrun 1.0.0',
     None),
    (lambda host, patch: os.unlink(host.root + KEPT % '1.0.0'), 1, 'cannot read %s: No such file' % (KEPT % '1.0.0'),
     True),
    (cut_in_half, 1, 'its SHA-256 differs', True),
    (lambda host, patch: host.fail('dpkg --configure', 'dpkg: error processing package yrnagentrun'), 1,
     'dpkg --configure -a: dpkg: error processing package', True),
    (lambda host, patch: fail_write_once(patch, decide.PIN_FILE), 1, 'cannot write /etc/apt/preferences.d/yrnagent',
     True),
    (withdrawn_and_gone, 1, 'cannot read %s: No such file' % (KEPT % '1.0.0'), False),
], ids=["dpkg's lock held 100 s", 'the kept file gone', 'the kept file cut short', 'dpkg --configure -a failing',
        'a full disk', 'the kept file gone and its version withdrawn'])
def test_a_recovery_keeps_what_it_could_not_finish_and_the_next_run_puts_it_back_first(host, monkeypatch, capsys,
                                                                                       fault, status, said,
                                                                                       next_run_puts_back):
    files = host.files()
    host.cut_on = 'apt-get install'
    with pytest.raises(PowerCut):
        transaction.perform(request())
    fault(host, monkeypatch)
    assert host.reboot() == status
    journal = capsys.readouterr().out
    assert said in journal
    if next_run_puts_back is None:
        as_before(host, files)
        return
    assert transaction.Record.load() is not None
    kept = system.last_change()
    assert kept['outcome'] == 'failed' and said in kept['message'], kept
    result = transaction.perform(request())
    if next_run_puts_back:
        assert not result['failed'], result['msg']
        assert result['notes'][0].startswith('interrupted during installing yrnagentrun 1.0.1, put back by the next '
                                             'run')
        assert transaction.Record.load() is None and host.package['version'] == '1.0.1'
    else:
        assert result['failed'] and result['msg'].startswith(
            'a change cut short on this host could not be put back: interrupted during installing'), result['msg']
        assert 'could not put back yrnagentrun 1.0.0' in result['msg']
        assert transaction.Record.load() is not None


def a_record(host):
    """A record as a change cut short in its install leaves it."""
    host.cut_on = 'apt-get install'
    with pytest.raises(PowerCut):
        transaction.perform(request())
    return json.loads(system.read_file(system.RECORD)['content'].decode())


def altered(record, value, *keys):
    """The record with what keys lead to in it replaced by value."""
    record = json.loads(json.dumps(record))
    where = record
    for key in keys[:-1]:
        where = where[key]
    where[keys[-1]] = value
    return record


@pytest.mark.parametrize('made, said', [
    (lambda record: b'{"format": 1, "started": "2025-', 'it is no JSON'),
    (lambda record: b'[' * 100000, 'it is no JSON'),
    (lambda record: b'[]', 'it holds no record but a JSON list'),
    (lambda record: dict(record, format=7, program='later'), 'it is in format 7, which this code (format 1) does not '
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
], ids=['torn', 'nested deeply', 'a list', 'a later format', 'another shape', 'an unknown step', 'a file not base64',
        'a file with no mode', "a file step's state not a file's", 'no package', 'no service', 'kept as text',
        'kept with no path'])
def test_a_record_this_code_cannot_read_is_kept_and_named_by_the_next_run_and_the_boot(host, capsys, made, said):
    content = made(a_record(host))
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


def test_a_record_of_the_first_format_is_put_back(host):
    files = host.files()
    record = a_record(host)
    for name in ('format', 'program', 'kept'):
        del record[name]
    system.write_file(system.RECORD, decide.owned_file(json.dumps(record).encode(), 0o600))
    assert host.reboot() == 0
    as_before(host, files)


@pytest.mark.parametrize('full_at', range(1, CUT_POINTS + 1))
def test_a_full_disk_at_any_write_leaves_the_host_whole_and_says_what_happened(host, full_at):
    files = host.files()
    host.full_at = full_at
    result = transaction.perform(request())
    if not result['failed']:
        assert result['done'] and result['changed']
    assert host.reboot() in (0, None)
    as_before_or_committed(host, files, result)


@pytest.mark.parametrize('stop_at', range(1, CUT_POINTS + 1))
def test_a_stop_at_any_step_is_an_interruption_that_the_boot_finishes(host, stop_at):
    files = host.files()
    host.stop_at = stop_at
    result = transaction.perform(request())
    assert host.package['status'] == 'installed', 'dpkg never cut short'
    assert not result['failed'] or result['msg'].startswith('interrupted'), result['msg']
    assert host.reboot() in (0, None)
    as_before_or_committed(host, files, result)


@pytest.mark.parametrize('path', [system.RECORD, decide.DEFAULT_FILE])
@pytest.mark.parametrize('then', ['boot', 'run'])
def test_no_scratch_copy_of_the_agents_line_outlives_a_power_cut(host, path, then):
    folder = host.root + os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    operators = sorted('.%s.%s' % (os.path.basename(path), end) for end in ('swp', 'bak', 'orig.yrnagent-part'))
    for name in operators:
        host.write(os.path.join(os.path.dirname(path), name), b'an operator\'s file')
    host.after_rename = (path, 'cut')
    with pytest.raises(PowerCut):
        transaction.perform(request())
    scratch = [name for name in os.listdir(folder) if name.startswith('.') and name not in operators]
    assert len(scratch) == 1
    host.reboot()
    if then == 'run':
        transaction.perform(request())
    assert sorted(name for name in os.listdir(folder) if name.startswith('.')) == operators


def truncate_kept_before_install(host, monkeypatch):
    installing = apt.apt_get

    def damaging(arguments, lists, wait):
        cut_in_half(host, monkeypatch)
        installing(arguments, lists, wait)
    monkeypatch.setattr(apt, 'apt_get', damaging)


@pytest.mark.parametrize('arrange, rolled_back', [
    (lambda host, patch: host.write('/var/cache/apt/archives/yrnagentrun_1.0.0_amd64.deb', b'Package: yrnagentrun\n'
                                    b'Version: 1.0.0\n'), 'from ' + KEPT % '1.0.0'),
    (lambda host, patch: (os.makedirs(host.root + apt.ARCHIVES), host.deb(host.root + apt.ARCHIVES, '1.0.0'),
                          cut_in_half(host, patch)), 'from ' + KEPT % '1.0.0'),
    (lambda host, patch: (os.makedirs(host.root + apt.ARCHIVES), host.write(KEPT % '1.0.0', host.deb_content(
        '1.0.0').replace(b'amd64\n', b'amd64\nNote: another build\n'))), 'from ' + KEPT % '1.0.0'),
    (truncate_kept_before_install, 'from the repository'),
], ids=["apt's copy cut short", 'a kept file cut short', "a file other than the index's", 'damaged after it was kept'])
def test_the_package_file_a_rollback_uses_is_whole_and_the_one_signed(host, monkeypatch, arrange, rolled_back):
    files = host.files()
    arrange(host, monkeypatch)
    result = transaction.perform(request(command='/opt/agent --new dies'))
    assert 'put back yrnagentrun 1.0.0 ' + rolled_back in result['msg'], result['msg']
    assert 'The rollback failed' not in result['msg']
    as_before(host, files)
    assert system.read_file(KEPT % '1.0.0')['content'] == host.deb_content('1.0.0'), 'the file the index lists, kept'


def test_an_upgrade_whose_version_cannot_be_kept_is_refused_before_its_first_step(host):
    files = host.files()
    host.fail('apt-get download', 'E: Failed to fetch http://apt.example.net/pool/yrnagentrun_1.0.0_amd64.deb')
    result = transaction.perform(request())
    assert result['failed'] and result['msg'].startswith(
        'no whole package file of yrnagentrun 1.0.0 can be kept here for a rollback: apt-get download: E: Failed '
        'to fetch'), result['msg']
    assert result['msg'].endswith('Nothing was changed.')
    assert not result['changed']
    as_before(host, files)


def test_the_program_is_switched_whole_and_never_while_a_record_it_wrote_waits(host, monkeypatch):
    sources = dict((name, '# %s\n' % name) for name in program.MODULES)
    first = program.stage_program(sources)
    assert program.stage_program(sources) == first
    assert sorted(os.listdir(host.root + program.PROGRAMS_DIR)) == [os.path.basename(first)]
    steps_module = '/' + program.MODULES_PATH + '/yrnagent_steps.py'
    host.write(first + steps_module, b'# an earlier version, written through the link\n')
    again = program.stage_program(sources)
    assert again.startswith(first + '-') and system.read_file(again + steps_module)['content'] == b'# yrnagent_steps\n'
    assert program.stage_program(sources) == again
    first = again
    os.makedirs(host.root + program.PROGRAM_DIR)  # where an earlier version of this code kept it
    monkeypatch.setattr(program, 'PROGRAM', os.path.basename(first))
    assert not transaction.perform(request(version=''))['failed']
    assert os.readlink(host.root + program.PROGRAM_DIR) == 'programs/' + os.path.basename(first)
    record = a_record(host)
    assert record['program'] == os.path.basename(first) and record['format'] == decide.RECORD_FORMAT
    system.write_file(system.RECORD, decide.owned_file(json.dumps(dict(record, format=2)).encode(), 0o600))
    second = program.stage_program(dict(sources, yrnagent_change='# another\n'))
    monkeypatch.setattr(program, 'PROGRAM', os.path.basename(second))
    assert transaction.perform(request(version='1.0.0'))['failed']
    assert os.readlink(host.root + program.PROGRAM_DIR) == 'programs/' + os.path.basename(first)


def test_the_program_kept_runs_alone_with_every_module_it_needs(host):
    folder = program.stage_program(program.program_sources())
    ran = subprocess.run([sys.executable, '-I', '-S', host.root + folder + '/' + program.ENTRY_NAME],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
    assert (ran.returncode, ran.stderr.decode()) == (2, 'usage: yrnagent-change change FOLDER | recover\n')
