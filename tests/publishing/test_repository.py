"""The rules that scripts/publish-repository and scripts/verify-rebuild share (scripts/publishing): keys read
from gpg's saved colon listings, deb822 read as apt reads it, crafted indexes, stanzas, build records and
collections, files read without following links, and signatures by keys made for the run."""

import gzip
import hashlib
import io
import json
import os
import re
import resource
import shutil
import subprocess
import tarfile
import tempfile
import time

import pytest
import publish
import served
from attachments import read_collection, read_sums, sums_text
from deb import control_fields, package_refusal
from deb822 import one_stanza, release_date, release_files, release_time, stanzas, with_valid_until
from indexes import INDEX_LIMIT, index_content, read_packages, stanza_refusal, version_key
from keys import Verifier, expiry_refusal, key_refusal, keys_from_colons, split_clearsigned
from project import KEY_FILE, MiB, Refused
from records import read_record, record_release, unconfirmable
from test_verify_rebuild import archive, crafted, tar_gz
from tree import Tree, read, sha256

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'keys')
# When the saved listings were made: the keys were made on 2026-01-01.
LISTED = time.mktime((2026, 1, 10, 0, 0, 0, 0, 0, 0)) - time.timezone


def key(name):
    """The key of a saved colon listing."""
    with open(os.path.join(KEYS, name + '.colons')) as stream:
        keys = keys_from_colons(stream.read())
    assert len(keys) == 1
    return keys[0]


@pytest.mark.parametrize('name, refusal', [
    ('good', None),
    ('nistp', None),
    ('rsa', None),
    ('renewed', None),
    ('weak', 'has a signing subkey [0-9A-F]{40} that is RSA of 1024 bits; Debian 13'),
    ('brain', 'is ECDSA over brainpoolP256r1; Debian 13'),
    ('koblitz', 'is ECDSA over secp256k1'),
    ('dsa', 'is DSA;'),
    ('sha1', 'binds its user ID "sha1 <sha1@x.invalid>" by a signature over SHA-1; Debian 13'),
    ('revoked', 'is revoked'),
    ('certonly', 'has no key that can sign and is neither expired nor revoked'),
])
def test_key_rules(name, refusal):
    said = key_refusal(key(name))
    assert (said is None) if refusal is None else re.match(refusal, said or ''), said


# A key, the subkeys whose secret key gpg does not hold, and how its expiry is taken at LISTED.
@pytest.mark.parametrize('name, offline, refused, warned', [
    ('good', (), None, None),
    ('renewed', (), None, None),
    ('soon', (), 'can sign only until 2026-01-21, within 30 days', None),
    ('subsoon', (), 'can sign only until 2026-01-11, within 30 days', None),
    ('later', (), None, 'can sign only until 2026-03-02, within 90 days'),
    ('newest', (), 'can sign only until 2026-01-22, within 30 days (by its signing subkey 675DC5BE', None),
    ('newest', ('1DAD9A764E3CD8A4',), None, None),
    ('subsoon', ('417183FA2522F0BA',), 'has no key that gpg can sign with now', None),
])
def test_key_expiry(name, offline, refused, warned):
    found = key(name)
    for part in [found.primary] + found.subkeys:
        part['secret'] = not part['fingerprint'].endswith(offline) if offline else None
    refusal, warning = expiry_refusal(found, LISTED)
    assert (refusal or '').startswith(refused or '') and bool(refusal) == bool(refused), refusal
    assert warned in (warning or '') if warned else warning is None, warning


def test_expired_primary_is_refused():
    expired = key('soon')
    expired.primary['validity'] = 'e'
    assert key_refusal(expired) == 'has expired'


@pytest.mark.parametrize('text, refusal', [
    (b'Package: a\nFilename: x\nFILENAME: y\n', 'field FILENAME is given twice'),
    (b'Package: a\nsha256: 1\nSHA256: 2\n', 'field SHA256 is given twice'),
    (b'Package: a\n# Filename: y\n', 'a comment'),
    (b'Package: a\n \nVersion: 1\n', 'a line of blanks alone'),
    (b' continued\nPackage: a\n', 'a continuation line with no field'),
    (b'Package: a\nno colon here\n', 'a line that is no field'),
    (b'Package: a\r\nVersion: 1\r\n', 'a NUL byte, a carriage return or another control character'),
    (b'Package:\x0ba\n', 'another control character, which readers take differently'),
    (b'Package: \xff\n', 'not UTF-8'),
    (b'Package: a\x00\n', 'a NUL byte'),
    (b'Pack age: a\n', 'a line that is no field'),
])
def test_deb822_refusals(text, refusal):
    with pytest.raises(Refused, match=refusal):
        stanzas(text, 'Packages')


