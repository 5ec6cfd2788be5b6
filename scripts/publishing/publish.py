"""Publishes built packages as a signed apt repository, with aptly, and the Ansible collection beside it.

The folder DIR/public holds dists/, pool/, the public key or keys that
hosts trust, yrnagent-archive-key.asc, the build record (.buildinfo) of
each package in buildinfo/, each collection tarball, and SHA256SUMS, the
list of those records and tarballs with their SHA-256, signed
(SHA256SUMS.asc); it can be served by any web server that follows links
as it stands, whether it resolves the folder at each request or once. aptly's
own records stay in DIR beside it, so that a later run adds to the same
repository: a newer version, another release. Earlier versions are kept,
so that a host can be given one of them.

The packages given after a release's codename go into that release, for
their own architecture (amd64 or arm64), each with the .buildinfo that
dpkg-buildpackage left beside it, which must record that very file. Only
the project's own package is published: another package, its debug
symbols, another architecture, a build record holding fields that no
build record holds or naming through its base-files no Debian release that
distro-info-data knows are refused, as scripts/verify-rebuild would refuse
them (both use the rules in scripts/publishing). A package whose record
shows a build environment that a rebuild in a fresh root does not give is
published with a warning naming the build that can be confirmed. Each input
is copied before it is used, so that nothing outside the repository shares
a file with what is served. A version published is never replaced: the
same version again, as another build, or spelled otherwise so that dpkg
and apt take it for one already published (1.00.1 beside 1.0.1), is
refused, naming the file and the version.

Everything is signed anew with the operator's OpenPGP key, from the
operator's own keyring (GNUPGHOME), named by its full fingerprint. The key
must be one that Debian 13's apt accepts (scripts/publishing/keys.py),
and able to sign for more than 30 days, by the signing subkey that gpg
signs with, so that no signature outlives it before the Valid-Until it
signs; within 90 it is published with a warning. The repository keeps its
key: another is refused unless a step of a move to it is asked for, each
its own: --rotate starts a move, signed by both keys, so that hosts that
trust either accept it, or goes on with it, and never ends it; --end-move
ends it, signed by the key named alone; --replace leaves a key that is
lost, disclosed or expired, signed by the key named alone at once. While a
repository moves, both keys must be able to sign, or the run is refused,
saying to end the move. The archive key signs nothing but what this script
writes: the Release files, with a Valid-Until date 30 days on, and
SHA256SUMS. No private key is written anywhere.

What is served is output, never input. Each state keeps, beside its
public/ and out of the web server's reach, the record of what it serves
(served.json, scripts/publishing/served.py): every file's size and SHA-256,
the keys that sign it, the indexes its Releases list, the packages it
publishes. Every run first holds what is served to that record, and
refuses, naming every file that differs, before anything is signed; the
keys it moves from and to, the indexes it serves again by hash and the
versions published come from the record alone, and the build records and
collections it signs anew from the publisher's own copies beside public/.
--restore publishes the record's state anew, from those copies, whatever is
served, naming what differed. A repository published by an earlier version
of this script, or changed by hand with aptly, has no record of what it
serves, or another: --adopt makes it, once every file served is proven,
read as a host reads it and signed by the keys of the key file (of the
record, where there is one) as the operator's keyring holds them, the key
named among them; it signs nothing.

The new state is made aside, in DIR/.states, and checked there as
scripts/verify-rebuild checks a repository (every index against its
InRelease, every package file against its index and its own control
fields, every signature with gpgv and sqv, by every key); only then, once
it is all on disk, does it take the place of the old state in one switch:
the link DIR/current, which each name in DIR/public goes through. A run
that is refused, fails or is killed at any moment leaves the repository as
it was, and the next run clears what it left. SIGTERM or SIGINT before the
switch stops the run with nothing published; from just before it on, they
are noted, and the run finishes, saying what it did: what DIR/current leads
to is never removed. The old state stays until the next run, and the
indexes it signed are served by hash in the new one, so that a host that
read the old InRelease fetches what it signs. DIR and DIR/.states are left
open for the web server to pass through, whatever mode they were made
with. Runs on one DIR take turns.

A collection tarball (scripts/build-collection) may be given anywhere among
them. A published collection's version never changes: the same version
again is refused unless its content is the same.

Given no packages, it signs what was published before anew: with the same
key, to renew its Valid-Until date; with a step of a move, to move keys.

Usage: scripts/publish-repository --key FINGERPRINT [--rotate | --end-move | --replace] [--restore | --adopt]
           --into DIR [RELEASE DEB... ...] [TARBALL...]
e.g.:  scripts/publish-repository --key 0123...CDEF --into /srv/yrnagent \\
           bookworm ../yrnagentrun_1.0.0_amd64.deb trixie ../yrnagentrun_1.0.0_amd64.deb \\
           ../yrnagentrun-agent-1.0.0.tar.gz
"""

