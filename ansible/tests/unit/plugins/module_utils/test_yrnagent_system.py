# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What the change does on the host besides its steps: apt's lists read again only when needed, the host's lock,
files written whole."""

from __future__ import absolute_import, division, print_function

import os
import signal

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError
from fake_host import LINE, FakeHost

__metaclass__ = type

KEY = '-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----'
URL = 'http://apt.example.net'


@pytest.mark.parametrize('case, kept, served, calls', [
    ('the InRelease apt checked is served still', b'signed', b'signed', ['apt-helper']),
    ('another InRelease is served', b'signed', b'changed after signing', ['apt-helper', 'apt-get']),
    ('no lists yet', None, b'signed', ['apt-get']),
    ('the repository does not answer', b'signed', None, ['apt-helper', 'apt-get']),
])
def test_apt_reads_the_repository_again_unless_it_serves_the_inrelease_apt_checked(
        monkeypatch, tmp_path, case, kept, served, calls):
    lists = apt.Lists(URL, KEY, str(tmp_path), str(tmp_path / 'cache'))
    lists.release = 'bookworm'
    os.makedirs(lists.lists)
    if kept is not None:
        (tmp_path / 'lists' / 'apt.example.net_dists_bookworm_InRelease').write_bytes(kept)
    ran = []

    def run(argv, env=None, cwd=None):
        ran.append(os.path.basename(argv[0]))
        if argv[0].endswith('apt-helper'):
            if served is None:
                return 100, '', 'E: Failed to fetch'
            with open(argv[-1], 'wb') as stream:
                stream.write(served)
        return 0, '', ''
    monkeypatch.setattr(system, 'run', run)
    lists.update(0)
    assert ran == calls, case


def test_lists_copied_for_a_check_keep_the_times_apt_fetched_them_at(tmp_path):
    real = apt.Lists(URL, KEY, str(tmp_path / 'real'), str(tmp_path / 'cache'))
    os.makedirs(real.lists)
    for path, text in ((real.key_file, KEY), (real.sources, 'URIs: %s\nSigned-By: %s\n' % (URL, real.key_file)),
                       (real.lists + '/apt.example.net_dists_bookworm_InRelease', 'signed')):
        with open(path, 'w') as stream:
            stream.write(text)
        os.utime(path, (1000000000, 1000000000))
    check = apt.Lists(URL, KEY, str(tmp_path / 'check'), str(tmp_path / 'cache'))
    check.adopt(real)
    assert os.stat(check.lists + '/apt.example.net_dists_bookworm_InRelease').st_mtime == 1000000000


def test_apt_waits_for_the_lists_lock_and_no_longer(monkeypatch, tmp_path):
    lists = apt.Lists(URL, KEY, str(tmp_path), str(tmp_path))
    lists.release = 'bookworm'
    os.makedirs(lists.lists)
    answers = [(100, '', 'E: Could not get lock /var/lib/apt/lists/lock'), (0, '', '')]
    monkeypatch.setattr(system, 'run', lambda argv, env=None, cwd=None: answers.pop(0))
    monkeypatch.setattr(system.time, 'sleep', lambda seconds: None)
    lists.update(5)
    assert answers == []
    monkeypatch.setattr(system, 'run', lambda argv, env=None, cwd=None: (100, '', 'E: Could not get lock here'))
    with pytest.raises(HostError, match='Could not get lock'):
        lists.update(0)


@pytest.mark.parametrize('words, locked', [
    ('E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4321 (apt-get)', True),
    ('E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?', True),
    ('dpkg: error: dpkg frontend lock was locked by another process with pid 26', True),
    ('dpkg: error: dpkg frontend lock was locked by /usr/bin/python3.13 process with pid 33', True),
    ('dpkg: error: dpkg status database is locked by another process', True),
    ("dpkg: error processing archive yrnagentrun_1.0.1_amd64.deb (--install): cannot access archive", False),
    ("E: Version '2.0' for 'yrnagentrun' was not found", False),
], ids=['apt-get', "apt-get's frontend", "Debian 12's dpkg", "Debian 13's dpkg", "dpkg's database", 'a bad archive',
        'a missing version'])
def test_dpkg_is_waited_for_when_its_lock_is_held_and_only_then(words, locked):
    assert bool(apt.DPKG_LOCKED.search(words)) == locked


def test_a_change_takes_turns_and_names_how_long_it_waited(monkeypatch, tmp_path):
    monkeypatch.setattr(system, 'ROOT', str(tmp_path))
    assert system.take_lock(False, 0) == -1, 'a read, before any change'
    held = system.take_lock(True, 0)
    assert os.stat(str(tmp_path) + system.RUN_DIR).st_mode & 0o777 == 0o700
    assert system.take_lock(False, 0) is None, 'a read, while a change holds the lock'
    with pytest.raises(HostError, match='held /run/yrnagent/lock for 1 s, the longest a run waits for it'):
        system.take_lock(True, 1)
    os.close(held)
    os.close(system.take_lock(True, 0))


def test_a_written_file_replaces_the_old_one_whole_and_leaves_no_scratch(monkeypatch, tmp_path):
    monkeypatch.setattr(system, 'ROOT', str(tmp_path))
    system.write_file('/etc/a/b/file', decide.owned_file(b'first', 0o600))
    system.write_file('/etc/a/b/file', decide.owned_file(b'second', 0o640))
    assert system.read_file('/etc/a/b/file')['content'] == b'second'
    assert system.read_file('/etc/a/b/file')['mode'] == 0o640
    assert os.listdir(str(tmp_path / 'etc/a/b')) == ['file']
    system.write_file('/etc/a/b/file', decide.owned_file(None))
    system.write_file('/etc/a/b/file', decide.owned_file(None))
    assert os.listdir(str(tmp_path / 'etc/a/b')) == []


def test_a_written_or_removed_file_is_on_disk_with_its_folder_before_it_returns(monkeypatch, tmp_path):
    monkeypatch.setattr(system, 'ROOT', str(tmp_path))
    system.write_file('/etc/a/file', decide.owned_file(b'first'))
    events = []

    def noting(name, call, shown=lambda argument: argument):
        def noted(*arguments):
            events.append((name, shown(arguments[-1])))
            return call(*arguments)
        monkeypatch.setattr(os, name, noted)
    noting('fsync', os.fsync, lambda descriptor: os.readlink('/proc/self/fd/%d' % descriptor))
    noting('rename', os.rename)
    noting('unlink', os.unlink)
    folder, path = str(tmp_path / 'etc/a'), str(tmp_path / 'etc/a/file')
    system.write_file('/etc/a/file', decide.owned_file(b'second'))
    assert events[0][0] == 'fsync' and events[0][1].startswith(folder + '/.file.'), 'the new file, before its rename'
    assert events[1:] == [('rename', path), ('fsync', folder)]
    del events[:]
    system.write_file('/etc/a/file', decide.owned_file(None))
    assert events == [('unlink', path), ('fsync', folder)]


@pytest.mark.parametrize('content, digests, kept', [
    (lambda host: host.deb_content('1.0.0'), (), True),
    (lambda host: host.deb_content('1.0.0')[:-5], (), False),
    (lambda host: host.deb_content('1.0.1'), (), False),
    (lambda host: host.deb_content('1.0.0'), ('0' * 64,), False),
], ids=['whole', 'cut short', 'another version', 'not the one signed'])
def test_a_package_file_is_taken_for_one_kept_only_whole_of_its_version_and_the_one_signed(host, content, digests,
                                                                                           kept):
    os.makedirs(host.root + apt.ARCHIVES)
    host.write(apt.ARCHIVES + '/yrnagentrun_1.0.0_amd64.deb', content(host))
    assert apt.package_file('1.0.0', digests) == (apt.ARCHIVES + '/yrnagentrun_1.0.0_amd64.deb' if kept else None)


def test_package_files_are_dropped_only_beside_a_kept_one_of_the_version_installed(host):
    folder = host.root + apt.ARCHIVES
    os.makedirs(folder)
    host.deb(folder, '1.0.0')
    host.deb(folder, '1.0.1')
    lists = apt.Lists.kept('', '')
    apt.drop_other_package_files('1.0.2', lists)
    assert sorted(os.listdir(folder)) == ['yrnagentrun_1.0.0_amd64.deb', 'yrnagentrun_1.0.1_amd64.deb']
    apt.drop_other_package_files('1.0.1', lists)
    assert os.listdir(folder) == ['yrnagentrun_1.0.1_amd64.deb']


@pytest.fixture
def host(tmp_path, monkeypatch):
    return FakeHost(str(tmp_path), monkeypatch)


def test_the_status_of_a_host_as_wanted(host):
    assert status.agent_status() == {
        'release': 'bookworm', 'architecture': 'amd64', 'package': 'installed', 'version': '1.0.0', 'active': True,
        'active_state': 'active', 'since': '2025-12-11T09:30:00Z', 'restarts': 0, 'main_pid': 100,
        'agent_shell': True, 'pid_file': '102', 'pid_file_ok': True, 'line_sha256': decide.digest(LINE),
        'line_known': True, 'line_drift': False, 'launcher_replaced': False,
        'repository': {'url': URL, 'suite': 'bookworm'}, 'pin': '1.0.0', 'change_in_flight': False,
        'last_change': None, 'unreadable': [], 'repository_key': KEY, 'repository_key_error': None}


def ahead_of_its_agent(host):
    host.write(decide.DEFAULT_FILE, decide.line_file('/opt/agent --later'))


def under_a_replaced_launcher(host):
    host.install('1.0.1')


def stopped(host):
    host.stop()


def with_a_wrong_pid_file(host):
    host.write(decide.PID_FILE, b'1')


def with_its_file_a_link(host):
    os.rename(host.root + decide.DEFAULT_FILE, host.root + '/etc/default/elsewhere')
    os.symlink('elsewhere', host.root + decide.DEFAULT_FILE)


def cut_short(host):
    system.save_json(system.RECORD, {'steps': []})


def after_a_change_rolled_back(host):
    host.service['enabled'] = 'enabled'
    transaction.perform({'wanted': dict(state='present', command='/opt/agent dies', repository_url=URL,
                                        repository_key=KEY, version='1.0.1', settle_seconds=1, health_command='',
                                        restart_on_upgrade=False, canary=True), 'wait': 0})


def os_release(make):
    """Has make put at /etc/os-release's path what it makes there, the file itself moved to /usr/lib, as in Debian."""
    def made(host):
        os.makedirs(host.root + '/usr/lib', exist_ok=True)
        os.rename(host.root + '/etc/os-release', host.root + '/usr/lib/os-release')
        make(host.root + '/etc/os-release')
    return made