def test_deb822_reads_as_apt():
    found = stanzas(b'Package: a\nDescription: short\n long\n .\n more\n\n\npackage: b\nVERSION:  2 \n'
                    b'Homepage: \xe2\x80\x83h\xc2\xa0\t\n', 'Packages')
    assert [stanza.get('Package') for stanza in found] == ['a', 'b'] and found[1].get('Homepage') == '\u2003h\xa0'
    assert found[0].get('description') == 'short\n long\n .\n more'
    assert found[1].get('Version') == '2' and found[1].spelled('version') == 'VERSION'


RELEASE = ('Codename: bookworm\nSHA256:\n %s 10 main/binary-amd64/Packages\n %s 5 main/binary-amd64/Packages.gz\n'
           % ('a' * 64, 'b' * 64))


@pytest.mark.parametrize('text, refusal', [
    (RELEASE + 'sha256:\n %s 10 main/binary-arm64/Packages\n' % ('c' * 64), 'field sha256 is given twice'),
    (RELEASE + 'MD5Sum:\n %s 11 main/binary-amd64/Packages\n' % ('d' * 32), 'listed twice, or with two sizes'),
    (RELEASE + 'SHA512:\n %s 1 main/binary-arm64/Packages\n' % ('e' * 128),
     'main/binary-arm64/Packages is listed with no SHA-256'),
    (RELEASE.replace('a' * 64, 'a' * 63), 'a SHA256 line that is not one'),
])
def test_release_lists_refused(text, refusal):
    with pytest.raises(Refused, match=refusal):
        release_files(one_stanza(text.encode(), 'InRelease'), 'InRelease')


def test_release_lists_and_dates():
    files = release_files(one_stanza(RELEASE.encode(), 'InRelease'), 'InRelease')
    assert files['main/binary-amd64/Packages.gz'] == (5, {'sha256': 'b' * 64})
    text = with_valid_until(b'Origin: x\nDate: Sat, 10 Jan 2026 00:00:00 UTC\nSHA256:\n', LISTED + 3600)
    release = one_stanza(text, 'Release')
    assert release_time(release.get('Valid-Until'), 'Valid-Until', 'Release') == LISTED + 3600
    assert release_time(release.get('Date'), 'Date', 'Release') == LISTED
    with pytest.raises(Refused, match='a Valid-Until already'):
        with_valid_until(text, LISTED)


CONTROL = b'Package: yrnagentrun\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: m <m@x.invalid>\n' \
    b'Depends: libc6 (>= 2.34)\nDescription: launcher\n for an agent\n'
FILE = b'Filename: pool/main/y/yrnagentrun/yrnagentrun_1.0.0_amd64.deb\nSize: 1\nSHA256: %s\n' % (b'f' * 64)


@pytest.mark.parametrize('stanza, refusal', [
    (CONTROL + FILE, None),
    (CONTROL.replace(b'Package:', b'package:') + FILE.replace(b'SHA256', b'sha256'), None),
    (CONTROL + FILE + b'Conflicts: openssh-server\n', 'field Conflicts, which the package does not have'),
    (CONTROL.replace(b'Depends: libc6 (>= 2.34)\n', b'') + FILE, 'no field Depends, which the package has'),
    (CONTROL.replace(b'2.34', b'2.1') + FILE, "field Depends is 'libc6 \\(>= 2.1\\)'"),
    (CONTROL.replace(b' for an agent', b' for another') + FILE, 'field Description is'),
])
def test_stanza_says_what_the_package_says(stanza, refusal):
    said = stanza_refusal(one_stanza(stanza, 'Packages'), one_stanza(CONTROL, 'control'))
    assert (said is None) if refusal is None else re.match(refusal, said or ''), said


@pytest.mark.parametrize('control, refusal', [
    (CONTROL, None),
    (CONTROL.replace(b'yrnagentrun', b'yrnagentrun-dbgsym'), 'is yrnagentrun-dbgsym, debug symbols'),
    (CONTROL.replace(b'yrnagentrun', b'openssh-server').replace(b'1.0.0', b'1:99.0'), 'is package openssh-server'),
    (CONTROL.replace(b'amd64', b'riscv64'), 'is for architecture riscv64'),
    (CONTROL.replace(b'amd64', b'all'), 'is for architecture all'),
    (CONTROL + b'Source: other\n', 'is built from source other'),
    (CONTROL.replace(b'1.0.0', b'1.0;touch'), 'has a version that is not one'),
])
def test_packages_published(control, refusal):
    said = package_refusal(one_stanza(control, 'control'))
    assert (said is None) if refusal is None else said.startswith(refusal), said


