# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The module yrnagentrun.agent.yrnagent as Ansible runs it, on the fake host: its check, the change carried out in a
transient unit and the wait for its result, what it masks, and the role's digest of a request."""

from __future__ import absolute_import, division, print_function

import contextlib
import json
import os

import pytest
from ansible.module_utils import basic
from ansible.module_utils.common import warnings as ansible_warnings
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.modules import yrnagent, yrnagent_info

from fake_host import CONFIG, DIFFERING, ENVIRONMENT, KEY, SECRET, URL, agent_given, cut_short, kept, trusted, wanted

__metaclass__ = type

TOKEN = 'S3CRET-token'
ROLE_VARS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'roles', 'yrnagent',
                         'vars', 'main.yml')


def arguments(**changes):
    """The module's arguments: the wanted state, with a line that holds a token."""
    return dict(wanted(command='/opt/agent --token ' + TOKEN), **changes)


@contextlib.contextmanager
def module_arguments(monkeypatch, given):
    """Hands the module its arguments as Ansible does."""
    try:
        from ansible.module_utils.testing import patch_module_args  # pylint: disable=import-outside-toplevel
    except ImportError:  # ansible-core before 2.19
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS', json.dumps({'ANSIBLE_MODULE_ARGS': given}).encode())
        yield
        return
    with patch_module_args(given):
        yield


def run_module(host, monkeypatch, capsys, given, check=False, diff=False, module=yrnagent):
    """Runs the module (yrnagent by default) with the arguments given, its commands answered by the host; returns
    what it printed, as JSON, its exit status, and what it wrote to the host's journal."""
    logged = []
    monkeypatch.setattr(basic.AnsibleModule, 'run_command', lambda module, argv, **options: host.run(argv))
    monkeypatch.setattr(basic.AnsibleModule, 'log', lambda module, message, log_args=None: logged.append(message))
    monkeypatch.setattr(yrnagent, 'time', host.clock)  # its polls for the change's result take no time
    capsys.readouterr()
    # Ansible keeps a module's warnings for the whole process: each run starts with none. From 2.19 on, once the
    # controller's code is imported (the action's tests), warnings go to its display instead, unless told otherwise.
    ansible_warnings._global_warnings.clear()
    ansible_warnings._global_deprecations.clear()
    if hasattr(ansible_warnings, '_internal'):
        monkeypatch.setattr(ansible_warnings._internal, 'is_controller', False)
    with module_arguments(monkeypatch, dict(given, _ansible_check_mode=check, _ansible_diff=diff)):
        with pytest.raises(SystemExit) as ended:
            module.main()
    # The change, run here rather than in its unit, prints what its journal would hold first.
    return json.loads(capsys.readouterr().out.strip().splitlines()[-1]), ended.value.code, '\n'.join(logged)


def already_changed(host):
    assert not transaction.perform({'wanted': arguments(), 'wait': 0})['failed']


def a_change_was_cut_short(host):
    cut_short(host, asked={'wanted': arguments(), 'wait': 0})
    host.reboot(until_recovery=True)


@pytest.mark.parametrize('arrange, pending, said', [
    (already_changed, False, None),
    (None, True, None),
    (lambda host: system.take_lock(True, 0), True, 'another change of the agent is in progress on this host'),
    (a_change_was_cut_short, True, 'a change of the agent on this host was cut short'),
    (lambda host: system.save_json(system.RECORD, {'format': 1}), True, '/var/lib/yrnagent/record.json, the record '
     'of a change cut short, cannot be read by this code: its field started is missing'),
    (kept(content=b'[' * 100000), True, None),
], ids=['as wanted', 'a new line and version', 'another change at work', 'a change cut short', 'a record unread',
        'a last change nested deeply'])
@pytest.mark.parametrize('secret', [False, True])
def test_the_check_says_what_would_change_and_changes_nothing(host, monkeypatch, capsys, arrange, pending, said,
                                                              secret):
    if arrange:
        arrange(host)
    files, version, given = host.files(), host.package['version'], arguments()
    out, status, logged = run_module(host, monkeypatch, capsys, dict(given, secret=secret), check=True, diff=True)
    assert status == 0 and (out['pending'], out['changed']) == (pending, pending), out
    assert out.get('msg') == said or out['msg'].startswith(said)
    assert out['asked'] == decide.asked(given)
    assert (host.files(), host.package['version']) == (files, version)
    assert TOKEN not in logged
    shown = json.dumps(out)
    if pending and not secret:
        assert 'YRNAGENT_COMMAND=\\"/opt/agent --token %s\\"' % TOKEN in shown
    if secret:
        assert TOKEN not in shown
        assert "the agent's command line in /etc/default/yrnagent would change" in shown or not pending


