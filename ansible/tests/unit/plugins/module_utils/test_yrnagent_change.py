# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""Whole changes on the fake host: what a change leaves when it succeeds, and when a step fails and it is rolled
back, the package file it puts back whole and signed; its request and its result."""

from __future__ import absolute_import, division, print_function

import errno
import json
import os
import re

import pytest
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import (AGENT_CONF, ALTERED, DEPENDENT, HELD, KEPT, LINE, OLD_FILE, REMOVAL, ROOT_IDS, SECRET_FILE,
                       agent_file, as_before, assert_altered, assert_runs, cut_in_half, request)

__metaclass__ = type


def run_out_of_space(monkeypatch):
    """Has apt-get's install fill the disk: an OSError, no HostError."""
    def full(arguments, lists, wait):
        raise OSError(errno.ENOSPC, 'No space left on device')
    monkeypatch.setattr(apt, 'apt_get', full)


FAILING_STEPS = [
    ('writing /etc/apt/preferences.d/yrnagent', lambda host, patch: setattr(host, 'full_on', decide.PIN_FILE), {}),
    ('installing yrnagentrun 1.0.1', lambda host, patch: host.fail('apt-get install', 'E: dpkg failed'), {}),
    ('installing yrnagentrun 1.0.1', lambda host, patch: run_out_of_space(patch), {}),
    ('enabling yrnagent', lambda host, patch: host.fail('systemctl enable yrnagent', 'Failed to enable'), {}),
    ('restarting the agent', lambda host, patch: None, {'command': '/opt/agent --new dies'}),
    ("setting the agent's command line", lambda host, patch: setattr(host, 'full_on', decide.DEFAULT_FILE), {}),
    ('changing /etc/yrnagent.env', lambda host, patch: setattr(host, 'full_on', decide.ENVIRONMENT_FILE), ALTERED),
    ('changing ' + SECRET_FILE, lambda host, patch: setattr(host, 'full_on', SECRET_FILE), ALTERED),
    ('changing ' + OLD_FILE, lambda host, patch: setattr(host, 'full_on', OLD_FILE), ALTERED),
    ('restarting the agent', lambda host, patch: None, dict(ALTERED, environment={'AGENT_TOKEN': 'dies'})),
    ('restarting the agent', lambda host, patch: None, dict(ALTERED, files=[agent_file(AGENT_CONF, 'mode: dies\n')])),
]


@pytest.mark.parametrize('reinstall_fails', [False, True], ids=['rollback whole', 'reinstall fails too'])
@pytest.mark.parametrize('step, failure, changes', FAILING_STEPS,
                         ids=['pin', 'install', 'OSError', 'enable', 'gate', 'line', 'environment', 'a new file',
                              'a removal', 'a refused token', 'a refused setting'])
def test_a_failed_step_puts_the_host_back(host, monkeypatch, step, failure, changes, reinstall_fails):
    files = host.files()
    failure(host, monkeypatch)
    if reinstall_fails:
        host.fail('dpkg --install', 'dpkg: error processing archive')
    result = transaction.perform(request(**changes))
    assert result['failed'] and result['msg'].startswith(step), result['msg']
    installed = os.path.exists(host.root + KEPT % '1.0.1')
    if reinstall_fails and installed:
        assert 'The rollback failed: could not put back yrnagentrun 1.0.0' in result['msg']
        assert host.package['version'] == '1.0.1'
        assert host.files() == files and system.last_change()['outcome'] == 'failed'
        assert_runs(host, LINE)
    else:
        as_before(host, files, 'disabled', 'rolled back')
    if installed:
        assert os.path.exists(host.root + KEPT % '1.0.0'), 'the package file of the version before, kept'