def test_control_areas_are_read_from_their_member_within_bounds(tmp_path, monkeypatch):
    """Read in memory, never unpacked to disk: TMPDIR is a file, where dpkg-deb --info would unpack them."""
    monkeypatch.setenv('TMPDIR', str(tmp_path / 'not-a-folder'))
    (tmp_path / 'not-a-folder').write_bytes(b'')
    lzma_control = io.BytesIO()
    with tarfile.open(fileobj=lzma_control, mode='w:xz') as packed:
        info = tarfile.TarInfo('./control')
        info.size = len(CONTROL)
        packed.addfile(info, io.BytesIO(CONTROL))
    bomb = io.BytesIO()
    with tarfile.open(fileobj=bomb, mode='w:gz') as packed:
        info = tarfile.TarInfo('./postinst')
        info.size = 5 * MiB
        packed.addfile(info, io.BytesIO(b'\0' * info.size))
    binary = (b'debian-binary', b'2.0\n')
    for members, refusal in [
            ([binary, (b'control.tar.xz', lzma_control.getvalue())], None),
            ([binary, (b'control.tar.gz', tar_gz([('./control', CONTROL)]))], None),
            ([binary, (b'control.tar.zst', b'')], "its second member is 'control.tar.zst', not a control area"),
            ([binary, (b'control.tar', b'\0' * (MiB + 512))], 'its control area is of 1049088 bytes, more than'),
            ([binary, (b'control.tar.gz', bomb.getvalue())], 'it unpacks to more than 4194304 bytes'),
            ([binary, (b'control.tar.gz', tar_gz([('./md5sums', b'')]))], 'its control area holds no control file'),
            ([binary, (b'control.tar.gz', tar_gz([('./control', CONTROL)] * 2))], 'control file is given twice'),
            ([(b'control.tar.gz', tar_gz([('./control', CONTROL)]))], 'its first member is not debian-binary'),
            ([binary, (b'control.tar.gz', gzip.compress(archive([['L'] * 1000])))], 'more than 8 long-name')]:
        path = crafted(tmp_path, 'package', [], members)
        if refusal is None:
            assert control_fields(path, 'p.deb').get('Description') == 'launcher\n for an agent'
        else:
            with pytest.raises(Refused, match='p.deb: .*' + re.escape(refusal)):
                control_fields(path, 'p.deb')


RECORD = (b'Format: 1.0\nSource: yrnagentrun\nBinary: yrnagentrun\nArchitecture: amd64\nVersion: 1.0.0\n'
          b'Checksums-Sha256:\n ' + b'a' * 64 + b' 10 yrnagentrun_1.0.0_amd64.deb\nBuild-Architecture: amd64\n'
          b'Installed-Build-Depends:\n base-files (= 12.4+deb12u11),\n cmake (= 3.25.1-1)\n'
          b'Environment:\n DEB_BUILD_OPTIONS="nocheck"\n LANG="C.UTF-8"\n')


@pytest.mark.parametrize('record, refusal', [
    (RECORD, None),
    (RECORD + b'Origin: YRNAgentRun\nSuite: bookworm\nCodename: bookworm\nDate: Sat, 10 Jan 2026 00:00:00 UTC\n'
     b'Components: main\nSHA256:\n ' + b'b' * 64 + b' 10 main/binary-amd64/Packages\n',
     'holds fields that no build record holds: Codename, Components, Date, Origin, SHA256, Suite'),
    (RECORD.replace(b'Source: yrnagentrun', b'Source: other'), 'records a source or version'),
    (RECORD.replace(b'Architecture: amd64\nVersion', b'Architecture: amd64; touch /x\nVersion'), 'Architecture is'),
    (RECORD.replace(b'"nocheck"', b'"nocheck $(touch /x)"'), 'DEB_BUILD_OPTIONS holds characters'),
    (RECORD.replace(b'cmake (= 3.25.1-1)', b'cmake (>= 3)'), 'a build tool that is not a package and version'),
    (RECORD.replace(b' 10 yrnagentrun', b' ten yrnagentrun'),
     "a checksum line that is not .* ten yrnagentrun_1.0.0_amd64.deb'"),
    (RECORD.replace(b'1.0.0_amd64.deb', b'1.0.0;x_amd64.deb'),
     "the characters A-Za-z0-9.* 10 yrnagentrun_1.0.0;x_amd64.deb'"),
    (RECORD.replace(b'base-files (= 12.4+deb12u11)', b'base-files (= 99.1)'),
     r'x.buildinfo: names no Debian release known here to rebuild it in \(base-files 99.1\)'),
    (RECORD.replace(b' base-files (= 12.4+deb12u11),\n', b''), r'known here to rebuild it in \(base-files none\)'),
])
def test_build_records(record, refusal):
    """Each record read, then placed in a release, as both scripts do."""
    releases = {'12': 'bookworm', '13': 'trixie'}
    if refusal is None:
        read = read_record(record, 'buildinfo/x.buildinfo')
        assert read.files == {'yrnagentrun_1.0.0_amd64.deb': ('a' * 64, 10)}
        assert read.tools == [('base-files', '12.4+deb12u11'), ('cmake', '3.25.1-1')]
        assert read.environment == {'DEB_BUILD_OPTIONS': 'nocheck'} and unconfirmable(read) == ['LANG set']
        tainted = read_record(record.replace(b'Environment:', b'Build-Tainted-By:\n merged-usr-via-aliased-dirs\n '
                                             b'usr-local-has-programs\nEnvironment:').replace(b' LANG="C.UTF-8"\n',
                                                                                              b''), 'x')
        assert unconfirmable(tainted) == ['its machine tainted by usr-local-has-programs']
        assert record_release(read, releases) == 'bookworm'
        assert read_record(record.replace(b'1.0.0_amd64', b'1.0.0~RC1_amd64'), 'x').files == {
            'yrnagentrun_1.0.0~RC1_amd64.deb': ('a' * 64, 10)}
    else:
        with pytest.raises(Refused, match=refusal):
            record_release(read_record(record, 'buildinfo/x.buildinfo'), releases)


