"""The rules of the project's signed apt repository, shared by scripts/publish-repository, which makes it, and by
scripts/verify-rebuild, which checks it, so that one never takes what the other refuses.

- What the project publishes: its one package, its architectures, versions,
  file names, build records and collection tarballs (the allow-lists).
- deb822 read as apt reads it, field names in any case, and more strictly:
  whatever apt might read otherwise (a field given twice, a comment, a
  line of blanks, a carriage return) is refused.
- OpenPGP keys held to what Debian 13's apt takes, from gpg's colon
  listing read by the collection's key rules (yrnagent_key_rules.py, which
  the fleet's status holds keys to as well), and signatures verified with
  gpgv and with sqv.
- A published folder read without following links: regular files alone,
  within sizes like apt's own limits, each copied once into a scratch
  folder, where every later step reads it; tar archives read as streams,
  with bounded memory and time.
- The published repository checked as a host would read it: each InRelease
  (or Release and Release.gpg), its dates, each index against it, each
  package file against its index, each index stanza against the package's
  own control fields, and no version spelled two ways; the signed list of
  build records and collection tarballs, and what they hold.
- The switch of the link through which the repository is served.
"""

import bz2
import calendar
import csv
import datetime
import gzip
import hashlib
import importlib.util
import io
import json
import lzma
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time
import zlib

PACKAGE = 'yrnagentrun'
ARCHITECTURES = ('amd64', 'arm64')
COLLECTION = re.compile(r'yrnagentrun-agent-([0-9][A-Za-z0-9.+~-]*)\.tar\.gz\Z')
VERSION = re.compile(r'([0-9]+:)?[0-9][A-Za-z0-9.+~-]*\Z')
NAME = re.compile(r'[a-z0-9][a-z0-9+.-]*(:(amd64|arm64|all))?\Z')
SUITE = re.compile(r'[a-z]+\Z')
# A published file's name: a package's, with its version's characters, and _ between its parts.
FILE_CHARACTERS = 'A-Za-z0-9+.~_-'
FILE_NAME = re.compile(r'[a-z0-9][%s]*\.(deb|buildinfo)\Z' % FILE_CHARACTERS)
POOL_PATH = re.compile(r'pool/(?:[A-Za-z0-9+._~-]+/)*[A-Za-z0-9+._~-]+\.deb\Z')
# What DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES may hold: words of these characters, one blank between them.
ENVIRONMENT = {
    'DEB_BUILD_OPTIONS': re.compile(r'[a-z0-9][a-z0-9=._+-]*( [a-z0-9][a-z0-9=._+-]*)*\Z'),
    'DEB_BUILD_PROFILES': re.compile(r'[a-z0-9][a-z0-9.+-]*( [a-z0-9][a-z0-9.+-]*)*\Z'),
}
# The fields that dpkg-genbuildinfo writes, and nothing else.
RECORD_FIELDS = ('Format', 'Source', 'Binary', 'Binary-Only-Changes', 'Architecture', 'Version', 'Checksums-Md5',
                 'Checksums-Sha1', 'Checksums-Sha256', 'Build-Origin', 'Build-Architecture', 'Build-Date',
                 'Build-Kernel-Version', 'Build-Path', 'Build-Tainted-By', 'Installed-Build-Depends', 'Environment')
# The fields of an index stanza that describe the file rather than the package.
FILE_FIELDS = ('Filename', 'Size', 'MD5sum', 'SHA1', 'SHA256', 'SHA512')
# The hash fields of a Release's lists and of an index stanza, in any case, and their algorithms.
HASHES = {'md5sum': 'md5', 'sha1': 'sha1', 'sha256': 'sha256', 'sha512': 'sha512'}
# Index names that a Release may list, and how each is compressed.
INDEX = re.compile(r'main/binary-([a-z0-9]+)/(Packages(\.gz|\.bz2|\.xz)?|Release)\Z')
# Each a stream read in pieces, so that an index is refused once it grows too large, however much it would.
DECOMPRESS = {'': io.BytesIO, '.gz': lambda data: gzip.GzipFile(fileobj=io.BytesIO(data)),
              '.bz2': lambda data: bz2.BZ2File(io.BytesIO(data)), '.xz': lambda data: lzma.LZMAFile(io.BytesIO(data))}
# Sizes beyond which a file is refused unread: apt's own for a Release file, and generous ones for the rest.
MiB = 1 << 20
RELEASE_LIMIT = 10 * MiB
INDEX_LIMIT = 64 * MiB
PACKAGE_LIMIT = 256 * MiB
RECORD_LIMIT = MiB
KEY_LIMIT = MiB
COLLECTION_LIMIT = 64 * MiB
# The digest algorithms that a signature may use: SHA-256, SHA-384, SHA-512.
STRONG_DIGESTS = ('8', '9', '10')
# A signed state's life, and the least that a key must have left to sign it: no signature outlives its key.
VALID_DAYS = 30
REFUSED_WITHIN_DAYS = VALID_DAYS
SUMS = 'SHA256SUMS'
SUMS_LINE = re.compile(r'([0-9a-f]{64})  (buildinfo/[a-z0-9][%s]*\.buildinfo|[a-z0-9][%s]*\.tar\.gz)\Z' % (
    FILE_CHARACTERS, FILE_CHARACTERS))
