# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The module yrnagentrun.agent.yrnagent as Ansible runs it, on the fake host: its check, the change carried out in a
transient unit and the wait for its result, what it masks, and its action: the role's variables templated, the
request's digest, and a check taken again."""

from __future__ import absolute_import, division, print_function

import hashlib
import json
import os
from unittest.mock import MagicMock

import pytest
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent as action
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_apt as apt
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.modules import yrnagent_info

from fake_host import (AGENT_CONF, ALTERED, CONFIG, DIFFERING, ENVIRONMENT, KEY, LINE, OLD_FILE, SECRET, SECRET_FILE,
                       URL, agent_file, agent_given, cut_short, kept, run_module, trusted, wanted)

__metaclass__ = type

TOKEN = 'S3CRET-token'
# A token that the agent's environment and a secret file hold, which no output ever shows.
HIDDEN = 'h1dden-t0ken'
HIDING = dict(environment=dict(ALTERED['environment'], AGENT_TOKEN=HIDDEN),
              files=ALTERED['files'][:1] + [agent_file(SECRET_FILE, 'token: %s\n' % HIDDEN)] + ALTERED['files'][2:])
ROLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'roles', 'yrnagent')


def requested(**changes):
    """The wanted state, with a line that holds a token."""
    return wanted(**dict(dict(command='/opt/agent --token ' + TOKEN), **changes))


def arguments(**changes):
    """The module's arguments for requested(**changes), the agent's files as its action hands them over."""
    given = requested(**changes)
    return dict(given, files=action.encoded([dict(
        path=entry['path'], content=entry['content'], mode='%04o' % entry['mode'], owner=str(entry['uid']),
        group=str(entry['gid']), diff=entry['diff'], state=entry['state']) for entry in given['files']]))


def already_changed(host):
    assert not transaction.perform({'wanted': requested(), 'wait': 0})['failed']


def a_change_was_cut_short(host):
    cut_short(host, asked={'wanted': requested(), 'wait': 0})
    host.reboot(until_recovery=True)


@pytest.mark.parametrize('arrange, changes, pending, said', [
    (already_changed, {}, False, None),
    (None, {}, True, None),
    (lambda host: system.take_lock(True, 0), {}, True, 'another change of the agent is in progress on this host'),
    (a_change_was_cut_short, {}, True, 'a change of the agent on this host was cut short'),
    (lambda host: system.save_json(system.RECORD, {'format': 1}), {}, True, '/var/lib/yrnagent/record.json, the '
     'record of a change cut short, cannot be read by this code: its field started is missing'),
    (kept(content=b'[' * 100000), {}, True, None),
    (already_changed, HIDING, True, None),
    (already_changed, dict(metrics_directory='/var/lib/prometheus/node-exporter'), True, None),
], ids=['as wanted', 'a new line and version', 'another change at work', 'a change cut short', 'a record unread',
        'a last change nested deeply', "a new environment and agent's files alone", 'metrics asked for alone'])
@pytest.mark.parametrize('secret', [False, True])
def test_the_check_says_what_would_change_and_changes_nothing(host, monkeypatch, capsys, arrange, changes, pending,
                                                              said, secret):
    if arrange:
        arrange(host)
    files, version, given = host.files(), host.package['version'], arguments(**changes)
    out, status, logged = run_module(host, monkeypatch, capsys, dict(given, secret=secret), check=True, diff=True)
    assert status == 0 and (out['pending'], out['changed']) == (pending, pending), out
    assert out.get('msg') == said or out['msg'].startswith(said)
    assert (host.files(), host.package['version']) == (files, version)
    assert TOKEN not in logged and HIDDEN not in logged + json.dumps(out)
    assert not [entry['content'] for entry in given['files'] if entry['content'] and entry['content'] in logged]
    if changes == HIDING:
        assert out['agent_changes'] == {decide.ENVIRONMENT_FILE: ['AGENT_TOKEN', 'SITE'], AGENT_CONF: [
            'content', 'mode', 'owner', 'group'], SECRET_FILE: ['written'], OLD_FILE: ['removed']}
        assert [shown.get('prepared') or shown['after'] for shown in out['diff']] == [
            "the agent would be restarted through the health gate: the agent's environment or files change: "
            '/etc/yrnagent.env (AGENT_TOKEN, SITE); %s (content, mode, owner, group); %s (written); %s (removed)\n'
            % (AGENT_CONF, SECRET_FILE, OLD_FILE), '/etc/yrnagent.env would change: AGENT_TOKEN, SITE\n',
            'site: new\n', '%s would be written\n' % SECRET_FILE, '%s would be removed\n' % OLD_FILE]
    shown = json.dumps(out)
    if pending and not secret and not changes:
        assert 'YRNAGENT_COMMAND=\\"/opt/agent --token %s\\"' % TOKEN in shown
    if secret:
        assert TOKEN not in shown
        assert "the agent's command line in /etc/default/yrnagent would change" in shown or not pending or changes


