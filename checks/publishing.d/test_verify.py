"""scripts/verify-rebuild on the main repository and on copies of it changed as an attacker, or one who holds the
key, would: this version confirmed by its rebuild, and every other kind refused before any build, naming the
file, within seconds."""

import os
import re
import shutil

import pytest
from conftest import ARCH, Copy, verify
from tree import sha256


def test_rebuild_matches(rebuilding, built):
    assert rebuilding.wait() == 0, open(rebuilding.out_path).read()
    with open(rebuilding.out_path) as stream:
        said = [line.rstrip('\n') for line in stream if not line.startswith('trusting key')]
    pool = 'pool/main/y/yrnagentrun/yrnagentrun_%s_%s.deb'
    assert said == sorted([
        'match    ' + pool % (built.current, ARCH),
        'match    yrnagentrun-agent-%s.tar.gz' % built.current,
        'not checked %s: version %s, and this checkout is %s' % (pool % (built.later, ARCH), built.later,
                                                                 built.current),
        'not checked yrnagentrun-agent-%s.tar.gz: version %s, and this checkout is %s' % (
            built.later, built.later, built.current)], key=lambda line: (line[0] != 'n', line)), said


def test_a_newer_version_unchecked_is_refused(main_repository, built, keys):
    status, said, took = verify(main_repository)
    assert status == 1 and 'refused  version %s is published, newer than this checkout\'s %s, and is not ' \
        'checked' % (built.later, built.current) in said and took < 60, said
    assert re.search('^trusting key %s, from %s/yrnagent-archive-key.asc' % (keys('good')[0], main_repository), said,
                     re.M), said


def stanza_of(copy, version, extra):
    """The Packages index of bookworm for this architecture, with extra fields in the stanza of version."""
    text = copy.text('dists/bookworm/main/binary-%s/Packages' % ARCH)
    return re.sub(r'(?ms)^(Package: yrnagentrun\n(?:[^\n]+\n)*?Version: %s\n(?:[^\n]+\n)*)' % re.escape(version),
                  lambda found: found.group(1) + extra, text)


def record_of(built):
    """The path, in a copy, of this version's build record."""
    return 'buildinfo/' + os.path.basename(built.record(built.current))


def changed_record(change):
    """A case that changes this version's build record with change, then lists it in SHA256SUMS again."""
    def case(copy, built):
        copy.write(record_of(built), change(copy.text(record_of(built)), built))
        copy.sign_sums()
    return case


def later_file(copy, built):
    """FILENAME, SIZE and sha256 fields of the later version's file."""
    pool = 'pool/main/y/yrnagentrun/yrnagentrun_%s_%s.deb' % (built.later, ARCH)
    return 'FILENAME: %s\nSIZE: %d\nsha256: %s\n' % (pool, os.path.getsize(copy.path(pool)),
                                                     sha256(copy.path(pool)))


def fifo(copy, relative):
    """Makes relative a FIFO."""
    os.unlink(copy.path(relative))
    os.mkfifo(copy.path(relative))


def link(copy, relative, target):
    """Makes relative a link to target."""
    os.unlink(copy.path(relative))
    os.symlink(target, copy.path(relative))