KEY_FILE = 'yrnagent-archive-key.asc'


class Refused(Exception):
    """What cannot be trusted or published, naming the file or key it concerns and why."""

    def __init__(self, path, why):
        Exception.__init__(self, '%s: %s' % (path, why))


def run(argv, **options):
    """Runs argv; returns its status, output and error output, as text."""
    process = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    return process.returncode, process.stdout.decode('utf-8', 'replace'), process.stderr.decode('utf-8', 'replace')


# deb822, as apt reads it.

class Stanza:
    """One stanza's fields, in their order, looked up by name in any case as apt does."""

    def __init__(self):
        self.fields = []
        self.index = {}

    def add(self, name, value, named):
        """Adds a field; refuses a name the stanza already has, in any case."""
        if name.lower() in self.index:
            raise Refused(named, 'field %s is given twice (as %s and %s), which readers take differently' % (
                name, self.fields[self.index[name.lower()]][0], name))
        self.index[name.lower()] = len(self.fields)
        self.fields.append([name, value])

    def get(self, name, default=None):
        """The value of field name, in any case, or default."""
        found = self.index.get(name.lower())
        return default if found is None else self.fields[found][1]

    def names(self):
        """The fields' names, in lower case."""
        return set(self.index)

    def spelled(self, name):
        """Field name as this stanza spells it."""
        return self.fields[self.index[name.lower()]][0]


FIELD_NAME = re.compile(r'[!-9;-~]+\Z')
# What apt strips around a value: spaces and tabs alone, whatever else Unicode takes for blank.
BLANKS = ' \t'


def stanzas(data, named):
    """The stanzas of deb822 data (bytes); refuses whatever apt might read otherwise than this does."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        raise Refused(named, 'not UTF-8 text')
    if '\0' in text or '\r' in text:
        raise Refused(named, 'holds a NUL byte or a carriage return')
    found, current, field = [], None, None
    lines = text.split('\n')
    if lines[-1] == '':
        lines.pop()
    for number, line in enumerate(lines, 1):
        where = '%s, line %d' % (named, number)
        if line == '':
            current = field = None
        elif not line.strip(BLANKS):
            raise Refused(where, 'a line of blanks alone, which readers take differently')
        elif line[0] in ' \t':
            if field is None:
                raise Refused(where, 'a continuation line with no field before it')
            field[1] += '\n' + line.rstrip(BLANKS)
        elif line[0] in '#-':
            raise Refused(where, 'a comment or a line beginning with a dash, which readers take differently')
        else:
            name, colon, value = line.partition(':')
            if not colon or not FIELD_NAME.match(name):
                raise Refused(where, 'a line that is no field: %r' % line[:60])
            if current is None:
                current = Stanza()
                found.append(current)
            current.add(name, value.strip(BLANKS), named)
            field = current.fields[-1]
    return found


def one_stanza(data, named):
    """The one stanza of deb822 data; refuses none or more."""
    found = stanzas(data, named)
    if len(found) != 1:
        raise Refused(named, 'holds %d stanzas, not one' % len(found))
    return found[0]


def release_files(release, named):
    """The files a Release lists: {name: (size, {algorithm: hexadecimal digest})}; each with a SHA-256, one size,
    and listed once in each list."""
    files = {}
    for field, algorithm in HASHES.items():
        value = release.get(field)
        if value is None:
            continue
        length = len(hashlib.new(algorithm).hexdigest())
        for line in value.split('\n'):
            if not line.strip():
                continue
            parts = line.split()
            if len(parts) != 3 or not re.match(r'[0-9a-f]{%d}\Z' % length, parts[0]) or not parts[1].isdigit():
                raise Refused(named, 'a %s line that is not one: %r' % (release.spelled(field), line[:80]))
            size, found = files.setdefault(parts[2], (int(parts[1]), {}))
            if size != int(parts[1]) or algorithm in found:
                raise Refused(named, '%s is listed twice, or with two sizes' % parts[2])
            found[algorithm] = parts[0]
    for name, (_, listed) in sorted(files.items()):
        if 'sha256' not in listed:
            raise Refused(named, '%s is listed with no SHA-256' % name)
    return files


# A Release's date as apt reads it: in UTC, named so or as a zero offset; apt refuses a Release dated in another zone.
MONTHS = 'Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec'.split()
RELEASE_DATE = re.compile(r'(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]{1,2}) (%s) ([0-9]{4}) '
                          r'([0-9]{2}):([0-9]{2}):([0-9]{2}) (UTC|GMT|Z|[+-]?0+)\Z' % '|'.join(MONTHS))
# How far in the future apt takes a Release's Date to be (its Acquire::Max-FutureTime).
FUTURE_SECONDS = 10


def release_time(value, field, named):
    """The time (seconds since the epoch) of a Release's date field; refuses one that apt would not read."""
    found = RELEASE_DATE.match(value)
    try:
        if not found:
            raise ValueError(value)
        numbers = [int(part) for part in found.group(4, 2, 5, 6, 7)]
        return calendar.timegm(datetime.datetime(numbers[0], MONTHS.index(found.group(3)) + 1, *numbers[1:])
                               .timetuple())
    except (ValueError, OverflowError):
        raise Refused(named, '%s is not a date in UTC as apt reads it, which then refuses the repository: %r' % (
            field, value[:60]))


