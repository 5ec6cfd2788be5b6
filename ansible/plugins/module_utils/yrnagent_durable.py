# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""Files and links replaced so that a crash leaves the old one or the new one whole, on disk with their folder.

A new file is written beside the old one under a scratch name, flushed to
disk, renamed over it at once, and its folder flushed too. Plain Python 3
on the standard library alone, taking plain paths: it may be loaded by its
path, outside the collection.
"""

from __future__ import absolute_import, division, print_function

import binascii
import errno
import os

__metaclass__ = type


def sync_folder(folder):
    """Flushes folder's entries to disk: the names of the files made, renamed or removed in it."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_file(path):
    """Flushes the file at path, and its name in its folder, to disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    sync_folder(os.path.dirname(path) or '.')


def remove_scratch(scratch):
    """Removes a scratch file whose write failed or was cut short, where it is still there: the error that ended
    the write is the one to tell."""
    try:
        os.unlink(scratch)
    except OSError:
        pass


def scratch_name(path, suffix=''):
    """A new scratch name beside path: a dot, path's name, a dot, 8 random characters of [0-9a-f], then suffix."""
    return os.path.join(os.path.dirname(path), '.%s.%s%s' % (os.path.basename(path),
                                                             binascii.hexlify(os.urandom(4)).decode(), suffix))


def write(path, content, mode=None, owner=None, suffix=''):
    """Makes path hold content (bytes), replacing it whole: in a new scratch file beside it, named by
    scratch_name, flushed to disk, renamed over path, and path's folder flushed. The file gets mode, or where
    None, the mode that the umask leaves of 0666; and owner, (uid, gid), where given. Leaves no scratch file where
    it fails, or is interrupted; raises OSError."""
    while True:
        scratch = scratch_name(path, suffix)
        try:
            descriptor = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o666 if mode is None else 0o600)
            break
        except OSError as error:
            if error.errno != errno.EEXIST:
                raise
    try:
        with os.fdopen(descriptor, 'wb') as stream:
            stream.write(content)
            stream.flush()
            if owner is not None:
                os.fchown(stream.fileno(), owner[0], owner[1])
            if mode is not None:
                os.fchmod(stream.fileno(), mode)  # whatever the umask
            os.fsync(stream.fileno())
        os.rename(scratch, path)
    except BaseException:
        remove_scratch(scratch)
        raise
    sync_folder(os.path.dirname(path) or '.')


def link(path, target):
    """Makes path a symbolic link to target, replacing what is there by one rename, and flushes its folder."""
    scratch = os.path.join(os.path.dirname(path), '.%s.%d' % (os.path.basename(path), os.getpid()))
    remove_scratch(scratch)  # one that a crash left
    os.symlink(target, scratch)
    os.rename(scratch, path)
    sync_folder(os.path.dirname(path) or '.')
