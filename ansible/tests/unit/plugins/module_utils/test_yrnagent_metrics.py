# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The agent's metrics: what they say of the fake host in each state the status tells apart, set up, refreshed at
every end of a change and removed as requests ask, a refresh that fails leaving them as they were; the repository's
keys read without gpg as gpg reads them; any text a host gives shown in them as one label's value; and the alerting
rules, where promtool is found."""

from __future__ import absolute_import, division, print_function

import base64
import json
import os
import re
import shutil
import subprocess

import pytest
from hypothesis import example, given, settings, strategies
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_key_rules as key_rules
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_metrics as metrics
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_openpgp as openpgp
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import (AGENT_CONF, HELD, HOST_STATES, KEYS_MADE, KEYS_UNTIL, LINE, OLD_FILE, SECRET, request,
                       wanted)

__metaclass__ = type

FOLDER = '/var/lib/prometheus/node-exporter'
PROM = FOLDER + '/' + status.METRICS_FILE_NAME
PROMTOOL = shutil.which('promtool')
RULES = os.path.join(os.path.dirname(__file__), '..', '..', '..', '..', 'extras', 'prometheus')
ENDED = 1796981398  # 2026-12-11T09:29:58Z, when the fake's last changes end
# What the metrics say of the fake host as it starts, its metrics set up for the agent's line, environment and files
# as it holds them; and where they say otherwise in each state of HOST_STATES, by its name.
AS_WANTED = {'yrnagent_up': '1', 'yrnagent_restarts_total': '0',
             'yrnagent_info{version="1.0.0",release="bookworm"}': '1', 'yrnagent_drift{what="line"}': '0',
             'yrnagent_drift{what="environment"}': '0', 'yrnagent_drift{what="file",path="%s"}' % AGENT_CONF: '0',
             'yrnagent_drift{what="file",path="%s"}' % OLD_FILE: '0', 'yrnagent_change_in_flight': '0'}
VERSION = 'yrnagent_info{version="%s",release="bookworm"}'
DOWN = {'yrnagent_up': '0'}
NO_VERSION = {VERSION % '1.0.0': None, VERSION % '': '1'}
ENVIRONMENT_DRIFTS = {'yrnagent_drift{what="environment"}': '1'}
# A removal removes the environment file and every file its request lists.
GONE = dict((name, '1') for name in AS_WANTED if name.startswith('yrnagent_drift{what="') and 'line' not in name)


def last(kind, ended=ENDED):
    return {'yrnagent_last_change_timestamp_seconds{outcome="%s"}' % kind: ended}


SAID = {
    'pid file off': DOWN, 'pid file a FIFO': DOWN, 'no agent shell': DOWN, 'its agent shell a zombie': DOWN,
    'restarted once': {'yrnagent_restarts_total': '1'}, 'restarted twice': {'yrnagent_restarts_total': '2'},
    'stopped': DOWN, 'its service unreadable': DOWN,
    'line drifting': {'yrnagent_drift{what="line"}': '1'}, 'its file a link': {'yrnagent_drift{what="line"}': '1'},
    'change in flight': {'yrnagent_change_in_flight': '1'},
    'half installed': NO_VERSION, 'installed, its version unknown': NO_VERSION,
    'removed while its launcher runs': NO_VERSION, 'meant to be absent, its launcher running on': NO_VERSION,
    'meant to be absent, purged': dict(DOWN, **dict(NO_VERSION, **GONE)),
    'meant to be absent, purged, its environment and a file listed left': dict(DOWN, **dict(NO_VERSION, **GONE)),
    'its dpkg database unreadable': NO_VERSION,
    'meant to be absent, its package state unreadable': dict(DOWN, **NO_VERSION),
    'the version wanted, written 1.0 in YAML': {VERSION % '1.0.0': None, VERSION % '1.0': '1'},
    'upgraded, its agent not restarted': {VERSION % '1.0.0': None, VERSION % '1.0.1': '1'},
    'upgraded, its agent not restarted, no version wanted': {VERSION % '1.0.0': None, VERSION % '1.0.1': '1'},
    'last change applied': last('applied'), 'last change rolled back': last('rolled back'),
    'last change interrupted, put back': last('interrupted'), 'last change failed': last('failed'),
    'last change a list': last('unknown', 'NaN'), 'last change ended at a number': last('unknown', 'NaN'),
    'last change with no end': last('unknown', 'NaN'), 'last change torn': last('unknown', 'NaN'),
    'last change nested deeply': last('unknown', 'NaN'), 'last change not text': last('unknown', 'NaN'),
    'last change ending in a forged row': last('applied', 'NaN'),
    'last change ending in 900 KB': last('applied', 'NaN'),
    'os-release a FIFO': {VERSION % '1.0.0': None, 'yrnagent_info{version="1.0.0",release=""}': '1'},
    'os-release a link to a device': {VERSION % '1.0.0': None, 'yrnagent_info{version="1.0.0",release=""}': '1'},
    'os-release holding escape sequences': {
        VERSION % '1.0.0': None, 'yrnagent_info{version="1.0.0",release="bookworm?[2J?]0;owned??1m?"}': '1'},
    'the environment and the files wanted': ENVIRONMENT_DRIFTS,
    'another environment, and files that differ': ENVIRONMENT_DRIFTS,
    'an environment that no change writes': ENVIRONMENT_DRIFTS, 'the environment readable by all': ENVIRONMENT_DRIFTS,
    # The requests that a change refuses, on a host whose environment was written otherwise.
    **dict.fromkeys(('a file given twice', 'a content larger than an agent file holds, as the host holds it',
                     'a content written as a number', 'a NUL byte in a path', 'a NUL byte in an owner',
                     'a NUL byte in a group', 'an owner the host lacks, of digits that are no ASCII number'),
                    ENVIRONMENT_DRIFTS),
    # A digest key replaced by hand: nothing the metrics kept can be told from the host any more.
    'its digest key there': dict((name, '1') for name in AS_WANTED if name.startswith('yrnagent_drift')),
    # An image's agent is not started: its metrics say so wherever they are kept, though an image run keeps none.
    **dict.fromkeys(('prepared as an image', 'prepared as an image, its inventory saying nothing of it',
                     'an image whose service is disabled', 'an image whose agent was started, and ended'), DOWN),
    'an image whose file gives another line': dict(DOWN, **{'yrnagent_drift{what="line"}': '1'}),
    'an image that keeps its digest key': dict(DOWN, **dict(
        (name, '1') for name in AS_WANTED if name.startswith('yrnagent_drift'))),
}


def set_up(host, **changes):
    """Sets the fake host's metrics up, its folder FOLDER, for what it holds, or for wanted(**changes); returns what
    that did."""
    return program.set_up_metrics(wanted(command=LINE, metrics_directory=FOLDER, metrics_interval=60,
                                         **dict(HELD, **changes)))


def held(host):
    """What the metrics' file holds, by sample; and its text."""
    text = system.read_file(PROM)['content'].decode()
    return dict(line.rsplit(' ', 1) for line in text.splitlines() if not line.startswith('#')), text


