# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The plan (yrnagent_decide.plan): which steps take a host found one way to the state wanted, in what order,
changing nothing; and its steps as a change's record keeps them."""

from __future__ import absolute_import, division, print_function

import functools

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_steps as steps
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError
from fake_host import KEY, QUOTED_LINE, URL, wanted

__metaclass__ = type

# What the plans below are asked: the line the host's agent runs, no version, no canary.
asked = functools.partial(wanted, command=QUOTED_LINE, version='', canary=False)


def found(version='1.0.0', active='active', line=QUOTED_LINE, stale=False, enabled='enabled', file_line=QUOTED_LINE,
          pin=None, folders=True, file_content=None, key_mode=0o644, own_state=(), waits_for=''):
    files = dict((path, decide.owned_file(None)) for path in decide.MANAGED_FILES)
    files.update((path, decide.owned_file(content)) for path, content in decide.wait_texts(waits_for).items())
    files[decide.KEY_FILE] = decide.owned_file(KEY.encode(), key_mode)
    files[decide.SOURCES_FILE] = decide.owned_file(decide.sources_text(URL, 'bookworm'))
    if pin:
        files[decide.PIN_FILE] = decide.owned_file(decide.pin_text(pin))
    if file_content is None and file_line is not None:
        file_content = decide.with_command(b'# settings\n', file_line)
    if file_content is not None:
        files[decide.DEFAULT_FILE] = dict(decide.owned_file(file_content), mode=0o600)
    return dict(release='bookworm', files=files, folders=folders, comment_continues=False, own_state=list(own_state),
                file_line=decide.environment_value(file_content or b''),
                package=dict(status='installed' if version else 'not-installed', version=version),
                service=dict(active=active, enabled=enabled, line=line if active == 'active' else None, stale=stale))


def names(decided):
    return [step['step'] for step in decided['steps']]


@pytest.mark.parametrize('case, want, have, planned, restart', [
    ('converged', asked(), found(), [], None),
    ('fresh host', asked(), found(version='', active='inactive', file_line=None, enabled=''),
     ['install', 'enable', 'restart', 'line'], 'the agent was not running'),
    ('file holds the line, the agent runs another', asked(), found(line='old'), ['restart'],
     'the agent ran another command line'),
    ('the agent runs the line, the file quotes it otherwise', asked(command='a b'),
     found(line='a b', file_content=b"YRNAGENT_COMMAND=a\\ b\n"), [], None),
    ('the agent runs the line, the file holds another', asked(command='a b'), found(line='a b'), ['line'], None),
    ('a note with a quote above the line', asked(command='agent'),
     found(line='agent', file_content=b"SITE_NOTE=Bob's site\nYRNAGENT_COMMAND=agent\n"), [], None),
    ('agent stopped by hand', asked(), found(active='inactive'), ['restart'], 'the agent was not running'),
    ('new line', asked(command='new'), found(), ['restart', 'line'], 'the agent ran another command line'),
    ('upgrade, agents kept', asked(version='latest'), found(), ['install', 'enable'], None),
    ('pinned upgrade, agent kept', asked(version='1.0.1'), found(), ['file', 'install', 'enable'], None),
    ('pinned upgrade on the canary', asked(version='1.0.1', canary=True), found(),
     ['file', 'install', 'enable', 'restart'], 'the launcher is upgraded to 1.0.1'),
    ('stale launcher, restarts asked for', asked(restart_on_upgrade=True), found(stale=True), ['restart'],
     'the agent ran a launcher that an upgrade replaced'),
    ('stale launcher, no restarts', asked(), found(stale=True), [], None),
    ('pin dropped', asked(), found(pin='1.0.0'), ['file'], None),
    ('disabled service', asked(), found(enabled='disabled'), ['enable'], None),
    ('new key', asked(repository_key=KEY + '\n'), found(), ['file'], None),
    ("the key's file root's alone, which apt cannot read", asked(), found(key_mode=0o600), ['file'], None),
    ('an image of a host whose agent runs', asked(image=True), found(), ['stop'], None),
    ('an image of a fresh host', asked(image=True), found(version='', active='inactive', file_line=None, enabled=''),
     ['install', 'enable', 'line'], None),
    ('an image on the canary, upgraded', asked(image=True, version='1.0.1', canary=True), found(active='inactive'),
     ['file', 'install', 'enable'], None),
    ('an image prepared', asked(image=True), found(active='inactive'), [], None),
    ('an image prepared, holding its own state', asked(image=True),
     found(active='inactive', own_state=['/var/lib/yrnagent/digest.key']), [], None),
    ('an image whose agent waits for a file', asked(image=True, waits_for='/etc/yrnagent.env'),
     found(active='inactive'), ['file', 'file', 'file'], None),
    ('an image whose agent waits no more', asked(image=True), found(active='inactive', waits_for='/etc/yrnagent.env'),
     ['file', 'file', 'file'], None),
    ('a rollout of a host whose agent waits for a file', asked(), found(waits_for='/etc/yrnagent.env'), [], None),
])
def test_plan(case, want, have, planned, restart):
    decided = decide.plan(want, have, ['1.0.0', '1.0.1'])
    assert (names(decided), decided['restart']) == (planned, restart), case
    # An image, committed, removes the module's files and the host's own state; a rollout keeps them.
    assert decided['forget'] == (want.get('image', False) and bool(planned or have['own_state'])), case


