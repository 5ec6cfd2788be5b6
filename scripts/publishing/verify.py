"""Rebuilds what a published repository holds from this checkout's source, and compares it byte for byte,
trusting nothing that the repository's key does not sign, and reading it as hosts read it.

It takes the keys to trust from --key FILE, or from the repository's own
yrnagent-archive-key.asc, and prints their fingerprints, to be compared
with those its publisher gave by another way. Before any build it reads the
repository as a host does, with the rules it shares with
scripts/publish-repository (scripts/publishing): each dists/*/InRelease,
verified with gpgv and with sqv (one signed block and nothing else, the
same text as its Release, dated in UTC, within its Valid-Until date and not
dated ahead of the clock), or where there is none, as apt then reads them,
Release and Release.gpg; each index it lists, in every form served, against
it; each package file against its index; each index stanza against the
package's own control fields, every field but the file's name, size and
hashes; no version spelled two ways that dpkg takes for one; and
SHA256SUMS, signed, against the build records in buildinfo/ and the
collection tarballs. A signature by a key expired or revoked since is left
aside where another is good, as apt leaves it. Field names
are read in any case, as apt reads them, and a field given twice is
refused. Files are read as regular files alone, never through a link,
within sizes like apt's own, each copied once into a scratch folder that
every later step reads. Every package needs a record, and every record its
package. Fields read from a record are held to what the project builds:
the fields a build record holds, its architectures, amd64 and arm64;
package names and versions; and the characters that DEB_BUILD_OPTIONS and
DEB_BUILD_PROFILES allow, passed to the build as its environment, never as
shell text. Anything else is refused, naming the file, and nothing is
built. A published version newer than the one checked is refused too,
unless the version to check is named with --version.

For each record of the version checked (the checkout's, or --version's),
it builds a clean clone of this checkout (its HEAD) in a fresh root of the
Debian release that the record names (through its base-files, and
distro-info-data's list of releases), on the build architecture it names,
cross-building for another as scripts/build-package does
(checks/in-fresh-root), with the exact versions of the build tools that
the record names where the archive still has them, and only tools that the
build's own dependencies need. Each published package of that record is
then compared with its rebuild. What the build made but was not published,
such as its debug symbols, is left aside. The collection tarball of that
version is rebuilt from the same clone (scripts/build-collection) and
compared with the published one file by file.

Prints a line for each package and collection: "match" and its path in
the repository; "MISMATCH", where the rebuild differs in the same
environment, or the published package cannot be read as one, with the
files inside it that differ; "cannot confirm", where the recorded
environment could not be had and the rebuild differs, with what differs;
"not checked", for the other versions. Exits 1 on any refusal, MISMATCH or
"cannot confirm". Needs root and the Debian mirror, as the checks do.

PUBLIC-DIR is a copy of what is served, or the folder that
scripts/publish-repository serves, whose links lead through DIR/current to
the state it serves, which is then read.

Usage: scripts/verify-rebuild [--key FILE] [--version VERSION] PUBLIC-DIR
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

from attachments import pair, read_attachments, read_collection
from deb822 import stanzas
from indexes import PACKAGE_LIMIT, read_packages
from keys import KEY_LIMIT, Verifier
from project import KEY_FILE, Refused, run
from records import debian_releases, read_record, record_release
from tar import member_blocks, tar_members, tar_stream
from tree import Tree, read

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the members of a package may add up to, unpacked, before it is taken for hostile.
UNPACKED_LIMIT = 1 << 30


def newer(version, than):
    """Whether Debian version version orders after version than."""
    return subprocess.call(['dpkg', '--compare-versions', version, 'gt', than]) == 0


def build_dependencies():
    """The packages that the checkout's debian/control names to build it, any alternative, no version."""
    text = run(['git', 'show', 'HEAD:debian/control'], cwd=HERE)[1].encode('utf-8')
    source = stanzas(text, 'debian/control')[0]
    names = set()
    for field in ('Build-Depends', 'Build-Depends-Arch', 'Build-Depends-Indep'):
        for part in re.split(r'[,|]', source.get(field) or ''):
            found = re.match(r'\s*([a-z0-9][a-z0-9+.-]*)', part)
            if found:
                names.add(found.group(1))
    return sorted(names)


