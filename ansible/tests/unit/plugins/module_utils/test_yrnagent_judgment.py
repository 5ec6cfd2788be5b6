# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The status judges as the change does, over random requests and random hosts on the fake host, and over each
way alone that they differ from a host as asked: a host is well exactly when the change's check plans nothing for
it, the health gate would pass its agent, and its last change neither failed nor is unreadable; the status reads
every host, and says what the check refuses in the check's own words; and no host's answer changes another host's
row or the run's verdict.

Derandomized, with a fixed number of examples, as CI runs it;
YRNAGENT_JUDGMENT_EXAMPLES=2000 runs that many random ones instead.
"""

from __future__ import absolute_import, division, print_function

import json
import os
import tempfile

import pytest
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent as action
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_info as info
from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_report as report
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.modules import yrnagent_info
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_keys as keys
from fake_host import HELD, LARGE, LINE, OTHER_IDS, URL, FakeHost, kept, removed_while_running, run_module
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

__metaclass__ = type

EXAMPLES = os.environ.get('YRNAGENT_JUDGMENT_EXAMPLES')
OTHER_LINE = '/opt/agent --other'
# A request that the fake host, as arrange() makes it by default, has as asked; and the agent's file it may ask for.
REQUEST = {'yrnagent_command': LINE, 'yrnagent_version': '', 'yrnagent_environment': HELD['environment'],
           'yrnagent_files': [], 'yrnagent_settle_seconds': 15, 'yrnagent_wait_seconds': 900, 'yrnagent_image': False,
           'key': 'lasting'}
FILE = {'path': '/etc/agent/a.yml', 'content': 'x\n'}
# How arrange() makes the host by default: its package, its agent's health, the line it runs and its file's, its
# environment file and the first agent's file asked for, its key file, the outcome of its last change, and a change
# in flight.
HOST = {'package': '1.0.0', 'agent': 'healthy', 'running': 'as asked', 'file line': 'as asked',
        'environment': 'as asked', 'file': 'as asked', 'key file': 'as given', 'kept': None, 'in flight': False,
        'enabled': True, 'installed': 'the agent'}


def asked(**given):
    """What asks for what is given instead."""
    return lambda request, host: request.update(given)


def asking(**given):
    """What asks, besides, for the agent's file FILE with what is given."""
    return lambda request, host: request.update(yrnagent_files=request['yrnagent_files'] + [dict(FILE, **given)])


def holding(**made):
    """What has the host made so; of the agent's file, where the request asks for none, FILE."""
    def changed(request, host):
        host.update(made)
        if 'file' in made and not request['yrnagent_files']:
            request['yrnagent_files'] = [dict(FILE)]
    return changed