def release_date(when):
    """A Release date of time when, as apt and aptly write them."""
    return time.strftime('%a, %d %b %Y %H:%M:%S UTC', time.gmtime(when))


def with_valid_until(release, until):
    """Release text (bytes) with a Valid-Until field of time until after its Date field."""
    lines = release.split(b'\n')
    dated = [index for index, line in enumerate(lines) if line.startswith(b'Date: ')]
    if len(dated) != 1 or any(line.lower().startswith(b'valid-until:') for line in lines):
        raise Refused('Release', 'no single Date field to follow, or a Valid-Until already')
    lines.insert(dated[0] + 1, b'Valid-Until: ' + release_date(until).encode())
    return b'\n'.join(lines)


# Keys, from gpg's colon listing (gpg --with-colons --fixed-list-mode --list-sigs), read by the collection's rules,
# which the fleet's status holds keys to as well; and the switch, made by the collection's durable writes: each one
# file, loaded from this checkout by its path.

def collection_module(folder, name):
    """The collection's module name, in ansible/plugins/folder, as a module; it imports nothing of the collection."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ansible', 'plugins', folder,
                        name + '.py')
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


key_rules = collection_module('module_utils', 'yrnagent_key_rules')
durable = collection_module('module_utils', 'yrnagent_durable')
Key, keys_from_colons, DAY = key_rules.Key, key_rules.keys_from_colons, key_rules.DAY

ALGORITHMS = "; Debian 13's apt takes Ed25519, NIST P-256, P-384 or P-521, or RSA of 2048 bits or more"
DIGESTS = "; Debian 13's apt takes SHA-256 or better"
DIGEST_NAMES = {'1': 'MD5', '2': 'SHA-1', '3': 'RIPEMD-160', '11': 'SHA-224'}


def unaccepted(part):
    """What is wrong with a key of this algorithm, size and curve for Debian 13's apt; '' for nothing."""
    algorithm, bits, curve = part['algorithm'], part['bits'], part['curve']
    if algorithm in ('1', '3'):
        return '' if bits >= 2048 else 'RSA of %d bits' % bits
    if algorithm == '22':
        return '' if curve.lower() == 'ed25519' else 'EdDSA over ' + curve
    if algorithm == '27':
        return ''
    if algorithm == '19':
        return '' if re.match(r'nistp(256|384|521)\Z', curve) else 'ECDSA over ' + curve
    if algorithm == '17':
        return 'DSA'
    return 'of algorithm %s%s' % (algorithm, ' over ' + curve if curve else '')


def strong(digest):
    """Whether a binding signature's digest algorithm is SHA-256 or better."""
    return digest in ('8', '9', '10', '12', '14')


def digest_name(digest):
    """A digest algorithm's name, or its number."""
    return DIGEST_NAMES.get(digest, 'digest algorithm %s' % digest)


def signers(key):
    """The parts of key that gpg may sign with: the primary where it can sign, and each signing subkey that is
    neither expired nor revoked."""
    found = [key.primary] if 's' in key.primary['capabilities'] else []
    return found + [sub for sub in key.subkeys if 's' in sub['capabilities'] and sub['validity'] not in 'erid']


def key_refusal(key):
    """Why Debian 13's apt would not take key's signatures, or None: a primary key revoked, expired or of an
    algorithm it refuses; a user ID bound over less than SHA-256; no signing key, or one of a refused algorithm
    or bound over less than SHA-256."""
    if key.primary['validity'] == 'r':
        return 'is revoked'
    if key.primary['validity'] == 'e':
        return 'has expired'
    if unaccepted(key.primary):
        return 'is ' + unaccepted(key.primary) + ALGORITHMS
    bound = [uid for uid in key.uids if uid['validity'] != 'r']
    if not bound:
        return 'has no user ID that is not revoked'
    for uid in bound:
        if not strong(uid['digest']):
            return 'binds its user ID "%s" by a signature over %s%s' % (uid['text'], digest_name(uid['digest']),
                                                                         DIGESTS)
    able = signers(key)
    if not able:
        return 'has no key that can sign and is neither expired nor revoked'
    for sub in able:
        if sub is key.primary:
            continue
        if unaccepted(sub):
            return 'has a signing subkey %s that is %s%s' % (sub['fingerprint'], unaccepted(sub), ALGORITHMS)
        if not strong(sub['digest']):
            return 'binds its signing subkey %s by a signature over %s%s' % (sub['fingerprint'],
                                                                            digest_name(sub['digest']), DIGESTS)
    return None