@pytest.mark.parametrize('content, refusal', [
    (b'-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: x\n- -dashed\n-----BEGIN PGP SIGNATURE-----\n'
     b'\nAAAA\n-----END PGP SIGNATURE-----\n', None),
    (b'Origin: x\n', 'does not begin with a clear-signed block'),
    (b'-----BEGIN PGP SIGNED MESSAGE-----\nComment: x\n\nOrigin: x\n', 'armor headers are not Hash headers'),
    (b'-----BEGIN PGP SIGNED MESSAGE-----\n\n-----dash\n', 'a line beginning with a dash that is not escaped'),
    (b'-----BEGIN PGP SIGNED MESSAGE-----\n\nOrigin: x\n', 'holds no signature'),
    (b'-----BEGIN PGP SIGNED MESSAGE-----\n\nOrigin: x\n-----BEGIN PGP SIGNATURE-----\nAAAA\n'
     b'-----END PGP SIGNATURE-----\nOrigin: y\n', 'more than one signature block, or text after it'),
])
def test_clearsigned_split(content, refusal):
    if refusal is None:
        text, signature = split_clearsigned(content)
        assert text == b'Origin: x\n-dashed' and signature.startswith(b'-----BEGIN PGP SIGNATURE-----\n')
    else:
        with pytest.raises(ValueError, match=refusal):
            split_clearsigned(content)


def test_files_read_without_links(tmp_path, monkeypatch):
    root, scratch = tmp_path / 'public', tmp_path / 'scratch'
    (root / 'dists' / 'real').mkdir(parents=True)
    scratch.mkdir()
    (root / 'dists' / 'real' / 'Release').write_bytes(b'Origin: x\n')
    os.symlink('/dev/zero', root / 'zero')
    os.symlink('real', root / 'dists' / 'linked')
    os.symlink(str(root / 'dists' / 'real' / 'Release'), root / 'link')
    os.mkfifo(root / 'fifo')
    (root / 'big').write_bytes(b'x' * 100)
    tree = Tree(str(root), str(scratch))
    for relative, size, refusal in [
            ('zero', None, 'not a regular file'),
            ('fifo', None, 'not a regular file'),
            ('link', None, 'not a regular file'),
            ('dists/linked/Release', None, 'not a folder'),
            ('big', None, 'larger than 50 bytes'),
            ('big', 99, 'its size, 100 bytes, is not the 99 listed'),
            ('missing', None, 'missing'),
            ('dists/../big', None, 'not a path inside')]:
        with pytest.raises(Refused, match=refusal):
            tree.copy(relative, 50, size)
    copy = tree.copy('dists/real/Release', 50, 10)
    (root / 'dists' / 'real' / 'Release').write_bytes(b'Origin: y\n')
    assert tree.copy('dists/real/Release', 50) == copy and read(copy) == b'Origin: x\n'
    assert tree.kind('fifo') == 'other' and tree.kind('dists') == 'folder' and tree.kind('nothing') is None
    # A file swapped for a link once it is found regular, before it is opened to be read.
    opened = os.open

    def swapping(name, flags, *arguments, **options):
        if name == 'swapped' and not flags & os.O_PATH:
            os.unlink(root / 'swapped')
            os.symlink('/dev/zero', root / 'swapped')
        return opened(name, flags, *arguments, **options)
    (root / 'swapped').write_bytes(b'x')
    monkeypatch.setattr(os, 'open', swapping)
    with pytest.raises(Refused, match='swapped: changed into what is not a regular file while it was read'):
        tree.copy('swapped', 50)