def test_a_change_that_passes_is_committed(host):
    result = transaction.perform(request(**ALTERED))
    assert not result['failed'], result['msg']
    assert result['done'] == ['wrote /etc/apt/preferences.d/yrnagent', 'installed yrnagentrun 1.0.1 in place of 1.0.0',
                              'enabled yrnagent', 'wrote /etc/yrnagent.env (AGENT_TOKEN, SITE)',
                              'wrote %s (content, mode, owner, group)' % AGENT_CONF, 'wrote ' + SECRET_FILE,
                              'removed ' + OLD_FILE, 'restarted the agent (the agent ran another command '
                              'line): it passes the health gate',
                              "set the agent's command line in /etc/default/yrnagent"]
    assert_altered(host)
    assert [(state['mode'], state['uid'], state['gid']) for path, state in sorted(host.files().items())
            if path in (AGENT_CONF, SECRET_FILE, decide.ENVIRONMENT_FILE)] == [(0o600,) + ROOT_IDS] * 3
    assert_runs(host, '/opt/agent --new')
    files = host.files()
    assert files[decide.PIN_FILE] == decide.owned_file(decide.pin_text('1.0.1'))
    assert files[decide.DEFAULT_FILE]['mode'] == 0o600
    assert decide.environment(files[decide.DEFAULT_FILE]['content']) == {'YRNAGENT_COMMAND': '/opt/agent --new',
                                                                         'OTHER': '1'}
    assert (host.package['version'], host.service['enabled']) == ('1.0.1', 'enabled')
    assert os.listdir(host.root + apt.ARCHIVES) == [os.path.basename(KEPT % '1.0.1')]
    kept, key = system.last_change(), system.read_file(secrets.DIGEST_KEY_FILE)
    assert (kept['outcome'], kept['version'], kept['line_sha256']) == (
        'applied', '1.0.1', secrets.keyed_digest(key['content'], '/opt/agent --new'))
    assert (len(key['content']), key['mode']) == (32, 0o600)
    assert b'--new' not in system.read_file(system.LAST_CHANGE)['content']
    assert transaction.Record.load() is None
    assert os.path.islink(host.root + program.RECOVERY_WANTS)


@pytest.mark.parametrize('starts_failing, said, outcome', [
    (1, 'started the agent again with its previous command line: it passes the health gate', 'rolled back'),
    (2, 'The rollback failed: started the agent again with its previous command line: it fails the health gate '
        'too, and no agent runs', 'failed'),
])
def test_a_restart_alone_that_fails_starts_the_previous_agent_again(host, enabled, starts_failing, said, outcome):
    host.write(decide.PIN_FILE, decide.pin_text('1.0.0'), uid=0)
    host.install('1.0.0')  # a launcher that an upgrade replaced under the running agent
    host.fail('systemctl start yrnagent', 'Job for yrnagent.service failed', starts_failing)
    result = transaction.perform(request(command=LINE, version='1.0.0', restart_on_upgrade=True, canary=False))
    assert result['failed'] and said in result['msg'], result['msg']
    assert result['msg'].startswith('restarting the agent (the agent ran a launcher that an upgrade replaced) failed')
    assert system.last_change()['outcome'] == outcome
    assert not re.search('giving up|wrote', system.last_change()['message']), "the agent's words are not kept"
    if starts_failing == 1:
        assert_runs(host, LINE)


def test_an_agent_that_ran_another_line_than_its_file_gets_its_own_back(host):
    host.write(decide.DEFAULT_FILE, b'# settings\n' + decide.line_file('/opt/agent --later') + b'OTHER=1\n', 0o600)
    files = host.files()
    result = transaction.perform(request(command='/opt/agent --new dies'))
    assert 'started the agent again with its previous command line: it passes the health gate' in result['msg']
    as_before(host, files, 'disabled', 'rolled back')


def test_a_removal_that_fails_is_rolled_back(host):
    files = host.files()
    host.full_on = decide.KEY_FILE
    result = transaction.perform(request(**REMOVAL))
    assert result['failed'] and result['msg'].startswith('removing %s failed' % decide.KEY_FILE), result['msg']
    assert 'put back yrnagentrun 1.0.0 from %s' % (KEPT % '1.0.0') in result['msg']
    as_before(host, files, 'disabled', 'rolled back')


# What a change asks, after a change that kept the host's own state; the package and the service it leaves, what of
# the module's and the host's is gone and what stays, and what it did.
IMAGE = ('/var/lib/yrnagent/apt, /var/lib/yrnagent/digest.key, /var/lib/yrnagent/last-change.json, /etc/yrnagent.pid, '
         '/etc/systemd/system/yrnagent-recover.service')
