# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What a change does to the host at its lowest: the host's lock, files written whole and durably, files read
whole and only where they are regular."""

from __future__ import absolute_import, division, print_function

import os
import socket

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type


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


def test_systemd_is_told_over_the_socket_it_gives_and_nothing_fails_without_one(monkeypatch, tmp_path):
    address = str(tmp_path / 'notify')
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listening:
        listening.bind(address)
        monkeypatch.setenv('NOTIFY_SOCKET', address)
        assert system.notify('READY=1\nSTATUS=waits')
        assert listening.recv(100) == b'READY=1\nSTATUS=waits'
    monkeypatch.delenv('NOTIFY_SOCKET')
    assert not system.notify('READY=1')