def said(host):
    """What the metrics' file holds once refreshed, as held() gives it."""
    assert metrics.main() == 0
    return held(host)


def checked_by_promtool(text):
    """Fails where promtool, if found, finds a fault in a metrics' text."""
    if PROMTOOL:
        checked = subprocess.run([PROMTOOL, 'check', 'metrics'], input=text.encode(), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, check=False)
        assert checked.returncode == 0, checked.stdout.decode()


@pytest.mark.parametrize('name, made', [state[:2] for state in HOST_STATES], ids=[state[0] for state in HOST_STATES])
def test_the_metrics_say_what_the_status_reads_in_each_state(host, within_seconds, name, made):
    set_up(host)
    if made:
        made(host)
    samples, text = said(host)
    expected = dict(AS_WANTED, **SAID.get(name, {}))
    assert samples == dict((name, str(value)) for name, value in expected.items() if value is not None)
    assert system.read_file(PROM)['mode'] == 0o644 and SECRET not in text and 'old-t0ken' not in text
    assert LINE not in text and '/opt/agent' not in text
    checked_by_promtool(text)


def change(host, changes):
    """Carries out request(**changes) through the program's entry, as its unit does, lets what that queued run,
    and returns the change's result."""
    folder = host.root + system.RUN_DIR + '/change-test'
    os.makedirs(folder)
    with open(folder + '/request.json', 'w') as stream:
        json.dump(request(**changes), stream)
    assert host.in_unit('change', transaction.main, ['change', folder]) == 0
    host.settle()
    with open(folder + '/result.json') as stream:
        result = json.load(stream)
    shutil.rmtree(folder)
    return result


