# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""apt and dpkg for a change: the repository's lists read again only when needed, dpkg's lock waited for, the
package files kept whole and signed."""

from __future__ import absolute_import, division, print_function

import os

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError
from fake_host import KEY, URL

__metaclass__ = type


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
    apt.drop_other_package_files('1.0.2', apt.Lists.kept('', ''))
    assert sorted(os.listdir(folder)) == ['yrnagentrun_1.0.0_amd64.deb', 'yrnagentrun_1.0.1_amd64.deb']
    apt.drop_other_package_files('1.0.1', apt.Lists.kept('', ''))
    assert os.listdir(folder) == ['yrnagentrun_1.0.1_amd64.deb']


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


def test_one_dpkg_query_reads_the_package_and_the_architecture_as_dpkg_says_them():
    # This machine's own dpkg, which knows dpkg and may or may not know the package: only read.
    read = apt.package_state()
    assert read['architecture'] == system.checked(['dpkg', '--print-architecture']).strip()
    assert (read['status'] == 'installed') == bool(read['version']), read
