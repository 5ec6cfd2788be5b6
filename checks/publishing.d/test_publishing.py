"""scripts/publish-repository, point by point: the keys it takes and refuses, publishes killed, inputs rewritten
after publishing, packages and records it does not publish, collections bound to their version, and the smaller
promises: modes under any umask, paths, a failure after the switch."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest
from conftest import ARCH, HERE, RELEASES, digest, publish, run, signatures
from keys import key_file_fingerprints, keys_from_colons
from project import KEY_FILE, SUMS
from tree import sha256


def states(into):
    """The states kept in a repository."""
    return sorted(os.listdir(os.path.join(into, '.states')))


def test_a_good_key_signs_everything(main_repository, built, keys, hosts):
    operator = keys('good')[0]
    found = signatures(main_repository)
    assert sorted(name for name, good in found) == sorted(
        ['dists/%s/%s' % (release, name) for release in RELEASES for name in ('InRelease', 'Release.gpg')] +
        [SUMS + '.asc'])
    assert all(good == [(operator, True)] for name, good in found), found
    assert key_file_fingerprints(os.path.join(main_repository, KEY_FILE),
                                 os.path.dirname(main_repository)) == [operator]
    with open(os.path.join(main_repository, SUMS)) as stream:
        listed = dict(line.split()[::-1] for line in stream)
    for version in (built.current, built.later):
        assert listed['buildinfo/' + os.path.basename(built.record(version))] == sha256(
            built.record(version))
        assert listed[os.path.basename(built.collection(version))] == sha256(built.collection(version))
    assert not [name for name in os.listdir(main_repository) if name.endswith('.tar.gz.asc')]
    for release in RELEASES:
        fetched, said = hosts.installs(release, hosts.serve('main', main_repository),
                                       keys.armored('good', operator), built.later)
        assert fetched, said


@pytest.fixture(scope='module')
def refusing(scratch, built, keys):
    """A repository published twice with the operator's key, its state and the one before, for the refusals to
    leave as it is."""
    into = os.path.join(scratch, 'refusing')
    for release in RELEASES:
        assert publish(keys, 'good', into, keys('good')[0], release, built.deb(built.current)).status == 0
    assert len(states(into)) == 2
    return into


KEYRINGS = {
    'weak': ['weak ed25519 cert', '+ rsa1024 sign'],
    'curves': ['brain brainpoolP256r1 sign', 'koblitz secp256k1 sign'],
    'sha1': ['sha1 rsa3072 sign'],
    'revoked': ['revoked ed25519 sign'],
    'twins': ['twin ed25519 sign', 'twin ed25519 sign'],
    'expiring': ['soon ed25519 sign 20d', 'later ed25519 sign 60d'],
}


def keyring(keys, name):
    """The fingerprints of one of the KEYRINGS, made when first asked for: SHA-1 self-signatures for sha1, and
    the revoked key revoked."""
    if name not in keys.made:
        keys(name, *KEYRINGS[name], flags=['--cert-digest-algo', 'SHA1'] if name == 'sha1' else [])
        if name == 'revoked':
            with open(os.path.join(keys.home(name), 'openpgp-revocs.d', keys.made[name][0] + '.rev')) as stream:
                certificate = stream.read().replace(':-----BEGIN', '-----BEGIN')
            subprocess.run(['gpg', '--homedir', keys.home(name), '--batch', '--quiet', '--import'],
                           input=certificate, text=True, check=True, stderr=subprocess.DEVNULL)
    return keys.made[name]


REFUSED_KEYS = ['rsa1024-subkey', 'brainpool', 'secp256k1', 'sha1-binding', 'revoked', 'expiring-in-20-days', 'key-id',
                'fingerprint-with-bang', 'e-mail', 'no-gpg-agent', 'another-key']


def agentless(keys):
    """The operator's key, from a copy of its keyring where gpg cannot start gpg-agent."""
    if 'agentless' not in keys.made:
        shutil.copytree(keys.home('good'), keys.home('agentless'), ignore=shutil.ignore_patterns('S.*'))
        with open(os.path.join(keys.home('agentless'), 'gpg.conf'), 'w') as stream:
            stream.write('agent-program /bin/false\n')
        keys.made['agentless'] = keys('good')
    return keys('good')[0]


