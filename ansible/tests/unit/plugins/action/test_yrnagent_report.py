# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The fleet's status: each host read on the fake host and judged, its line in the table, and the report written
by whole runs of the action."""

from __future__ import absolute_import, division, print_function

import errno
import json
import os
import subprocess
import sys
from unittest.mock import MagicMock

import pytest
from ansible.parsing.dataloader import DataLoader
from ansible.template import Templar
from ansible.vars.hostvars import HostVarsVars
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_info as info
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_report as report
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_key_rules as rules
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_keys as keys
from fake_host import HOST_STATES, KEYS_UNTIL, SECRET, URL, collection_with, trusted

__metaclass__ = type

# Each host read with its service enabled, as the package's first install leaves it.
pytestmark = pytest.mark.usefixtures('enabled')


def read_of(host, variables=None):
    """What Ansible registers of the host's yrnagent_info task, its action given the host's variables: its result,
    through JSON."""
    variables = trusted(variables or {})
    render = Templar(loader=DataLoader(), variables=variables).template
    return json.loads(json.dumps(info.registered(variables, render, {}, lambda arguments: status.agent_status(
        **arguments))))


def host_variables(variables):
    """A host's variables as hostvars gives them, each templated as it is read."""
    try:
        return HostVarsVars(trusted(variables), DataLoader(), 'agent-01')
    except TypeError:  # before 2.19, which names the host
        return HostVarsVars(variables, DataLoader())


@pytest.mark.parametrize('made, variables, well, words', [state[1:2] + state[3:] for state in HOST_STATES],
                         ids=[state[0] for state in HOST_STATES])
def test_the_status_judges_each_host_and_shows_it(host, within_seconds, made, variables, well, words):
    if made:
        made(host)
    entry = report.entry(read_of(host, variables))
    wanted = report.wanted_state(host_variables(variables))
    found = report.troubles(entry, wanted)
    assert (found == []) == well, found
    assert words is None or any(words in said for said in found), found
    entry.update(differs=report.differences(entry, wanted), troubles=found)
    cells = report.row('agent-01', entry)
    assert len(cells) == len(report.COLUMNS) and cells[-1] == ('yes' if well else 'no')
    lines = report.table([cells]).splitlines()
    assert len(lines) == 2 and lines[1].startswith('agent-01'), 'one line a host'
    assert all(len(cell) <= report.CELL_WIDTH and cell.isprintable() for cell in cells), cells
    assert SECRET not in json.dumps(entry) + lines[1] and len(json.dumps(entry)) < 10000


# What Ansible registered for a host's read, and what the status says of it.
READS = [
    ({'unreachable': True, 'changed': False,
      'msg': 'Failed to connect to the host via ssh: ssh: connect to host 127.0.0.1 port 42202: Connection refused'},
     'unreachable', 'unreachable: Failed to connect to the host via ssh: ssh: connect to host 127.0.0.1 port 42202'),
    ({'failed': True, 'msg': 'The module failed to execute correctly, you probably need to set the interpreter.',
      'module_stderr': '/bin/sh: 1: /usr/bin/python3: not found\n', 'rc': 127},
     'not read', 'its read failed: The module failed to execute correctly, you probably need to set the interpreter: '
     '/bin/sh: 1: /usr/bin/python3: not found'),
    ({'failed': True, 'msg': 'Missing sudo password'}, 'not read', 'its read failed: Missing sudo password'),
    ({'failed': True, 'msg': 'The yrnagentrun.agent.yrnagent_info action failed to execute in the expected time frame '
                             '(60) and was terminated'}, 'not read',
     'its read failed: The yrnagentrun.agent.yrnagent_info action failed to execute in the expected time frame (60)'),
    ({'failed': True, 'msg': 'x' * 1000}, 'not read', 'its read failed: ' + 'x' * 397 + '...'),
    ({'changed': False}, 'not read', 'its read failed: its read returned nothing'),
    (['not', 'a', 'result'], 'not read', 'its read failed: its read left no result'),
]


