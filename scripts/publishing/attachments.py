"""What is published beside the repository's indexes and bound to its key by a signed list alone: the build records
and the collection tarballs, listed with their SHA-256 in SHA256SUMS; each package paired with its record."""

import gzip
import hashlib
import json
import os
import re
import tarfile
import zlib

from project import COLLECTION, FILE_CHARACTERS, PACKAGE, SUMS, Refused, shown, MiB
from records import RECORD_LIMIT, read_record
from tar import member_blocks, tar_members, tar_stream
from tree import read, sha256

COLLECTION_LIMIT = 64 * MiB
SUMS_LINE = re.compile(r'([0-9a-f]{64})  (buildinfo/[a-z0-9][%s]*\.buildinfo|[a-z0-9][%s]*\.tar\.gz)\Z' % (
    FILE_CHARACTERS, FILE_CHARACTERS))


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
                    raise Refused(name, 'holds %s, which is not a file or folder inside it' % shown(member.name))
                if key in members:
                    raise Refused(name, 'holds %s twice, which readers take differently' % shown(key))
                if key == 'MANIFEST.json' and member.size > RECORD_LIMIT:
                    raise Refused(name, 'holds a MANIFEST.json of more than %d bytes' % RECORD_LIMIT)
                digest = hashlib.sha256()
                for block in member_blocks(archive, member) if member.isfile() else []:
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
    except (AttributeError, ValueError, TypeError, KeyError, RecursionError):
        raise Refused(name, 'holds no MANIFEST.json with its collection_info')
    if said != ('yrnagentrun', 'agent', found.group(1)):
        raise Refused(name, 'is %s.%s %s by its MANIFEST.json, not yrnagentrun.agent %s' % (
            tuple(shown(part) for part in said) + (found.group(1),)))
    return Collection(name, found.group(1), members)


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
