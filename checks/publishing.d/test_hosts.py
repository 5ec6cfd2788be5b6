"""What hosts of Debian 12 (apt with gpgv) and 13 (apt with sqv) make of what is published: a move from one key to
another with hosts on either key or both, a host that reads the old InRelease while a publish switches, and the
signed list served as a Release."""

import os
import shutil

import pytest
from conftest import RELEASES, digest, publish, repository


@pytest.mark.parametrize('release', RELEASES)
def test_hosts_on_either_key_or_both_over_a_whole_move(scratch, built, keys, hosts, release):
    old, new = keys('good')
    into = os.path.join(scratch, 'moving-' + release)
    armored = dict((fingerprint, keys.armored('good', fingerprint)) for fingerprint in (old, new))
    trusting = {'old': armored[old], 'both': [armored[old], armored[new]], 'new': armored[new]}
    address = hosts.serve('moving-' + release, os.path.join(into, 'public'))

    def accepted(version):
        """Which hosts, by the keys they trust, take the repository, and see version as the newest."""
        found = []
        for name, keys_given in sorted(trusting.items()):
            status, said, candidate = hosts.update(release, address, keys_given)
            assert status != 0 or candidate == version, said
            found += [name] if status == 0 else []
        return found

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
    assert repository.key_file_fingerprints(os.path.join(into, 'public', repository.KEY_FILE), scratch) == [old, new]
    done = publish(keys, 'good', into, new, options=['--rotate'])
    assert done.status == 0 and 'the move ends: signed by %s alone' % new in done.said, done.said
    assert accepted(built.later) == ['both', 'new']
    assert repository.key_file_fingerprints(os.path.join(into, 'public', repository.KEY_FILE), scratch) == [new]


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
    for name, served in ((repository.SUMS, 'Release'), (repository.SUMS + '.asc', 'Release.gpg')):
        shutil.copyfile(os.path.join(main_repository, name), os.path.join(forged, 'dists', release, served))
    status, said, candidate = hosts.update(release, hosts.serve('forged-' + release, forged),
                                           keys.armored('good', keys('good')[0]))
    assert status != 0 and candidate is None, said