def expiry_refusal(key, now):
    """(refusal, warning) for key's expiry at time now, by the key that gpg signs with (key_rules.signing_part):
    refused where it signs with none, or can sign for 30 days or less, so that no signature it makes expires
    before the Valid-Until it signs; warned of within 90 days; each naming the date. None where not."""
    chosen = key_rules.signing_part(key, now)
    if chosen is None:
        return 'has no key that gpg can sign with now: each is expired, revoked or without its secret key', None
    until = key_rules.signs_until(key, now)
    if not key_rules.warned(until, now):
        return None, None
    by = '' if chosen is key.primary else ' (by its signing subkey %s, which gpg signs with)' % chosen['fingerprint']
    if until - now <= REFUSED_WITHIN_DAYS * DAY:
        return ('can sign only until %s, within %d days%s, and what it signs would be refused before its '
                'Valid-Until: extend its expiry (gpg --quick-set-expire) or move to another key' % (
                    key_rules.day(until), REFUSED_WITHIN_DAYS, by)), None
    return None, 'key %s can sign only until %s, within %d days%s: extend its expiry or move to another key' % (
        key.fingerprint, key_rules.day(until), key_rules.WARNED_WITHIN_DAYS, by)


# A published folder, read without following links.

class Tree:
    """A folder whose files are read as regular files alone, never through a link, within a size, each copied once
    into a scratch folder that every later step reads."""

    def __init__(self, root, scratch):
        self.root, self.scratch, self.copies = root, scratch, {}

    @staticmethod
    def parts(relative):
        """The components of a relative path; refuses an empty one, . or .."""
        parts = relative.split('/')
        if any(part in ('', '.', '..') for part in parts):
            raise Refused(relative, 'not a path inside the published folder')
        return parts

    def folder(self, relative):
        """A descriptor of folder relative ('' for the root), reached without following a link; None where it is
        missing."""
        descriptor = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for part in self.parts(relative) if relative else []:
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=descriptor)
            except FileNotFoundError:
                os.close(descriptor)
                return None
            except OSError:
                os.close(descriptor)
                raise Refused(relative, 'not a folder (a link, or a file of another kind)')
            os.close(descriptor)
            descriptor = inner
        return descriptor

    def listdir(self, relative):
        """The names in folder relative, sorted; empty where it is missing."""
        descriptor = self.folder(relative)
        if descriptor is None:
            return []
        try:
            return sorted(os.listdir(descriptor))
        finally:
            os.close(descriptor)

    def kind(self, relative):
        """'file', 'folder', 'other' (a link, FIFO, device or socket) or None for what relative names."""
        head, _, name = relative.rpartition('/')
        descriptor = self.folder(head)
        if descriptor is None:
            return None
        try:
            mode = os.stat(name, dir_fd=descriptor, follow_symlinks=False).st_mode
        except FileNotFoundError:
            return None
        finally:
            os.close(descriptor)
        return 'file' if stat.S_ISREG(mode) else 'folder' if stat.S_ISDIR(mode) else 'other'

    def copy(self, relative, limit, size=None):
        """The path of the scratch copy of file relative, made once: refused unless it is a regular file, reached
        through no link, of size bytes where given, and of limit bytes at most."""
        if relative in self.copies:
            path = self.copies[relative]
            if size is not None and os.path.getsize(path) != size:
                raise Refused(relative, 'its size is not the %d bytes listed' % size)
            return path
        head, _, name = relative.rpartition('/')
        descriptor = self.folder(head)
        if descriptor is None:
            raise Refused(relative, 'missing')
        try:
            # O_PATH opens nothing, a device or FIFO included; the file is opened for reading only once it is
            # known to be regular, and is held to that again once open.
            try:
                probe = os.open(name, os.O_PATH | os.O_NOFOLLOW, dir_fd=descriptor)
            except FileNotFoundError:
                raise Refused(relative, 'missing')
            try:
                if not stat.S_ISREG(os.fstat(probe).st_mode):
                    raise Refused(relative, 'not a regular file (a link, FIFO, device or folder)')
            finally:
                os.close(probe)
            try:
                stream = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=descriptor)
            except OSError as error:
                raise Refused(relative, 'changed into what is not a regular file while it was read: %s' % (
                    error.strerror))
        finally:
            os.close(descriptor)
        path = os.path.join(self.scratch, 'tree', relative)
        try:
            found = os.fstat(stream)
            if not stat.S_ISREG(found.st_mode):
                raise Refused(relative, 'not a regular file (a link, FIFO, device or folder)')
            if size is not None and found.st_size != size:
                raise Refused(relative, 'its size, %d bytes, is not the %d listed' % (found.st_size, size))
            if found.st_size > limit:
                raise Refused(relative, 'larger than %d bytes' % limit)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            written = 0
            with open(path, 'wb') as out:
                while True:
                    block = os.read(stream, min(MiB, limit + 1 - written))
                    if not block:
                        break
                    written += len(block)
                    if written > limit:
                        raise Refused(relative, 'larger than %d bytes' % limit)
                    out.write(block)
            if size is not None and written != size:
                raise Refused(relative, 'changed while it was read')
        finally:
            os.close(stream)
        self.copies[relative] = path
        return path


def digests(path):
    """The MD5, SHA-1, SHA-256 and SHA-512 of a file, in hexadecimal, by algorithm."""
    found = dict((algorithm, hashlib.new(algorithm)) for algorithm in ('md5', 'sha1', 'sha256', 'sha512'))
    with open(path, 'rb') as stream:
        for block in iter(lambda: stream.read(MiB), b''):
            for digest in found.values():
                digest.update(block)
    return dict((algorithm, digest.hexdigest()) for algorithm, digest in found.items())