# What may differ from REQUEST and HOST, by name.
DEVIATIONS = {
    'another line asked': asked(yrnagent_command=OTHER_LINE),
    'a line holding a newline': asked(yrnagent_command=LINE + '\n--more'),
    'version 1.0.0 asked, pinned': asked(yrnagent_version='1.0.0'), 'version 1.0.1 asked': asked(
        yrnagent_version='1.0.1'),
    'another environment asked': asked(yrnagent_environment={'AGENT_TOKEN': 'n3w', 'PORT': 8080}),
    'no environment asked': asked(yrnagent_environment={}),
    'an environment that no change writes': asked(yrnagent_environment={'AGENT_TOKEN': None}),
    'a variable that the shell cannot name': asked(yrnagent_environment={'1BAD': 'x'}),
    'a settle of 0 s': asked(yrnagent_settle_seconds=0), 'a wait beyond a float': asked(
        yrnagent_wait_seconds=10 ** 400),
    'the key given extended': asked(key='extended'),
    'a file': asking(), 'a file given twice': lambda request, host: request.update(yrnagent_files=[FILE, FILE]),
    'a file of mode 0640': asking(mode='0640'), 'a file of mode 0o600': asking(mode=0o600),
    'a file of another owner': asking(owner=str(OTHER_IDS[0]), group=str(OTHER_IDS[1])),
    'a file owned by root by number': asking(owner='0'), 'a file to be absent': asking(state='absent'),
    'a file written as a number': asking(content=4711), 'a file over 1 MiB': asking(content=LARGE),
    'a file whose path holds a NUL byte': asking(path='/etc/agent/c\0.yml'),
    'a file whose path is relative': asking(path='etc/agent/a.yml'),
    'a file of a mode that no file has': asking(mode='0999'),
    'a file of an owner that the host lacks': asking(owner='no-such-user'),
    'a file of an owner holding a NUL byte': asking(owner='ro\0ot'),
    'a file of a group holding a NUL byte': asking(group='\0'),
    'a file of an owner beyond the ids': asking(owner='4294967295'),
    'version 1.0.1 installed': holding(package='1.0.1'), 'half installed': holding(package='half-installed'),
    'removed while its launcher runs': holding(package='removed'),
    'the agent stopped': holding(agent='stopped'), 'the pid file off': holding(agent='pid file off'),
    'no agent shell': holding(agent='no shell'), 'a zombie agent shell': holding(agent='zombie shell'),
    'restarted once': holding(agent='restarted once'), 'restarted twice': holding(agent='restarted twice'),
    'running another line': holding(running='another'),
    'its file giving another line': holding(**{'file line': 'another'}),
    'no environment file': holding(environment='missing'),
    'the environment file readable by all': holding(environment='readable by all'),
    'another environment held': holding(environment='another'),
    "the agent's file missing": holding(file='missing'),
    "the agent's file holding another content": holding(file='another content'),
    "the agent's file of mode 0640": holding(file='mode 0640'),
    "the agent's file of another owner": holding(file='another owner'), "the agent's file a link": holding(
        file='a link'),
    'a revoked copy of the key': holding(**{'key file': 'revoked'}), 'another key': holding(**{'key file': 'other'}),
    'no key file': holding(**{'key file': None}),
    'a key file that gpg cannot read': holding(**{'key file': 'garbage'}),
    'a copy of the key whose signing subkey expired': lambda request, host: (
        request.update(key='extended'), host.update(**{'key file': 'split'})),
    'its last change applied': holding(kept='applied'), 'its last change rolled back': holding(kept='rolled back'),
    'its last change interrupted': holding(kept='interrupted'), 'its last change failed': holding(kept='failed'),
    'its last change torn': holding(kept='torn'), 'a change in flight': holding(**{'in flight': True}),
    'an image asked': asked(yrnagent_image=True), 'prepared as an image': holding(agent='prepared'),
    'an image asked, prepared': lambda request, host: (request.update(yrnagent_image=True),
                                                       host.update(agent='prepared')),
    'its service disabled': holding(enabled=False),
    'no control script': holding(installed='no control script'),
    'a control script not executable': holding(installed='a control script not executable'),
    'its program missing': holding(installed='its program missing'),
}
# A request and a host: as wanted, or differing in a few ways.
CASES = st.lists(st.sampled_from(sorted(DEVIATIONS)), max_size=3)
# The verdicts of the health gate on the agent's states above.
GATE_PASSES = ('healthy', 'restarted once')
# How the check begins its words where the host lacks what the agent needs, which the status says in the same words.
LACKING = ("the agent's control script ", "the host's /bin/sh does not find ")


def default_file(line):
    """The agent's file, giving line."""
    return b'# settings\n' + decide.line_file(line) + b'OTHER=1\n'


def other(line):
    """A line other than line."""
    return OTHER_LINE if line == LINE else LINE


