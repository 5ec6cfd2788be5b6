"""The published repository as a host reads it: each suite's InRelease (or Release and Release.gpg), its dates,
each index it lists in every form served, each package file against its index, each index stanza against the
package's own control fields, and no version spelled two ways that dpkg takes for one."""

import bz2
import gzip
import hashlib
import io
import lzma
import os
import re
import time
import zlib

from deb import control_fields, package_refusal
from deb822 import FUTURE_SECONDS, HASHES, NUMBER, RELEASE_LIMIT, one_stanza, release_files, release_time, stanzas
from project import ARCHITECTURES, PACKAGE, POOL_PATH, SUITE, VERSION, Refused, MiB
from tree import digests, read

# The fields of an index stanza that describe the file rather than the package.
FILE_FIELDS = ('Filename', 'Size', 'MD5sum', 'SHA1', 'SHA256', 'SHA512')
# Index names that a Release may list, and how each is compressed.
INDEX = re.compile(r'main/binary-([a-z0-9]+)/(Packages(\.gz|\.bz2|\.xz)?|Release)\Z')
# Each a stream read in pieces, so that an index is refused once it grows too large, however much it would.
DECOMPRESS = {'': io.BytesIO, '.gz': lambda data: gzip.GzipFile(fileobj=io.BytesIO(data)),
              '.bz2': lambda data: bz2.BZ2File(io.BytesIO(data)), '.xz': lambda data: lzma.LZMAFile(io.BytesIO(data))}
INDEX_LIMIT = 64 * MiB
PACKAGE_LIMIT = 256 * MiB


class Package:
    """A package file that the signed indexes list, as they list it."""

    def __init__(self, pool, stanza, path):
        self.pool, self.path = pool, path
        self.version, self.architecture = stanza.get('Version'), stanza.get('Architecture')
        self.sha256, self.size = stanza.get('SHA256'), int(stanza.get('Size'))
        self.suites = set()


def stanza_refusal(stanza, control):
    """Why an index stanza does not say of its package exactly what the package's own control fields say (every
    field but the file's name, size and hashes), or None."""
    said = stanza.names() - set(name.lower() for name in FILE_FIELDS)
    own = control.names()
    for name in sorted(said - own):
        return 'field %s, which the package does not have' % stanza.spelled(name)
    for name in sorted(own - said):
        return 'no field %s, which the package has' % control.spelled(name)
    for name in sorted(said):
        if stanza.get(name) != control.get(name):
            return 'field %s is %r, and the package says %r' % (stanza.spelled(name), stanza.get(name)[:80],
                                                                control.get(name)[:80])
    return None


def check_hashes(path, listed, named, why):
    """Refuses unless file path has each digest listed ({algorithm: hexadecimal})."""
    found = digests(path)
    for algorithm, digest in sorted(listed.items()):
        if found[algorithm] != digest:
            raise Refused(named, why)


def index_content(tree, suite, architecture, files, named):
    """The Packages index of one architecture: each form listed, compressed or not, that is served, copied once and
    held to its size and hashes, the same as every other once decompressed, and held to the hashes listed for the
    uncompressed index where that is not served. A form listed but not served is no fault, as apt then fetches
    another; but one must be."""
    contents, listed = {}, []
    for name in sorted(files):
        found = INDEX.match(name)
        if not found or found.group(1) != architecture or not found.group(2).startswith('Packages'):
            continue
        listed.append(name)
        relative = 'dists/%s/%s' % (suite, name)
        if tree.kind(relative) is None:
            continue
        size, hashes = files[name]
        path = tree.copy(relative, INDEX_LIMIT, size)
        check_hashes(path, hashes, relative, 'not the index that %s signs' % named)
        try:
            with DECOMPRESS[found.group(3) or ''](read(path)) as stream:
                content = stream.read(INDEX_LIMIT + 1)
        except (OSError, EOFError, ValueError, lzma.LZMAError, zlib.error):
            raise Refused(relative, 'cannot be decompressed')
        if len(content) > INDEX_LIMIT:
            raise Refused(relative, 'larger than %d bytes decompressed' % INDEX_LIMIT)
        contents[name] = content
    folder = 'dists/%s/main/binary-%s' % (suite, architecture)
    if listed and not contents:
        raise Refused(folder, 'serves none of the forms of its Packages index that %s lists' % named)
    if len(set(contents.values())) > 1:
        raise Refused(folder, 'its Packages files differ from one another once decompressed')
    content = next(iter(contents.values()), b'')
    plain = 'main/binary-%s/Packages' % architecture
    if plain in files and plain not in contents and contents:
        size, hashes = files[plain]
        if len(content) != size or any(hashlib.new(algorithm, content).hexdigest() != digest
                                       for algorithm, digest in hashes.items()):
            raise Refused(folder, 'its Packages files, once decompressed, are not the index that %s signs' % named)
    return content


def check_by_hash(tree, suite, files):
    """Refuses an index served by hash, as the Release's Acquire-By-Hash has hosts fetch it, that is not the index
    its hash names; one not served is no fault, as apt then fetches the index by its name."""
    for name, (size, listed) in sorted(files.items()):
        for algorithm, field in (('sha256', 'SHA256'), ('sha512', 'SHA512')):
            relative = 'dists/%s/%s/by-hash/%s/%s' % (suite, os.path.dirname(name), field, listed.get(algorithm))
            if algorithm in listed and tree.kind(relative) is not None:
                check_hashes(tree.copy(relative, INDEX_LIMIT, size), listed, relative,
                             'not the index %s that it names' % name)


