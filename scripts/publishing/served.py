"""The publisher's own record of what a state serves (served.json), kept in the state's folder beside its public/,
out of the web server's reach, root's alone: every file served with its size and SHA-256, every link, the keys
that sign the state, the files each suite's Release lists, which the next state serves by hash, and the packages
it publishes. What is served is output, never input: each run holds the served folder to the record of the state
it serves before anything is signed, and takes the keys to sign with, the indexes to carry and the versions
published from the record alone.

A state made by an earlier version of publishing, or changed by hand, is
taken as it is only once adopted (proven): each file it serves read as a
host reads it and signed by the keys given, or an index by hash whose
content is the digest that names it, and each link leading to one of
those.
"""

import json
import os
import re

from indexes import INDEX, INDEX_LIMIT
from project import ARCHITECTURES, POOL_PATH, SUITE, VERSION, Refused, shown, MiB
from tree import Tree, digests

RECORD = 'served.json'
RECORD_LIMIT = 16 * MiB
# The most entries that a served folder may hold, and the most differences named.
ENTRIES_LIMIT = 100000
NAMED_LIMIT = 50
FINGERPRINT = re.compile(r'([0-9A-F]{40}|[0-9A-F]{64})\Z')
DIGEST = re.compile(r'[0-9a-f]{32,128}\Z')
# An index served by hash: its folder, the hash's field, and the digest that names it.
BY_HASH = re.compile(r'dists/[a-z]+/main/binary-[a-z0-9]+/by-hash/(MD5Sum|SHA1|SHA256|SHA512)/([0-9a-f]+)\Z')
FIELDS = {'md5': 'MD5Sum', 'sha1': 'SHA1', 'sha256': 'SHA256', 'sha512': 'SHA512'}
ALGORITHMS = dict((field, algorithm) for algorithm, field in FIELDS.items())


class Record:
    """What a state serves: files {path: (size, SHA-256)}, links {path: target}, its folders, the keys that sign
    it, the files that each suite's Release lists {suite: {name: (size, {algorithm: digest})}}, and the packages it
    publishes {pool path: (version, architecture, SHA-256)}."""

    def __init__(self, files, links, folders, keys, releases, packages):
        self.files, self.links, self.folders, self.keys = files, links, sorted(folders), list(keys)
        self.releases, self.packages = releases, packages

    def text(self):
        """The record as it is kept: JSON, in a stable order."""
        return (json.dumps({
            'format': 1, 'keys': self.keys, 'links': self.links, 'folders': self.folders,
            'files': dict((path, list(found)) for path, found in self.files.items()),
            'releases': dict((suite, dict((name, [size, hashes]) for name, (size, hashes) in files.items()))
                             for suite, files in self.releases.items()),
            'packages': dict((pool, list(found)) for pool, found in self.packages.items())},
            indent=1, sort_keys=True) + '\n').encode()


def parsed(data):
    """The Record that JSON data (as loaded) describes; raises ValueError, TypeError, KeyError or AttributeError
    where it is not one that this script writes."""
    if data['format'] != 1 or not all(FINGERPRINT.match(key) for key in data['keys']) or not data['keys']:
        raise ValueError('its format or keys')
    files, links, releases, packages = {}, {}, {}, {}
    for path, (size, digest) in data['files'].items():
        Tree.parts(path)
        if not isinstance(size, int) or size < 0 or not re.match(r'[0-9a-f]{64}\Z', digest):
            raise ValueError(path)
        files[path] = (size, digest)
    for path, target in data['links'].items():
        Tree.parts(path)
        links[path] = target + ''
    for path in data['folders']:
        Tree.parts(path)
    for suite, listed in data['releases'].items():
        if not SUITE.match(suite):
            raise ValueError(suite)
        releases[suite] = {}
        for name, (size, hashes) in listed.items():
            if not INDEX.match(name) or not isinstance(size, int) or 'sha256' not in hashes or \
                    not all(algorithm in FIELDS and DIGEST.match(digest) for algorithm, digest in hashes.items()):
                raise ValueError(name)
            releases[suite][name] = (size, dict(hashes))
    for pool, (version, architecture, digest) in data['packages'].items():
        if not POOL_PATH.match(pool) or not VERSION.match(version) or architecture not in ARCHITECTURES or \
                not re.match(r'[0-9a-f]{64}\Z', digest):
            raise ValueError(pool)
        packages[pool] = (version, architecture, digest)
    return Record(files, links, data['folders'], data['keys'], releases, packages)