KEY_FILE_ERROR = 'cannot read /etc/apt/keyrings/yrnagent.asc: %s'
NO_RELEASE = {'release': None, 'unreadable': ['cannot read /etc/os-release: it is not a regular file']}


@pytest.mark.parametrize('made, read', [
    (ahead_of_its_agent, {'line_drift': True}),
    (under_a_replaced_launcher, {'launcher_replaced': True, 'version': '1.0.1'}),
    (stopped, {'active': False, 'active_state': 'inactive', 'since': None, 'main_pid': 0, 'agent_shell': False,
               'pid_file_ok': False, 'line_sha256': None, 'line_known': False}),
    (with_a_wrong_pid_file, {'pid_file_ok': False, 'pid_file': '1'}),
    (with_its_file_a_link, {'line_known': False,
                            'unreadable': ['cannot read /etc/default/yrnagent: it is a symbolic link']}),
    (cut_short, {'change_in_flight': True}),
    (lambda host: os.unlink(host.root + decide.KEY_FILE), {'repository_key': None}),
    (lambda host: (os.unlink(host.root + decide.KEY_FILE), os.symlink('/dev/zero', host.root + decide.KEY_FILE)),
     {'repository_key': None, 'repository_key_error': KEY_FILE_ERROR % 'it is a symbolic link'}),
    (lambda host: host.write(decide.KEY_FILE, b'\x99\x01\x0d'),
     {'repository_key': None, 'repository_key_error': KEY_FILE_ERROR % 'it holds no ASCII-armoured text'}),
    (lambda host: host.write(decide.KEY_FILE, b'k' * (64 * 1024 + 1)),
     {'repository_key': None, 'repository_key_error': KEY_FILE_ERROR % 'it holds more than 65536 bytes'}),
    (os_release(lambda path: os.symlink('../usr/lib/os-release', path)), {}),
    (lambda host: open('%s/proc/100/maps' % host.root, 'ab').write(b'7f00 r--p 0 08:01 77 /opt/caf\xe9.so\n'), {}),
    (lambda host: os.unlink('%s/proc/100/maps' % host.root),
     {'unreadable': ['cannot read the maps of the launcher, process 100']}),
    (os_release(os.mkfifo), NO_RELEASE),
    (os_release(lambda path: os.symlink('/dev/zero', path)), NO_RELEASE),
])
def test_the_status_says_what_is_not_well(host, within_seconds, made, read):
    wanted = status.agent_status()
    made(host)
    wanted.update(read)
    assert status.agent_status() == wanted