def signed_release(tree, verifier, suite):
    """The text of a suite's Release, verified as apt verifies it, and the file that signs it: InRelease, one
    signed block and nothing else, with the Release beside it, where there is one, the very text it signs and
    Release.gpg a good signature of it; where there is no InRelease, as apt then reads them, Release and its
    signature Release.gpg."""
    inrelease, release, detached = ('dists/%s/%s' % (suite, name) for name in ('InRelease', 'Release', 'Release.gpg'))
    text = verifier.clearsigned(tree.copy(inrelease, RELEASE_LIMIT), inrelease) \
        if tree.kind(inrelease) is not None else None
    if text is None or tree.kind(release) is not None:
        copy = tree.copy(release, RELEASE_LIMIT)
        if text is not None and read(copy) != text:
            raise Refused(inrelease, 'its Release file is not the text it signs')
        if text is None or tree.kind(detached) is not None:
            verifier.detached(tree.copy(detached, RELEASE_LIMIT), copy, detached)
        if text is None:
            return read(copy), release
    return text, inrelease


def read_suite(tree, verifier, suite, packages, now):
    """Reads one suite as a host does, at time now (None: its dates are not held), adding the packages its indexes
    list to packages ({pool path: Package}); returns the files its Release lists (release_files)."""
    if not SUITE.match(suite) or tree.kind('dists/' + suite) != 'folder':
        raise Refused('dists/' + suite, 'not a release')
    text, named = signed_release(tree, verifier, suite)
    release = one_stanza(text, named)
    if suite not in (release.get('Codename'), release.get('Suite')):
        raise Refused(named, 'names release %s, not %s' % (release.get('Codename'), suite))
    if now is not None and release.get('Valid-Until') is not None and \
            release_time(release.get('Valid-Until'), 'Valid-Until', named) <= now:
        raise Refused(named, 'expired on %s (Valid-Until): hosts refuse it' % release.get('Valid-Until'))
    if now is not None and release.get('Date') is not None and \
            release_time(release.get('Date'), 'Date', named) > now + FUTURE_SECONDS:
        raise Refused(named, 'dated %s, later than this machine\'s clock: hosts refuse it as not valid yet until '
                      'then (is the publishing machine\'s clock fast?)' % release.get('Date'))
    files = release_files(release, named)
    for name in sorted(files):
        found = INDEX.match(name)
        if not found:
            raise Refused(named, 'lists %s, an index that the project does not publish' % name)
        if found.group(1) not in ARCHITECTURES:
            raise Refused(named, 'lists architecture %s, which the project does not build' % found.group(1))
    if (release.get('Acquire-By-Hash') or '').lower() == 'yes':
        check_by_hash(tree, suite, files)
    listed = set()
    for architecture in ARCHITECTURES:
        where = 'dists/%s/main/binary-%s/Packages' % (suite, architecture)
        for stanza in stanzas(index_content(tree, suite, architecture, files, named), where):
            pool = stanza.get('Filename', '')
            said = '%s, the stanza of %s %s' % (where, stanza.get('Package'), stanza.get('Version'))
            if stanza.get('Package') != PACKAGE or not POOL_PATH.match(pool) or \
                    not VERSION.match(stanza.get('Version', '')) or stanza.get('Architecture') != architecture or \
                    not NUMBER.match(stanza.get('Size') or '') or not stanza.get('SHA256'):
                raise Refused(where, 'lists a package the project does not build: %s %s %s' % (
                    stanza.get('Package'), stanza.get('Version'), pool))
            if (stanza.get('Version'), architecture) in listed:
                raise Refused(said, 'listed twice')
            listed.add((stanza.get('Version'), architecture))
            path = tree.copy(pool, PACKAGE_LIMIT, int(stanza.get('Size')))
            check_hashes(path, dict((algorithm, stanza.get(field)) for field, algorithm in HASHES.items()
                                    if stanza.get(field) is not None), pool, 'not the file that %s lists' % where)
            control = control_fields(path, pool)
            refusal = package_refusal(control) or stanza_refusal(stanza, control)
            if refusal:
                raise Refused(said, refusal)
            package = packages.setdefault(pool, Package(pool, stanza, path))
            package.suites.add(suite)
    return files


def read_packages(tree, verifier, now=None, dated=True, releases=None):
    """The packages that the repository's signed indexes list, as hosts would install them: {pool path:
    Package}, each suite read as a host does (read_suite), at time now (by default, the clock's), its dates not
    held where not dated; releases, where given, gets the files each suite's Release lists, by suite."""
    now = None if not dated else time.time() if now is None else now
    suites = tree.listdir('dists')
    if not suites:
        raise Refused('dists', 'no release is published')
    packages, releases = {}, {} if releases is None else releases
    for suite in suites:
        releases[suite] = read_suite(tree, verifier, suite, packages, now)
    spellings = {}
    for pool, package in sorted(packages.items()):
        spellings.setdefault(version_key(package.version), {}).setdefault(package.version, pool)
    for found in spellings.values():
        if len(found) > 1:
            raise Refused(sorted(found.values())[-1], 'versions %s are one version to dpkg and apt, spelled '
                          'otherwise: hosts take either for the other, and cannot be given one of them by name' %
                          ' and '.join(sorted(found)))
    return packages


def version_key(version):
    """What dpkg compares of a Debian version: two versions are one to dpkg and apt exactly where their keys are
    equal. Its epoch, then its upstream version and revision, each as parts of letters and numbers, numbers
    compared by value and none left out but a trailing zero."""
    epoch, colon, rest = version.partition(':')
    upstream, hyphen, revision = (rest if colon else version).rpartition('-')
    if not hyphen:
        upstream, revision = revision, ''

    def parts(text):
        found = tuple((letters, int(digits or 0)) for letters, digits in re.findall(r'([^0-9]*)([0-9]*)', text)
                      if letters or digits)
        return found if found != (('', 0),) else ()
    return int(epoch) if colon else 0, parts(upstream), parts(revision)