LEAVING = [
    (dict(files=HELD['files'][:1], **REMOVAL), ('not-installed', '', 'inactive'),
     (system.STATE_DIR, system.CACHE_DIR, program.RECOVERY_UNIT_FILE, decide.KEY_FILE, decide.PIN_FILE,
      decide.ENVIRONMENT_FILE, AGENT_CONF), (OLD_FILE,), None),
    (dict(image=True, waits_for=decide.ENVIRONMENT_FILE, command=LINE, **ALTERED), ('installed', 'enabled', 'inactive'),
     (system.STATE_DIR, program.RECOVERY_UNIT_FILE, program.RECOVERY_WANTS, service.DROP_IN, decide.PID_FILE,
      system.RUN_DIR + '/line', apt.POLICY),
     (KEPT % '1.0.1', decide.KEY_FILE, decide.PIN_FILE, decide.ENVIRONMENT_FILE, AGENT_CONF, SECRET_FILE) +
     decide.WAIT_FILES, ['stopped the agent'] + ['wrote %s' % path for path in sorted(decide.WAIT_FILES)] + [
         'wrote /etc/yrnagent.env (AGENT_TOKEN, SITE)', 'wrote %s (content, mode, owner, group)' % AGENT_CONF,
         'wrote ' + SECRET_FILE, 'removed ' + OLD_FILE, "removed this host's own state, which no image carries: " +
         IMAGE]),
]


@pytest.mark.parametrize('asked, left, gone, stay, done', LEAVING, ids=['a removal', 'an image'])
def test_a_removal_or_an_image_leaves_nothing_of_the_module_nor_of_the_hosts_own(host, asked, left, gone, stay, done):
    assert not transaction.perform(request(command=LINE))['failed']
    del host.calls[:]
    result = transaction.perform(request(**asked))
    assert not result['failed'], result['msg']
    assert (host.package['status'], host.service['enabled'], host.service['active']) == left
    assert [path for path in gone if os.path.exists(host.root + path)] == []
    assert [path for path in stay if not os.path.exists(host.root + path)] == []
    assert done is None or result['done'] == done, result['done']
    assert not [key for key, argv, locked in host.calls if key.startswith(('systemctl start', 'systemctl restart'))]
    if asked.get('state') == 'absent':
        assert 'removed ' + AGENT_CONF in result['done'] and decide.ENVIRONMENT_FILE not in ' '.join(result['done'])


def test_a_kept_package_file_is_dropped_only_once_another_version_is_committed(host):
    host.fail('dpkg --install', 'dpkg: error')
    transaction.perform(request(command='/opt/agent dies'))
    assert apt.package_file('1.0.0'), 'kept after a rollback that could not reinstall it'
    assert json.loads(system.read_file(system.LAST_CHANGE)['content'].decode())['outcome'] == 'failed'


def test_the_change_takes_its_request_and_the_tasks_environment_and_leaves_its_result_alone(host, tmp_path,
                                                                                            monkeypatch):
    folder = tmp_path / 'run' / 'change-test'
    folder.mkdir(parents=True)
    (folder / 'request.json').write_text(json.dumps(dict(request(), environment={'http_proxy': 'http://proxy:3128'})))
    monkeypatch.setenv('http_proxy', '')
    proxies = []
    installing = host.answer_apt_get
    monkeypatch.setattr(host, 'answer_apt_get', lambda verb, argv, cwd: proxies.append(os.environ['http_proxy']) or
                        installing(verb, argv, cwd))
    assert host.in_unit('change', transaction.perform_from, str(folder)) == 0
    assert set(proxies) == {'http://proxy:3128'}
    assert sorted(os.listdir(str(folder))) == ['result.json']
    assert os.stat(str(folder / 'result.json')).st_mode & 0o777 == 0o600
    assert not json.loads((folder / 'result.json').read_text())['failed']


@pytest.mark.parametrize('enablement', ['enabled', 'disabled'])
@pytest.mark.parametrize('failure', [
    lambda host, patch: setattr(host, 'full_on', decide.SOURCES_FILE),
    lambda host, patch: setattr(host, 'full_on', decide.PIN_FILE),
    lambda host, patch: host.fail('systemctl daemon-reload', 'Failed to reload daemon'),
], ids=['the entry', 'the pin', "systemd's reload"])
def test_a_removal_that_fails_after_the_purge_puts_back_the_agents_file_enablement_and_agent(host, monkeypatch, failure,
                                                                                             enablement):
    host.service['enabled'] = enablement
    files = host.files()
    failure(host, monkeypatch)
    result = transaction.perform(request(**REMOVAL))
    assert result['failed'] and 'The rollback failed' not in result['msg'], result['msg']
    assert 'put back /etc/default/yrnagent' in result['msg']
    as_before(host, files, enablement)
    assert system.last_change()['outcome'] == 'rolled back'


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
def test_the_package_file_a_rollback_uses_is_whole_and_the_one_signed(host, enabled, monkeypatch, arrange,
                                                                      rolled_back):
    files = host.files()
    arrange(host, monkeypatch)
    result = transaction.perform(request(command='/opt/agent --new dies'))
    assert 'put back yrnagentrun 1.0.0 ' + rolled_back in result['msg'], result['msg']
    assert 'The rollback failed' not in result['msg']
    as_before(host, files)
    assert system.read_file(KEPT % '1.0.0')['content'] == host.deb_content('1.0.0'), 'the file the index lists, kept'