def test_compressed_indexes_must_agree(tmp_path):
    plain = CONTROL + FILE
    # Members of 64 MiB each, read in pieces as one index: refused once past the limit, before memory runs out.
    bomb = gzip.compress(b'\n' * INDEX_LIMIT, 1) * 64
    for packed, refusal in [(gzip.compress(plain), None), (gzip.compress(plain + b'Conflicts: x\n'), 'differ'),
                            (b'not gzip', 'cannot be decompressed'), (bomb, 'larger than 67108864 bytes')]:
        folder = tmp_path / refusal.split()[0] if refusal else tmp_path / 'good'
        (folder / 'dists/bookworm/main/binary-amd64').mkdir(parents=True)
        (folder / 'dists/bookworm/main/binary-amd64/Packages').write_bytes(plain)
        (folder / 'dists/bookworm/main/binary-amd64/Packages.gz').write_bytes(packed)
        files = dict(('main/binary-amd64/' + name, (len(content), {'sha256': hashlib.sha256(
            content).hexdigest()})) for name, content in (('Packages', plain), ('Packages.gz', packed)))
        tree = Tree(str(folder), str(tmp_path))
        if refusal is None:
            assert index_content(tree, 'bookworm', 'amd64', files, 'InRelease') == plain
            continue
        # Room for the limit's worth, not for the bomb's 4 GiB, whatever memory this machine has.
        limits = resource.getrlimit(resource.RLIMIT_AS)
        with open('/proc/self/statm') as stream:
            resource.setrlimit(resource.RLIMIT_AS, (int(stream.read().split()[0]) * os.sysconf('SC_PAGE_SIZE') +
                                                    1024 * MiB, limits[1]))
        try:
            with pytest.raises(Refused, match=refusal):
                index_content(tree, 'bookworm', 'amd64', files, 'InRelease')
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limits)


def tarball(path, members):
    """Writes a gzip-compressed tar archive of members, (name, content or None for a link to /etc)."""
    with tarfile.open(path, 'w:gz') as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if content is None:
                info.type, info.linkname = tarfile.SYMTYPE, '/etc'
                archive.addfile(info)
            else:
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))


def manifest(version, name='agent'):
    """A collection's MANIFEST.json."""
    return json.dumps({'collection_info': {'namespace': 'yrnagentrun', 'name': name, 'version': version}}).encode()


@pytest.mark.parametrize('name, members, refusal', [
    ('yrnagentrun-agent-1.0.1.tar.gz', [('MANIFEST.json', manifest('1.0.1')), ('FILES.json', b'{}')], None),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('MANIFEST.json', manifest('1.0.0'))], 'is yrnagentrun.agent 1.0.0 by its'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('MANIFEST.json', manifest('1.0.1', 'other'))], 'is yrnagentrun.other'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('FILES.json', b'{}')], 'holds no MANIFEST.json'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('../escape', b'x')], 'holds ../escape'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('roles', None)], 'holds roles, which is not a file or folder'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('MANIFEST.json', manifest('1.0.1'))] * 3, 'holds MANIFEST.json twice'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('f%d' % number, b'') for number in range(10001)],
     'holds more than a collection does: it holds more than 10000 members'),
    ('other-1.0.1.tar.gz', [('MANIFEST.json', manifest('1.0.1'))], 'not named yrnagentrun-agent-VERSION'),
    ('yrnagentrun-agent-1.0.1.tar.gz', archive([['L'] * 1000, []]),
     'holds more than a collection does: it holds more than 8 long-name or extended headers in a row'),
    ('yrnagentrun-agent-1.0.1.tar.gz', archive([['x', 'g', 'K', 'L'] * 3]), 'more than 8 long-name'),
    ('yrnagentrun-agent-1.0.1.tar.gz', [('MANIFEST.json', b'[' * 100000)], 'holds no MANIFEST.json with'),
], ids=lambda value: 'crafted' if isinstance(value, bytes) else None)
def test_collections(tmp_path, name, members, refusal):
    if isinstance(members, bytes):
        (tmp_path / name).write_bytes(gzip.compress(members))
    else:
        tarball(tmp_path / name, members)
    if refusal is None:
        collection = read_collection(str(tmp_path / name), name)
        assert collection.version == '1.0.1' and sorted(collection.members) == ['FILES.json', 'MANIFEST.json']
    else:
        with pytest.raises(Refused, match=refusal):
            read_collection(str(tmp_path / name), name)