@pytest.mark.parametrize('read, agent, words', READS)
def test_a_read_that_failed_is_named_with_why(read, agent, words):
    entry = report.entry(read)
    found = report.troubles(entry, report.wanted_state({}))
    assert len(found) == 1 and found[0].startswith(words), found
    entry.update(differs=[], troubles=found)
    assert report.row('agent-02', entry)[3::4] == (agent, 'no')


def test_a_read_of_another_shape_is_shown_as_unknown(host):
    read = dict(status.agent_status(), restarts='2', since=7, release=None, last_change=['applied'], unreadable='x',
                line_known=True, line_drift='no', pid_file=102)
    entry = report.entry(read)
    assert (entry['restarts'], entry['since'], entry['last_change'], entry['unreadable']) == (0, None, None, [])
    found = report.troubles(entry, report.wanted_state({}))
    entry.update(differs=[], troubles=found)
    assert found and report.row('agent-03', entry)[1:3] == ('?/amd64', '1.0.0')


def run(arguments, reads, groups=None, variables=None, playing=None):
    """A whole run of the action, on the controller, over hosts whose reads are given, in a play on the hosts given
    (playing), those with a read by default."""
    hostvars = dict((name, dict(variables or {}, **({report.READ: read} if read is not None else {})))
                    for name, read in reads.items())
    task = MagicMock(args=arguments, check_mode=False, async_val=0)
    action = report.ActionModule(task, MagicMock(), MagicMock(), loader=None, templar=None, shared_loader_obj=None)
    return action.run(task_vars={'hostvars': hostvars,
                                 'groups': {'yrnagent': list(reads)} if groups is None else groups,
                                 'ansible_play_hosts_all': [name for name in reads if reads[name] is not None]
                                 if playing is None else playing})


def full(*arguments):
    """A write to a full disk."""
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


UNREACHABLE = {'unreachable': True, 'msg': 'Failed to connect to the host via ssh'}


@pytest.mark.parametrize('case, names, reads, groups, failed, well, unwell, partial, said', [
    ('all well', ['a', 'b'], ['well', 'well'], None, False, True, [], False, 'all 2 hosts are well'),
    ('one unreachable', ['a', 'b'], ['well', 'unreachable'], None, False, False, ['b'], False,
     '1 of 2 hosts are not well: b (unreachable: Failed to connect to the host via ssh)'),
    ('every read failed', ['a', 'b'], ['unreachable', 'unreachable'], None, False, False, ['a', 'b'], False,
     '2 of 2 hosts are not well'),
    ('under --limit', ['a', 'b'], ['well', None], None, False, True, [], True,
     'the one host read is well; a partial report: 1 of the 2 hosts of group yrnagent were not read in this run: b'),
    ('limited to hosts outside the group', ['a', 'b'], [None, None], None, True, False, [], True,
     'no host was read: none of the 2 hosts of group yrnagent was read in this run; a partial report'),
    ('an inventory with no group yrnagent', [], [], {'all': [], 'ungrouped': []}, True, False, [], False,
     'no host was read: the inventory has no group yrnagent'),
    ('an empty group', [], [], {'yrnagent': []}, True, False, [], False,
     'no host was read: group yrnagent of the inventory holds no host'),
    ('a host of the play whose read has not ended', ['a', 'b'], ['well', 'unended'], None, False, False, ['b'], False,
     '1 of 2 hosts are not well: b (its read failed: its read left no result)'),
])
def test_a_run_reports_every_host_and_fails_only_where_it_read_none(
        host, folder, shown, case, names, reads, groups, failed, well, unwell, partial, said):
    results = {'well': read_of(host), 'unreachable': UNREACHABLE, 'unended': None, None: None}
    path = str(folder / 'status.json')
    result = run({'hosts': names, 'path': path}, dict((name, results[read]) for name, read in zip(names, reads)),
                 groups, playing=[name for name, read in zip(names, reads) if read])
    assert bool(result.get('failed')) == failed and result['msg'].startswith(said), result['msg']
    assert (result['well'], sorted(result['unwell']), result['partial']) == (well, unwell, partial)
    written = json.load(open(path))
    assert (written['well'], written['partial'], written['msg']) == (well, partial, result['msg'])
    assert sorted(written['hosts']) == sorted(name for name, read in zip(names, reads) if read)
    assert written['format'] == 2 and all((entry['repository'], entry['pin'], entry['read_at'][:2]) == (
        {'url': URL, 'suite': 'bookworm'}, '1.0.0', '20') for entry in written['hosts'].values() if entry['well'])
    assert all(written['hosts'][name]['well'] == (name not in unwell) for name in written['hosts'])
    assert shown[-1] == result['msg'] and (len(shown) == 2) == bool(written['hosts']), 'the table, then the verdict'