def sha256(path):
    """The SHA-256 of a file, in hexadecimal."""
    return digests(path)['sha256']


def read(path):
    """The bytes of a (scratch) file."""
    with open(path, 'rb') as stream:
        return stream.read()


# Signatures.

def split_clearsigned(content):
    """The text and the signature of clear-signed content (bytes), as apt splits an InRelease: one clear-signed
    block and nothing else, Hash headers alone, dash escapes removed, without the line break before the
    signature; raises ValueError, saying why, for anything else."""
    lines = content.split(b'\n')
    if lines[-1] == b'':
        lines.pop()
    if not lines or lines[0] != b'-----BEGIN PGP SIGNED MESSAGE-----':
        raise ValueError('it does not begin with a clear-signed block')
    index = 1
    while index < len(lines) and lines[index].startswith(b'Hash: '):
        index += 1
    if index >= len(lines) or lines[index] != b'':
        raise ValueError('its armor headers are not Hash headers ended by a blank line')
    text = []
    for index in range(index + 1, len(lines)):
        line = lines[index]
        if line == b'-----BEGIN PGP SIGNATURE-----':
            break
        if line.startswith(b'-') and not line.startswith(b'- '):
            raise ValueError('its text holds a line beginning with a dash that is not escaped')
        text.append(line[2:] if line.startswith(b'- ') else line)
    else:
        raise ValueError('it holds no signature')
    signature = lines[index:]
    if signature[-1] != b'-----END PGP SIGNATURE-----' or \
            any(line.startswith(b'-----') for line in signature[1:-1]):
        raise ValueError('it holds more than one signature block, or text after it')
    return b'\n'.join(text), b'\n'.join(signature) + b'\n'


def key_file_fingerprints(path, scratch):
    """The primary fingerprints in an OpenPGP key file, read by gpg in a home of its own; refuses a file that
    holds anything else."""
    home = tempfile.mkdtemp(dir=scratch)
    status, out, _ = run(['gpg', '--batch', '--quiet', '--with-colons', '--show-keys', path],
                           env=dict(os.environ, GNUPGHOME=home))
    shutil.rmtree(home, ignore_errors=True)
    keys = keys_from_colons(out)
    if status != 0 or not keys or any(line.startswith(('sec:', 'ssb:')) for line in out.splitlines()):
        raise Refused(os.path.basename(path), 'not OpenPGP public keys alone')
    return [key.fingerprint for key in keys]