@pytest.mark.parametrize('ring, named, words', [
    ('weak', lambda keys: keyring(keys, 'weak')[0], 'has a signing subkey [0-9A-F]{40} that is RSA of 1024 bits'),
    ('curves', lambda keys: keyring(keys, 'curves')[0],
     "is ECDSA over brainpoolP256r1; Debian 13's apt takes Ed25519, NIST P-256"),
    ('curves', lambda keys: keyring(keys, 'curves')[1], "is ECDSA over secp256k1; Debian 13's apt takes"),
    ('sha1', lambda keys: keyring(keys, 'sha1')[0],
     'binds its user ID "Publishing sha1 <sha1@yrnagentrun.invalid>" by a signature over SHA-1; Debian 13\'s apt '
     'takes SHA-256 or better'),
    ('revoked', lambda keys: keyring(keys, 'revoked')[0], 'key {fingerprint} is revoked'),
    ('expiring', lambda keys: keyring(keys, 'expiring')[0],
     'key {fingerprint} can sign only until [0-9-]{10}, within 30 days'),
    ('good', lambda keys: keys('good')[0][24:], '--key must name the key by its full fingerprint, 40 hexadecimal '
                                                'digits, not "[0-9A-F]{16}"; gpg --list-secret-keys --with-colons'),
    ('good', lambda keys: keys('good')[0] + '!', '--key must name the key by its full fingerprint'),
    ('twins', lambda keys: keyring(keys, 'twins') and 'twin@yrnagentrun.invalid',
     '--key must name the key by its full fingerprint'),
    ('agentless', agentless, 'gpg cannot reach gpg-agent, which holds the secret key of {fingerprint}'),
    ('good', lambda keys: keys('good')[1], 'the repository is signed by {operator}, not {fingerprint}: hosts trust '
                                           'that key alone, and would refuse it. To move to {fingerprint}, publish '
                                           'with --rotate'),
], ids=REFUSED_KEYS)
def test_keys_refused(refusing, keys, ring, named, words):
    before, kept = digest(os.path.join(refusing, 'public')), states(refusing)
    fingerprint = named(keys)
    done = publish(keys, ring, refusing, fingerprint)
    words = words.replace('{fingerprint}', re.escape(fingerprint)).replace('{operator}', keys('good')[0])
    assert done.status == 1 and re.search(words, done.said), done.said
    assert digest(os.path.join(refusing, 'public')) == before and states(refusing) == kept


def test_keys_accepted(scratch, built, keys):
    renewed = os.path.join(keys.home('renewed'))
    os.makedirs(renewed, 0o700)
    gpg = ['gpg', '--homedir', renewed, '--batch', '--quiet', '--passphrase', '']
    subprocess.check_call(gpg + ['--faked-system-time', '20200101T000000', '--quick-gen-key',
                                 'Publishing renewed <renewed@yrnagentrun.invalid>', 'ed25519', 'cert', 'never'],
                          stderr=subprocess.DEVNULL)
    fingerprint = keys_from_colons(subprocess.check_output(gpg + ['--with-colons', '--list-keys'],
                                                           text=True))[0].fingerprint
    subprocess.check_call(gpg + ['--faked-system-time', '20200101T000100', '--quick-add-key', fingerprint, 'ed25519',
                                 'sign', '1d'], stderr=subprocess.DEVNULL)
    subprocess.check_call(gpg + ['--quick-add-key', fingerprint, 'ed25519', 'sign', 'never'],
                          stderr=subprocess.DEVNULL)
    keys.made['renewed'] = [fingerprint]
    keys('old-style', 'oldstyle rsa3072 sign')
    with open(os.path.join(keys.home('old-style'), 'gpg.conf'), 'w') as stream:
        stream.write('digest-algo SHA1\npersonal-digest-preferences SHA1\n')
    for ring, fingerprint, warned in [('renewed', fingerprint, None), ('old-style', keys('old-style')[0], None),
                                      ('expiring', keyring(keys, 'expiring')[1], 'can sign only until')]:
        into = os.path.join(scratch, 'accepted-' + ring)
        done = publish(keys, ring, into, fingerprint, 'bookworm', built.deb(built.current))
        assert done.status == 0 and (warned is None or re.search(
            'warning: key %s can sign only until [0-9-]{10}, within 90 days' % fingerprint, done.said)), done.said
        assert all(good == [(fingerprint, True)] for name, good in signatures(os.path.join(into, 'public')))
    assert subprocess.check_output(gpg + ['--with-colons', '--list-keys'], text=True).count('\nsub:e:') == 1