def test_changes_set_the_metrics_up_refresh_them_at_their_end_and_remove_them(host, enabled, within_seconds):
    asked = dict(version='1.0.0', command=LINE, metrics_directory=FOLDER, metrics_interval=30, **HELD)
    assert change(host, asked)['done'][-1] == 'set the metrics up in %s, refreshed every 30 s' % FOLDER
    assert status.metrics_as_wanted(wanted(**asked))
    assert os.readlink(host.root + status.METRICS_TIMER_WANTS) == '/etc/systemd/system/' + status.METRICS_TIMER
    assert b'OnUnitActiveSec=30\n' in system.read_file(status.METRICS_UNIT_FILES[1])['content']
    # As the refresh at the change's end wrote them.
    samples = held(host)[0]
    assert (samples['yrnagent_up'], samples['yrnagent_drift{what="line"}']) == ('1', '0')
    assert 'yrnagent_last_change_timestamp_seconds{outcome="applied"}' in samples

    result = change(host, dict(asked, command='/opt/agent dies'))
    assert result['failed'] and result['rolled_back']
    assert 'yrnagent_last_change_timestamp_seconds{outcome="rolled back"}' in held(host)[0]

    # A line written by hand drifts; a request that asks for it as the host holds it then changes the metrics alone.
    host.write(decide.DEFAULT_FILE, decide.line_file('/opt/agent --by-hand'), 0o600)
    assert said(host)[0]['yrnagent_drift{what="line"}'] == '1'
    by_hand = dict(asked)
    by_hand['command'] = '/opt/agent --by-hand'
    assert not status.metrics_as_wanted(wanted(**by_hand))
    host.stop()
    host.start()
    assert change(host, by_hand)['done'] == ['kept what the host now holds, by its digests, for the metrics']
    assert said(host)[0]['yrnagent_drift{what="line"}'] == '0'

    assert change(host, dict(by_hand, metrics_directory=''))['done'] == ['turned the metrics off']
    assert [path for path in (PROM, status.METRICS_SETTINGS, status.METRICS_TIMER_WANTS) + status.METRICS_UNIT_FILES
            if os.path.lexists(host.root + path)] == []
    change(host, asked)
    change(host, dict(state='absent', command=''))
    assert [path for path in (PROM, system.STATE_DIR) + status.METRICS_UNIT_FILES
            if os.path.lexists(host.root + path)] == []


@pytest.mark.parametrize('broken, words', [
    (lambda host: setattr(host, 'full_on', PROM), 'cannot write %s: No space left on device' % PROM),
    (lambda host: system.write_file(status.METRICS_SETTINGS, decide.owned_file(None)),
     '%s is missing: no change set the metrics up' % status.METRICS_SETTINGS),
    (lambda host: system.save_json(status.METRICS_SETTINGS, dict(metrics.settings(), directory='/var/../tmp')),
     'it names no folder and no state of the agent'),
    (lambda host: system.save_json(status.METRICS_SETTINGS, dict(metrics.settings(), watched={
        'line_sha256': '', 'files': {'/root/.ssh/id_ed25519': ''}})), 'it names /root/.ssh/id_ed25519 among'),
])
def test_a_refresh_that_fails_leaves_the_metrics_as_they_were_and_says_why(host, capsys, broken, words):
    set_up(host)
    before = said(host)[1]
    capsys.readouterr()
    broken(host)
    host.stop()
    assert metrics.main() == 1
    assert words in capsys.readouterr().out
    assert system.read_file(PROM)['content'].decode() == before
    assert os.listdir(host.root + FOLDER) == [status.METRICS_FILE_NAME]