CASES = [
    ('duplicate fields in a signed stanza',
     lambda copy, built: copy.sign_index('bookworm', stanza_of(copy, built.current, later_file(copy, built))),
     'dists/bookworm/main/binary-{arch}/Packages: field FILENAME is given twice'),
    ('a signed stanza that says more than its package',
     lambda copy, built: copy.sign_index('bookworm', stanza_of(
         copy, built.current, 'Conflicts: openssh-server\nProvides: openssh-server\n')),
     'dists/bookworm/main/binary-{arch}/Packages, the stanza of yrnagentrun {current}: field Conflicts, which the '
     'package does not have'),
    ('Release a link to /dev/zero', lambda copy, built: link(copy, 'dists/bookworm/Release', '/dev/zero'),
     'dists/bookworm/Release: not a regular file'),
    ('InRelease a FIFO', lambda copy, built: fifo(copy, 'dists/bookworm/InRelease'),
     'dists/bookworm/InRelease: not a regular file'),
    ('an index grown huge', lambda copy, built: os.truncate(copy.path(
        'dists/bookworm/main/binary-%s/Packages' % ARCH), 1 << 30),
     'dists/bookworm/main/binary-{arch}/Packages: its size, 1073741824 bytes, is not the'),
    ('a collection under another version\'s name', lambda copy, built: shutil.copyfile(
        copy.path('yrnagentrun-agent-%s.tar.gz' % built.current), copy.path('yrnagentrun-agent-%s.tar.gz' %
                                                                            built.later)),
     'yrnagentrun-agent-{later}.tar.gz: not the file that SHA256SUMS lists'),
    ('a record changed after signing', lambda copy, built: copy.write(
        record_of(built), copy.text(record_of(built)) + 'Build-Origin: elsewhere\n'),
     'buildinfo/yrnagentrun_{current}_{arch}.buildinfo: not the file that SHA256SUMS lists'),
    ('shell in a signed record\'s Environment', changed_record(lambda text, built: re.sub(
        r'(?m)^ DEB_BUILD_OPTIONS=.*', ' DEB_BUILD_OPTIONS="nocheck $(touch /pwned)"', text)),
     'buildinfo/yrnagentrun_{current}_{arch}.buildinfo: DEB_BUILD_OPTIONS holds characters it does not allow'),
    ('shell in a signed record\'s Architecture', changed_record(lambda text, built: re.sub(
        r'(?m)^Architecture: (.*)', r'Architecture: \1; touch /pwned', text)),
     'buildinfo/yrnagentrun_{current}_{arch}.buildinfo: Architecture is'),
    ('a signed record shaped like an InRelease', changed_record(
        lambda text, built: text + 'Suite: bookworm\nSHA256:\n %s 1 main/binary-%s/Packages\n' % ('0' * 64, ARCH)),
     'buildinfo/yrnagentrun_{current}_{arch}.buildinfo: holds fields that no build record holds: SHA256, Suite'),
    ('an architecture not built', changed_record(lambda text, built: re.sub(
        r'(?m)^Architecture: .*', 'Architecture: riscv64', text)),
     "buildinfo/yrnagentrun_{current}_{arch}.buildinfo: Architecture is 'riscv64'"),
    ('a package with no record', lambda copy, built: os.unlink(copy.path(record_of(built))) or
     copy.sign_sums(), 'pool/main/y/yrnagentrun/yrnagentrun_{current}_{arch}.deb: no signed build record names'),
    ('a record with no package', lambda copy, built: copy.write(
        'buildinfo/yrnagentrun_9.9_%s.buildinfo' % ARCH, copy.text(record_of(built)).replace(
            '_%s_%s.deb' % (built.current, ARCH), '_9.9_%s.deb' % ARCH)) or copy.sign_sums(),
     'buildinfo/yrnagentrun_9.9_{arch}.buildinfo: records yrnagentrun_9.9_{arch}.deb, which the signed indexes'),
    ('Packages changed after signing', lambda copy, built: copy.write(
        'dists/bookworm/main/binary-%s/Packages' % ARCH, copy.text('dists/bookworm/main/binary-%s/Packages' % ARCH)
        .replace('Priority: optional', 'Priority: required')),
     'dists/bookworm/main/binary-{arch}/Packages: not the index that dists/bookworm/InRelease signs'),
    ('InRelease changed after signing', lambda copy, built: copy.write(
        'dists/bookworm/InRelease', open(copy.path('dists/bookworm/InRelease')).read().replace(
            'Origin: YRNAgentRun', 'Origin: Someone else')),
     'dists/bookworm/InRelease: gpgv finds a signature it does not accept'),
    ('text after InRelease\'s signature', lambda copy, built: copy.write(
        'dists/bookworm/InRelease', open(copy.path('dists/bookworm/InRelease')).read() + 'Origin: Someone else\n'),
     'dists/bookworm/InRelease: not one clear-signed block and nothing else'),
    ('another key', lambda copy, built: copy.write('yrnagent-archive-key.asc', copy.keys.armored(
        'good', copy.keys('good')[1])), 'dists/bookworm/InRelease: gpgv does not accept its signature'),
    ('a state past its Valid-Until', lambda copy, built: copy.sign_release('bookworm', re.sub(
        r'(?m)^Valid-Until: .*', 'Valid-Until: Sat, 01 Jan 2000 00:00:00 UTC', copy.text('dists/bookworm/Release'))),
     'dists/bookworm/InRelease: expired on Sat, 01 Jan 2000 00:00:00 UTC'),
    ('SHA256SUMS changed after signing', lambda copy, built: copy.write(
        'SHA256SUMS', copy.text('SHA256SUMS').replace('  buildinfo/', '  buildinfo/x')),
     'SHA256SUMS.asc: gpgv finds a signature it does not accept'),
]


@pytest.mark.parametrize('what, change, words', CASES, ids=[re.sub(r'\W+', '-', case[0]) for case in CASES])
def test_hostile_repositories_are_refused_before_any_build(scratch, main_repository, built, keys, what, change,
                                                           words):
    copy = Copy(main_repository, os.path.join(scratch, 'hostile'), keys)
    change(copy, built)
    status, said, took = verify(copy.public, '--version', built.current)
    expected = 'refused  ' + words.format(arch=ARCH, current=built.current, later=built.later)
    assert status == 1 and took < 30 and expected in said.split('\n', 1)[1], said
    assert not os.path.exists('/pwned')


def test_build_tools_beyond_the_build_s_own_dependencies_are_refused(scratch, main_repository, built, keys):
    copy = Copy(main_repository, os.path.join(scratch, 'foreign-tools'), keys)
    changed_record(lambda text, built: text.replace('Installed-Build-Depends:\n', 'Installed-Build-Depends:\n'
                                                    ' openssh-server (= 1:9.2p1-2+deb12u3),\n'))(copy, built)
    status, said, took = verify(copy.public, '--version', built.current)
    assert status == 1 and 'refused  buildinfo/yrnagentrun_%s_%s.buildinfo: names build tools that the build\'s ' \
        'own dependencies do not need, and none is installed: openssh-server' % (built.current, ARCH) in said, said
    assert 'match' not in said, said
