"""Build records (.buildinfo) held to what the project builds, and the Debian release each names to rebuild in."""

import csv
import os
import re

from deb822 import NUMBER, one_stanza
from project import ARCHITECTURES, FILE_CHARACTERS, FILE_NAME, NAME, PACKAGE, SUITE, VERSION, Refused, shown, MiB

RECORD_LIMIT = MiB
# What DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES may hold: words of these characters, one blank between them.
ENVIRONMENT = {
    'DEB_BUILD_OPTIONS': re.compile(r'[a-z0-9][a-z0-9=._+-]*( [a-z0-9][a-z0-9=._+-]*)*\Z'),
    'DEB_BUILD_PROFILES': re.compile(r'[a-z0-9][a-z0-9.+-]*( [a-z0-9][a-z0-9.+-]*)*\Z'),
}
# The fields that dpkg-genbuildinfo writes, and nothing else.
RECORD_FIELDS = ('Format', 'Source', 'Binary', 'Binary-Only-Changes', 'Architecture', 'Version', 'Checksums-Md5',
                 'Checksums-Sha1', 'Checksums-Sha256', 'Build-Origin', 'Build-Architecture', 'Build-Date',
                 'Build-Kernel-Version', 'Build-Path', 'Build-Tainted-By', 'Installed-Build-Depends', 'Environment')
# What a rebuild in a fresh root (scripts/verify-rebuild) gives a build: the variables it passes and those that
# dpkg-buildpackage sets, and what dpkg-genbuildinfo finds a fresh root tainted by.
REBUILT_VARIABLES = tuple(ENVIRONMENT) + ('SOURCE_DATE_EPOCH',)
FRESH_TAINTS = ('merged-usr-via-aliased-dirs',)


class Record:
    """A build record, held to what the project builds, by its file's name and as refusals name it."""

    def __init__(self, name, fields):
        self.name, self.fields = os.path.basename(name), fields
        self.named = name
        self.files, self.tools, self.environment, self.variables = {}, [], {}, []
        self.taints = (fields.get('Build-Tainted-By') or '').split()


def read_record(data, named):
    """A build record (bytes) held to what the project builds: the fields that dpkg-genbuildinfo writes alone,
    the project's source, architectures and versions, files named as built, build tools as packages and
    versions, and the build options of the characters they allow."""
    fields = one_stanza(data, named)
    unknown = sorted(fields.spelled(name) for name in fields.names() - set(name.lower() for name in RECORD_FIELDS))
    if unknown:
        raise Refused(named, 'holds fields that no build record holds: %s' % shown(', '.join(unknown), 200))
    if fields.get('Source') != PACKAGE or not VERSION.match(fields.get('Version', '')):
        raise Refused(named, 'records a source or version that is not the project\'s')
    for field in ('Architecture', 'Build-Architecture'):
        if fields.get(field) not in ARCHITECTURES:
            raise Refused(named, '%s is %r, not one of %s' % (
                field, shown(fields.get(field)), ', '.join(ARCHITECTURES)))
    record = Record(named, fields)
    for line in (fields.get('Checksums-Sha256') or '').split('\n'):
        parts = line.split()
        if not parts and not line:
            continue
        if len(parts) != 3 or not re.match(r'[0-9a-f]{64}\Z', parts[0]) or not NUMBER.match(parts[1]) or \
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
        record.variables += [found.group(1)] if found else []
        if found and found.group(1) in ENVIRONMENT:
            if not ENVIRONMENT[found.group(1)].match(found.group(2)):
                raise Refused(named, '%s holds characters it does not allow: %r' % (
                    found.group(1), found.group(2)[:80]))
            record.environment[found.group(1)] = found.group(2)
    return record


def unconfirmable(record):
    """What of a record's build environment a rebuild in a fresh root does not give again, in words: the variables
    set beyond those it gives, and what the build machine was tainted by beyond a fresh root. A package so built
    may be rebuilt otherwise, and not confirmed."""
    found = ['%s set' % shown(name) for name in record.variables if name not in REBUILT_VARIABLES]
    taints = [taint for taint in record.taints if taint not in FRESH_TAINTS]
    return found + (['its machine tainted by %s' % shown(', '.join(taints), 200)] if taints else [])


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