import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import served
import switch
from attachments import COLLECTION, COLLECTION_LIMIT, pair, read_attachments, read_collection, sums_text
from deb import control_fields, package_refusal
from deb822 import VALID_DAYS, with_valid_until
from indexes import INDEX_LIMIT, PACKAGE_LIMIT, read_packages, version_key
from keys import DAY, KEY_LIMIT, Verifier, expiry_refusal, key_file_fingerprints, key_refusal, keys_from_colons
from project import ARCHITECTURES, KEY_FILE, PACKAGE, SUITE, SUMS, Refused, run
from records import RECORD_LIMIT, debian_releases, read_record, record_release, unconfirmable
from switch import durable, flush
from tree import Tree, digests, read, sha256

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

USAGE = ('usage: scripts/publish-repository --key FINGERPRINT [--rotate | --end-move | --replace] '
         '[--restore | --adopt] --into DIR [RELEASE DEB... ...] [TARBALL...]')
# The steps of a move between keys: start it (or go on with it), end it, or leave a key lost, disclosed or expired.
STEPS = ('--rotate', '--end-move', '--replace')
# What a run does with the state served: publish the record's state anew whatever is served, or make the record.
MODES = ('--restore', '--adopt')


class Failure(Exception):
    """A refusal or failure, in words for the operator."""


def usage():
    """Says how the script is called, and exits 2."""
    sys.stderr.write(USAGE + '\n')
    sys.exit(2)


def warn(words):
    """Tells the operator something that does not stop the run."""
    sys.stderr.write('scripts/publish-repository: warning: %s\n' % words)


def arguments(argv):
    """The key, the folder, the step of a move between keys asked for (STEPS, or None), what is done with the state
    served (MODES, or None), the packages by release and the tarballs, every path made absolute first; exits 2 on
    a malformed command line, and --adopt with a step or anything to publish."""
    key = into = step = mode = None
    while argv and argv[0].startswith('--'):
        if argv[0] in STEPS and step is None:
            step, argv = argv[0][2:], argv[1:]
        elif argv[0] in MODES and mode is None:
            mode, argv = argv[0][2:], argv[1:]
        elif argv[0] in ('--key', '--into') and len(argv) > 1:
            key, into = (argv[1], into) if argv[0] == '--key' else (key, argv[1])
            argv = argv[2:]
        else:
            usage()
    if not key or not into or mode == 'adopt' and (step or argv):
        usage()
    releases, tarballs, release = {}, [], None
    for word in argv:
        if word.endswith('.tar.gz'):
            tarballs.append(os.path.abspath(word))
        elif word.endswith('.deb'):
            if release is None:
                usage()
            releases[release].append(os.path.abspath(word))
        elif SUITE.match(word):
            release = word
            releases.setdefault(release, [])
        else:
            sys.stderr.write('scripts/publish-repository: not a codename: %s\n' % word)
            sys.exit(2)
    return key.upper(), os.path.abspath(into), step, mode, releases, tarballs


def named_key(fingerprint):
    """The key that fingerprint names, which must be a primary key's full fingerprint, from the keyring, with
    its secret key reachable through gpg-agent, and each of its parts marked for whether gpg holds its secret."""
    if not re.match(r'([0-9A-F]{40}|[0-9A-F]{64})\Z', fingerprint):
        raise Failure('--key must name the key by its full fingerprint, 40 hexadecimal digits, not "%s"; gpg '
                      '--list-secret-keys --with-colons shows each key\'s on its first fpr line' % fingerprint)
    status, out, err = run(['gpg', '--batch', '--with-colons', '--fixed-list-mode', '--no-auto-check-trustdb',
                            '--list-sigs', '--', fingerprint])
    keys = keys_from_colons(out)
    if status != 0 or not keys:
        raise Failure('no public key %s in the keyring' % fingerprint)
    if keys[0].fingerprint != fingerprint:
        raise Failure('%s is a subkey of %s; name the primary key' % (fingerprint, keys[0].fingerprint))
    status, out, err = run(['gpg', '--batch', '--with-colons', '--list-secret-keys', '--', fingerprint])
    if status != 0 and 'agent' in err:
        raise Failure('gpg cannot reach gpg-agent, which holds the secret key of %s: %s' % (
            fingerprint, ' '.join(line for line in err.strip().split('\n') if 'agent' in line)))
    if status != 0:
        raise Failure('no secret key for %s in the keyring' % fingerprint)
    held = [part['fingerprint'] for key in keys_from_colons(out)
            for part in [key.primary] + key.subkeys if part['secret']]
    for part in [keys[0].primary] + keys[0].subkeys:
        part['secret'] = part['fingerprint'] in held
    refusal = key_refusal(keys[0])
    if refusal:
        raise Failure('key %s %s' % (fingerprint, refusal))
    return keys[0]