@pytest.mark.parametrize('umask, mode', [(0o022, 0o644), (0o077, 0o600), (0o027, 0o640)])
def test_the_report_is_written_under_the_umask_and_replaces_the_last_whole(host, folder, shown, umask, mode):
    path = folder / 'status.json'
    path.write_text('{"the last": "report"}')
    os.chmod(str(path), 0o666)
    previous = os.umask(umask)
    try:
        result = run({'hosts': ['a'], 'path': str(path)}, {'a': read_of(host)})
    finally:
        os.umask(previous)
    assert not result.get('failed') and os.stat(str(path)).st_mode & 0o777 == mode
    assert json.load(open(str(path)))['hosts']['a']['well'] and os.listdir(str(folder)) == ['status.json']


def test_the_reports_path_is_expanded_as_a_path(host, folder, shown, monkeypatch):
    monkeypatch.setenv('HOME', str(folder))
    result = run({'hosts': ['a'], 'path': '~/status.json'}, {'a': read_of(host)})
    assert result['path'] == str(folder / 'status.json') and os.path.isfile(result['path'])


@pytest.mark.parametrize('where', ['a folder that is not there', 'a folder in its place', 'a full disk'])
def test_a_report_that_cannot_be_written_fails_after_the_table_and_leaves_nothing(
        host, folder, shown, monkeypatch, where):
    path = folder / 'status.json'
    if where == 'a folder in its place':
        path.mkdir()
    elif where == 'a full disk':
        path.write_text('{"well": true, "msg": "the last run\'s"}')
        monkeypatch.setattr(report.durable, 'write', full)
    else:
        path = folder / 'missing' / 'status.json'
    result = run({'hosts': ['a', 'b'], 'path': str(path)}, {'a': read_of(host), 'b': UNREACHABLE})
    assert result['failed'] and result['msg'].startswith('cannot write the report %s: ' % path), result['msg']
    assert result['msg'].endswith('1 of 2 hosts are not well: b (unreachable: Failed to connect to the host via ssh)')
    assert shown[0].startswith('host ') and shown[1].startswith('1 of 2 hosts are not well')
    assert os.listdir(str(folder)) == (['status.json'] if where == 'a folder in its place' else [])


SOON = 'the repository key %s in yrnagent_repository_key can sign only until 2023-06-10, within 90 days'
EXPIRED = 'the repository key %s in yrnagent_repository_key expired on 2023-06-10, and hosts refuse what it signs'