@pytest.mark.parametrize('arrange, asked, said', [
    (lambda host: host.fail('apt-get download', 'E: Failed to fetch http://apt.example.net/pool/yrnagentrun_1.0.0_'
                                                'amd64.deb'), {}, 'no whole package file of yrnagentrun 1.0.0 can be '
     'kept here for a rollback: apt-get download: E: Failed to fetch'),
    (lambda host: host.others.update({DEPENDENT: 'installed'}), REMOVAL, 'removing yrnagentrun would remove %s too, '
     'which depend on it, and which no rollback could put back: remove them first' % DEPENDENT),
    (lambda host: os.unlink(host.root + decide.CONTROL_SCRIPT), {}, "the agent's control script %s, which stops the "
     'agent, is missing or not executable: install the agent first' % decide.CONTROL_SCRIPT),
    (lambda host: None, {'command': '/opt/VTQ/agent --new'}, "the host's /bin/sh does not find /opt/VTQ/agent, which "
     'the command line runs first'),
], ids=['an upgrade whose version cannot be kept', 'a removal that takes another package with it',
        'no control script', 'no program'])
def test_a_change_that_cannot_be_carried_out_is_refused_before_its_first_step(host, enabled, arrange, asked, said):
    files = host.files()
    arrange(host)
    result = transaction.perform(request(**asked))
    assert result['failed'] and result['msg'].startswith(said), result['msg']
    assert result['msg'].endswith('Nothing was changed.')
    assert not result['changed']
    as_before(host, files)


def moved_to_a_link(host, path):
    """Moves path aside and leaves a link to it in its place."""
    os.rename(host.root + path, host.root + path + '-real')
    os.symlink(os.path.basename(path) + '-real', host.root + path)


@pytest.mark.parametrize('arrange, refused', [
    (lambda host: moved_to_a_link(host, '/etc/agent'), 'cannot reach %s: /etc/agent is a symbolic link' % SECRET_FILE),
    (lambda host: moved_to_a_link(host, '/opt/VTQ'), 'cannot reach %s: /opt/VTQ is a symbolic link' % AGENT_CONF),
    (lambda host: moved_to_a_link(host, AGENT_CONF), 'cannot read %s: it is a symbolic link' % AGENT_CONF),
    (lambda host: (os.unlink(host.root + AGENT_CONF), os.mkfifo(host.root + AGENT_CONF)),
     'cannot read %s: it is not a regular file' % AGENT_CONF),
    (lambda host: os.rmdir(host.root + '/etc/agent'), 'cannot write %s: its folder is missing' % SECRET_FILE),
    (lambda host: os.rename(host.root + '/etc/agent', host.root + '/etc/agent-real') or host.write(
        '/etc/agent', b''), 'cannot reach %s: /etc/agent is no folder' % SECRET_FILE),
    (lambda host: (os.unlink(host.root + OLD_FILE), moved_to_a_link(host, os.path.dirname(OLD_FILE))),
     'cannot reach %s: /opt/VTQ/Tessivane/Agent/etc is a symbolic link' % AGENT_CONF),
], ids=['its folder a link', 'a folder above a link', 'the file a link', 'a FIFO', 'its folder missing',
        'its folder a file', 'a removal through a link'])
def test_an_agent_file_reached_through_a_link_or_into_a_missing_folder_is_refused_before_any_change(
        host, arrange, refused):
    arrange(host)
    before = sorted(os.walk(host.root + '/etc')), host.package
    result = transaction.perform(request(**ALTERED))
    assert result['failed'] and result['msg'].startswith(refused), result['msg']
    assert result['msg'].endswith('\nNothing was changed.')
    assert (sorted(os.walk(host.root + '/etc')), host.package) == before