class Verifier:
    """The keys to trust, from an ASCII-armoured key file, and the signatures they make, checked with gpgv and
    with sqv as apt checks them. With every, each of the keys must have signed; otherwise one of them, as a host
    that trusts them all requires. With lapsed, a good signature by a key that has expired since counts too: it
    still shows what was signed, as a state is read before it is signed anew."""

    def __init__(self, key_file, scratch, every=False, lapsed=False):
        self.key_file, self.scratch, self.every, self.lapsed = key_file, scratch, every, lapsed
        self.fingerprints = key_file_fingerprints(key_file, scratch)
        self.keyring = os.path.join(tempfile.mkdtemp(dir=scratch), 'trusted.gpg')
        with open(key_file, 'rb') as stream, open(self.keyring, 'wb') as keyring:
            if subprocess.call(['gpg', '--batch', '--dearmor'], stdin=stream, stdout=keyring) != 0:
                raise Refused(key_file, 'gpg cannot read it')

    def detached(self, signature, path, named):
        """The fingerprints of the trusted keys that made good signatures of path; refuses a bad one, one over
        less than SHA-256, and too few. As apt does, a signature by a key expired or revoked is left aside, not
        refused, where enough others are good."""
        status, out, err = run(['gpgv', '--status-fd', '1', '--keyring', self.keyring, signature, path])
        good, said, seen = set(), None, []
        for line in out.splitlines():
            words = line.split()[1:]
            if words and words[0] in ('GOODSIG', 'BADSIG', 'EXPSIG', 'EXPKEYSIG', 'REVKEYSIG', 'ERRSIG'):
                said = words[0]
                seen.append('%s by %s' % tuple(words[:2]))
            if said == 'BADSIG':
                raise Refused(named, 'gpgv finds a signature it does not accept (%s)' % seen[-1])
            if words and words[0] == 'VALIDSIG':
                if words[8] not in STRONG_DIGESTS:
                    raise Refused(named, 'signed by %s over digest algorithm %s; SHA-256 or better is needed' % (
                        words[-1], words[8]))
                if said == 'GOODSIG' or self.lapsed and said == 'EXPKEYSIG':
                    good.add(words[-1])
        wanted = set(self.fingerprints) if self.every else None
        if not good or (wanted and good != wanted):
            missing = ', '.join(sorted((wanted or set(self.fingerprints)) - good))
            raise Refused(named, 'gpgv does not accept its signature: no good signature by %s (%s) %s' % (
                missing, ', '.join(seen) or 'none', ' '.join(err.strip().split('\n')[-2:])))
        status, out, err = run(['sqv', '--keyring', self.key_file, '--signatures', str(len(good)), signature, path])
        if status != 0 or not good <= set(out.split()):
            raise Refused(named, 'sqv does not accept its signature: %s' % ' '.join(err.strip().split('\n')[:2]))
        return good

    def clearsigned(self, path, named):
        """The text that clear-signed file path signs, verified as apt verifies an InRelease: one signed block and
        nothing else, split afresh, its signatures good for gpgv and for sqv, and the very text gpgv finds signed."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        text, signature, verified = (os.path.join(folder, name) for name in ('text', 'signature', 'verified'))
        try:
            parts = split_clearsigned(read(path))
        except ValueError as error:
            raise Refused(named, 'not one clear-signed block and nothing else: %s' % error)
        for name, content in zip((text, signature), parts):
            with open(name, 'wb') as stream:
                stream.write(content)
        self.detached(signature, text, named)
        run(['gpgv', '--keyring', self.keyring, '--output', verified, path])
        if not os.path.exists(verified) or read(verified) != parts[0] + b'\n':
            raise Refused(named, 'it holds other text than gpgv finds signed')
        shutil.rmtree(folder)
        return parts[0] + b'\n'


# The published repository, as a host reads it.

class Package:
    """A package file that the signed indexes list, as they list it."""

    def __init__(self, pool, stanza, path):
        self.pool, self.path = pool, path
        self.version, self.architecture = stanza.get('Version'), stanza.get('Architecture')
        self.sha256, self.size = stanza.get('SHA256'), int(stanza.get('Size'))
        self.suites = set()


def control_fields(path, named):
    """The control fields of a package file, read by dpkg-deb."""
    status, out, err = run(['dpkg-deb', '--info', path, 'control'])
    if status != 0:
        raise Refused(named, 'dpkg-deb cannot read it: %s' % err.strip()[:200])
    return one_stanza(out.encode('utf-8'), named + ' (its control file)')


def package_refusal(control):
    """Why a package whose control fields are these is not one the project publishes, or None."""
    name, architecture = control.get('Package'), control.get('Architecture')
    if name != PACKAGE:
        if name and name.endswith('-dbgsym'):
            return 'is %s, debug symbols, which are not published; give %s\'s own .deb alone' % (name, PACKAGE)
        return 'is package %s, not %s, the only one the project publishes' % (name, PACKAGE)
    if control.get('Source', PACKAGE).split(' ')[0] != PACKAGE:
        return 'is built from source %s, not %s' % (control.get('Source'), PACKAGE)
    if architecture not in ARCHITECTURES:
        return 'is for architecture %s, which the project does not build (%s)' % (architecture,
                                                                                   ', '.join(ARCHITECTURES))
    if not VERSION.match(control.get('Version', '')):
        return 'has a version that is not one: %r' % control.get('Version', '')[:60]
    return None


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
    """Reads one suite as a host does, adding the packages its indexes list to packages ({pool path: Package})."""
    if not SUITE.match(suite) or tree.kind('dists/' + suite) != 'folder':
        raise Refused('dists/' + suite, 'not a release')
    text, named = signed_release(tree, verifier, suite)
    release = one_stanza(text, named)
    if suite not in (release.get('Codename'), release.get('Suite')):
        raise Refused(named, 'names release %s, not %s' % (release.get('Codename'), suite))
    if release.get('Valid-Until') is not None and \
            release_time(release.get('Valid-Until'), 'Valid-Until', named) <= now:
        raise Refused(named, 'expired on %s (Valid-Until): hosts refuse it' % release.get('Valid-Until'))
    if release.get('Date') is not None and release_time(release.get('Date'), 'Date', named) > now + FUTURE_SECONDS:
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
                    not (stanza.get('Size') or '').isdigit() or not stanza.get('SHA256'):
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


def read_packages(tree, verifier, now=None):
    """The packages that the repository's signed indexes list, as hosts would install them: {pool path:
    Package}, each suite read as a host does (read_suite)."""
    now = time.time() if now is None else now
    suites = tree.listdir('dists')
    if not suites:
        raise Refused('dists', 'no release is published')
    packages = {}
    for suite in suites:
        read_suite(tree, verifier, suite, packages, now)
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


class Record:
    """A build record, held to what the project builds, by its file's name and as refusals name it."""

    def __init__(self, name, fields):
        self.name, self.fields = os.path.basename(name), fields
        self.named = name
        self.files, self.tools, self.environment = {}, [], {}


