# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The unit tests' fixtures, and the collection imported by its name, ansible_collections.yrnagentrun.agent.

Installed, the collection sits under that name already; in a checkout it is
the folder ansible/, reached through a link of that name. Ansible's own
collection finder answers for it, as under Ansible. The fake host, and the
constants and builders beside it (plugins/module_utils/fake_host.py), are
imported from there by the tests of every plugin, not from here: another
conftest.py, tests/publishing's, would answer to this one's name.
"""

from __future__ import absolute_import, division, print_function

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

__metaclass__ = type

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
if COLLECTION.endswith(os.path.join('ansible_collections', 'yrnagentrun', 'agent')):
    ROOT = os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION)))
else:
    ROOT = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, ROOT)
    os.makedirs(os.path.join(ROOT, 'ansible_collections', 'yrnagentrun'))
    os.symlink(COLLECTION, os.path.join(ROOT, 'ansible_collections', 'yrnagentrun', 'agent'))
# Hypothesis keeps what it found in a folder of the run's own, never in the checkout.
os.environ['HYPOTHESIS_STORAGE_DIRECTORY'] = tempfile.mkdtemp()
atexit.register(shutil.rmtree, os.environ['HYPOTHESIS_STORAGE_DIRECTORY'])
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'plugins', 'module_utils'))
_AnsibleCollectionFinder(paths=[ROOT])._install()  # pylint: disable=protected-access


def pytest_configure(config):
    """Ansible warns, as its plugins are imported, that the finder was installed before it."""
    config.addinivalue_line('filterwarnings', 'ignore:AnsibleCollectionFinder has already been configured')


from fake_host import KEYS_MADE, KEYS_UNTIL, FakeHost  # noqa: E402 pylint: disable=wrong-import-position


@pytest.fixture
def host(tmp_path, monkeypatch):
    """A FakeHost in a scratch folder: 1.0.0 installed, its agent running, its service disabled."""
    return FakeHost(str(tmp_path), monkeypatch)


@pytest.fixture
def enabled(host):
    """The fake host's service enabled, as the package's first install leaves it."""
    host.service['enabled'] = 'enabled'


@pytest.fixture
def within_seconds():
    """Fails a test that waits longer than a few seconds, rather than letting it hang."""
    def expired(signum, frame):
        raise AssertionError('waited on a file for more than 5 s')
    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(5)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def folder(tmp_path):
    """The operator's folder on the controller."""
    made = tmp_path / 'controller'
    made.mkdir()
    return made


@pytest.fixture
def shown(monkeypatch):
    """What the fleet's report shows, in order."""
    # Here, once pytest_configure filters the warning that importing Ansible's plugins gives.
    from ansible_collections.yrnagentrun.agent.plugins.action import yrnagent_report as report
    lines = []
    monkeypatch.setattr(report.display, 'display', lambda text, *arguments, **options: lines.append(text))
    return lines


@pytest.fixture(scope='module')
def made(tmp_path_factory):
    """Keys made by gpg in a home of their own, ASCII-armoured, by name, and their fingerprints: soon, which can
    sign until KEYS_UNTIL, and renewed, the same key made never to expire; split, which never expires but signs by a
    subkey that expires then, and extended, the same key whose subkey, signing, never expires; newest, whose subkey
    that never expires is older than the one that gpg signs with, which expires then; lasting and other, which never
    expire, and revoked, lasting with its revocation."""
    home = str(tmp_path_factory.mktemp('gnupg'))

    def gpg(*arguments, **options):
        return subprocess.run(['gpg', '--batch', '--quiet', '--passphrase', '', '--faked-system-time',
                               '%d!' % options.get('at', KEYS_MADE)] + list(arguments),
                              env=dict(os.environ, GNUPGHOME=home), check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE).stdout.decode()
    texts, fingerprints = {}, {}
    try:
        for name, usage, expires in (('soon', 'sign', 'seconds=%d' % (KEYS_UNTIL - KEYS_MADE)),
                                     ('split', 'cert', 'never'), ('newest', 'cert', 'never'),
                                     ('lasting', 'sign', 'never'), ('other', 'sign', 'never')):
            email = '<%s@example.net>' % name
            gpg('--quick-gen-key', 'Archive ' + email, 'ed25519', usage, expires)
            fingerprints[name] = [line.split(':')[9] for line in gpg('--with-colons', '--list-keys', email)
                                  .splitlines() if line.startswith('fpr:')][0]
            if name == 'newest':
                gpg('--quick-add-key', fingerprints[name], 'ed25519', 'sign', 'never')
            if name in ('split', 'newest'):
                at = KEYS_MADE + 86400 if name == 'newest' else KEYS_MADE
                gpg('--quick-add-key', fingerprints[name], 'ed25519', 'sign', 'seconds=%d' % (KEYS_UNTIL - at), at=at)
            texts[name] = gpg('--armor', '--export', email)
        gpg('--quick-set-expire', fingerprints['soon'], 'never', at=KEYS_MADE + 86400)
        texts['renewed'] = gpg('--armor', '--export', '<soon@example.net>')
        fingerprints['renewed'] = fingerprints['soon']
        subkey = [line.split(':')[9] for line in gpg('--with-colons', '--list-keys', fingerprints['split'])
                  .splitlines() if line.startswith('fpr:')][1]
        gpg('--quick-set-expire', fingerprints['split'], 'never', subkey, at=KEYS_MADE + 86400)
        texts['extended'], fingerprints['extended'] = gpg('--armor', '--export', fingerprints['split']), \
            fingerprints['split']
        fingerprints['signing'] = subkey
        # The revocation that gpg made with the key, imported.
        with open(os.path.join(home, 'openpgp-revocs.d', fingerprints['lasting'] + '.rev')) as stream:
            revocation = stream.read().replace(':-----BEGIN', '-----BEGIN')
        subprocess.run(['gpg', '--batch', '--quiet', '--import'], input=revocation.encode(), check=True,
                       env=dict(os.environ, GNUPGHOME=home), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        texts['revoked'], fingerprints['revoked'] = gpg('--armor', '--export', fingerprints['lasting']), \
            fingerprints['lasting']
        texts['garbage'] = '-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n'
        yield texts, fingerprints
    finally:
        subprocess.run(['gpgconf', '--kill', 'all'], env=dict(os.environ, GNUPGHOME=home), check=False)