def test_a_key_moved_from_is_warned_of_while_it_still_signs(scratch, built, keys):
    leaving, coming = keys('moving', 'leaving ed25519 sign 60d', 'coming ed25519 sign')
    into = os.path.join(scratch, 'moving')
    assert publish(keys, 'moving', into, leaving, 'bookworm', built.deb(built.current)).status == 0
    done = publish(keys, 'moving', into, coming, options=['--rotate'])
    assert done.status == 0 and re.search('warning: key %s, which the repository is still signed with, can sign only '
                                          'until [0-9-]{10}, within 90 days' % leaving, done.said), done.said
    # Shortened to 20 days, less than a signed state's 30: it signs no more, and the move is to be ended.
    subprocess.check_call(['gpg', '--homedir', keys.home('moving'), '--batch', '--quick-set-expire', leaving, '20d'],
                          stderr=subprocess.DEVNULL)
    before, kept = digest(os.path.join(into, 'public')), states(into)
    done = publish(keys, 'moving', into, coming)
    assert done.status == 1 and re.search('key %s can sign only until [0-9-]{10}, within 30 days.* End the move: '
                                          '--key %s --end-move' % (leaving, coming), done.said), done.said
    assert digest(os.path.join(into, 'public')) == before and states(into) == kept


def test_killed_publishes_change_nothing(scratch, built, keys, hosts):
    into = os.path.join(scratch, 'killed')
    operator = keys('good')[0]
    begin = time.monotonic()
    assert publish(keys, 'good', into, operator, 'bookworm', built.deb(built.current)).status == 0
    took = time.monotonic() - begin
    address = hosts.serve('killed', os.path.join(into, 'public'))
    words = []
    for release in RELEASES:
        words += [release, built.deb(built.current), built.deb(built.later)]
    moments = [(signal.SIGKILL, fraction) for fraction in (0.1, 0.25, 0.4, 0.55, 0.7, 0.85)] + \
        [(signal.SIGTERM, fraction) for fraction in (0.3, 0.6)]
    for number, fraction in moments:
        process = publish(keys, 'good', into, operator, *words, background=True)
        time.sleep(took * fraction * 1.5)
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            pass
        process.wait()
        fetched, said = hosts.installs('bookworm', address, keys.armored('good', operator), built.current)
        assert fetched, 'after %s at %.0f%%: %s' % (signal.Signals(number).name, fraction * 100, said)
    done = publish(keys, 'good', into, operator, 'trixie', built.deb(built.current), built.deb(built.later))
    assert done.status == 0, done.said
    assert sorted(os.listdir(into)) == ['.lock', '.states', 'aptly.conf', 'current', 'public']
    assert len(states(into)) == 2
    status, said, candidate = hosts.update('trixie', address, keys.armored('good', operator))
    assert candidate == built.later, said


