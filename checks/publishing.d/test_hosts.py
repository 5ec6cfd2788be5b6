"""What hosts of Debian 12 (apt with gpgv) and 13 (apt with sqv) make of what is published: a move from one key to
another with hosts on either key or both, a lost key replaced and a key that expires during a move, with hosts on
the old key, both and the new, a host that reads the old InRelease while a publish switches, and the signed list
served as a Release."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest
from conftest import ARCH, RELEASES, digest, free_port, publish
from indexes import read_packages
from keys import Verifier, key_file_fingerprints
from project import KEY_FILE, SUMS
from tree import Tree


def trusting(keys, keyring, old, new):
    """The keys that hosts are given, by name: the old key, both, the new one; each as the keyring holds it now."""
    armored = dict((fingerprint, keys.armored(keyring, fingerprint)) for fingerprint in (old, new))
    return {'old': armored[old], 'both': [armored[old], armored[new]], 'new': armored[new]}


def key_file(into, scratch):
    """The fingerprints of the keys in the repository's key file."""
    return key_file_fingerprints(os.path.join(into, 'public', KEY_FILE), scratch)


@pytest.mark.parametrize('release', RELEASES)
def test_hosts_on_either_key_or_both_over_a_whole_move(scratch, built, keys, hosts, release):
    old, new = keys('good')
    into = os.path.join(scratch, 'moving-' + release)
    address = hosts.serve('moving-' + release, os.path.join(into, 'public'))

    def accepted(version):
        """Which hosts, by the keys they trust, take the repository, and see version as the newest."""
        return hosts.accepting(release, address, trusting(keys, 'good', old, new), version)

    assert publish(keys, 'good', into, old, release, built.deb(built.current)).status == 0
    assert accepted(built.current) == ['both', 'old']
    before = digest(os.path.join(into, 'public'))
    done = publish(keys, 'good', into, new, release, built.deb(built.later))
    assert done.status == 1 and '--rotate' in done.said and digest(os.path.join(into, 'public')) == before
    done = publish(keys, 'good', into, new, options=['--rotate'])
    assert done.status == 0 and 'signed by %s and %s' % (old, new) in done.said, done.said
    assert accepted(built.current) == ['both', 'new', 'old']
    assert publish(keys, 'good', into, old, release, built.deb(built.later)).status == 0
    assert accepted(built.later) == ['both', 'new', 'old']
    assert key_file(into, scratch) == [old, new]
    # Step 1 again, as after a run that seemed to fail: the move goes on.
    done = publish(keys, 'good', into, new, options=['--rotate'])
    assert done.status == 0 and 'the move between %s and %s goes on' % (old, new) in done.said, done.said
    assert key_file(into, scratch) == [old, new]
    done = publish(keys, 'good', into, new, options=['--end-move'])
    assert done.status == 0 and 'the move ends: signed by %s alone' % new in done.said, done.said
    assert accepted(built.later) == ['both', 'new']
    assert key_file(into, scratch) == [new]


def test_hosts_when_a_lost_key_is_replaced(scratch, built, keys, hosts):
    old, new = keys('lost', 'lost ed25519 sign', 'found ed25519 sign')
    into, public = os.path.join(scratch, 'lost'), os.path.join(scratch, 'lost', 'public')
    words = [word for release in RELEASES for word in (release, built.deb(built.current))]
    assert publish(keys, 'lost', into, old, *words).status == 0
    address = hosts.serve('lost', public)
    given = trusting(keys, 'lost', old, new)
    assert [hosts.accepting(release, address, given, built.current) for release in RELEASES] == [['both', 'old']] * 2
    subprocess.check_call(['gpg', '--homedir', keys.home('lost'), '--batch', '--yes', '--delete-secret-keys', old],
                          stderr=subprocess.DEVNULL)
    before = digest(public)
    done = publish(keys, 'lost', into, new, options=['--rotate'])
    assert done.status == 1 and 'no secret key for %s' % old in done.said and '--key %s --replace' % new in done.said
    assert digest(public) == before, done.said
    done = publish(keys, 'lost', into, new, options=['--replace'])
    assert done.status == 0 and 'signed by %s\n%s replaced' % (new, old) in done.said, done.said
    assert key_file(into, scratch) == [new]
    assert [hosts.accepting(release, address, given, built.current) for release in RELEASES] == [['both', 'new']] * 2