def test_the_check_holds_the_hosts_lock_only_while_it_copies_the_lists(host, monkeypatch, capsys):
    run_module(host, monkeypatch, capsys, arguments(version='1.0.0'))
    del host.calls[:]
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(version='latest'), check=True)
    assert status == 0 and out['version'] == '1.0.1'
    updates = [locked for key, argv, locked in host.calls if key.startswith(('apt-get update', 'apt-helper'))]
    assert updates and not any(updates), 'the host locked while apt reads the repository'


@pytest.mark.parametrize('secret', [False, True])
def test_a_change_runs_to_its_end_in_a_unit_of_its_own_and_its_result_comes_back(host, monkeypatch, capsys, secret):
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(secret=secret), diff=True)
    assert status == 0, out
    assert out['changed'] and not out['pending'] and out['version'] == '1.0.1'
    assert out['done'][-1] == "set the agent's command line in /etc/default/yrnagent"
    assert host.running_line() == '/opt/agent --token ' + TOKEN
    run = next(argv for key, argv, locked in host.calls if key == 'systemd-run')
    assert ['--property=' + setting for setting in program.CHANGE_UNIT_PROPERTIES] == \
        [word for word in run if word.startswith('--property=')]
    assert os.listdir(host.root + system.RUN_DIR) == ['lock'], "the change's folder, with its request, removed"
    assert TOKEN not in logged
    assert (TOKEN in json.dumps(out)) is not secret


def test_a_failed_change_fails_the_task_saying_what_it_put_back(host, monkeypatch, capsys):
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(command='/opt/agent dies'))
    assert status == 1 and out['failed']
    assert out['msg'].startswith('restarting the agent (the agent ran another command line) failed: health gate')
    assert 'put back yrnagentrun 1.0.0 from ' in out['msg'] and out['rolled_back']


def a_change_queued(host):
    """An earlier run's change, queued behind the boot's recovery, whose controller went away two minutes ago."""
    folder = host.root + system.RUN_DIR + '/change-queued'
    os.makedirs(folder)
    host.write(system.RUN_DIR + '/change-queued/request.json', b'{}', 0o600)
    os.utime(folder, (host.clock.now - 120, host.clock.now - 120))
    host.units['yrnagent-change-queued'], host.programs['yrnagent-change-queued'] = 'inactive', lambda: None
    host.queue('yrnagent-change-queued')


@pytest.mark.parametrize('busy, said', [
    (None, None),
    (lambda host: setattr(host, 'dpkg_locked_until', host.clock.now + 6 * 3600), "The change, for this host's lock, "
     "waited 60 s, the longest a run waits (wait_seconds), for the boot's recovery of a change cut short, "
     "yrnagent-recover.service, which waits for dpkg's lock, which another program holds"),
    (lambda host: setattr(host, 'dpkg_seconds', 3600), "The change, to start, waited 60 s, the longest a run "
     "waits (wait_seconds), for the boot's recovery of a change cut short, yrnagent-recover.service, which puts the "
     "host back"),
], ids=['a boot', "another program holding dpkg's lock for 6 hours", 'dpkg taking an hour'])
def test_a_run_early_in_a_boot_starts_after_the_boots_recovery(host, enabled, monkeypatch, capsys, busy, said):
    a_change_was_cut_short(host)
    if busy:
        busy(host)
        a_change_queued(host)
        began = host.clock.now
        out, status, logged = run_module(host, monkeypatch, capsys, arguments(wait_seconds=60))
        assert status == 1 and out['msg'].startswith(said) and out['msg'].endswith('Nothing was changed.'), out
        assert host.clock.now - began < 65, 'the run ended within its wait_seconds'
        assert sorted(os.listdir(host.root + system.RUN_DIR)) == ['change-queued', 'lock'], 'its request removed'
        host.settle()
        return
    out, status, logged = run_module(host, monkeypatch, capsys, arguments())
    assert status == 0, out
    # Each warning is its text, or with ansible-core 2.19, a dict that holds it.
    warned = ' '.join(warning if isinstance(warning, str) else json.dumps(warning) for warning in out['warnings'])
    assert 'The last change of the agent on %s was interrupted: interrupted during installing yrnagentrun 1.0.1, put ' \
        'back at boot' % os.uname()[1] in warned, out
    host.settle()
    assert host.running_line() == '/opt/agent --token ' + TOKEN


