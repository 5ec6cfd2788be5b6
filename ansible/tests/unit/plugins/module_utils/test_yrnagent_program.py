# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The change's program kept on the host: staged whole, switched to only while no record it wrote waits, and run
alone, with every module it needs."""

from __future__ import absolute_import, division, print_function

import json
import os
import subprocess
import sys
import zipfile

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import cut_short, request

__metaclass__ = type

PLUGINS = os.path.dirname(os.path.dirname(os.path.abspath(bytecode.__file__)))


def test_the_program_is_switched_whole_and_never_while_a_record_it_wrote_waits(host, enabled, monkeypatch):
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
    record = cut_short(host)
    assert record['program'] == os.path.basename(first) and record['format'] == decide.RECORD_FORMAT
    system.write_file(system.RECORD, decide.owned_file(
        json.dumps(dict(record, format=decide.RECORD_FORMAT + 1)).encode(), 0o600))
    second = program.stage_program(dict(sources, yrnagent_change='# another\n'))
    monkeypatch.setattr(program, 'PROGRAM', os.path.basename(second))
    assert transaction.perform(request(version='1.0.0'))['failed']
    assert os.readlink(host.root + program.PROGRAM_DIR) == 'programs/' + os.path.basename(first)


def test_the_program_kept_runs_alone_with_every_module_it_needs_and_the_bytecode_kept_beside_them(host):
    folder = program.stage_program(program.program_sources())
    cache = os.path.dirname(host.root + folder + '/' + bytecode.cached('yrnagent_change'))
    kept = dict((name, os.stat(os.path.join(cache, name)).st_ino) for name in os.listdir(cache))
    ran = subprocess.run([sys.executable, '-I', '-S', host.root + folder + '/' + program.ENTRY_NAME],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
    assert (ran.returncode, ran.stderr.decode()) == (2, 'usage: yrnagent-change change FOLDER | recover\n')
    assert len(kept) == len(program.MODULES) and dict(
        (name, os.stat(os.path.join(cache, name)).st_ino) for name in os.listdir(cache)) == kept, 'none compiled anew'


def payload(tmp_path):
    """The collection's host code in an archive, as Ansible's payload carries it; its path."""
    archive = str(tmp_path / 'payload.zip')
    with zipfile.ZipFile(archive, 'w') as made:
        for package in ('ansible_collections', 'ansible_collections/yrnagentrun',
                        'ansible_collections/yrnagentrun/agent', 'ansible_collections/yrnagentrun/agent/plugins',
                        program.MODULES_PATH):
            made.writestr(package + '/__init__.py', '')
        for name in program.MODULES:
            made.write(os.path.join(PLUGINS, 'module_utils', name + '.py'), '%s/%s.py' % (program.MODULES_PATH, name))
    return archive


# How a call reads its host code from the payload, given the host's root, the archive or folder it runs from, and
# the program's folder: the modules whose code is the bytecode that the program keeps, compiled as its own modules.
LOADS = '''
import sys
root, where, kept = sys.argv[1:4]
sys.path.insert(0, where)
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode
bytecode.load_kept(root)
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
assert status.decide.first_command('/opt/agent --x') == '/opt/agent'
print(' '.join(sorted(name.rpartition('.')[2] for name, module in sys.modules.items()
                      if name.startswith(bytecode.PACKAGE + '.') and name != bytecode.PACKAGE + '.yrnagent_bytecode'
                      and any(value.__code__.co_filename.startswith(kept + '/') for value in vars(module).values()
                              if hasattr(value, '__code__') and value.__module__ == name))))
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
sources = program.program_sources()
assert sorted(sources) == sorted(program.MODULES) and 'def agent_status(' in sources['yrnagent_status']
'''
READ = ('yrnagent_apt', 'yrnagent_decide', 'yrnagent_durable', 'yrnagent_outcome', 'yrnagent_request',
        'yrnagent_secrets', 'yrnagent_service', 'yrnagent_status', 'yrnagent_system')


def other_source(folder):
    """Has the program in folder keep the bytecode of another source of yrnagent_decide."""
    path = os.path.join(folder, bytecode.cached('yrnagent_decide'))
    with open(path, 'wb') as stream:
        stream.write(bytecode.compiled(b'HostError = Exception\n', path))


@pytest.mark.parametrize('case, made, archive, kept', [
    ('the program kept, of the payload\'s very source', None, True, READ),
    ("one module's bytecode of another source", other_source, True, tuple(
        name for name in READ if name != 'yrnagent_decide')),
    ("one module's bytecode cut short", lambda folder: open(os.path.join(
        folder, bytecode.cached('yrnagent_system')), 'r+b').truncate(40), True, tuple(
        name for name in READ if name != 'yrnagent_system')),
    ("its bytecode of another Python", lambda folder: [os.rename(
        os.path.join(folder, bytecode.cached(name)), os.path.join(folder, bytecode.cached(name)).replace(
            sys.implementation.cache_tag, 'cpython-20')) for name in program.MODULES], True, ()),
    ('no program kept', lambda folder: os.unlink(folder + '/../../program'), True, ()),
    ('run from a folder, not an archive', None, False, ()),
])
def test_a_call_loads_the_host_code_that_the_host_keeps_compiled_from_the_payloads_very_source(
        host, tmp_path, case, made, archive, kept):
    folder = program.stage_program(program.program_sources())
    os.symlink('programs/' + os.path.basename(folder), host.root + program.PROGRAM_DIR)
    if made:
        made(host.root + folder)
    ran = subprocess.run([sys.executable, '-I', '-S', '-c', LOADS, host.root, payload(tmp_path) if archive else
                          os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(PLUGINS)))),
                          host.root + folder],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60,
                         check=False)
    assert (ran.returncode, ran.stdout.split()) == (0, list(kept)), (case, ran.stderr)