def test_the_status_names_the_last_change_and_never_its_line(host):
    after_a_change_rolled_back(host)
    last = status.agent_status()['last_change']
    assert sorted(last) == ['ended', 'line_sha256', 'outcome', 'started', 'version']
    assert (last['outcome'], last['version'], last['line_sha256']) == (
        'rolled back', '1.0.1', decide.digest('/opt/agent dies'))
    assert b'/opt/agent dies' not in system.read_file(system.LAST_CHANGE)['content']


@pytest.mark.parametrize('name, read_by', [
    ('apt.example.net_dists_bookworm_main_binary-amd64_Packages', 'the lists themselves'),
    ('apt.example.net_dists_bookworm_main_binary-amd64_Packages.lz4', 'apt-cache'),
])
def test_the_versions_published_are_read_from_the_repositorys_lists_where_apt_keeps_them_plain(
        monkeypatch, tmp_path, name, read_by):
    lists = apt.Lists(URL, KEY, str(tmp_path), str(tmp_path / 'cache'))
    os.makedirs(lists.lists)
    (tmp_path / 'lists' / name).write_bytes(b'Package: other\nVersion: 9\n\nPackage: yrnagentrun\nVersion: 1.0.1\n\n'
                                            b'Package: yrnagentrun\nVersion: 1:2.0-1\nArchitecture: amd64\n')
    ran = []

    def run(argv, env=None, cwd=None):
        ran.append(argv[0])
        return 0, ' yrnagentrun | 1.0.1 | %s bookworm/main amd64 Packages\n' % URL, ''
    monkeypatch.setattr(system, 'run', run)
    published = lists.published()
    assert (published, ran) == ((['1.0.1', '1:2.0-1'], []) if read_by == 'the lists themselves' else
                                (['1.0.1'], ['apt-cache']))