def read_record(data, named):
    """A build record (bytes) held to what the project builds: the fields that dpkg-genbuildinfo writes alone,
    the project's source, architectures and versions, files named as built, build tools as packages and
    versions, and the build options of the characters they allow."""
    fields = one_stanza(data, named)
    unknown = sorted(fields.spelled(name) for name in fields.names() - set(name.lower() for name in RECORD_FIELDS))
    if unknown:
        raise Refused(named, 'holds fields that no build record holds: %s' % ', '.join(unknown))
    if fields.get('Source') != PACKAGE or not VERSION.match(fields.get('Version', '')):
        raise Refused(named, 'records a source or version that is not the project\'s')
    for field in ('Architecture', 'Build-Architecture'):
        if fields.get(field) not in ARCHITECTURES:
            raise Refused(named, '%s is %r, not one of %s' % (field, fields.get(field), ', '.join(ARCHITECTURES)))
    record = Record(named, fields)
    for line in (fields.get('Checksums-Sha256') or '').split('\n'):
        parts = line.split()
        if not parts and not line:
            continue
        if len(parts) != 3 or not re.match(r'[0-9a-f]{64}\Z', parts[0]) or not parts[1].isdigit() or \
                not FILE_NAME.match(parts[2]):
            raise Refused(named, 'a checksum line that is not a SHA-256, a size and a file name of the characters '
                          '%s: %r' % (FILE_CHARACTERS, line.strip()[:200]))
        record.files[parts[2]] = (parts[0], int(parts[1]))
    for entry in (fields.get('Installed-Build-Depends') or '').split('\n'):
        if not entry.strip():
            continue
        found = re.match(r'(\S+) \(= (\S+)\),?\Z', entry.strip())
        if not found or not NAME.match(found.group(1)) or not VERSION.match(found.group(2)):
            raise Refused(named, 'a build tool that is not a package and version: %r' % entry[:80])
        record.tools.append((found.group(1), found.group(2)))
    for line in (fields.get('Environment') or '').split('\n'):
        found = re.match(r'([A-Z_][A-Z0-9_]*)="(.*)"\Z', line.strip())
        if found and found.group(1) in ENVIRONMENT:
            if not ENVIRONMENT[found.group(1)].match(found.group(2)):
                raise Refused(named, '%s holds characters it does not allow: %r' % (found.group(1),
                                                                                 found.group(2)[:80]))
            record.environment[found.group(1)] = found.group(2)
    return record


def debian_releases():
    """The codenames of Debian's releases, by major version, from distro-info-data."""
    with open('/usr/share/distro-info/debian.csv') as stream:
        return dict((row['version'].split('.')[0], row['series']) for row in csv.DictReader(stream)
                    if row['version'] and SUITE.match(row['series']))


def record_release(record, releases):
    """The codename of the Debian release that a record names through its base-files, one of releases ({major
    version: codename}); refuses a record that names none, which could not be rebuilt."""
    base = [version for tool, version in record.tools if tool.split(':')[0] == 'base-files']
    major = re.match(r'(\d+)', base[0]).group(1) if base else None
    if major not in releases:
        raise Refused(record.named, 'names no Debian release known here to rebuild it in (base-files %s)' % (
            base or ['none'])[0])
    return releases[major]


class Collection:
    """A collection tarball: its version, and its members {name: (type, mode, content digest)}."""

    def __init__(self, name, version, members):
        self.name, self.version, self.members = name, version, members


def read_collection(path, name):
    """A collection tarball of the project, named for its version, read without unpacking, with bounded memory and
    time (tar_members): members inside it, each once, files and folders alone, within limits, and a MANIFEST.json
    naming yrnagentrun.agent at that version."""
    found = COLLECTION.match(name)
    if not found:
        raise Refused(name, 'not named yrnagentrun-agent-VERSION.tar.gz')
    members, manifest = {}, b''
    try:
        with gzip.open(path) as packed, tar_stream(packed, 4 * COLLECTION_LIMIT) as archive:
            for member in tar_members(archive):
                parts, key = member.name.split('/'), member.name.rstrip('/')
                if member.name.startswith('/') or '..' in parts or not (member.isfile() or member.isdir()):
                    raise Refused(name, 'holds %s, which is not a file or folder inside it' % member.name[:80])
                if key in members:
                    raise Refused(name, 'holds %s twice, which readers take differently' % key[:80])
                if key == 'MANIFEST.json' and member.size > RECORD_LIMIT:
                    raise Refused(name, 'holds a MANIFEST.json of more than %d bytes' % RECORD_LIMIT)
                digest = hashlib.sha256()
                stream = archive.extractfile(member) if member.isfile() else io.BytesIO()
                for block in iter(lambda: stream.read(MiB), b''):
                    digest.update(block)
                    manifest += block if key == 'MANIFEST.json' else b''
                members[key] = ('file' if member.isfile() else 'folder', member.mode, digest.hexdigest())
    except ValueError as error:
        raise Refused(name, 'holds more than a collection does: %s' % error)
    except (tarfile.TarError, OSError, EOFError, zlib.error) as error:
        raise Refused(name, 'not a gzip-compressed tar archive: %s' % error)
    try:
        info = json.loads(manifest.decode('utf-8'))['collection_info'] if 'MANIFEST.json' in members else None
        said = (info.get('namespace'), info.get('name'), info.get('version'))
    except (AttributeError, ValueError, TypeError, KeyError):
        raise Refused(name, 'holds no MANIFEST.json with its collection_info')
    if said != ('yrnagentrun', 'agent', found.group(1)):
        raise Refused(name, 'is %s.%s %s by its MANIFEST.json, not yrnagentrun.agent %s' % (
            said + (found.group(1),)))
    return Collection(name, found.group(1), members)


# Tar archives, a package's members or a collection, read from a stream with bounded memory and time.

MEMBERS_LIMIT = 10000
# The most that tarfile may hold of one header: a long name or link target, or an extended header.
HEADER_LIMIT = MiB
LONG_HEADERS = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.XGLTYPE,
                tarfile.SOLARIS_XHDTYPE)