def signing_keys(remembered, fingerprint, step):
    """The keys to sign with, given the repository's keys, the key named and the step of a move asked for (None,
    'rotate', 'end-move' or 'replace'); and what to tell the operator of the move, or None. Each step does one
    thing, and says so: --rotate starts a move to the key named, signed by both keys, or goes on with it, and
    never ends it; --end-move ends it, keeping the key named; --replace signs with the key named alone, whatever
    signed before, as where that key is lost, disclosed or expired."""
    others = [key for key in remembered if key != fingerprint]
    if not remembered:
        if step:
            raise Failure('--%s moves a repository from its key to another, and this one has none yet' % step)
        return [fingerprint], None
    if step == 'replace':
        if not others:
            raise Failure('--replace: the repository is signed by %s alone already' % fingerprint)
        return [fingerprint], ('%s replaced: signed by %s alone; hosts that trust only %s refuse it until they are '
                               'given %s' % (' and '.join(others), fingerprint, ' or '.join(others), fingerprint))
    if step == 'end-move':
        if fingerprint not in remembered or not others:
            raise Failure('--end-move ends a move between two keys, keeping the one named; the repository is signed '
                          'by %s' % ' and '.join(remembered))
        return [fingerprint], 'the move ends: signed by %s alone; hosts that trust only %s now refuse it' % (
            fingerprint, ' or '.join(others))
    if fingerprint in remembered:
        if step == 'rotate' and not others:
            raise Failure('--rotate: the repository is signed by %s alone already' % fingerprint)
        return remembered, ('the move between %s goes on: signed by both; once every host trusts the key to keep, '
                            'end it with --end-move' % ' and '.join(remembered) if step else None)
    if len(remembered) > 1:
        raise Failure('the repository is moving between keys %s; end that move first, with --end-move and --key '
                      'naming the one to keep, or leave both with --replace' % ' and '.join(remembered))
    if step != 'rotate':
        raise Failure('the repository is signed by %s, not %s: hosts trust that key alone, and would refuse it. To '
                      'move to %s, publish with --rotate: it signs with both keys until the move ends with '
                      '--end-move; where %s is lost or disclosed, with --replace, which signs with %s alone'
                      % (remembered[0], fingerprint, fingerprint, remembered[0], fingerprint))
    return remembered + [fingerprint], (
        'moving from %s to %s: signed by both; once every host trusts %s, publish with --key %s --end-move to '
        'sign with it alone' % (remembered[0], fingerprint, fingerprint, fingerprint))


def other_keys(fingerprints, fingerprint, moving, now):
    """Warnings for the keys that the repository is to be signed with beside the one named, as while it moves
    between two; refuses one that cannot sign, or can for 30 days or less, saying how to leave it: ending the move
    where it is moving, replacing the key where the move would start."""
    warnings = []
    for other in fingerprints:
        if other == fingerprint:
            continue
        try:
            refusal, warning = expiry_refusal(named_key(other), now)
            refusal = refusal and 'key %s %s' % (other, refusal)
        except Failure as failure:
            refusal, warning = str(failure), None
        if refusal and moving:
            raise Failure('%s; the repository is signed by it too while it moves to %s, and it signs no more. End '
                          'the move: --key %s --end-move signs with %s alone, and hosts that trust only %s then '
                          'refuse it' % (refusal, fingerprint, fingerprint, fingerprint, other))
        if refusal:
            raise Failure('%s; a move signs with both keys, and it signs no more. Where %s is lost, disclosed or '
                          'expiring, leave it: --key %s --replace signs with %s alone, and hosts that trust only %s '
                          'then refuse the repository until they are given %s' % (
                              refusal, other, fingerprint, fingerprint, other, fingerprint))
        warnings.append(warning and 'key %s, which the repository is still signed with, %s' % (
            other, warning[len('key %s ' % other):]))
    return warnings