@pytest.fixture(scope='module')
def signers(tmp_path_factory):
    """Two Ed25519 keys made for the run, and a third made by a clock set back, which has expired since: a gpg
    home holding them, and an exported key file for each, for both of the first two, and for one and the third."""
    home = tmp_path_factory.mktemp('gnupg')
    os.chmod(home, 0o700)
    gpg = ['gpg', '--homedir', str(home), '--batch', '--quiet', '--passphrase', '']
    fingerprints = []
    for name, clock, expiry in (('one', [], 'never'), ('two', [], 'never'),
                                ('lapsed', ['--faked-system-time', '20200101T000000'], '1d')):
        subprocess.check_call(gpg + clock + ['--quick-gen-key', '%s <%s@x.invalid>' % (name, name), 'ed25519', 'sign',
                                             expiry], stderr=subprocess.DEVNULL)
        listing = subprocess.check_output(gpg + ['--with-colons', '--list-keys', '%s@x.invalid' % name])
        fingerprints.append(keys_from_colons(listing.decode())[0].fingerprint)
    files = {}
    for name, chosen in (('one', fingerprints[:1]), ('two', fingerprints[1:2]), ('both', fingerprints[:2]),
                         ('lapsed', fingerprints[::2])):
        files[name] = str(home / (name + '.asc'))
        with open(files[name], 'wb') as stream:
            stream.write(subprocess.check_output(gpg + ['--armor', '--export'] + chosen))
    return gpg, fingerprints, files


def test_signatures_by_one_key_or_both(signers, tmp_path):
    gpg, fingerprints, files = signers
    # A folder whose path holds a colon, which gpgv would read as a resource's address.
    tmp_path = tmp_path / 'a:b'
    tmp_path.mkdir()
    text = tmp_path / 'text'
    text.write_bytes(b'Origin: YRNAgentRun\n')
    signatures = {}
    for name, chosen in (('one', fingerprints[:1]), ('both', fingerprints[:2]), ('lapsed', fingerprints[2:])):
        signatures[name] = str(tmp_path / (name + '.sig'))
        argv = gpg + ['--digest-algo', 'SHA512', '--output', signatures[name]]
        argv += ['--faked-system-time', '20200101T010000'] if name == 'lapsed' else []
        for fingerprint in chosen:
            argv += ['--local-user', fingerprint]
        subprocess.check_call(argv + ['--detach-sign', str(text)], stderr=subprocess.DEVNULL)
    # One by a key expired since, beside a good one: a host that trusts both takes it.
    signatures['one+lapsed'] = str(tmp_path / 'one+lapsed.sig')
    subprocess.check_call(['sh', '-c', 'cat "$@" > %s' % signatures['one+lapsed'], 'cat', signatures['one'],
                           signatures['lapsed']])
    for trusted, every, signature, good in [
            ('one', False, 'one', fingerprints[:1]),
            ('both', False, 'one', fingerprints[:1]),
            ('two', False, 'both', fingerprints[1:2]),
            ('both', True, 'both', fingerprints[:2]),
            ('both', True, 'one', None),
            ('two', False, 'one', None),
            ('lapsed', False, 'one+lapsed', fingerprints[:1]),
            ('lapsed', True, 'one+lapsed', None),
            ('lapsed', False, 'lapsed', None),
            ('lapsed', 'lapsed', 'lapsed', fingerprints[2:])]:
        verifier = Verifier(files[trusted], str(tmp_path), every is True, every == 'lapsed')
        if good is None:
            with pytest.raises(Refused, match='gpgv does not accept its signature'):
                verifier.detached(signatures[signature], str(text), 'text')
        else:
            assert verifier.detached(signatures[signature], str(text), 'text') == set(good)
    text.write_bytes(b'Origin: someone else\n')
    with pytest.raises(Refused, match='BADSIG'):
        Verifier(files['both'], str(tmp_path)).detached(signatures['both'], str(text), 'text')


# Two versions, and whether dpkg counts them one.
@pytest.mark.parametrize('one, other', [
    ('1.0.1', '1.00.1'), ('1.0', '1.0-0'), ('0:1.0', '1.0'), ('1a', '1a0'), ('1.0+b1', '1.0+b01'), ('01:1.0', '1:1.0'),
    ('1.0~rc1', '1.0'), ('1.0', '1.0.0'), ('1:1.0', '1.0'), ('1.0-1.0', '1.0-1'), ('1.0.', '1.0'),
    ('1.0-a-1', '1.0-a-01'),
])
def test_one_version_to_dpkg(one, other):
    equal = subprocess.call(['dpkg', '--compare-versions', one, 'eq', other]) == 0
    assert (version_key(one) == version_key(other)) == equal