def test_hosts_when_a_key_expires_during_a_move(scratch, built, keys, hosts):
    made = int(time.time()) - 86400
    old, new = keys('expiring-move', 'expiring ed25519 sign', 'lasting ed25519 sign',
                    flags=['--faked-system-time', '%d!' % made])
    into, public = os.path.join(scratch, 'expiring-move'), os.path.join(scratch, 'expiring-move', 'public')
    words = [word for release in RELEASES for word in (release, built.deb(built.current))]
    assert publish(keys, 'expiring-move', into, old, *words).status == 0
    assert publish(keys, 'expiring-move', into, new, options=['--rotate']).status == 0
    address = hosts.serve('expiring-move', public)
    # Months pass, the move not ended: the old key expires, in the keyring, in the hosts' copies of it and in the
    # repository's key file alike; in seconds here, by an expiry that gpg dates from before anything it signed.
    until = int(time.time()) + 3
    subprocess.check_call(['gpg', '--homedir', keys.home('expiring-move'), '--batch', '--faked-system-time',
                           '%d!' % (made + 3600), '--quick-set-expire', old, 'seconds=%d' % (until - made - 3600)],
                          stderr=subprocess.DEVNULL)
    time.sleep(max(0, until + 1 - time.time()))
    given = trusting(keys, 'expiring-move', old, new)
    expired = os.path.join(tempfile.mkdtemp(dir=scratch), KEY_FILE)
    with open(expired, 'w') as stream:
        stream.write(''.join(given['both']))
    # Debian 12's gpgv leaves the old key's signature aside once the key has expired; Debian 13's sqv takes it
    # while it was valid when made.
    assert [hosts.accepting(release, address, given, built.current) for release in RELEASES] == [
        ['both', 'new'], ['both', 'new', 'old']]
    assert read_packages(Tree(os.path.realpath(os.path.join(into, 'current', 'public')), tempfile.mkdtemp(
        dir=scratch)), Verifier(expired, tempfile.mkdtemp(dir=scratch)))
    before = digest(public)
    for named, words in ((new, 'key %s has expired; the repository is signed by it too while it moves to %s' % (
            old, new)), (old, 'key %s has expired' % old)):
        done = publish(keys, 'expiring-move', into, named, 'bookworm', built.deb(built.later))
        assert done.status == 1 and words in done.said and 'EXPKEYSIG' not in done.said, done.said
        assert digest(public) == before
    done = publish(keys, 'expiring-move', into, new, options=['--end-move'])
    assert done.status == 0 and 'the move ends: signed by %s alone' % new in done.said, done.said
    assert [hosts.accepting(release, address, given, built.current) for release in RELEASES] == [['both', 'new']] * 2


@pytest.mark.parametrize('release', RELEASES)
def test_a_host_that_read_the_old_inrelease_while_a_publish_switches(scratch, built, keys, hosts, release):
    into = os.path.join(scratch, 'midway-' + release)
    operator = keys('good')[0]
    assert publish(keys, 'good', into, operator, release, built.deb(built.current)).status == 0
    address = hosts.serve('midway-' + release, os.path.join(into, 'public'))
    switched = []
    hosts.server.hooks['/midway-%s/dists/%s/InRelease' % (release, release)] = lambda: switched.append(
        publish(keys, 'good', into, operator, release, built.deb(built.later)))
    fetched, said = hosts.installs(release, address, keys.armored('good', operator), built.current)
    assert len(switched) == 1 and switched[0].status == 0, said
    assert fetched and 'Hash Sum mismatch' not in said, said
    assert len(os.listdir(os.path.join(into, '.states'))) == 2
    assert hosts.update(release, address, keys.armored('good', operator))[2] == built.later