def test_the_check_holds_the_hosts_lock_only_while_it_copies_the_lists(host, monkeypatch, capsys):
    run_module(host, monkeypatch, capsys, arguments(version='1.0.0'))
    del host.calls[:]
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(version='latest'), check=True)
    assert status == 0 and out['version'] == '1.0.1'
    updates = [locked for key, argv, locked in host.calls if key.startswith(('apt-get update', 'apt-helper'))]
    assert updates and not any(updates), 'the host locked while apt reads the repository'


@pytest.mark.parametrize('secret', [False, True])
def test_a_change_runs_to_its_end_in_a_unit_of_its_own_and_its_result_comes_back(host, monkeypatch, capsys, secret):
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(secret=secret, **HIDING), diff=True)
    assert status == 0, out
    assert out['changed'] and not out['pending'] and out['version'] == '1.0.1'
    assert out['done'][-1] == "set the agent's command line in /etc/default/yrnagent"
    assert host.running_line() == '/opt/agent --token ' + TOKEN
    run = next(argv for key, argv, locked in host.calls if key == 'systemd-run')
    assert ['--property=' + setting for setting in program.CHANGE_UNIT_PROPERTIES] == \
        [word for word in run if word.startswith('--property=')]
    assert os.listdir(host.root + system.RUN_DIR) == ['lock'], "the change's folder, with its request, removed"
    assert TOKEN not in logged and HIDDEN not in logged + json.dumps(out)
    assert (TOKEN in json.dumps(out)) is not secret
    assert out['agent_changes'][decide.ENVIRONMENT_FILE] == ['AGENT_TOKEN', 'SITE']
    assert [shown['after'] for shown in out['diff'] if shown.get('after_header') == AGENT_CONF] == ['site: new\n']


def test_a_failed_change_fails_the_task_saying_what_it_put_back(host, monkeypatch, capsys):
    out, status, logged = run_module(host, monkeypatch, capsys, arguments(command='/opt/agent dies'))
    assert status == 1 and out['failed']
    assert out['msg'].startswith('restarting the agent (the agent ran another command line) failed: the agent wrote:\n'
                                 '  agent: giving up\nhealth gate: ')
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


BUILDERS_POLICY = b'#!/bin/sh\n# the image builder\'s\nexit 101\n'