def arrange(host, variables, made, texts):
    """Makes the fake host as made says (HOST's fields), for the request that variables give."""
    host.service['enabled'] = 'enabled' if made['enabled'] else 'disabled'
    if made['package'] == '1.0.1':
        host.install('1.0.1')
    asked = variables['yrnagent_command'] if '\n' not in variables['yrnagent_command'] else LINE
    host.write(decide.DEFAULT_FILE, default_file(asked if made['running'] == 'as asked' else other(asked)), 0o600)
    host.stop()
    host.start()  # on the launcher installed
    host.write(decide.DEFAULT_FILE, default_file(asked if made['file line'] == 'as asked' else other(asked)), 0o600)
    if made['package'] == 'half-installed':
        host.package.update(status='half-installed', version='')
    elif made['package'] == 'removed':
        removed_while_running(host)
    main = host.service['main']
    {'stopped': host.stop, 'pid file off': lambda: host.write(decide.PID_FILE, b'1'),
     'no shell': lambda: os.unlink('%s/proc/%d/status' % (host.root, main + 1)),
     'zombie shell': lambda: host.write('/proc/%d/status' % (main + 1), b'Name:\tsh\nState:\tZ (zombie)\nPPid:\t%d\n'
                                        % main),
     'restarted once': lambda: host.service.update(restarts=1),
     'restarted twice': lambda: host.service.update(restarts=2), 'healthy': lambda: None,
     # As an image run leaves it: stopped, and its pid file gone.
     'prepared': lambda: (host.stop(), os.unlink(host.root + decide.PID_FILE))}[made['agent']]()
    environment = dict((name, secrets.value_text(value) or '') for name, value in
                       variables['yrnagent_environment'].items() if secrets.VARIABLE_NAME.match(name))
    environment = {'AGENT_TOKEN': 'other'} if made['environment'] == 'another' else environment
    os.unlink(host.root + decide.ENVIRONMENT_FILE)
    if made['environment'] != 'missing' and environment:
        host.write(decide.ENVIRONMENT_FILE, secrets.environment_text(environment),
                   0o644 if made['environment'] == 'readable by all' else 0o600)
    for number, entry in enumerate(variables['yrnagent_files']):
        held(host, entry, made['file'] if number == 0 else 'as asked')
    os.unlink(host.root + decide.PIN_FILE)  # another owner's
    if variables['yrnagent_version']:
        host.write(decide.PIN_FILE, decide.pin_text(variables['yrnagent_version']))
    key = made['key given'] if made['key file'] == 'as given' else made['key file']
    if key is None:
        os.unlink(host.root + decide.KEY_FILE)
    else:
        host.write(decide.KEY_FILE, texts[key].encode())
    if made['kept'] == 'torn':
        kept(content=b'{"outcome": "appl')(host)
    elif made['kept']:
        kept(made['kept'])(host)
    if made['in flight']:
        system.save_json(system.RECORD, {'steps': []})
    {'no control script': lambda: os.unlink(host.root + decide.CONTROL_SCRIPT),
     'a control script not executable': lambda: os.chmod(host.root + decide.CONTROL_SCRIPT, 0o644),
     'its program missing': lambda: os.unlink(host.root + decide.first_command(LINE)),
     'the agent': lambda: None}[made['installed']]()


def held(host, entry, state):
    """Has the host hold the agent's file that entry asks for, as state says: as asked, where a change could write
    it (none, where the entry says state absent), or missing, or with another content, mode or owner, or a link."""
    path = host.root + entry['path']
    asked = state == 'as asked' and entry.get('state') == 'absent'
    if '\0' in path or not entry['path'].startswith('/') or os.path.lexists(path) or state == 'missing' or asked:
        return
    if state == 'a link':
        os.symlink('/dev/null', path)
        return
    mode = secrets.file_mode(entry.get('mode', '0600'))
    host.write(entry['path'], str(entry['content'] if state != 'another content' else 'other\n').encode(),
               0o640 if state == 'mode 0640' else 0o600 if mode is None else mode)
    if os.getuid() == 0 and (state == 'another owner' or entry.get('owner') == str(OTHER_IDS[0])):
        os.chown(path, OTHER_IDS[0], OTHER_IDS[1])


def module_request(variables):
    """The module's arguments, as the role gives them from variables, through the module's action."""
    return dict(command=variables['yrnagent_command'], state='present', repository_url=URL,
                repository_key=variables['yrnagent_repository_key'], version=variables['yrnagent_version'],
                settle_seconds=variables['yrnagent_settle_seconds'], wait_seconds=variables['yrnagent_wait_seconds'],
                environment=variables['yrnagent_environment'], files=action.encoded(variables['yrnagent_files']),
                image=variables['yrnagent_image'])