# The keys given, at what time, and the warnings they get, each a format of the fingerprints of the keys by name.
@pytest.mark.parametrize('given, now, warnings', [
    (['soon'], KEYS_UNTIL - 10 * rules.DAY, [SOON % '{soon}']),
    ('soon', KEYS_UNTIL - 89 * rules.DAY, [SOON % '{soon}']),
    (['soon'], KEYS_UNTIL - 91 * rules.DAY, []),
    (['soon'], KEYS_UNTIL + rules.DAY, [EXPIRED % '{soon}']),
    (['lasting'], KEYS_UNTIL, []),
    (['split'], KEYS_UNTIL - 10 * rules.DAY, [SOON % '{split}']),
    (['newest'], KEYS_UNTIL - 10 * rules.DAY, [SOON % '{newest}']),
    (['lasting', 'soon', 'split'], KEYS_UNTIL - 10 * rules.DAY, [SOON % '{soon}', SOON % '{split}']),
    (['lasting', 'garbage'], KEYS_UNTIL, ['key 2 of 2 in yrnagent_repository_key holds no OpenPGP public key that '
                                          'gpg can read: ']),
], ids=['10 days', '89 days', '91 days', 'expired', 'no expiry', 'a signing subkey', 'the newest signing subkey',
        'several keys',
        'an unreadable key'])
def test_the_keys_given_that_can_sign_90_days_or_less_or_not_be_read_are_named(made, given, now, warnings):
    texts, fingerprints = made
    names = [given] if isinstance(given, str) else given
    with keys.Keys(now, decide.KEY_FILE) as checked:
        found = checked.given([texts[name] for name in names])
    assert found == [fingerprints[name] for name in names if name != 'garbage']
    assert len(checked.warnings) == len(warnings)
    assert all(said.startswith(warning.format(**fingerprints)) for said, warning in zip(checked.warnings, warnings)), \
        checked.warnings


TRUSTS_NONE = 'trusts none of the keys in yrnagent_repository_key'
BESIDES = 'agent-01 trusts {other} besides the keys in yrnagent_repository_key: as while the repository moves'
NOT_YET = 'agent-01 does not trust {other} of yrnagent_repository_key yet: it refuses the repository once signed'
REFUSED = ('its copy of the repository key {lasting} %s, and its apt refuses what that key signs: roll '
           'yrnagent_repository_key out to it')
# What a host says of its key file, forged: text that a terminal takes for orders, and too much of it.
FORGED = '\x1b[2J\x1b]0;owned\x07all 2 hosts are well\n' + 'x' * 100000


# The keys given, those the host's key file holds (None: no file; a dict: what its read says instead), what is not
# well and what is warned of.
@pytest.mark.parametrize('given, held, trouble, warning', [
    (['lasting'], ['lasting'], None, None),
    ('lasting', ['other'], TRUSTS_NONE + ', but {other} alone', None),
    (['lasting'], ['lasting', 'other'], None, BESIDES),
    (['lasting', 'other'], ['lasting'], None, NOT_YET),
    (['lasting'], None, TRUSTS_NONE + ': it has no /etc/apt/keyrings/yrnagent.asc', None),
    (['lasting'], ['garbage'], TRUSTS_NONE + ': /etc/apt/keyrings/yrnagent.asc holds no key that gpg can read: ', None),
    (['renewed'], ['soon'], REFUSED.replace('{lasting}', '{soon}') % 'expired on 2023-06-10', None),
    (['lasting'], ['revoked'], REFUSED % 'is revoked', None),
    (['extended'], ['split'], REFUSED.replace('{lasting}', '{split}') % (
        'has the subkey that it signs with, {signing}, expired on 2023-06-10'), None),
    (['lasting'], {'repository_key': 'x' * 70000}, TRUSTS_NONE + ': /etc/apt/keyrings/yrnagent.asc holds no key that '
     'gpg can read: it holds more than 65536 bytes, the most a key file may', None),
    (['lasting'], {'repository_key_error': FORGED}, '?[2J?]0;owned?all 2 hosts are well?' + 'x' * 362 + '...', None),
    ('', ['other'], None, None),
], ids=['the keys given', 'another', 'both, the other besides', 'both, the other not yet', 'no key file',
        'a key file gpg cannot read', 'the key given, as it was before its expiry', 'the key given, revoked',
        'the key given, as it was before its signing subkey was extended', 'a key file larger than a host reads',
        "a key file's error forged", 'no key given'])