@pytest.mark.parametrize('image, policy, said', [
    (True, None, None),
    (True, BUILDERS_POLICY, None),
    (False, None, "no init runs here: a root with no running init, as a chroot or an image builder's, can only be "
     'prepared as an image (image)'),
], ids=['an image', "an image, under the builder's policy-rc.d", 'a rollout'])
def test_where_no_init_runs_an_image_is_prepared_in_the_modules_process_starting_nothing(host, monkeypatch, capsys,
                                                                                         image, policy, said):
    host.stop()
    host.init = False
    if policy:
        host.write(apt.POLICY, policy, 0o755)
    denied, installing = [], host.answer_apt_get
    monkeypatch.setattr(host, 'answer_apt_get', lambda verb, argv, cwd: verb == 'install' and denied.append(
        system.read_file(apt.POLICY)['content']) or installing(verb, argv, cwd))
    given = arguments(image=image)
    checked, status, logged = run_module(host, monkeypatch, capsys, given, check=True)
    assert (checked.get('msg', '').startswith(said or ''), checked['init'], bool(status)) == (True, 'none', bool(said))
    if said:
        assert host.calls == [], 'a command ran before the refusal'
        return
    assert checked['pending'] and not host.reached_init
    out, status, logged = run_module(host, monkeypatch, capsys, given)
    assert status == 0 and (out['init'], out['version']) == ('none', '1.0.1'), out
    assert not host.reached_init and 'systemd-run' not in [key for key, argv, locked in host.calls]
    assert (host.service['enabled'], host.service['active'], host.running_line()) == ('enabled', 'inactive', None)
    assert denied == [policy or apt.POLICY_TEXT], "dpkg's run under a policy-rc.d that denies every start"
    assert system.read_file(apt.POLICY)['content'] == policy, "the change's policy-rc.d removed, the builder's kept"
    assert [path for path in (system.RUN_DIR, system.STATE_DIR, decide.PID_FILE)
            if os.path.lexists(host.root + path)] == [], 'the lock, or the state of the root the image is made of'
    assert decide.environment_value(system.read_file(decide.DEFAULT_FILE)['content']) == requested()['command']
    again, status, logged = run_module(host, monkeypatch, capsys, given, check=True)
    assert status == 0 and not again['pending'], again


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
                json.dump(dict(transaction.perform({'wanted': requested(), 'wait': 0}), failed=True,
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
              restart_on_upgrade=True, version='latest', **HIDING),
])
def test_the_action_names_a_request_by_a_digest_keyed_for_the_run(given):
    digest = action.asked(given)
    assert digest == action.asked(json.loads(json.dumps(given))) == action.asked(dict(given, canary=False))
    assert digest not in (hashlib.sha256(json.dumps(given, sort_keys=True).encode()).hexdigest(),
                          hashlib.sha256(json.dumps(dict((name, value) for name, value in given.items()
                                                         if name not in action.NOT_ASKED), sort_keys=True)
                                         .encode()).hexdigest())
    changed = [name for name in given if name not in action.NOT_ASKED and action.asked(dict(given, **{name: 0})) ==
               digest]
    assert changed == []


def role_call(host, monkeypatch, capsys, variables, checked=None):
    """The role's check through the module's action, with the role's defaults and variables as an inventory gives
    them; returns its result and the arguments of each call of the module on the host."""
    from ansible.parsing.dataloader import DataLoader  # pylint: disable=import-outside-toplevel
    from ansible.template import Templar  # pylint: disable=import-outside-toplevel
    loader = DataLoader()
    task_vars = dict(loader.load_from_file(ROLE + '/defaults/main.yml'), **dict(
        (variable, requested()[option]) for option, variable in action.TEMPLATED
        if option in requested() and option not in ('environment', 'files')))
    task_vars.update(trusted(variables))
    if checked is not None:
        task_vars[action.CHECKED] = checked
    task = MagicMock(args={}, check_mode=True, async_val=0)
    task._role.get_name.return_value = 'yrnagentrun.agent.yrnagent'
    ran = action.ActionModule(task, MagicMock(), MagicMock(check_mode=True), loader=loader,
                              templar=Templar(loader=loader, variables=task_vars), shared_loader_obj=None)
    reached = []
    monkeypatch.setattr(ran, '_execute_module', lambda module_args, task_vars: reached.append(module_args) or
                        run_module(host, monkeypatch, capsys, module_args, check=True)[0])
    return ran.run(task_vars=task_vars), reached


ROLE_FILES = [dict(path=AGENT_CONF, content='site: {{ site }}\n', mode='0640', owner='1234', group='1234', diff=True),
              dict(path=SECRET_FILE, content='token: {{ token }}\n')]