def test_an_input_rewritten_after_publishing_changes_nothing_served(scratch, built, keys, hosts):
    case = os.path.join(scratch, 'rewritten')
    os.makedirs(case)
    for path in (built.deb(built.current), built.record(built.current)):
        subprocess.check_call(['cp', path, case])
    deb = os.path.join(case, os.path.basename(built.deb(built.current)))
    into = os.path.join(case, 'repository')
    done = publish(keys, 'good', into, keys('good')[0], 'bookworm', deb)
    assert done.status == 0 and 'warning' not in done.said, done.said
    served = os.path.join(into, 'public', 'pool', 'main', 'y', 'yrnagentrun', os.path.basename(deb))
    before = sha256(served)
    links = subprocess.check_output(['find', into, '-samefile', served], text=True).split()
    assert os.stat(served).st_nlink == len(links) and os.stat(deb).st_ino != os.stat(served).st_ino
    with open(deb, 'r+b') as stream:
        stream.write(b'\0' * 64)
    assert sha256(served) == before
    # The same version built again: other bytes, and a record of them.
    repacked = os.path.join(case, 'tree')
    subprocess.check_call(['dpkg-deb', '-R', built.deb(built.current), repacked])
    subprocess.check_call(['dpkg-deb', '--root-owner-group', '-Zgzip', '-b', repacked, deb], stdout=subprocess.DEVNULL)
    record = os.path.join(case, os.path.basename(built.record(built.current)))
    with open(built.record(built.current)) as stream:
        text = stream.read().replace(sha256(built.deb(built.current)), sha256(deb)).replace(
            ' %d %s' % (os.path.getsize(built.deb(built.current)), os.path.basename(deb)),
            ' %d %s' % (os.path.getsize(deb), os.path.basename(deb)))
    with open(record, 'w') as stream:
        stream.write(text)
    public_before = digest(os.path.join(into, 'public'))
    # Given again, and given beside the first build into another repository.
    for target, words, why in ((into, ['bookworm', deb], 'published already'),
                               (os.path.join(case, 'another'), ['bookworm', built.deb(built.current), 'trixie', deb],
                                'given too, %s' % built.deb(built.current))):
        done = publish(keys, 'good', target, keys('good')[0], *words)
        assert done.status == 1 and '%s is yrnagentrun %s for %s, and another build of that version is %s: a ' \
            'version is published once' % (deb, built.current, ARCH, why) in done.said, done.said
    assert digest(os.path.join(into, 'public')) == public_before
    assert not os.path.lexists(os.path.join(case, 'another', 'current'))
    fetched, said = hosts.installs('bookworm', hosts.serve('rewritten', os.path.join(into, 'public')),
                                   keys.armored('good', keys('good')[0]), built.current)
    assert fetched, said
    # The published build with a record of a build where LANG was set, as on the README's machine: published,
    # with a warning naming the build that a rebuild can confirm.
    subprocess.check_call(['cp', built.deb(built.current), deb])
    with open(built.record(built.current)) as stream:
        text = stream.read().replace('Environment:\n', 'Environment:\n LANG="C.UTF-8"\n')
    with open(record, 'w') as stream:
        stream.write(text)
    done = publish(keys, 'good', into, keys('good')[0], 'trixie', deb)
    assert done.status == 0 and 'warning: %s was built in an environment that a rebuild in a fresh root does not ' \
        'give (LANG set): scripts/verify-rebuild may never confirm it. The publishing guide builds it with ' \
        'scripts/build-package --fresh-root' % deb in done.said, done.said


def tarball_and_list_signed_again(into, built, keys):
    """The collection changed, and SHA256SUMS listing it signed again by the operator's key, as one who holds it
    since it was disclosed would."""
    public, name = os.path.join(into, 'public'), os.path.basename(built.collection(built.current))
    with open(os.path.join(public, name), 'ab') as stream:
        stream.write(b'\0')
    with open(os.path.join(public, SUMS)) as stream:
        text = stream.read().replace(sha256(built.collection(built.current)), sha256(os.path.join(public, name)))
    with open(os.path.join(public, SUMS), 'w') as stream:
        stream.write(text)
    keys.sign('good', keys('good')[0], os.path.join(public, SUMS), os.path.join(public, SUMS + '.asc'))