def load(state):
    """The record of state folder state, or None where it has none (a state made by an earlier version of
    publishing); refuses one that is not a record this script writes, or larger than RECORD_LIMIT."""
    path = os.path.join(state, RECORD)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Refused(path, 'cannot be read: %s' % error.strerror)
    try:
        with os.fdopen(descriptor, 'rb') as stream:
            data = stream.read(RECORD_LIMIT + 1)
    except OSError as error:  # a folder, or a file the disk cannot give
        raise Refused(path, 'cannot be read: %s' % error.strerror)
    try:
        if len(data) > RECORD_LIMIT:
            raise ValueError('larger than %d bytes' % RECORD_LIMIT)
        return parsed(json.loads(data.decode('utf-8')))
    except (ValueError, TypeError, KeyError, AttributeError, RecursionError) as error:
        raise Refused(path, 'not a record of what is served, as this script writes it: %s' % shown(error))


def made(public, keys, releases, packages, scratch):
    """The record of folder public, a state made by this script: every file, link and folder it holds, read where
    it is."""
    tree = Tree(public, scratch)
    files, links, folders = {}, {}, []
    for path, entry in sorted(tree.entries(ENTRIES_LIMIT).items()):
        if entry[0] == 'file':
            files[path] = (entry[1], tree.sha256(path))
        elif entry[0] == 'link':
            links[path] = entry[1]
        elif entry[0] == 'folder':
            folders.append(path)
    return Record(files, links, folders, keys, releases, dict(
        (pool, (package.version, package.architecture, package.sha256)) for pool, package in packages.items()))


def proven(tree, keys, releases, packages):
    """The record of a state's folder, tree (tree.Tree), of which every file read by the reading that proved it
    is in tree.copies (as indexes.read_packages and attachments.read_attachments leave them): each file it serves
    must be one of those, a file that its Release lists (releases, by suite) as it lists it, or an index by hash
    whose content is the digest that names it; each link must lead, inside the folder, to one of them. Refuses,
    naming them, the others."""
    files, links, unproven = {}, {}, []
    entries = tree.entries(ENTRIES_LIMIT)
    folders = [path for path, entry in entries.items() if entry[0] == 'folder']
    for suite, listed in sorted(releases.items()):
        for name, (size, hashes) in sorted(listed.items()):
            path = 'dists/%s/%s' % (suite, name)
            if entries.get(path, ('',))[0] == 'file' and path not in tree.copies and \
                    any(digests(tree.copy(path, INDEX_LIMIT, size))[algorithm] != digest
                        for algorithm, digest in hashes.items()):
                raise Refused(path, 'not the file that dists/%s/Release lists' % suite)
    for path, entry in sorted(entries.items()):
        if entry[0] == 'file':
            by_hash = BY_HASH.match(path)
            if by_hash and path not in tree.copies:
                copy = tree.copy(path, INDEX_LIMIT)
                if digests(copy)[ALGORITHMS[by_hash.group(1)]] != by_hash.group(2):
                    unproven.append(path)
                    continue
            if path in tree.copies:
                files[path] = (entry[1], digests(tree.copies[path])['sha256'])
            else:
                unproven.append(path)
        elif entry[0] == 'link':
            links[path] = entry[1]
        elif entry[0] == 'other':
            unproven.append(path)
    for path, target in sorted(links.items()):
        inside = os.path.relpath(os.path.realpath(os.path.join(tree.root, path)), os.path.realpath(tree.root))
        if inside not in files:
            unproven.append(path)
    if unproven:
        raise Refused(tree.root, 'nothing signed proves %s' % named(unproven))
    return Record(files, links, folders, keys, releases, dict(
        (pool, (package.version, package.architecture, package.sha256)) for pool, package in packages.items()))


def differences(record, tree):
    """Each way that folder tree (tree.Tree) differs from record: [(path, how)], sorted; files compared by their
    sizes first, then by their SHA-256."""
    found, seen, folders = [], set(), set(record.folders)
    for path, entry in sorted(tree.entries(ENTRIES_LIMIT).items()):
        listed = record.files.get(path)
        if entry[0] == 'folder':
            how = None if path in folders else 'a folder that was not published'
        elif entry[0] == 'file':
            how = 'not published' if listed is None else \
                'changed' if listed[0] != entry[1] or tree.sha256(path) != listed[1] else None
        elif entry[0] == 'link':
            how = None if record.links.get(path) == entry[1] else 'a link, to %s' % shown(entry[1])
        else:
            how = 'a FIFO, device or socket'
        if how:
            found.append((path, how))
        seen.add(path)
    found += [(path, 'missing') for path in sorted(set(record.files) | set(record.links)) if path not in seen]
    return sorted(found)


def named(paths):
    """Paths named for the operator: each shown, NAMED_LIMIT of them at most, and how many more."""
    paths = sorted(paths)
    words = ', '.join(shown(path, 200) for path in paths[:NAMED_LIMIT])
    return words + (' and %d more' % (len(paths) - NAMED_LIMIT) if len(paths) > NAMED_LIMIT else '')