@pytest.mark.parametrize('variables, said', [
    ({'yrnagent_command': '/opt/agent --token %s --format {{.Name}}' % HIDDEN},
     'yrnagent_command cannot be templated: it holds {{ or {% that Jinja cannot read: mark it !unsafe'),
    ({'yrnagent_environment': {'AGENT_TOKEN': HIDDEN + '{{ vault_token }}'}},
     'yrnagent_environment cannot be templated: it names a variable that is not defined: vault_token'),
    ({'yrnagent_environment': {'AGENT_TOKEN': "{{ tokens['%s'] }}" % HIDDEN}, 'tokens': {}},
     'yrnagent_environment cannot be templated: it names a variable that is not defined'),
    ({'yrnagent_repository_key': "{{ lookup('ansible.builtin.file', '/nonexistent/%s.asc') }}" % HIDDEN},
     'yrnagent_repository_key cannot be templated: a lookup in it failed'),
    ({'yrnagent_settle_seconds': '{{ settle }}'}, 'yrnagent_settle_seconds cannot be templated: it names a variable '
     'that is not defined: settle'),
    ({'yrnagent_files': [dict(path=SECRET_FILE, content=HIDDEN + ' {% if %}')]},
     'yrnagent_files cannot be templated: it holds {{ or {% that Jinja cannot read'),
    ({'yrnagent_health_command': 'test %s = {{ 1 +' % HIDDEN}, 'yrnagent_health_command cannot be templated'),
    ({'yrnagent_environment': {'AGENT_TOKEN': '{{ token }}'}, 'yrnagent_files': ROLE_FILES, 'token': HIDDEN,
      'site': 'front'}, None),
], ids=['a line with a template of another language', 'an undefined variable', 'a key not defined', 'a lookup',
        'a setting', "a file's content", 'a health command', 'a token from a variable'])
def test_the_roles_variables_are_templated_by_the_action_which_names_one_that_cannot_be(
        host, monkeypatch, capsys, variables, said):
    result, reached = role_call(host, monkeypatch, capsys, variables)
    assert HIDDEN not in json.dumps(result)
    if said:
        assert (result['failed'], result['msg'][:len(said)], reached) == (True, said, []), result
        return
    assert result.get("pending") and len(result["asked"]) == 64, result
    assert result['agent_changes'] == {decide.ENVIRONMENT_FILE: ['AGENT_TOKEN'], AGENT_CONF: ['content'],
                                       SECRET_FILE: ['written']}
    again, reached = role_call(host, monkeypatch, capsys, variables, checked=result)
    assert (again, reached) == (result, []), 'the check of the same request, taken again'
    other, reached = role_call(host, monkeypatch, capsys, dict(variables, token=HIDDEN + '2'), checked=result)
    assert len(reached) == 1 and other['asked'] != result['asked']


def entry(path, mode='0600', **given):
    """An entry of the agent's files as a role's variable gives it, the module's defaults beside it."""
    return dict(dict(path=path, mode=mode, content='', owner='root', group='root', diff=False, state='present'),
                **given)