def release_climbing(into, built, keys):
    """A line of bookworm's Release naming an index through a link planted beside it, X, and ../ to climb out of
    the repository; the Release signed again by the operator's key."""
    suite = os.path.join(into, 'public', 'dists', 'bookworm')
    os.symlink('main', os.path.join(suite, 'X'))
    with open(os.path.join(suite, 'Release')) as stream:
        text = stream.read().replace('SHA256:\n', 'SHA256:\n %s 0 X/../../../../../climbed/f\n' % ('0' * 64))
    with open(os.path.join(suite, 'Release'), 'w') as stream:
        stream.write(text)
    for name, clear in (('InRelease', True), ('Release.gpg', False)):
        keys.sign('good', keys('good')[0], os.path.join(suite, 'Release'), os.path.join(suite, name), clear)


def appended(relative, text):
    """A change: text appended to the served file relative (its {current} this version), or what text makes of
    the keys."""
    def change(into, built, keys):
        with open(os.path.join(into, 'public', relative.format(current=built.current)), 'a') as stream:
            stream.write(text(keys) if callable(text) else text)
    return change


# A change of what is served, the words of the run then refused, and the step of a move it asks for; then those of
# the run that publishes the record's state anew.
SERVED_CHANGES = [
    ('a tarball and SHA256SUMS signed again by a key disclosed, then replaced', tarball_and_list_signed_again,
     ['--replace'], 'public/SHA256SUMS (changed), public/SHA256SUMS.asc (changed), public/yrnagentrun-agent-{current}'
     '.tar.gz (changed) differ', ['--replace']),
    ('another key added to the key file, then the move ended', appended(KEY_FILE, lambda keys: keys.armored(
        'good', keys('good')[1])), ['--end-move'], 'public/yrnagent-archive-key.asc (changed) differs', []),
    ('a Release line climbing out through a planted link', release_climbing, [],
     'public/dists/bookworm/InRelease (changed), public/dists/bookworm/Release (changed), public/dists/bookworm/'
     'Release.gpg (changed), public/dists/bookworm/X (a link, to main) differ', []),
    ('a link planted', lambda into, built, keys: os.symlink('/etc/passwd', os.path.join(into, 'public', 'dists',
                                                                                        'passwd')), [],
     'public/dists/passwd (a link, to /etc/passwd) differs', []),
    ('the tarball changed, and given again', appended('yrnagentrun-agent-{current}.tar.gz', '\0'), ['TARBALL'],
     'public/yrnagentrun-agent-{current}.tar.gz (changed) differs', []),
]


@pytest.mark.parametrize('what, change, options, words, restoring', SERVED_CHANGES,
                         ids=[re.sub(r'\W+', '-', case[0]) for case in SERVED_CHANGES])
def test_what_is_served_changed_since_is_refused_before_anything_is_signed(scratch, built, keys, what, change,
                                                                           options, words, restoring):
    into, collection = os.path.join(scratch, 'changed-' + re.sub(r'\W+', '-', what)), built.collection(built.current)
    assert publish(keys, 'good', into, keys('good')[0], 'bookworm', built.deb(built.current), collection).status == 0
    change(into, built, keys)
    before, kept = digest(os.path.join(into, 'public')), states(into)
    named = keys('good')[1] if '--replace' in options else keys('good')[0]
    done = publish(keys, 'good', into, named, *([collection] if 'TARBALL' in options else []),
                   options=[option for option in options if option != 'TARBALL'])
    assert done.status == 1 and 'serves is not what this script published, and nothing was signed or changed: ' \
        '%s from the record of what was published' % words.format(current=built.current) in done.said, done.said
    assert digest(os.path.join(into, 'public')) == before and states(into) == kept
    done = publish(keys, 'good', into, named, options=restoring + ['--restore'])
    assert done.status == 0 and 'the record\'s state is published anew; before, ' in done.said, done.said
    assert sha256(os.path.join(into, 'public', os.path.basename(collection))) == sha256(collection)
    assert key_file_fingerprints(os.path.join(into, 'public', KEY_FILE), scratch) == [named]
    assert not subprocess.check_output(['find', into, '-name', 'climbed'], text=True)
    assert publish(keys, 'good', into, named).status == 0