@pytest.mark.parametrize('stopping', [False, True], ids=['ended', 'being stopped'])
def test_the_module_waits_for_a_units_result_while_it_runs_and_fails_once_it_ended_without_one(host, monkeypatch,
                                                                                               capsys, stopping):
    started = {}

    def start(verb, argv, cwd):
        started.update(unit=argv[argv.index('--unit') + 1], folder=argv[-1])
        host.units[started['unit']] = 'deactivating' if stopping else 'inactive'
        return 0, '', ''
    showing = host.show

    def show(unit, argv):
        if host.units.get(unit) == 'deactivating' and not started.setdefault('polled', False):
            started['polled'] = True
        elif host.units.get(unit) == 'deactivating':
            # The change, once dpkg has ended, writes its result and ends.
            with open(os.path.join(started['folder'], 'result.json'), 'w') as stream:
                json.dump(dict(transaction.perform({'wanted': arguments(), 'wait': 0}), failed=True,
                               msg='interrupted during installing yrnagentrun 1.0.1'), stream)
            host.units[unit] = 'inactive'
            return 'ActiveState=deactivating\n'
        return showing(unit, argv)
    monkeypatch.setattr(host, 'answer_systemd_run', start)
    monkeypatch.setattr(host, 'show', show)
    out, status, logged = run_module(host, monkeypatch, capsys, arguments())
    assert status == 1
    assert out['msg'].startswith('interrupted during installing' if stopping else 'the change in unit yrnagent-change-')
    assert stopping or 'ended without a result: agent: giving up' in out['msg']


@pytest.mark.parametrize('given', [
    arguments(),
    arguments(state='absent', command='', repository_url='', repository_key='', version=''),
    arguments(command='a "quoted" \'line\' $HOME \\ é', settle_seconds=30, health_command='true',
              restart_on_upgrade=True, version='latest'),
])
def test_the_role_and_the_module_name_a_request_alike(given):
    from ansible.parsing.dataloader import DataLoader  # pylint: disable=import-outside-toplevel
    from ansible.template import Templar  # pylint: disable=import-outside-toplevel
    loader = DataLoader()
    role_vars = loader.load_from_file(ROLE_VARS)
    variables = dict(role_vars, **dict(('yrnagent_' + name, value) for name, value in given.items()))
    templar = Templar(loader=loader, variables=variables)
    assert templar.template(trusted(role_vars['yrnagent_asked'])) == decide.asked(given)


@pytest.mark.parametrize('url, key, refused', [
    (URL, KEY, False),
    (URL, [KEY, KEY.replace('key', 'other')], False),
    ('', '', False),
    ('', [], False),
    (URL, '', True),
    (URL, [], True),
    ('', KEY, True),
    (URL, 'not a key', True),
    (URL, [KEY, 'not a key'], True),
    (URL, [KEY, 7], True),
    (URL, {'key': KEY}, True),
])
def test_the_repository_key_is_one_key_or_a_list_of_them(url, key, refused):
    said = yrnagent.refusal(dict(state='present', command='agent', repository_url=url, repository_key=key,
                                 settle_seconds=15))
    assert bool(said) == refused and (not said or said.startswith('repository_url and repository_key')), said


def test_the_read_compares_what_it_is_given_and_neither_logs_nor_returns_a_value(host, monkeypatch, capsys):
    agent_given()(host)
    given = {'command': '/opt/agent --token ' + SECRET, 'environment': dict(ENVIRONMENT, DEBUG='1'),
             'files': [dict(CONFIG, content='line: 1\nkey: %s\n' % TOKEN)] + DIFFERING}
    out, status, logged = run_module(host, monkeypatch, capsys, given, module=yrnagent_info)
    assert status == 0 and out['differs'] == ['line', 'environment'] + [entry['path'] for entry in given['files']]
    assert out['invocation']['module_args']['files'] == [entry['path'] for entry in given['files']]
    assert (out['version'], out['main_pid']) == ('1.0.0', 100), 'read as it is, whatever values it was given'
    assert SECRET not in logged + json.dumps(out) and TOKEN not in logged + json.dumps(out)