def published(folder, signers, versions, dated, valid, removed):
    """A repository of the project's package at versions, for bookworm and amd64, its Release dated dated seconds
    after LISTED and valid until valid (by default, 30 days after), served by hash too, signed by key one as
    InRelease and Release.gpg; then the files removed, under dists/bookworm."""
    gpg, fingerprints, files = signers
    stanzas = []
    for version in versions:
        tree = folder / ('package-' + version)
        (tree / 'DEBIAN').mkdir(parents=True)
        (tree / 'DEBIAN' / 'control').write_bytes(CONTROL.replace(b'1.0.0', version.encode()))
        deb = folder / 'pool' / ('yrnagentrun_%s_amd64.deb' % version)
        deb.parent.mkdir(exist_ok=True)
        subprocess.check_call(['dpkg-deb', '--root-owner-group', '-b', str(tree), str(deb)], stdout=subprocess.DEVNULL)
        stanzas.append(CONTROL.replace(b'1.0.0', version.encode()) + b'Filename: pool/%s\nSize: %d\nSHA256: %s\n' % (
            deb.name.encode(), deb.stat().st_size, sha256(str(deb)).encode()))
    suite = folder / 'dists' / 'bookworm'
    index = suite / 'main' / 'binary-amd64'
    (index / 'by-hash' / 'SHA256').mkdir(parents=True)
    release = 'Origin: YRNAgentRun\nCodename: bookworm\nDate: %s\nValid-Until: %s\nAcquire-By-Hash: yes\nSHA256:\n' % (
        release_date(LISTED + dated), valid or release_date(LISTED + 30 * 86400))
    for name, content in (('Packages', b'\n'.join(stanzas)), ('Packages.gz', gzip.compress(b'\n'.join(stanzas)))):
        digest = hashlib.sha256(content).hexdigest()
        (index / name).write_bytes(content)
        (index / 'by-hash' / 'SHA256' / digest).write_bytes(content)
        release += ' %s %d main/binary-amd64/%s\n' % (digest, len(content), name)
    (suite / 'Release').write_text(release)
    for name, how in (('InRelease', '--clearsign'), ('Release.gpg', '--detach-sign')):
        subprocess.check_call(gpg + ['--armor', '--local-user', fingerprints[0], '--output', str(suite / name), how,
                                     str(suite / 'Release')])
    for name in removed:
        subprocess.check_call(['rm', '-r', str(suite / name)])


# The versions published, the Release's Date (seconds after LISTED) and Valid-Until, files not served, and the
# refusal of a check at LISTED.
@pytest.mark.parametrize('versions, dated, valid, removed, refusal', [
    (['1.0.1'], 0, None, [], None),
    (['1.0.1', '1.00.1'], 0, None, [], 'versions 1.0.1 and 1.00.1 are one version to dpkg and apt, spelled otherwise'),
    (['1.0.1'], 60, None, [], "dated .* later than this machine's clock: hosts refuse it as not valid yet"),
    (['1.0.1'], 5, None, [], None),
    (['1.0.1'], 0, 'Tue, 10 Feb 2026 02:00:00 +0200', [], 'Valid-Until is not a date in UTC as apt reads it'),
    (['1.0.1'], 0, 'Tue, 10 Feb 2026 00:00:00 +0000', [], None),
    (['1.0.1'], 0, None, ['main/binary-amd64/by-hash'], None),
    (['1.0.1'], 0, None, ['main/binary-amd64/Packages'], None),
    (['1.0.1'], 0, None, ['main/binary-amd64/Packages', 'main/binary-amd64/Packages.gz'],
     'serves none of the forms of its Packages index'),
    (['1.0.1'], 0, None, ['InRelease'], None),
    (['1.0.1'], 0, None, ['InRelease', 'Release.gpg'], 'dists/bookworm/Release.gpg: missing'),
], ids=['as published', 'one version spelled twice', 'dated ahead', 'dated 5 s ahead', 'valid until in +0200',
        'valid until in +0000', 'not served by hash', 'no uncompressed index', 'no index', 'no InRelease',
        'unsigned'])