def package(folder, name, version, **fields):
    """A package made by dpkg-deb, with these control fields, and a build record beside it that names it."""
    tree = os.path.join(folder, name + '.tree')
    os.makedirs(os.path.join(tree, 'DEBIAN'))
    control = dict(Package=name, Version=version, Architecture=ARCH, Maintainer='m <m@yrnagentrun.invalid>',
                   Description='a package\n of another kind')
    control.update(fields)
    with open(os.path.join(tree, 'DEBIAN', 'control'), 'w') as stream:
        stream.write(''.join('%s: %s\n' % item for item in control.items()))
    deb = os.path.join(folder, '%s_%s_%s.deb' % (name, version.split(':')[-1], control['Architecture']))
    subprocess.check_call(['dpkg-deb', '--root-owner-group', '-b', tree, deb], stdout=subprocess.DEVNULL)
    return deb


def record_like_inrelease(case, built):
    """The genuine package, with a build record that also holds what an InRelease holds."""
    for path in (built.deb(built.current), built.record(built.current)):
        subprocess.check_call(['cp', path, case])
    with open(os.path.join(case, os.path.basename(built.record(built.current))), 'a') as stream:
        stream.write('Origin: YRNAgentRun\nSuite: bookworm\nCodename: bookworm\nDate: Sat, 01 Jan 2000 00:00:00 UTC\n'
                     'Components: main\nSHA256:\n %s 0 main/binary-%s/Packages\n' % ('0' * 64, ARCH))
    return os.path.join(case, os.path.basename(built.deb(built.current)))


def record_of_no_release(case, built):
    """The genuine package, with a build record whose base-files names a Debian release not yet known."""
    for path in (built.deb(built.current), built.record(built.current)):
        subprocess.check_call(['cp', path, case])
    path = os.path.join(case, os.path.basename(built.record(built.current)))
    with open(path) as stream:
        text = re.sub(r' base-files \(= [^)]*\)', ' base-files (= 99.1)', stream.read())
    with open(path, 'w') as stream:
        stream.write(text)
    return os.path.join(case, os.path.basename(built.deb(built.current)))


NOT_THE_PROJECTS = [
    ('a foreign package', lambda case, built: package(case, 'openssh-server', '1:99.0'),
     'is package openssh-server, not yrnagentrun, the only one the project publishes'),
    ('debug symbols', lambda case, built: package(case, 'yrnagentrun-dbgsym', built.current, Source='yrnagentrun'),
     'is yrnagentrun-dbgsym, debug symbols, which are not published'),
    ('an architecture not built', lambda case, built: package(case, 'yrnagentrun', built.current,
                                                              Architecture='riscv64'),
     'is for architecture riscv64, which the project does not build'),
    ('a record shaped like an InRelease', record_like_inrelease,
     'holds fields that no build record holds: Codename, Components, Date, Origin, SHA256, Suite'),
    ('a record of no Debian release known', record_of_no_release,
     'names no Debian release known here to rebuild it in (base-files 99.1)'),
    ('a collection under another version\'s name',
     lambda case, built: subprocess.check_call(['cp', built.collection(built.current),
                                                os.path.join(case, 'yrnagentrun-agent-9.9.9.tar.gz')]) or
     os.path.join(case, 'yrnagentrun-agent-9.9.9.tar.gz'),
     'yrnagentrun-agent-9.9.9.tar.gz: is yrnagentrun.agent {current} by its MANIFEST.json, not yrnagentrun.agent '
     '9.9.9'),
]


@pytest.mark.parametrize('what, make, words', NOT_THE_PROJECTS,
                         ids=[re.sub(r'\W+', '-', case[0]) for case in NOT_THE_PROJECTS])
def test_what_is_not_the_project_s_is_refused(refusing, scratch, built, keys, what, make, words):
    case = tempfile.mkdtemp(dir=scratch)
    word = make(case, built)
    before, kept = digest(os.path.join(refusing, 'public')), states(refusing)
    done = publish(keys, 'good', refusing, keys('good')[0], *(['bookworm', word] if word.endswith('.deb') else [word]))
    assert done.status == 1 and words.format(current=built.current) in done.said, done.said
    assert digest(os.path.join(refusing, 'public')) == before and states(refusing) == kept


