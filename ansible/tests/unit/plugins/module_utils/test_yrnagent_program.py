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

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import cut_short, request

__metaclass__ = type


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


def test_the_program_kept_runs_alone_with_every_module_it_needs(host):
    folder = program.stage_program(program.program_sources())
    ran = subprocess.run([sys.executable, '-I', '-S', host.root + folder + '/' + program.ENTRY_NAME],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
    assert (ran.returncode, ran.stderr.decode()) == (2, 'usage: yrnagent-change change FOLDER | recover\n')
    with open(host.root + folder + '/' + program.METRICS_NAME) as stream:
        entry = stream.read()
    # The metrics' entry, to its last line, which would refresh this machine's metrics.
    ran = subprocess.run([sys.executable, '-I', '-S', '-c', entry.rsplit('\n', 2)[0].replace(
        '__file__', repr(host.root + folder + '/' + program.METRICS_NAME))], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=60, check=False)
    assert (ran.returncode, ran.stderr.decode()) == (0, '')
