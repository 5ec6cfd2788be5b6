"""A published folder, read without following links: regular files alone, within sizes, each copied once into a
scratch folder, where every later step reads it."""

import hashlib
import os
import stat

from project import Refused, MiB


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

    def open(self, relative):
        """A descriptor of regular file relative, open for reading, reached through no link; refused where it is
        missing or anything else."""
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
                return os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=descriptor)
            except OSError as error:
                raise Refused(relative, 'changed into what is not a regular file while it was read: %s' % (
                    error.strerror))
        finally:
            os.close(descriptor)

    def entries(self, limit):
        """Every entry under the folder, reached without following a link, by its relative path: ('file', size),
        ('folder',), ('link', target) or ('other',) for a FIFO, device or socket; refuses more than limit."""
        found, folders = {}, ['']
        while folders:
            relative = folders.pop()
            descriptor = self.folder(relative)
            if descriptor is None:
                continue  # removed while it was read: what it held is missing, as the caller sees
            try:
                for name in os.listdir(descriptor):
                    path = relative + '/' + name if relative else name
                    try:
                        found_stat = os.stat(name, dir_fd=descriptor, follow_symlinks=False)
                        mode, size = found_stat.st_mode, found_stat.st_size
                        target = os.readlink(name, dir_fd=descriptor) if stat.S_ISLNK(mode) else None
                    except FileNotFoundError:
                        continue  # removed while it was read, as above
                    if len(found) >= limit:
                        raise Refused(self.root, 'holds more than %d files, folders and links' % limit)
                    if stat.S_ISDIR(mode):
                        found[path] = ('folder',)
                        folders.append(path)
                    else:
                        found[path] = ('file', size) if stat.S_ISREG(mode) else \
                            ('link', target) if target is not None else ('other',)
            finally:
                os.close(descriptor)
        return found

    def sha256(self, relative):
        """The SHA-256 of regular file relative, read where it is, reached through no link."""
        digest = hashlib.sha256()
        stream = self.open(relative)
        try:
            for block in iter(lambda: os.read(stream, MiB), b''):
                digest.update(block)
        finally:
            os.close(stream)
        return digest.hexdigest()

    def copy(self, relative, limit, size=None):
        """The path of the scratch copy of file relative, made once: refused unless it is a regular file, reached
        through no link, of size bytes where given, and of limit bytes at most."""
        if relative in self.copies:
            path = self.copies[relative]
            if size is not None and os.path.getsize(path) != size:
                raise Refused(relative, 'its size is not the %d bytes listed' % size)
            return path
        stream = self.open(relative)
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