def copy_input(path, folder, limit):
    """A copy of input file path, a file of its own in folder, refused unless it is a regular file within
    limit bytes."""
    try:
        found = os.stat(path)
    except OSError as error:
        raise Failure('cannot read %s: %s' % (path, error.strerror))
    if not os.path.isfile(path) or found.st_size > limit:
        raise Failure('%s is not a regular file of %d bytes at most' % (path, limit))
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(tempfile.mkdtemp(dir=folder), os.path.basename(path))
    shutil.copyfile(path, copy)
    return copy


def take_package(deb, incoming, published, warnings):
    """The copies of package deb and of the build record beside it, once both are held to what the project
    publishes, the record names the package's very file, and no other build of its version is published or
    given: published holds each version published or given, {(version_key, architecture): (version, SHA-256,
    the file given or None)}, and gets this one. A record whose build a rebuild cannot give again is warned of."""
    copy = copy_input(deb, incoming, PACKAGE_LIMIT)
    try:
        control = control_fields(copy, deb)
        refusal = package_refusal(control)
        if refusal:
            raise Failure('%s %s' % (deb, refusal))
        version, architecture, digest = control.get('Version'), control.get('Architecture'), sha256(copy)
        before = published.setdefault((version_key(version), architecture), (version, digest, deb))
        if before[1] != digest:
            raise Failure('%s is %s %s for %s, and another build of that version is %s: a version is published '
                          'once, and never replaced; give this build a new version (debian/changelog)' % (
                              deb, PACKAGE, version, architecture, 'given too, %s' % before[2] if before[2] else
                              'published already' + (', as %s' % before[0] if before[0] != version else '')))
        name = '%s_%s_%s.buildinfo' % (control.get('Package'), version.split(':')[-1], architecture)
        beside = os.path.join(os.path.dirname(deb), name)
        if not os.path.isfile(beside):
            raise Failure('no build record %s beside %s' % (beside, deb))
        record = copy_input(beside, incoming, RECORD_LIMIT)
        named = read_record(read(record), beside)
        record_release(named, debian_releases())
    except Refused as refused:
        raise Failure(str(refused))
    if named.files.get(os.path.basename(deb)) != (digest, os.path.getsize(copy)):
        raise Failure('%s does not record %s (another build of it?)' % (beside, deb))
    unlike = unconfirmable(named)
    if unlike:
        warnings.append('%s was built in an environment that a rebuild in a fresh root does not give (%s): '
                        'scripts/verify-rebuild may never confirm it. The publishing guide builds it with '
                        'scripts/build-package --fresh-root' % (deb, '; '.join(unlike)))
    return copy, record


def take_collection(tarball, incoming, signed):
    """The copy of a collection tarball to publish, or None where the same collection is published already (in
    signed, as own_attachments gives them); refuses another collection of a published version."""
    copy = copy_input(tarball, incoming, COLLECTION_LIMIT)
    name = os.path.basename(tarball)
    try:
        collection = read_collection(copy, name)
        published = signed.get(name)
        if not published:
            return copy
        before = read_collection(published, name)
    except Refused as refused:
        raise Failure(str(refused))
    for part in ('MANIFEST.json', 'FILES.json'):
        if collection.members.get(part) != before.members.get(part):
            raise Failure('%s is already published with other content; give the collection a new version' % name)
    return None


def own_attachments(live, record, scratch):
    """The build records and collection tarballs that the live state publishes, as scratch copies of the
    publisher's own, kept beside its public/ (in records/ and collections/), each the very file that its record
    lists as served: {name as served: copy}. Nothing served is read."""
    tree, found = Tree(live, tempfile.mkdtemp(dir=scratch)), {}
    for name, (size, digest) in sorted(record.files.items()):
        own = 'records/' + name[len('buildinfo/'):] if name.startswith('buildinfo/') else \
            'collections/' + name if COLLECTION.match(name) else None
        if own:
            try:
                found[name] = tree.copy(own, RECORD_LIMIT if own.startswith('records/') else COLLECTION_LIMIT, size)
                if sha256(found[name]) != digest:
                    raise Refused(own, 'changed since it was published')
            except Refused as refused:
                raise Failure('the publisher\'s own copy of %s, %s/%s, is not what was published, and nothing was '
                              'signed: %s' % (name, live, own, refused))
    return found


def export_keys(fingerprints, path, scratch):
    """Writes the public keys named, as the operator's keyring holds them, to path, armoured; refuses one that
    it lacks."""
    status, out, err = run(['gpg', '--batch', '--armor', '--export', '--export-options', 'export-minimal', '--']
                           + fingerprints)
    if status != 0 or not out:
        raise Failure('gpg could not export %s: %s' % (', '.join(fingerprints), err.strip()[-400:]))
    with open(path, 'w') as stream:
        stream.write(out)
    found = key_file_fingerprints(path, scratch)
    if sorted(found) != sorted(fingerprints):
        raise Failure('the keyring holds no public key %s: a key that you never published with is no key of this '
                      'repository, and a key file that names it was changed by someone else' % ' or '.join(
                          sorted(set(fingerprints) - set(found))))
    return path