def judged_host(deviations, monkeypatch, capsys, texts):
    """(the host's variables, with its read as the status registers it; the module's check of it, whether it
    refused before any command, and whether the host is well by it and by the gate and its last change), for a
    request and a fake host that differ from REQUEST and HOST by deviations."""
    request, made = json.loads(json.dumps(REQUEST)), dict(HOST)
    for deviation in deviations:
        DEVIATIONS[deviation](request, made)
    made['key given'] = request.pop('key')
    variables = dict(request, yrnagent_repository_url=URL, yrnagent_repository_key=texts[made['key given']])
    with pytest.MonkeyPatch.context() as patched, tempfile.TemporaryDirectory() as root:
        host = FakeHost(root, patched)
        arrange(host, variables, made, texts)
        read = info.registered(variables, lambda value: value, {}, lambda arguments: run_module(
            host, patched, capsys, arguments, module=yrnagent_info)[0])
        del host.calls[:]
        checked, status, logged = run_module(host, patched, capsys, module_request(variables), check=True)
    # An image holds no gate: where the check plans nothing for it, its agent is prepared and not started.
    checked.update(refused=bool(status) and not host.calls, well=not status and not checked['pending'] and
                   (request['yrnagent_image'] or made['agent'] in GATE_PASSES) and
                   made['kept'] not in ('failed', 'torn'))
    return dict(variables, **{report.READ: json.loads(json.dumps(read))}), checked


def fleet(hostvars):
    """The report of a run over the hosts whose variables hostvars gives, by name, and its rows."""
    names = sorted(hostvars)
    return report.fleet_report({'hosts': names, 'group': 'yrnagent', 'restarts_allowed': report.RESTARTS_ALLOWED},
                               {'hostvars': hostvars, 'ansible_play_hosts_all': names, 'groups': {'yrnagent': names}})


class Texts(dict):
    """The key texts that conftest.made makes, by name, shown by that name alone."""

    def __repr__(self):
        return 'the key texts made'


@pytest.fixture
def texts(made):
    """The key texts that conftest.made makes, by name."""
    return Texts(made[0])


@pytest.fixture
def gpg_once(monkeypatch):
    """Has gpg list each key text once for all the examples, not once a run."""
    listed, listing = {}, keys.Keys.listing

    def once(checked, text):
        if text in listed:
            checked.texts[text] = listed[text]
        found = listing(checked, text)
        listed.setdefault(text, checked.texts.get(text))
        return found
    monkeypatch.setattr(keys.Keys, 'listing', once)


def judge(cases, texts, monkeypatch, capsys):
    """Holds the status to the check over hosts each made by one of cases, a list of deviations, read and
    reported together."""
    hostvars, checks = {}, {}
    for number, deviations in enumerate(cases):
        name = 'agent-%02d' % number
        hostvars[name], checks[name] = judged_host(deviations, monkeypatch, capsys, texts)
    together, rows = fleet(hostvars)
    for name, checked in checks.items():
        judged = together['hosts'][name]
        assert judged['read_error'] is None, judged
        assert judged['well'] == checked['well'], (cases[int(name[-2:])], judged['troubles'], dict(
            (field, checked.get(field)) for field in ('failed', 'pending', 'msg', 'restart', 'agent_changes')))
        assert not checked['refused'] or checked['msg'] in judged['troubles'], (judged['troubles'], checked['msg'])
        assert not checked.get('failed') or not checked['msg'].startswith(LACKING) or \
            checked['msg'] in judged['troubles'], (judged['troubles'], checked['msg'])
        alone, row = fleet({name: hostvars[name]})
        assert (alone['hosts'][name], row) == (judged, [rows[sorted(checks).index(name)]])
    assert together['well'] == all(checked['well'] for checked in checks.values())


@pytest.mark.parametrize('deviation', [None] + sorted(DEVIATIONS))
def test_each_way_alone_that_a_host_or_its_request_differs(texts, gpg_once, monkeypatch, capsys, deviation):
    judge([[deviation] if deviation else []], texts, monkeypatch, capsys)


@settings(max_examples=int(EXAMPLES or 100), derandomize=not EXAMPLES, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large])
@given(cases=st.lists(CASES, min_size=1, max_size=3))
def test_a_host_is_well_exactly_when_the_check_plans_nothing_and_the_gate_passes_it(
        texts, gpg_once, monkeypatch, capsys, cases):
    judge(cases, texts, monkeypatch, capsys)