def test_repositories_read_as_hosts_read_them(signers, tmp_path, versions, dated, valid, removed, refusal):
    published(tmp_path / 'public', signers, versions, dated, valid, removed)
    tree = Tree(str(tmp_path / 'public'), str(tmp_path))
    verifier = Verifier(signers[2]['one'], str(tmp_path))
    if refusal is None:
        assert sorted(read_packages(tree, verifier, LISTED)) == ['pool/yrnagentrun_1.0.1_amd64.deb']
    else:
        with pytest.raises(Refused, match=refusal):
            read_packages(tree, verifier, LISTED)


@pytest.mark.parametrize('names, refusal', [
    (['buildinfo/yrnagentrun_1.0.0~RC1_amd64.buildinfo', 'yrnagentrun-agent-1.0.0~RC1.tar.gz'], None),
    (['yrnagentrun-agent-1.0.0;x.tar.gz'], "SHA256SUMS, line 1: 'yrnagentrun-agent-1.0.0;x.tar.gz' is not"),
])
def test_signed_list_names_files_as_versions_do(signers, tmp_path, names, refusal):
    gpg, fingerprints, files = signers
    public = tmp_path / 'public'
    (public / 'buildinfo').mkdir(parents=True)
    for name in names:
        (public / name).write_bytes(name.encode())
    (public / 'SHA256SUMS').write_bytes(sums_text(
        [(name, hashlib.sha256(name.encode()).hexdigest()) for name in names]))
    subprocess.check_call(gpg + ['--armor', '--local-user', fingerprints[0], '--output', str(public / 'SHA256SUMS.asc'),
                                 '--detach-sign', str(public / 'SHA256SUMS')])
    tree, verifier = Tree(str(public), str(tmp_path)), Verifier(files['one'], str(tmp_path))
    if refusal is None:
        assert sorted(read_sums(tree, verifier)) == names
    else:
        with pytest.raises(Refused, match=re.escape(refusal)):
            read_sums(tree, verifier)


def test_a_state_is_adopted_where_its_signatures_prove_what_it_serves(signers, tmp_path, monkeypatch):
    """A state served without a record, as an earlier version of publishing made it, adopted (publish.adopt) with
    the keys of its key file as the keyring holds them: each file it serves read as a host reads it, or an index
    by hash named by its content's digest; anything else refused, naming it."""
    gpg, fingerprints, files = signers
    monkeypatch.setenv('GNUPGHOME', gpg[2])
    published(tmp_path / 'made', signers, ['1.0.1'], 0, None, [])
    old = hashlib.sha256(b'old index').hexdigest()
    by_hash = 'dists/bookworm/main/binary-amd64/by-hash/SHA256/'
    for number, (change, refusal) in enumerate([
            (None, None),
            (lambda public: (public / (by_hash + old)).write_bytes(b'old index'), None),
            (lambda public: (public / (by_hash + old)).write_bytes(b'other'), 'nothing signed proves ' + by_hash + old),
            (lambda public: (public / 'dists/bookworm/notes').write_bytes(b''), 'proves dists/bookworm/notes'),
            (lambda public: os.symlink('/etc', public / 'pool' / 'etc'), 'proves pool/etc'),
            (lambda public: shutil.copyfile(files['both'], public / KEY_FILE), 'no good signature by ' +
             fingerprints[1])]):
        live = tmp_path / ('state-%d' % number)
        for name in ('dists', 'pool'):
            shutil.copytree(tmp_path / 'made' / name, live / 'public' / name, symlinks=True)
        shutil.copyfile(files['one'], live / 'public' / KEY_FILE)
        if change:
            change(live / 'public')
        scratch = tempfile.mkdtemp(dir=tmp_path)
        if refusal is None:
            assert publish.adopt('repository', str(live), fingerprints[0], scratch) == fingerprints[:1]
            assert not served.differences(served.load(str(live)), Tree(str(live / 'public'), scratch))
        else:
            with pytest.raises(publish.Failure, match='what repository serves is not adopted, and nothing changed: '
                               '.*' + re.escape(refusal)):
                publish.adopt('repository', str(live), fingerprints[0], scratch)
            assert not os.path.exists(live / served.RECORD)
    # A record that this script does not write is refused, never read: an index without its SHA-256, or a folder.
    record = tmp_path / 'state-0' / served.RECORD
    held = json.loads(record.read_text())
    for listed in held['releases'].values():
        for size_and_hashes in listed.values():
            del size_and_hashes[1]['sha256']
    record.write_text(json.dumps(held))
    with pytest.raises(Refused, match='not a record of what is served'):
        served.load(str(tmp_path / 'state-0'))
    record.unlink()
    record.mkdir()
    with pytest.raises(Refused, match='cannot be read: Is a directory'):
        served.load(str(tmp_path / 'state-0'))