def test_collections_are_bound_to_their_versions(main_repository, built, scratch):
    """The fleet guide's steps: the list's signature checked, then the tarball against the list."""
    case = tempfile.mkdtemp(dir=scratch)
    trusted = os.path.join(case, 'yrnagent-archive-key.gpg')
    with open(os.path.join(main_repository, KEY_FILE), 'rb') as stream, open(trusted, 'wb') as out:
        subprocess.check_call(['gpg', '--dearmor'], stdin=stream, stdout=out)
    for name in (SUMS, SUMS + '.asc'):
        subprocess.check_call(['cp', os.path.join(main_repository, name), case])
    later = os.path.basename(built.collection(built.later))
    steps = ('gpgv --keyring ./yrnagent-archive-key.gpg SHA256SUMS.asc SHA256SUMS && '
             "grep '  %s$' SHA256SUMS | sha256sum --check --strict" % later)
    for tarball, checked in ((built.collection(built.later), 0), (built.collection(built.current), 1)):
        subprocess.check_call(['cp', tarball, os.path.join(case, later)])
        status, said = run(['bash', '-c', steps], cwd=case)
        assert (status != 0) == bool(checked), said


def test_every_file_served_is_readable_under_umask_077(scratch, built, keys):
    into = os.path.join(scratch, 'umask')
    os.makedirs(os.path.join(into, '.states'), 0o700)
    os.chmod(into, 0o700)
    done = publish(keys, 'good', into, keys('good')[0], 'bookworm', built.deb(built.current),
                   built.collection(built.current), umask='077')
    assert done.status == 0, done.said
    public = os.path.join(os.path.realpath(os.path.join(into, 'current')), 'public')
    unreadable = [folder for folder in (into, os.path.dirname(os.path.dirname(public)), os.path.dirname(public))
                  if not os.stat(folder).st_mode & stat.S_IXOTH]
    for folder, _, files in list(os.walk(public)) + [(os.path.join(into, 'public'), [], [])]:
        unreadable += [folder] if (os.stat(folder).st_mode & 0o005) != 0o005 else []
        unreadable += [os.path.join(folder, name) for name in files
                       if not os.stat(os.path.join(folder, name)).st_mode & stat.S_IROTH]
    assert not unreadable


def test_paths_usage_and_a_failure_after_the_switch(scratch, built, keys):
    # A folder whose path holds a colon, which gpgv would read as a resource's address.
    case = os.path.join(tempfile.mkdtemp(dir=scratch), 'a:b')
    os.mkdir(case)
    for path in (built.deb(built.current), built.record(built.current)):
        subprocess.check_call(['cp', path, case])
    done = publish(keys, 'good', 'repository', keys('good')[0], 'bookworm', os.path.basename(
        built.deb(built.current)), cwd=case)
    assert done.status == 0 and os.path.isdir(os.path.join(case, 'repository', 'public', 'dists')), done.said
    assert publish(keys, 'good', 'repository', keys('good')[0], 'bookworm', cwd=case).status == 0
    into = os.path.join(case, 'repository')
    os.unlink(os.path.join(into, 'aptly.conf'))
    os.makedirs(os.path.join(into, 'aptly.conf', 'in the way'))
    before = os.readlink(os.path.join(into, 'current'))
    done = publish(keys, 'good', into, keys('good')[0], 'trixie', os.path.join(case, os.path.basename(
        built.deb(built.current))))
    assert done.status == 0 and 'warning: published, but' in done.said, done.said
    assert os.readlink(os.path.join(into, 'current')) != before
    assert os.path.isdir(os.path.join(into, 'public', 'dists', 'trixie'))
    status, said = run([os.path.join(HERE, 'scripts/publish-repository'), '--into', into])
    assert status == 2 and said.startswith('usage: scripts/publish-repository --key FINGERPRINT'), said