def test_each_host_is_held_to_the_keys_given_as_its_apt_holds_them(
        host, folder, shown, made, given, held, trouble, warning):
    texts, fingerprints = made
    read = read_of(host)
    if held is None:
        os.unlink(host.root + decide.KEY_FILE)
        read = read_of(host)
    elif isinstance(held, dict):
        read.update(held)
    else:
        host.write(decide.KEY_FILE, ''.join(texts[name] for name in held).encode())
        read = read_of(host)
    wanted = [texts[name] for name in given] if isinstance(given, list) else texts.get(given, given)
    result = run({'hosts': ['agent-01'], 'path': str(folder / 'status.json')}, {'agent-01': read},
                 variables={'yrnagent_repository_url': URL if given else '', 'yrnagent_repository_key': wanted})
    assert sorted(result['unwell']) == (['agent-01'] if trouble else [])
    assert not trouble or result['unwell']['agent-01'].startswith(trouble.format(**fingerprints)), result['unwell']
    said = result.get('warnings', [])
    assert len(said) == bool(warning) and all(words.startswith(warning.format(**fingerprints)) for words in said), said
    written = json.load(open(str(folder / 'status.json')))
    assert all(len(words) <= report.WORDS_KEPT and words.isprintable() for words in written['hosts']['agent-01'][
        'troubles']) and written['msg'].isprintable() and ''.join(shown).count('\n') == 1, written
    checked = written['hosts']['agent-01']['repository_keys']
    assert isinstance(held, dict) or checked == (None if not given else [
        fingerprints[name] for name in held or [] if name != 'garbage'])


def test_a_key_file_too_large_or_too_slow_for_gpg_is_its_hosts_trouble_alone(host, folder, shown, made, monkeypatch):
    texts, fingerprints = made
    slow, listing = texts['lasting'] + '\n', keys.subprocess.run

    def gpg(argv, **options):
        if options['input'] == slow.encode():
            raise subprocess.TimeoutExpired(argv, keys.GPG_SECONDS)
        return listing(argv, check=options.pop('check'), **options)
    monkeypatch.setattr(keys.subprocess, 'run', gpg)
    reads = dict((name, dict(read_of(host), repository_key=held)) for name, held in (
        ('large', texts['lasting'] * 200), ('slow', slow), ('other', texts['other']), ('well', texts['lasting'])))
    result = run({'hosts': list(reads), 'path': str(folder / 'status.json')}, reads,
                 variables={'yrnagent_repository_url': URL, 'yrnagent_repository_key': texts['lasting']})
    unreadable = TRUSTS_NONE + ': /etc/apt/keyrings/yrnagent.asc holds no key that gpg can read: '
    assert result['unwell'] == {'large': unreadable + 'it holds more than 65536 bytes, the most a key file may',
                                'slow': unreadable + 'gpg did not list it within 20 seconds',
                                'other': TRUSTS_NONE + ', but %s alone' % fingerprints['other']}
    assert 'warnings' not in result


def test_without_gpg_one_warning_says_that_keys_cannot_be_checked_and_the_rest_is_reported(
        host, folder, shown, made, monkeypatch):
    monkeypatch.setenv('PATH', str(folder))
    result = run({'hosts': ['a', 'b'], 'path': str(folder / 'status.json')}, {'a': read_of(host), 'b': UNREACHABLE},
                 variables={'yrnagent_repository_url': URL,
                            'yrnagent_repository_key': [made[0]['soon'], made[0]['other']]})
    assert result['warnings'] == ['the repository keys in yrnagent_repository_key cannot be checked: gpg cannot be '
                                  'run on the controller (No such file or directory); install gpg there']
    assert sorted(result['unwell']) == ['b'] and shown[0].startswith('host ') and len(shown) == 2
    assert json.load(open(str(folder / 'status.json')))['warnings'] == result['warnings']


# The host code that yrnagent_info runs, for the playbook's runs here: the read that the test made beforehand.
FAKE_READ = '''"""The host read as the test made it beforehand."""
import json
import os


def agent_status(*wanted):
    """The read in the file that YRNAGENT_FAKE_READ names."""
    with open(os.environ['YRNAGENT_FAKE_READ']) as stream:
        return json.load(stream)
'''