class Limited:
    """A stream of which no more than limit bytes are read: ValueError beyond."""

    def __init__(self, stream, limit):
        self.stream, self.limit, self.given = stream, limit, 0

    def read(self, size=-1):
        """At most size bytes, or all; ValueError once more than limit are read in all."""
        data = self.stream.read(self.limit + 1 - self.given if size is None or size < 0 else size)
        self.given += len(data)
        if self.given > self.limit:
            raise ValueError('it unpacks to more than %d bytes' % self.limit)
        return data


class Header(tarfile.TarInfo):
    """A member's header, which tarfile holds whole in memory: refused before it is read where it is a long name,
    link target or extended header of more than HEADER_LIMIT bytes, or describes a sparse file, whose map tarfile
    would hold whole. Nothing that the project builds holds either."""

    def _proc_member(self, tarfile_):
        if self.type in LONG_HEADERS and self.size > HEADER_LIMIT:
            raise ValueError('it holds a header of %d bytes, more than %d' % (self.size, HEADER_LIMIT))
        if self.type == tarfile.GNUTYPE_SPARSE:
            self.sparse_refused()
        return tarfile.TarInfo._proc_member(self, tarfile_)

    @staticmethod
    def sparse_refused(*arguments):
        """Refuses a sparse file."""
        raise ValueError('it holds a sparse file')

    _proc_gnusparse_00 = _proc_gnusparse_01 = _proc_gnusparse_10 = sparse_refused


def tar_stream(stream, limit):
    """A tar archive read from stream, of limit bytes at most, headers and members together (Limited, Header)."""
    return tarfile.open(fileobj=Limited(stream, limit), mode='r|', tarinfo=Header)


def tar_members(archive):
    """The members of a tar_stream, one at a time, each forgotten once the next is read, which tarfile would keep;
    ValueError beyond MEMBERS_LIMIT."""
    count = 0
    while True:
        member = archive.next()
        if member is None:
            return
        count += 1
        if count > MEMBERS_LIMIT:
            raise ValueError('it holds more than %d members' % MEMBERS_LIMIT)
        yield member
        archive.members = []


def sums_text(entries):
    """The signed list's text: a line 'SHA-256  NAME' for each (name, SHA-256), sorted, as sha256sum checks it."""
    return ''.join('%s  %s\n' % (digest, name) for name, digest in sorted(entries)).encode()


def read_sums(tree, verifier):
    """The signed list of build records and collection tarballs: {name: SHA-256}; every build record and tarball
    published listed, and nothing else."""
    published = ['buildinfo/' + name for name in tree.listdir('buildinfo')] + \
        [name for name in tree.listdir('') if name.endswith('.tar.gz')]
    if tree.kind(SUMS) is None and not published:
        return {}
    path = tree.copy(SUMS, RECORD_LIMIT)
    verifier.detached(tree.copy(SUMS + '.asc', RECORD_LIMIT), path, SUMS + '.asc')
    listed = {}
    for number, line in enumerate(read(path).decode('ascii', 'replace').split('\n')[:-1], 1):
        found = SUMS_LINE.match(line)
        if not found or found.group(2) in listed:
            named = line[66:] if re.match(r'[0-9a-f]{64}  ', line) else line
            raise Refused('%s, line %d' % (SUMS, number), '%r is not a build record or tarball, named with the '
                          'characters %s, listed once with its SHA-256' % (named[:200], FILE_CHARACTERS))
        listed[found.group(2)] = found.group(1)
    for name in sorted(set(published) ^ set(listed)):
        raise Refused(name, 'published and not in %s' % SUMS if name in published else 'in %s and not published' % SUMS)
    return listed


def read_attachments(tree, verifier):
    """The build records {name: Record} and collection tarballs {name: Collection} that the signed list names,
    each checked against it and held to what the project builds."""
    records, collections = {}, {}
    for name, digest in sorted(read_sums(tree, verifier).items()):
        path = tree.copy(name, COLLECTION_LIMIT if name.endswith('.tar.gz') else RECORD_LIMIT)
        if sha256(path) != digest:
            raise Refused(name, 'not the file that %s lists' % SUMS)
        if name.startswith('buildinfo/'):
            records[name[len('buildinfo/'):]] = read_record(read(path), name)
        else:
            collections[name] = read_collection(path, name)
    return records, collections


def pair(packages, records):
    """Each published package with the record that names it: {pool path: record name}; refuses a package with
    none, and a record of the package whose file is not published."""
    paired = {}
    for pool, package in sorted(packages.items()):
        names = [name for name, record in sorted(records.items())
                 if record.files.get(os.path.basename(pool)) == (package.sha256, package.size)]
        if not names:
            raise Refused(pool, 'no signed build record names this file')
        paired[pool] = names[0]
    published = set(os.path.basename(pool) for pool in packages)
    for name, record in sorted(records.items()):
        for file_name in sorted(record.files):
            if file_name.startswith(PACKAGE + '_') and file_name.endswith('.deb') and file_name not in published:
                raise Refused('buildinfo/' + name, 'records %s, which the signed indexes do not list' % file_name)
    return paired


# Before the switch: what is published is on disk before the link that serves it changes.

def flush(folder):
    """Has the file system that holds folder write everything to disk."""
    subprocess.check_call(['sync', '-f', folder])