def adopt(into, live, fingerprint, scratch):
    """Makes the live state's record of what it serves, where it has none (made by an earlier version of this
    script) or is served otherwise (changed by hand, with aptly): once each file served is proven
    (served.proven) by the keys that the record names, or the state's key file where there is none, as the
    keyring holds them, with the key named among them, every signature being by each of them alone. The
    collections and build records proven become the publisher's own copies, and its pool shares no file with
    what is served. Signs nothing; returns the keys."""
    record = served.load(live)
    public = os.path.join(live, 'public')
    tree, releases = Tree(public, tempfile.mkdtemp(dir=scratch)), {}
    try:
        keys = record.keys if record else key_file_fingerprints(tree.copy(KEY_FILE, KEY_LIMIT), scratch)
        if fingerprint not in keys:
            raise Failure('--adopt takes a state signed by the key named, and this one is signed by %s' % (
                ' and '.join(keys)))
        verifier = Verifier(export_keys(keys, os.path.join(tempfile.mkdtemp(dir=scratch), 'keys.asc'), scratch),
                            scratch, every=True, lapsed=True)
        packages = read_packages(tree, verifier, dated=False, releases=releases)
        records, collections = read_attachments(tree, verifier)
        if sorted(key_file_fingerprints(tree.copy(KEY_FILE, KEY_LIMIT), scratch)) != sorted(keys):
            raise Refused(KEY_FILE, 'holds other keys than %s' % ' and '.join(keys))
        proven = served.proven(tree, keys, releases, packages)
    except Refused as refused:
        raise Failure('what %s serves is not adopted, and nothing changed: %s' % (into, refused))
    for name in list(records) + list(collections):
        own = os.path.join(live, 'records', name) if name in records else os.path.join(live, 'collections', name)
        os.makedirs(os.path.dirname(own), exist_ok=True)
        durable.write(own, read(tree.copies['buildinfo/' + name if name in records else name]))
    for folder, _, files in os.walk(os.path.join(live, 'pool')):
        for name in files:
            durable.write(os.path.join(folder, name), read(os.path.join(folder, name)))
    durable.write(os.path.join(live, served.RECORD), proven.text(), mode=0o600)
    return keys


def held(into, live, restore, scratch):
    """The record of the live state, once what is served is held to it: refused where it has none, or, unless
    restore, where anything served differs from it, naming each file, before anything is signed; with restore,
    a warning naming them, or None."""
    record = served.load(live)
    if record is None:
        raise Failure('%s holds no record of what it serves: it was published by an earlier version of this script. '
                      'Check what it serves (scripts/verify-rebuild --key YOUR-KEY-FILE %s/public), then run once '
                      'with --adopt, which records what the signatures of your keys prove of it, and signs nothing'
                      % (live, into))
    found = [('public/' + path, how) for path, how in served.differences(
        record, Tree(os.path.join(live, 'public'), tempfile.mkdtemp(dir=scratch)))] + switch.served_differences(into)
    if not found:
        return record, None
    said = '%s differ%s from the record of what was published, %s' % (
        served.named('%s (%s)' % found_one for found_one in found), '' if len(found) > 1 else 's',
        os.path.join(live, served.RECORD))
    if not restore:
        raise Failure('what %s serves is not what this script published, and nothing was signed or changed: %s. '
                      'Find out who changed it; then publish the record\'s state anew with --restore (see the '
                      'publishing guide)' % (into, said))
    return record, 'the record\'s state is published anew; before, %s' % said


def aptly(state, *argv):
    """Runs aptly on the state's records; fails with its words."""
    status, out, err = run(['aptly', '-config=%s' % os.path.join(state, 'aptly.conf')] + list(argv))
    if status != 0:
        raise Failure('aptly %s failed: %s' % (argv[0] + ' ' + argv[1], (err or out).strip()[-600:]))
    return out