def rebuild(record, release, scratch):
    """Rebuilds a record in a fresh root, with the build tools it names where the archive still has them;
    returns the folder of the rebuild and why the recorded tools could not all be had, empty where they were.
    Refuses a record that names tools outside what the build's own dependencies need."""
    out = os.path.join(scratch, record.name)
    os.makedirs(out)
    with open(os.path.join(out, 'wanted'), 'w') as stream:
        stream.write(''.join('%s=%s\n' % tool for tool in record.tools))
    arch, build_arch = record.fields.get('Architecture'), record.fields.get('Build-Architecture')
    cross = arch != build_arch
    roots = ['build-essential'] + build_dependencies() + (['crossbuild-essential-%s' % arch, 'libc6-dev:%s' % arch]
                                                          if cross else [])
    with open(os.path.join(out, 'roots'), 'w') as stream:
        stream.write(''.join('%s\n' % name for name in roots))
    # Fixed text, but for the architectures, which are held to ARCHITECTURES: the tools and the build's
    # options reach the root as files and as its environment, never as shell text. The tools the build may
    # have used: what the fresh root holds, and what installing build-essential and the build's dependencies
    # would add, with everything any of them depends on, in any alternative.
    command = ('%sapt-get update -qq && '
               '{ dpkg-query -W -f "\\${Package}\\n"; xargs -a /out/roots apt-get install -s -q '
               '--no-install-recommends | sed -n "s/^Inst \\([^ ]*\\) .*/\\1/p"; } | sort -u > /out/installed && '
               'xargs -a /out/installed apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts '
               '--no-breaks --no-replaces --no-enhances 2> /dev/null | sed -n "s/^\\([a-z0-9][^ ]*\\)\\$/\\1/p" | '
               'cat - /out/installed | sed "s/:.*//" | sort -u > /out/closure && '
               'sed "s/[:=].*//" /out/wanted | sort -u | comm -23 - /out/closure > /out/foreign && '
               '{ [ -s /out/foreign ] || { '
               'while read -r wanted; do apt-cache show -q "$wanted" > /dev/null 2>&1 || echo "$wanted"; done '
               '< /out/wanted > /out/unavailable && '
               '{ grep -vxFf /out/unavailable /out/wanted | DEBIAN_FRONTEND=noninteractive xargs -d "\\n" '
               'apt-get install -y -q --no-install-recommends --allow-downgrades > /out/install.log 2>&1 || '
               'touch /out/clashing; } && '
               'scripts/build-package %s > /out/build.log 2>&1 && cp ../*.deb ../*.buildinfo /out/; }; }' % (
                   'dpkg --add-architecture %s && ' % arch if cross else '', arch))
    argv = [os.path.join(HERE, 'checks/in-fresh-root'), '--out', out]
    for variable, value in sorted(record.environment.items()):
        argv += ['--env', '%s=%s' % (variable, value)]
    argv += ['%s/%s' % (release, build_arch), 'overlay', command]
    status, said, err = run(argv)
    foreign = read_lines(os.path.join(out, 'foreign'))
    if foreign:
        raise Refused('buildinfo/' + record.name, 'names build tools that the build\'s own dependencies do not '
                      'need, and none is installed: %s' % ', '.join(foreign))
    if status != 0:
        for log in ('install.log', 'build.log'):
            if os.path.exists(os.path.join(out, log)):
                with open(os.path.join(out, log)) as stream:
                    sys.stderr.write(''.join(stream.readlines()[-30:]))
        sys.stderr.write(said[-2000:] + err[-2000:])
        sys.exit('scripts/verify-rebuild: the rebuild of %s on %s/%s failed' % (record.name, release, build_arch))
    gone = read_lines(os.path.join(out, 'unavailable'))
    why = [', '.join(gone) + ' no longer published'] if gone else []
    if os.path.exists(os.path.join(out, 'clashing')):
        why.append('the recorded versions could not be installed together')
    return out, why


def read_lines(path):
    """The lines of a file that are not blank; none where it is missing."""
    if not os.path.exists(path):
        return []
    with open(path) as stream:
        return [line.strip() for line in stream if line.strip()]