def gpg_listing(text, home):
    """The keys that gpg lists in text, read by the key rules."""
    listed = subprocess.run(['gpg', '--batch', '--with-colons', '--show-keys'], input=text.encode(),
                            env=dict(os.environ, GNUPGHOME=home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            check=True).stdout.decode()
    return key_rules.keys_from_colons(listed)


def test_the_host_reads_its_keys_as_gpg_does(made, tmp_path):
    texts, fingerprints = made
    home = str(tmp_path)
    os.chmod(home, 0o700)
    # A key revoked: gpg's own revocation certificate for it, imported.
    subprocess.run(['gpg', '--batch', '--quiet', '--passphrase', '', '--quick-gen-key', 'Revoked <r@example.net>',
                    'ed25519', 'sign', '2y'], env=dict(os.environ, GNUPGHOME=home), check=True, capture_output=True)
    certificate, = [os.path.join(home, 'openpgp-revocs.d', name) for name in os.listdir(home + '/openpgp-revocs.d')]
    with open(certificate) as stream:
        revocation = stream.read().replace(':-----BEGIN', '-----BEGIN')
    subprocess.run(['gpg', '--batch', '--import'], input=revocation.encode(), env=dict(os.environ, GNUPGHOME=home),
                   check=True, capture_output=True)
    texts = dict(texts, revoked=subprocess.run(['gpg', '--armor', '--export', 'r@example.net'], env=dict(
        os.environ, GNUPGHOME=home), check=True, capture_output=True).stdout.decode())
    texts['move'] = texts['soon'] + texts['lasting']
    for name, text in texts.items():
        if name == 'garbage':
            continue
        listing, problems = openpgp.listing(text)
        ours, gpgs = key_rules.keys_from_colons(listing), gpg_listing(text, home)
        assert problems == [] and [key.fingerprint for key in ours] == [key.fingerprint for key in gpgs], name
        for now in (KEYS_MADE, KEYS_MADE + 86400 * 2, KEYS_UNTIL - 1, KEYS_UNTIL + 1):
            assert [key_rules.signs_until(key, now) for key in ours] == \
                [key_rules.signs_until(key, now) for key in gpgs], (name, now)
            assert [(key.primary['validity'] == 'r') for key in ours] == \
                [(key.primary['validity'] == 'r') for key in gpgs], name
    assert metrics.key_expiries(texts['move'], KEYS_MADE)[0] == [(fingerprints['soon'], KEYS_UNTIL)]
    assert metrics.key_expiries(texts['split'], KEYS_MADE)[0] == [(fingerprints['split'], KEYS_UNTIL)]
    assert [until for key, until in metrics.key_expiries(texts['revoked'], KEYS_MADE)[0]] == [0]


def armoured(data, checksum=True):
    """data in an armoured public key block."""
    crc = '=' + base64.b64encode(openpgp.crc24(data).to_bytes(3, 'big')).decode() + '\n' if checksum else ''
    return '%s\nComment: made by the test\n\n%s\n%s%s\n' % (openpgp.BEGIN, base64.b64encode(data).decode(), crc,
                                                            openpgp.END)


@pytest.mark.parametrize('text, why', [
    ('-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n',
     'block 1 of the key file cannot be read: it holds no OpenPGP packet at byte 0'),
    (armoured(b'\x99\x00\x09\x04abcd'), 'block 1 of the key file cannot be read: it ends within a packet'),
    (armoured(b'\xc6\x01\x05'), 'block 1 of the key file cannot be read: a version 5 key'),
    (armoured(b'\xc5\x01\x04'), 'block 1 of the key file cannot be read: it holds a secret key'),
    (armoured(b'\xc6\x06\x04abcd\x16'), 'holds no self-signature'),
    (armoured(b'\xc6\x06\x04abcd\x16')[:-40], 'block 1 of the key file cannot be read: it ends within a block'),
    (re.sub('\n=.{4}\n', '\n=AAAA\n', armoured(b'\xc6\x06\x04abcd\x16')), 'its checksum does not match'),
    (openpgp.BEGIN + '\nVersion: 1\nxsDN\n' + openpgp.END, 'its headers end in no blank line'),
])
def test_a_key_file_that_cannot_be_read_is_named_never_raised(text, why):
    listing, problems = openpgp.listing(text)
    assert listing == '' and len(problems) == 1 and why in problems[0], problems


@settings(max_examples=500, deadline=None)
@given(strategies.data())
def test_any_bytes_in_a_key_block_are_named_or_read_never_raised(made, data):
    key = base64.b64decode(''.join(made[0]['newest'].splitlines()[2:-2]))
    changed = bytearray(data.draw(strategies.one_of(strategies.binary(max_size=600), strategies.just(key))))
    for _change in range(data.draw(strategies.integers(0, 4))):
        if changed:
            changed[data.draw(strategies.integers(0, len(changed) - 1))] = data.draw(strategies.integers(0, 255))
    changed = changed[:data.draw(strategies.integers(0, len(changed)))]
    listing, problems = openpgp.listing(armoured(bytes(changed), data.draw(strategies.booleans())))
    assert isinstance(listing, str) and all(isinstance(problem, str) for problem in problems)
    assert key_rules.keys_from_colons(listing) or problems or not changed


LABEL = re.compile(r'x\{l="((?:[^"\\\n]|\\[\\"])*)"\} 1\Z')


@settings(max_examples=300, deadline=None)
@given(strategies.text(max_size=300))
def test_any_text_a_host_gives_is_one_labels_value_shown_as_the_report_shows_it(text):
    line = metrics.family('x', 'gauge', 'words', [((('l', text),), 1)])[2]
    shown = LABEL.match(line)
    assert shown and re.sub(r'\\(.)', r'\1', shown.group(1)) == outcome.shown(text), line


@settings(max_examples=300, deadline=None)
@given(strategies.text(max_size=300), strategies.text(max_size=300))
@example('/etc/agent/a\nb', '/etc/agent/a\tb')
@example('/etc/agent/' + 'x' * 300 + '/a', '/etc/agent/' + 'x' * 300 + '/b')
def test_no_two_files_share_a_drifts_sample(path, other):
    shown = [metrics.label_value(metrics.path_label(text)) for text in (path, other)]
    assert (shown[0] == shown[1]) == (path == other), shown
    assert metrics.path_label(path) == path or len(path) > 100 or outcome.shown(path) != path


@pytest.mark.skipif(not PROMTOOL, reason='promtool, of Debian\'s package prometheus, is not installed')
def test_the_alerting_rules_fire_as_their_tests_say():
    for check in (['check', 'rules', 'yrnagent.rules.yml'], ['test', 'rules', 'yrnagent.rules.test.yml']):
        ran = subprocess.run([PROMTOOL] + check, cwd=RULES, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             check=False)
        assert ran.returncode == 0, ran.stdout.decode()