@pytest.fixture
def within_seconds():
    """Fails a test that waits longer than a few seconds, rather than letting it hang."""
    def expired(signum, frame):
        raise AssertionError('waited on a file for more than 5 s')
    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(5)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def regular(root, content):
    with open(root + '/file', 'wb') as stream:
        stream.write(content)


@pytest.mark.parametrize('made, content, refused', [
    (lambda root: regular(root, b'519'), b'519', None),
    (lambda root: regular(root, b'x' * 64), b'x' * 64, None),
    (lambda root: None, None, None),
    (lambda root: regular(root, b'x' * 65), None, 'it holds more than 64 bytes'),
    (lambda root: os.mkfifo(root + '/file'), None, 'it is not a regular file'),
    (lambda root: os.mkdir(root + '/file'), None, 'it is not a regular file'),
    (lambda root: os.symlink('/dev/zero', root + '/file'), None, 'it is a symbolic link'),
    (lambda root: (regular(root, b'519'), os.rename(root + '/file', root + '/other'),
                   os.symlink('other', root + '/file')), None, 'it is a symbolic link'),
])
def test_a_file_is_read_whole_and_only_a_regular_one(monkeypatch, tmp_path, within_seconds, made, content, refused):
    monkeypatch.setattr(system, 'ROOT', str(tmp_path))
    made(str(tmp_path))
    if refused:
        with pytest.raises(HostError, match='^cannot read /file: %s$' % refused):
            system.read_file('/file', 64)
    else:
        assert system.read_file('/file', 64)['content'] == content


def test_the_gate_passes_beside_processes_whose_names_are_not_text(host):
    for pid, shown in ((7, b'Name:\t\xff\xfeagent\nPPid:\t1\n'), (8, b'Name:\t\xc3\nState:\tS\nPPid:\t7\n')):
        os.makedirs('%s/proc/%d' % (host.root, pid))
        with open('%s/proc/%d/status' % (host.root, pid), 'wb') as stream:
            stream.write(shown)
    assert service.agent_shells(7) and not service.agent_shells(8)
    assert service.start_through_gate(LINE, 2, '') is None