def test_a_full_change_tries_the_line_before_writing_it():
    decided = decide.plan(asked(version='1.0.1', command='new', repository_key='other', canary=True),
                          found(pin='1.0.0', enabled='disabled'), ['1.0.0', '1.0.1'])
    assert [(step['step'], step.get('path')) for step in decided['steps']] == [
        ('file', decide.KEY_FILE), ('file', decide.PIN_FILE), ('install', None), ('enable', None),
        ('restart', None), ('line', None)]
    assert decided['steps'][1]['state']['content'] == decide.pin_text('1.0.1')


def test_latest_upgrades_and_names_the_stale_launcher():
    decided = decide.plan(asked(version='latest'), found(), ['1.0.0', '1.0.1'])
    assert (names(decided), decided['version'], decided['stale']) == (['install', 'enable'], '1.0.1', True)


def test_a_version_not_published_is_refused_before_any_change():
    with pytest.raises(HostError, match='yrnagentrun 2.0 is not published in http://apt.example.net'):
        decide.plan(asked(version='2.0'), found(), ['1.0.0'])


def test_absent_stops_purges_removes_then_forgets():
    decided = decide.plan(asked(state='absent'), found(pin='1.0.0'), [])
    assert [(step['step'], step.get('path')) for step in decided['steps']] == [
        ('stop', None), ('purge', None), ('file', decide.SOURCES_FILE), ('file', decide.KEY_FILE),
        ('file', decide.PIN_FILE)]
    assert decided['forget']
    clean = decide.plan(asked(state='absent'), found(version='', active='inactive', folders=False, pin=None), [])
    assert [step['path'] for step in clean['steps']] == [decide.SOURCES_FILE, decide.KEY_FILE, decide.DEFAULT_FILE]
    assert clean['forget'], 'with no package, its file too, as a removal cut short after its purge put it back'
    gone = dict(found(version='', active='inactive', folders=False), files=dict(
        (path, decide.owned_file(None)) for path in decide.MANAGED_FILES))
    nothing = {'steps': [], 'version': '', 'restart': None, 'stale': False, 'forget': False}
    assert decide.plan(asked(state='absent'), gone, []) == nothing


@pytest.mark.parametrize('step', [
    steps.WriteFile(decide.PIN_FILE, decide.owned_file(b'Pin: version 1\n')), steps.Install('1.0.1'), steps.Purge(),
    steps.Enable(), steps.Restart('the agent was not running'), steps.Stop(), steps.Line(),
])
def test_a_step_comes_back_from_the_record_as_it_was(step):
    again = steps.from_record(step.record())
    assert (type(again), again.describe()) == (type(step), step.describe())