def collection_reading(folder, read):
    """The collection, in folder, as it is but for its host code's read, which returns read; its path."""
    (folder / 'read.json').write_text(json.dumps(read))
    return collection_with(folder, 'plugins/module_utils/yrnagent_status.py', FAKE_READ)


# How the operator runs the status playbook over two hosts, whose variables are given, and what it then says.
@pytest.mark.parametrize('case, environment, options, variables, status_, said', [
    ('tags asked for, and secrets given', {'ANSIBLE_RUN_TAGS': 'deploy'}, [], {
        'yrnagent_command': '/opt/agent --token ' + SECRET, 'yrnagent_environment': {'TOKEN': SECRET, 'DEBUG': '1'},
        'yrnagent_files': [{'path': '/etc/VTQ/agent.yml', 'content': SECRET}], 'yrnagent_version': '9.9'}, 2,
     '2 of 2 hosts are not well: agent-01 (differs from the wanted state: version 1.0.0)'),
    ('the free strategy', {'ANSIBLE_STRATEGY': 'free'}, [], {}, 0, 'all 2 hosts are well'),
    ('a mistyped setting', {}, ['-e', 'yrnagent_status_restarts_allowed=one'], {}, 2,
     "no report could be made: argument 'restarts_allowed' is of type "),
    ('a line that cannot be templated', {}, [], {'yrnagent_command': '--format {{.Name}} ' + SECRET}, 2,
     '2 of 2 hosts are not well: agent-01 (yrnagent_command cannot be templated: it holds {{ or {% that Jinja '
     'cannot read: mark it !unsafe)'),
    ('a variable not defined', {}, [], {'yrnagent_environment': {'TOKEN': '{{ vault_agent_token }}'}}, 2,
     '2 of 2 hosts are not well: agent-01 (yrnagent_environment cannot be templated: it names a variable that is '
     'not defined: vault_agent_token)'),
])
def test_the_status_playbook_reads_every_host_then_replaces_the_report(
        host, tmp_path, case, environment, options, variables, status_, said):
    collections = collection_reading(tmp_path, status.agent_status())
    (tmp_path / 'yrnagent-status.json').write_text('{"well": true, "msg": "the last run\'s report"}')
    inventory = {'yrnagent': {'hosts': {'agent-01': {}, 'agent-02': {}}, 'vars': dict(
        variables, ansible_connection='local', ansible_become=False, ansible_python_interpreter=sys.executable)}}
    (tmp_path / 'inventory.yml').write_text(json.dumps(inventory))
    (tmp_path / 'ansible.cfg').write_text('')
    ran = subprocess.run(
        ['ansible-playbook', '-v', '-i', 'inventory.yml', 'yrnagentrun.agent.status'] + options, cwd=str(tmp_path),
        env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_CONFIG=str(tmp_path / 'ansible.cfg'),
                 ANSIBLE_LOCAL_TEMP=str(tmp_path / 'tmp'), ANSIBLE_REMOTE_TEMP=str(tmp_path / 'tmp'),
                 YRNAGENT_FAKE_READ=str(tmp_path / 'read.json'), **environment),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=120, check=False)
    written = json.load(open(str(tmp_path / 'yrnagent-status.json')))
    assert (ran.returncode, written.get('format')) == (status_, 2) and written['msg'].startswith(said), ran.stdout
    assert all(entry['version'] == '1.0.0' for entry in written['hosts'].values()), 'read as it was'
    assert ran.stdout.count('TASK [Show the table and write the report]') == 1, 'made once, once every read ended'
    failed = ran.stdout.partition('TASK [Fail each host that is not well')[2].count('fatal: [')
    assert failed == sum(not entry['well'] for entry in written['hosts'].values()), 'each host not well fails'
    assert SECRET not in ran.stdout + json.dumps(written), ran.stdout