def carry_by_hash(live, record, state, suite, scratch):
    """Serves, in the new state, the indexes that the live state's Release of suite lists, as its record has them,
    by hash, so that a host that read the old InRelease finds what it signs: each a copy of the file served that
    its record lists with that SHA-256, held to every hash listed (one that differs is not carried). Removes
    aptly's own links among the new state's indexes."""
    new = os.path.join(state, 'public', 'dists', suite)
    for folder, _, files in os.walk(new):
        for name in files:
            if os.path.islink(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
    if record is None or suite not in record.releases:
        return
    tree = Tree(os.path.join(live, 'public'), tempfile.mkdtemp(dir=scratch))
    paths = dict((digest, path) for path, (size, digest) in sorted(record.files.items()))
    for name, (size, hashes) in sorted(record.releases[suite].items()):
        source = paths.get(hashes['sha256'])
        try:
            copy = tree.copy(source, INDEX_LIMIT, size) if source else None
        except Refused:
            copy = None  # changed since it was checked: a host then fetches the index by its name
        if copy is None or any(digests(copy)[algorithm] != digest for algorithm, digest in hashes.items()):
            continue
        for algorithm, digest in sorted(hashes.items()):
            target = os.path.join(new, os.path.dirname(name), 'by-hash', served.FIELDS[algorithm], digest)
            if not os.path.lexists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(copy, target)


def sign(fingerprints, path, output, clear):
    """Signs file path with every key named, into output: clear-signed or as a detached signature, armoured,
    over SHA-512 whatever gpg.conf asks for."""
    argv = ['gpg', '--batch', '--yes', '--armor', '--digest-algo', 'SHA512', '--output', output]
    for fingerprint in fingerprints:
        argv += ['--local-user', fingerprint]
    status, _, err = run(argv + ['--clearsign' if clear else '--detach-sign', path])
    if status != 0 and 'Inappropriate ioctl' in err:
        raise Failure('gpg could not sign %s: the secret key of %s is protected by a passphrase, and gpg has no '
                      'terminal to ask for it: sign from cron with a key without one (see the publishing guide)' % (
                          os.path.basename(path), ' or '.join(fingerprints)))
    if status != 0:
        raise Failure('gpg could not sign %s: %s' % (os.path.basename(path), err.strip()[-400:]))


def own_file(path):
    """Makes path a file of its own, not a link shared with any other: aptly links the pool's files where it
    publishes them, and no file served may be the publisher's own."""
    copy = path + '.own'
    shutil.copyfile(path, copy)
    os.rename(copy, path)


def make_state(live, record, state, fingerprints, releases, inputs, collections, signed, now, scratch):
    """Makes the new state in folder state, from the old one (live) and its record, the build records and
    tarballs it publishes (own_attachments) and the inputs: aptly's records and pool, the indexes, the records,
    the collections and the keys, everything signed, and the publisher's own copies of the records and
    collections beside public/."""
    public = os.path.join(state, 'public')
    os.makedirs(public)
    for folder in ('records', 'collections'):
        os.makedirs(os.path.join(state, folder))
    if live:
        # aptly's records copied; the pool's files, which never change and are never served, linked.
        if os.path.isdir(os.path.join(live, 'db')):
            subprocess.check_call(['cp', '-a', os.path.join(live, 'db'), state])
        subprocess.check_call(['cp', '-al', os.path.join(live, 'pool'), state])
    for name, copy in signed.items():
        shutil.copyfile(copy, os.path.join(state, 'records', name[len('buildinfo/'):]) if name.startswith(
            'buildinfo/') else os.path.join(state, 'collections', name))
    with open(os.path.join(state, 'aptly.conf'), 'w') as stream:
        stream.write('{"rootDir": "%s"}\n' % state)
    for release, debs in releases.items():
        if run(['aptly', '-config=%s/aptly.conf' % state, 'repo', 'show', 'yrnagent-' + release])[0] != 0:
            aptly(state, 'repo', 'create', '-distribution=' + release, '-component=main', 'yrnagent-' + release)
        for deb in debs:
            aptly(state, 'repo', 'add', 'yrnagent-' + release, inputs[deb][0])
    for copy, record_copy in inputs.values():
        shutil.copyfile(record_copy, os.path.join(state, 'records', os.path.basename(record_copy)))
    for copy in collections:
        shutil.copyfile(copy, os.path.join(state, 'collections', os.path.basename(copy)))
    for release in aptly(state, 'repo', 'list', '-raw').split():
        suite = release[len('yrnagent-'):]
        if run(['aptly', '-config=%s/aptly.conf' % state, 'publish', 'show', suite])[0] == 0:
            aptly(state, 'publish', 'drop', '-skip-cleanup', suite)
        aptly(state, 'publish', 'repo', '-skip-signing', '-acquire-by-hash', '-skip-contents', '-skip-bz2',
              '-architectures=' + ','.join(ARCHITECTURES), '-origin=YRNAgentRun', '-label=YRNAgentRun',
              release)
        carry_by_hash(live, record, state, suite, scratch)
        folder = os.path.join(public, 'dists', suite)
        with open(os.path.join(folder, 'Release'), 'rb') as stream:
            text = with_valid_until(stream.read(), now + VALID_DAYS * DAY)
        with open(os.path.join(folder, 'Release'), 'wb') as stream:
            stream.write(text)
        sign(fingerprints, os.path.join(folder, 'Release'), os.path.join(folder, 'InRelease'), True)
        sign(fingerprints, os.path.join(folder, 'Release'), os.path.join(folder, 'Release.gpg'), False)
    for folder, _, files in os.walk(os.path.join(public, 'pool')):
        for name in files:
            own_file(os.path.join(folder, name))
    shutil.rmtree(os.path.join(state, 'incoming'), ignore_errors=True)
    listed = []
    names = sorted(os.listdir(os.path.join(state, 'records')))
    if names:
        os.mkdir(os.path.join(public, 'buildinfo'))
    for name in names:
        shutil.copyfile(os.path.join(state, 'records', name), os.path.join(public, 'buildinfo', name))
        listed.append(('buildinfo/' + name, sha256(os.path.join(public, 'buildinfo', name))))
    for name in sorted(os.listdir(os.path.join(state, 'collections'))):
        shutil.copyfile(os.path.join(state, 'collections', name), os.path.join(public, name))
        listed.append((name, sha256(os.path.join(public, name))))
    if listed:
        with open(os.path.join(public, SUMS), 'wb') as stream:
            stream.write(sums_text(listed))
        sign(fingerprints, os.path.join(public, SUMS), os.path.join(public, SUMS + '.asc'), False)
    return export_keys(fingerprints, os.path.join(public, KEY_FILE), scratch)


def check_state(state, key_file, scratch):
    """The record of the new state (served.made), once it reads as scripts/verify-rebuild reads a repository:
    every signature by every key, every index and package file as listed, the stanzas as the packages say,
    records and collections as their signed list says; refused otherwise."""
    releases = {}
    try:
        verifier = Verifier(key_file, scratch, every=True)
        tree = Tree(os.path.join(state, 'public'), scratch)
        packages = read_packages(tree, verifier, releases=releases)
        pair(packages, read_attachments(tree, verifier)[0])
    except Refused as refused:
        raise Failure('the new state does not verify, and is not published: %s' % refused)
    return served.made(os.path.join(state, 'public'), verifier.fingerprints, releases, packages, scratch)


class Stopped(Exception):
    """A stop signal, SIGTERM or SIGINT, received before the switch: nothing is published."""

    def __init__(self, number):
        Exception.__init__(self, 'stopped by %s: nothing was published, and the repository is as it was' % (
            signal.Signals(number).name))
        self.number = number


class Stops:
    """SIGTERM and SIGINT, as a run takes them: each stops it (Stopped) until they are held, from just before the
    switch on; then each is noted, and the run goes on to say what it did."""

    def __init__(self):
        self.held, self.noted = False, []
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, self.received)

    def received(self, number, frame):
        """Stops the run, or notes the signal once they are held."""
        if not self.held:
            raise Stopped(number)
        self.noted.append(signal.Signals(number).name)