@pytest.mark.parametrize('release', RELEASES)
def test_the_signed_list_is_no_release(scratch, main_repository, keys, hosts, release):
    """SHA256SUMS is signed by the archive key: served as a Release, with its signature as Release.gpg."""
    forged = os.path.join(scratch, 'forged-' + release)
    shutil.rmtree(forged, ignore_errors=True)
    os.makedirs(os.path.join(forged, 'dists', release))
    for name, served in ((SUMS, 'Release'), (SUMS + '.asc', 'Release.gpg')):
        shutil.copyfile(os.path.join(main_repository, name), os.path.join(forged, 'dists', release, served))
    status, said, candidate = hosts.update(release, hosts.serve('forged-' + release, forged),
                                           keys.armored('good', keys('good')[0]))
    assert status != 0 and candidate is None, said


def test_a_folder_served_from_within_outlives_re_signs_and_is_held_to_what_was_published(scratch, built, keys, hosts):
    """The publishing guide's server started inside public/, which resolves it once, over two weekly runs; the web
    root then changed between two of them, and changed by hand with aptly, as the fleet's check withdraws a
    version, then adopted."""
    into, operator = os.path.join(scratch, 'held-open'), keys('good')[0]
    words = [word for release in RELEASES for word in (release, built.deb(built.current))]
    assert publish(keys, 'good', into, operator, *words).status == 0
    port, key = free_port(), keys.armored('good', operator)
    server = subprocess.Popen(['/usr/bin/python3', '-m', 'http.server', '--bind', '127.0.0.1', str(port)],
                              cwd=os.path.join(into, 'public'), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while subprocess.call(['bash', '-c', 'exec 3<> /dev/tcp/127.0.0.1/%d' % port], stderr=subprocess.DEVNULL):
            time.sleep(0.1)
        address = 'http://127.0.0.1:%d' % port

        def served(*versions):
            """Whether hosts of both releases, in turn, install versions (None: nothing) from the server."""
            return [hosts.installs(release, address, key, version)[0] if version else
                    hosts.update(release, address, key)[2] is None for release, version in zip(RELEASES, versions)]
        for week in range(2):
            assert publish(keys, 'good', into, operator).status == 0
            assert served(built.current, built.current) == [True, True]
        index = os.path.join(into, 'public', 'dists', 'bookworm', 'main', 'binary-%s' % ARCH, 'Packages')
        with open(index, 'a') as stream:
            stream.write('\nPackage: yrnagentrun\nVersion: 99\nArchitecture: %s\nFilename: pool/x.deb\n' % ARCH)
        before = digest(os.path.join(into, 'public'))
        done = publish(keys, 'good', into, operator)
        assert done.status == 1 and 'public/dists/bookworm/main/binary-%s/Packages (changed)' % ARCH in done.said \
            and digest(os.path.join(into, 'public')) == before, done.said
        assert served(built.current, built.current) == [True, True]
        assert publish(keys, 'good', into, operator, options=['--restore']).status == 0
        # By hand: trixie's version withdrawn with aptly, and published again with the operator's key; adopted.
        aptly = ['aptly', '-config=%s' % os.path.join(into, 'aptly.conf')]
        subprocess.check_call(aptly + ['repo', 'remove', 'yrnagent-trixie', 'yrnagentrun'], stdout=subprocess.DEVNULL)
        subprocess.check_call(aptly + ['publish', 'update', '-gpg-key=' + operator, '-batch', '-skip-contents',
                                       'trixie'], stdout=subprocess.DEVNULL, env=dict(
                                           os.environ, GNUPGHOME=keys.home('good')))
        assert publish(keys, 'good', into, operator).status == 1
        done = publish(keys, 'good', into, operator, options=['--adopt'])
        assert done.status == 0 and 'adopted' in done.said, done.said
        assert publish(keys, 'good', into, operator).status == 0
        assert served(built.current, None) == [True, True]
    finally:
        server.terminate()
        server.wait()
