"""Tar archives, a package's members or a collection, read from a stream with bounded memory and time."""

import tarfile

from project import MiB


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