def members(deb):
    """A package's control and data members, read from dpkg-deb's tar streams without unpacking anything, with
    bounded memory and time (tar_members): {name: (type, mode, owner, size, time, link target,
    SHA-256)}. Raises ValueError, saying why, for a file that is not a package, holds more than one could, or a
    member twice."""
    found = {}
    for part, prefix in (('--ctrl-tarfile', 'DEBIAN/'), ('--fsys-tarfile', '')):
        process = subprocess.Popen(['dpkg-deb', part, deb], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        unread = None
        try:
            with tar_stream(process.stdout, UNPACKED_LIMIT) as archive:
                for member in tar_members(archive):
                    digest = hashlib.sha256()
                    for block in member_blocks(archive, member) if member.isfile() else []:
                        digest.update(block)
                    if member.name in ('.', './'):
                        continue
                    name = prefix + (member.name[2:] if member.name.startswith('./') else member.name).rstrip('/')
                    if name in found:
                        raise ValueError('it holds %s twice' % name[:80])
                    found[name] = (member.type, oct(member.mode), '%s:%s' % (member.uid, member.gid), member.size,
                                   member.mtime, member.linkname, digest.hexdigest())
        except tarfile.TarError as error:
            unread = 'its %s is no tar archive: %s' % (part[2:], error)
        finally:
            # Whatever stops the reading, dpkg-deb is waited for, and what stopped it, a stop signal included, goes on.
            process.stdout.close()
            err = process.stderr.read().decode('utf-8', 'replace')
            process.stderr.close()
            status = process.wait()
        if status != 0:
            raise ValueError('dpkg-deb cannot read it: %s' % err.strip()[:200])
        if unread:
            raise ValueError(unread)
    return found


def differences(published, rebuilt):
    """What differs between two packages: the files inside them, control files included, in content or as their
    archives list them; or their container, where every file is the same."""
    try:
        before = members(published)
    except ValueError as error:
        return ['the published package, which cannot be read as one: %s' % error]
    after = members(rebuilt)
    files = sorted(name for name in set(before) | set(after) if before.get(name) != after.get(name))
    return files or ['the package\'s container (its ar members\' headers or compression), every file being the same']


def tool_differences(record, rebuilt):
    """The build tools whose versions differ between a record and its rebuild's record."""
    now = dict(read_record(read(rebuilt), rebuilt).tools)
    before = dict(record.tools)
    return ['%s %s, rebuilt with %s' % (tool, before.get(tool, 'none'), now.get(tool, 'none'))
            for tool in sorted(set(before) | set(now)) if before.get(tool) != now.get(tool)]


def check_packages(pools, record, release, tree, scratch):
    """Rebuilds a record and compares each of its published packages; prints a line each; returns 0 where all
    match, 1 otherwise."""
    out, unavailable = rebuild(record, release, scratch)
    status = 0
    for pool in sorted(pools):
        published = tree.copy(pool, PACKAGE_LIMIT)
        rebuilt = os.path.join(out, os.path.basename(pool))
        if os.path.exists(rebuilt) and read(published) == read(rebuilt):
            print('match    %s' % pool)
            continue
        status = 1
        files = differences(published, rebuilt) if os.path.exists(rebuilt) else \
            ['the whole package: the rebuild made none']
        rebuilt_record = os.path.join(out, record.name)
        tools = tool_differences(record, rebuilt_record) if os.path.exists(rebuilt_record) else []
        if (unavailable or tools) and not files[0].startswith('the published package'):
            print('cannot confirm %s: the recorded build environment could not be had (%s); the rebuild differs '
                  'in %s; the tools that differ: %s' % (pool, '; '.join(unavailable) or 'the tools installed differ',
                                                        ', '.join(files), '; '.join(tools) or 'none'))
        else:
            print('MISMATCH %s: differs from its rebuild on %s/%s in the same environment, in %s' % (
                pool, release, record.fields.get('Build-Architecture'), ', '.join(files)))
    return status


def check_collection(collection, scratch):
    """Rebuilds the collection from a clean clone of this checkout and compares it file by file; prints its line;
    returns 0 where it matches, 1 otherwise."""
    clone = os.path.join(scratch, 'collection')
    subprocess.check_call(['git', 'clone', '--quiet', HERE, clone])
    status, out, err = run([os.path.join(clone, 'scripts/build-collection'), scratch])
    if status != 0:
        sys.exit('scripts/verify-rebuild: the collection could not be rebuilt: %s' % err.strip()[-400:])
    rebuilt = read_collection(out.strip(), os.path.basename(out.strip()))
    files = sorted(name for name in set(collection.members) | set(rebuilt.members)
                   if collection.members.get(name) != rebuilt.members.get(name))
    if files:
        print('MISMATCH %s: differs from the collection built from this checkout in %s' % (
            collection.name, ', '.join(files)))
        return 1
    print('match    %s' % collection.name)
    return 0


def main():
    """Verifies what is signed, then rebuilds and compares; prints a line a package and collection."""
    parser = argparse.ArgumentParser(prog='scripts/verify-rebuild',
                                     description='Rebuilds a published repository and compares it byte for byte.')
    parser.add_argument('--key', help='the keys to trust (default: PUBLIC-DIR/yrnagent-archive-key.asc)')
    parser.add_argument('--version', help="the version to check (default: this checkout's)")
    parser.add_argument('public', metavar='PUBLIC-DIR')
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(143))
    public = os.path.realpath(arguments.public)
    if os.path.islink(os.path.join(public, 'dists')):
        # The folder that scripts/publish-repository serves, of links through its link current: the state it serves.
        public = os.path.dirname(os.path.realpath(os.path.join(public, 'dists')))
    if not os.path.isdir(os.path.join(public, 'dists')):
        parser.error('%s is no published folder: it has no dists/' % arguments.public)
    key = os.path.abspath(arguments.key) if arguments.key else None
    subprocess.check_call(['bash', '-c', '. scripts/need.sh && need dpkg-dev distro-info-data git util-linux '
                           'gpg gpgv sqv'], cwd=HERE)
    if os.getuid() != 0:
        sys.exit('scripts/verify-rebuild: needs root, for its fresh roots')
    version = arguments.version or run(['dpkg-parsechangelog', '-S', 'Version'], cwd=HERE)[1].strip()
    scratch = tempfile.mkdtemp(prefix='yrnagentrun-rebuild.', dir='/var/tmp')
    try:
        tree = Tree(public, scratch)
        try:
            if key:
                key_file = Tree(os.path.dirname(key), scratch + '/key').copy(
                    os.path.basename(key), KEY_LIMIT)
            else:
                key_file = tree.copy(KEY_FILE, KEY_LIMIT)
            verifier = Verifier(key_file, scratch)
            print('trusting key%s %s, from %s: compare %s with what its publisher gave you' % (
                's' if len(verifier.fingerprints) > 1 else '', ' and '.join(verifier.fingerprints),
                key or os.path.join(arguments.public.rstrip('/'), KEY_FILE),
                'them' if len(verifier.fingerprints) > 1 else 'it'))
            sys.stdout.flush()
            packages = read_packages(tree, verifier)
            records, collections = read_attachments(tree, verifier)
            paired = pair(packages, records)
            known = debian_releases()
            releases = dict((name, record_release(record, known)) for name, record in records.items())
        except Refused as refusal:
            print('refused  %s' % refusal)
            return 1
        checked, newest = {}, version
        for name, found in sorted(packages.items()) + sorted(collections.items()):
            if found.version == version and name in paired:
                checked.setdefault(paired[name], []).append(name)
            elif found.version != version:
                print('not checked %s: version %s, and this checkout is %s' % (name, found.version, version))
                newest = found.version if newer(found.version, newest) else newest
        if newest != version and not arguments.version:
            print('refused  version %s is published, newer than this checkout\'s %s, and is not checked: check it '
                  'from a checkout of %s, or name this one with --version %s' % (newest, version, newest, version))
            return 1
        if not checked:
            print('refused  no package of version %s is published, and this checkout is that version' % version)
            return 1
        status = 0
        try:
            for name, pools in sorted(checked.items()):
                status |= check_packages(pools, records[name], releases[name], tree, scratch)
        except Refused as refusal:
            print('refused  %s' % refusal)
            return 1
        for name, collection in sorted(collections.items()):
            if collection.version == version:
                status |= check_collection(collection, scratch)
        return status
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