def serves(into, state):
    """Whether DIR/current leads to state."""
    link = os.path.join(into, 'current')
    return os.path.islink(link) and os.readlink(link) == os.path.relpath(state, into)


def publish(into, fingerprint, step, mode, releases, tarballs, stops, now=None):
    """Publishes into folder into; returns once the new state is switched to (or, with mode 'adopt', its record
    made), or raises Failure or Stopped with the repository as it was. mode 'restore' publishes the record's state
    anew whatever is served. Keys are judged at time now (by default, the clock's)."""
    states = os.path.join(into, '.states')
    kept = os.readlink(os.path.join(into, 'current')) if os.path.islink(os.path.join(into, 'current')) else None
    live = os.path.join(into, kept) if kept else None
    if os.path.lexists(os.path.join(into, 'public')) and not live:
        raise Failure('%s/public is there and %s/current is not: not a repository that this script published' % (
            into, into))
    os.makedirs(states, exist_ok=True)
    for folder in (into, states):
        # The web server reaches public/ through both, whatever mode they were made with beforehand.
        os.chmod(folder, stat.S_IMODE(os.stat(folder).st_mode) | 0o111)
    # What a killed run left: a link or a file half made, a scratch folder (current.new and aptly.conf.new, by
    # earlier versions); its state goes once a run has switched.
    for name in os.listdir(into):
        if name.startswith(('.scratch.', '.current.', '.aptly.conf.', '.public.')) or \
                name in ('current.new', 'aptly.conf.new'):
            switch.remove(os.path.join(into, name))
    now = time.time() if now is None else now
    scratch = tempfile.mkdtemp(prefix='.scratch.', dir=into)
    try:
        if mode == 'adopt':
            if not live:
                raise Failure('--adopt: %s holds no repository yet' % into)
            return adopt(into, live, fingerprint, scratch), 'adopted: the record of what %s serves is made, ' \
                'from what the signatures prove; nothing was signed' % into, []
        record, differed = held(into, live, mode == 'restore', scratch) if live else (None, None)
        refusal, warning = expiry_refusal(named_key(fingerprint), now)
        if refusal:
            raise Failure('key %s %s' % (fingerprint, refusal))
        fingerprints, move = signing_keys(record.keys if record else [], fingerprint, step)
        warnings = [differed, warning] + other_keys(fingerprints, fingerprint, record and len(record.keys) > 1, now)
        signed = own_attachments(live, record, scratch) if live else {}
        if not releases and not live:
            raise Failure('nothing to publish: name a release and its packages')
        state = tempfile.mkdtemp(dir=states)
        try:
            os.chmod(state, 0o755)
            incoming = os.path.join(state, 'incoming')
            published = dict(((version_key(version), architecture), (version, digest, None))
                             for version, architecture, digest in (record.packages.values() if record else []))
            inputs = dict((deb, take_package(deb, incoming, published, warnings))
                          for deb in sorted(set(deb for debs in releases.values() for deb in debs)))
            collections = [copy for copy in (take_collection(tarball, incoming, signed) for tarball in tarballs)
                           if copy]
            key_file = make_state(live, record, state, fingerprints, releases, inputs, collections, signed, now,
                                  scratch)
            made = check_state(state, key_file, scratch)
            if sorted(made.keys) != sorted(fingerprints):
                raise Failure('the exported key file holds other keys than %s' % ', '.join(fingerprints))
            durable.write(os.path.join(state, served.RECORD), made.text(), mode=0o600)
            names = sorted(os.listdir(os.path.join(state, 'public')))
            switch.serve(into, names, True, mode == 'restore')
            flush(state)
            # From here on, a stop signal is noted rather than obeyed: the switch is one rename, and once it is
            # made, the run must say what it did. What the link leads to is never removed.
            stops.held = True
            try:
                durable.link(os.path.join(into, 'current'), os.path.relpath(state, into))
            except OSError as error:
                if not serves(into, state):
                    raise
                warnings.append('published, but %s' % error)
        finally:
            if not serves(into, state):
                shutil.rmtree(state, ignore_errors=True)
                stops.held = False
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # Switched: the state before stays, to be switched back to by hand, until the next run; any other goes. What
    # fails from here on cannot undo the publication, and is only a warning.
    try:
        for name in os.listdir(states):
            if os.path.join(states, name) not in (state, live):
                shutil.rmtree(os.path.join(states, name))
        durable.write(os.path.join(into, 'aptly.conf'),
                      ('{"rootDir": "%s"}\n' % os.path.join(into, 'current')).encode())
        switch.serve(into, names, False, mode == 'restore')
    except OSError as error:
        warnings.append('published, but %s' % error)
    return fingerprints, move, [words for words in warnings if words]


def main():
    """Publishes, or says why not."""
    os.umask(0o022)
    fingerprint, into, step, mode, releases, tarballs = arguments(sys.argv[1:])
    subprocess.check_call(['bash', '-c', '. scripts/need.sh && need aptly distro-info-data gpg gpg-agent gpgv sqv'],
                          cwd=HERE)
    os.makedirs(into, exist_ok=True)
    stops = Stops()
    with open(os.path.join(into, '.lock'), 'w') as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            fingerprints, move, warnings = publish(into, fingerprint, step, mode, releases, tarballs, stops)
        except (Failure, Refused) as failure:
            sys.exit('scripts/publish-repository: %s' % failure)
        except Stopped as stopped:
            sys.stderr.write('scripts/publish-repository: %s\n' % stopped)
            sys.exit(128 + stopped.number)
    for name in stops.noted:
        warnings.append('%s came once the new state was served: the run finished first' % name)
    for words in warnings:
        warn(words)
    # What was done goes to the output, so that a run from cron that has nothing to warn of says nothing on stderr.
    print(os.path.join(into, 'public'))
    print('signed by %s' % ' and '.join(fingerprints))
    if move:
        print(move)


if __name__ == '__main__':
    main()