@pytest.mark.parametrize('changes, refused', [
    (dict(repository_url=URL, repository_key=KEY), None),
    (dict(repository_url=URL, repository_key=[KEY, KEY.replace('key', 'other')]), None),
    (dict(repository_url='', repository_key=''), None),
    (dict(repository_url='', repository_key=[]), None),
    (dict(repository_url=URL, repository_key=''), 'repository_url and repository_key'),
    (dict(repository_url=URL, repository_key=[]), 'repository_url and repository_key'),
    (dict(repository_url='', repository_key=KEY), 'repository_url and repository_key'),
    (dict(repository_url=URL, repository_key='not a key'), 'repository_url and repository_key'),
    (dict(repository_url=URL, repository_key=[KEY, 'not a key']), 'repository_url and repository_key'),
    (dict(repository_url=URL, repository_key=[KEY, 7]), 'repository_url and repository_key'),
    (dict(repository_url=URL, repository_key={'key': KEY}), 'repository_url and repository_key'),
    (dict(environment=dict(ALTERED['environment'], PORT=8080, _X1=HIDDEN)), None),
    (dict(environment={'YRNAGENT_COMMAND': HIDDEN}), 'environment: YRNAGENT_COMMAND is the command line'),
    (dict(environment={'1BAD': HIDDEN}), "environment: '1BAD' is no variable name"),
    (dict(environment={'A-B': HIDDEN}), "environment: 'A-B' is no variable name"),
    (dict(environment={'TOKEN': HIDDEN + '\nmore'}), 'environment: the value of TOKEN holds a NUL byte, a newline'),
    (dict(environment={'TOKEN': HIDDEN + '\r'}), 'environment: the value of TOKEN holds a NUL byte, a newline'),
    (dict(environment={'TOKEN': HIDDEN + '\0'}), 'environment: the value of TOKEN holds a NUL byte, a newline'),
    (dict(environment={'TOKEN': True}), 'environment: the value of TOKEN must be text or a number'),
    (dict(environment={'TOKEN': HIDDEN + '\udc80'}), 'environment: the value of TOKEN is not UTF-8 text'),
    (dict(files=[entry(AGENT_CONF, '640'), entry('/etc/agent/x', 0o600), entry('/etc/agent/y', '0o2750')]), None),
    (dict(files=[entry('etc/agent/x')]), "files: 'etc/agent/x' cannot be one of the agent's files: it must be an "
     'absolute path'),
    (dict(files=[entry('/etc/agent/../shadow')]), "files: '/etc/agent/../shadow' cannot be"),
    (dict(files=[entry('//etc/agent/x')]), "files: '//etc/agent/x' cannot be"),
    (dict(files=[entry('/etc/agent/')]), "files: '/etc/agent/' cannot be"),
    (dict(files=[entry('/root/agent.conf')]), "files: '/root/agent.conf' cannot be one of the agent's files: it "
     'must be an absolute path, with no "." or "..", under /opt/VTQ/Tessivane/Agent or /etc'),
    (dict(files=[entry('/opt/VTQ/Tessivane/Agent')]), "files: '/opt/VTQ/Tessivane/Agent' cannot be"),
    (dict(files=[entry(decide.DEFAULT_FILE)]), "files: '/etc/default/yrnagent' cannot be one of the agent's files: "
     'it is a file of the yrnagent service'),
    (dict(files=[entry(decide.ENVIRONMENT_FILE)]), "files: '/etc/yrnagent.env' cannot be"),
    (dict(files=[entry('/etc/systemd/system/yrnagent.service.d/x.conf')]), "files: '/etc/systemd/system/"),
    (dict(files=[entry('/etc/apt/auth.conf.d/x.conf')]), "files: '/etc/apt/auth.conf.d/x.conf' cannot be"),
    (dict(files=[entry('/etc/agent/.x.yrnagent-before')]), "files: '/etc/agent/.x.yrnagent-before' cannot be"),
    (dict(files=[entry(AGENT_CONF), entry(AGENT_CONF)]), 'files: %s is given twice' % AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, '0999')]), 'files: the mode of %s must be octal digits' % AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, 0o10000)]), 'files: the mode of %s must be octal digits' % AGENT_CONF),
    (dict(environment={'TOKEN': HIDDEN * (1 << 17)}), 'environment: its file would hold more than 1048576 bytes'),
    (dict(files=[dict(entry(AGENT_CONF), content=HIDDEN * (1 << 17))]), 'files: the content of %s is larger than '
     '1048576 bytes' % AGENT_CONF),
    (dict(files=[dict(entry(AGENT_CONF), owner='\u00b2')]), 'files: the owner or group of %s is no user' % AGENT_CONF),
    (dict(files=[entry('/etc/agent/a\0b')]), "files: '/etc/agent/a\\x00b' cannot be one of the agent's files: it "
     'holds a NUL byte'),
    (dict(files=[entry(AGENT_CONF, owner='ro\0ot')]), 'files: the owner of %s must be a name with no NUL byte' %
     AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, group='\0')]), 'files: the group of %s must be a name with no NUL' % AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, owner='4294967295')]), 'files: the owner of %s must be a number up to 4294967294' %
     AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, content=4711)]), 'files: the content of %s is not text' % AGENT_CONF),
    (dict(files=[entry(AGENT_CONF, content=None)]), None),
    (dict(wait_seconds=10 ** 400), 'wait_seconds must be from 0 to 31622400 seconds'),
    (dict(wait_seconds=-1), 'wait_seconds must be from 0 to 31622400 seconds'),
    (dict(settle_seconds=10 ** 20), 'settle_seconds must be from 1 to 31622400 seconds'),
    (dict(settle_seconds=0), 'settle_seconds must be from 1 to 31622400 seconds'),
    (dict(metrics_directory='/var/lib/prometheus/node-exporter', metrics_interval=5), None),
    (dict(metrics_directory='var/lib/prometheus'), 'metrics_directory: it must be the absolute path of a folder'),
    (dict(metrics_directory='/var/lib/../prometheus'), 'metrics_directory: it must be the absolute path of a folder'),
    (dict(metrics_directory='/'), 'metrics_directory: it must be the absolute path of a folder'),
    (dict(metrics_interval=4), 'metrics_interval must be 5 seconds or more'),
    (dict(image=True, waits_for='/etc/yrnagent.env'), None),
    (dict(image=True, waits_for='/opt/VTQ/Tessivane/Agent/etc/token'), None),
    (dict(image=True, waits_for='/root/token'), "waits_for: '/root/token' cannot be the file that the agent waits "
     'for: it must be an absolute path'),
    (dict(image=True, waits_for='/etc/agent/50% token'), "waits_for: '/etc/agent/50% token' cannot be the file that "
     'the agent waits for: a unit file names it as it is'),
    (dict(image=True, state='absent', command=''), 'image prepares the agent to run in the clones of a machine image: '
     'state must be present'),
    (dict(image=True, metrics_directory='/var/lib/prometheus/node-exporter'), 'metrics_directory: an image carries '
     'no metrics'),
])
def test_what_a_request_cannot_ask_is_refused_before_any_command_naming_no_value(
        host, monkeypatch, capsys, changes, refused):
    """By the module in check mode, its files handed over as its action hands them."""
    given = dict(dict(command=LINE, repository_url=URL, repository_key=KEY, version='', settle_seconds=15,
                      environment={}, files=[]), **changes)
    try:
        out, status, logged = run_module(host, monkeypatch, capsys, dict(given, files=action.encoded(given['files'])),
                                         check=True)
    except Exception as ansibles:  # pylint: disable=broad-except
        # From 2.19 on, Ansible's own read of a module's arguments refuses text that is not UTF-8, naming no value.
        reason = str(ansibles.__cause__)
        assert refused and refused.endswith('not UTF-8 text') and 'invalid UTF8' in reason, ansibles
        assert host.calls == [] and HIDDEN not in reason
        return
    assert (out.get('msg', '') if out.get('failed') else '').startswith(refused or '') and \
        bool(out.get('failed')) == bool(refused), out
    assert not refused or host.calls == [], 'a command ran on the host before the request was refused'
    assert HIDDEN not in json.dumps(out) + logged


def test_the_read_compares_what_it_is_given_and_neither_logs_nor_returns_a_value(host, monkeypatch, capsys):
    agent_given()(host)
    given = {'command': '/opt/agent --token ' + SECRET, 'environment': dict(ENVIRONMENT, DEBUG='1'),
             'files': [dict(CONFIG, content='line: 1\nkey: %s\n' % TOKEN)] + DIFFERING}
    out, status, logged = run_module(host, monkeypatch, capsys, given, module=yrnagent_info)
    assert status == 0 and out['differs'] == ['line', 'environment'] + [entry['path'] for entry in given['files']]
    # Where Ansible's version returns the module's arguments with its result, they name the files' paths alone.
    shown = out.get('invocation', {}).get('module_args', {'files': [entry['path'] for entry in given['files']]})
    assert shown['files'] == [entry['path'] for entry in given['files']]
    assert (out['version'], out['main_pid']) == ('1.0.0', 100), 'read as it is, whatever values it was given'
    assert SECRET not in logged + json.dumps(out) and TOKEN not in logged + json.dumps(out)
