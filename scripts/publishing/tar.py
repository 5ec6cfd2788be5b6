"""Tar archives, a package's members or a collection, read from a stream with bounded memory and time: no more
than a limit of bytes in all, MEMBERS_LIMIT members, HEADER_LIMIT bytes of one header held, and CHAIN_LIMIT
headers in a row before a member (tarfile reads each such header by calling itself again)."""

import tarfile

from project import shown, MiB

MEMBERS_LIMIT = 10000
# The most that tarfile may hold of one header: a long name or link target, or an extended header.
HEADER_LIMIT = MiB
# The most headers that may come in a row before the member they describe: a long name and link target, a pax
# header and a global one take four; tarfile reads each by calling itself again, once a header.
CHAIN_LIMIT = 8
# What reading a tar stream may raise, beside what its stream does: each a refusal, for the caller to word.
UNREADABLE = (ValueError, tarfile.TarError, EOFError)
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
    link target or extended header of more than HEADER_LIMIT bytes, the CHAIN_LIMIT + 1st such header in a row,
    or describes a sparse file, whose map tarfile would hold whole. Nothing that the project builds holds any."""

    def _proc_member(self, tarfile_):
        if self.type == tarfile.GNUTYPE_SPARSE:
            self.sparse_refused()
        if self.type not in LONG_HEADERS:
            return tarfile.TarInfo._proc_member(self, tarfile_)
        if self.size > HEADER_LIMIT:
            raise ValueError('it holds a header of %d bytes, more than %d' % (self.size, HEADER_LIMIT))
        # tarfile reads the header that follows this one from within this call: the depth is the chain's length.
        chained = getattr(tarfile_, 'chained', 0) + 1
        if chained > CHAIN_LIMIT:
            raise ValueError('it holds more than %d long-name or extended headers in a row' % CHAIN_LIMIT)
        tarfile_.chained = chained
        try:
            return tarfile.TarInfo._proc_member(self, tarfile_)
        finally:
            tarfile_.chained = chained - 1

    @staticmethod
    def sparse_refused(*arguments):
        """Refuses a sparse file."""
        raise ValueError('it holds a sparse file')

    _proc_gnusparse_00 = _proc_gnusparse_01 = _proc_gnusparse_10 = sparse_refused


def tar_stream(stream, limit):
    """A tar archive read from stream, of limit bytes at most, headers and members together (Limited, Header)."""
    limited = Limited(stream, limit)
    archive = tarfile.open(fileobj=limited, mode='r|', tarinfo=Header)
    archive.limited = limited
    return archive


def member_blocks(archive, member, size=MiB):
    """The content of file member of a tar_stream, in blocks of size bytes at most; ValueError where it ends
    before the size its header gives, which tarfile reads from a stream without a word."""
    stream, read = archive.extractfile(member), 0
    for block in iter(lambda: stream.read(size), b''):
        read += len(block)
        yield block
    if read != member.size:
        raise ValueError('its member %s is cut short' % shown(member.name))


def tar_members(archive):
    """The members of a tar_stream, one at a time, each forgotten once the next is read, which tarfile would keep;
    ValueError beyond MEMBERS_LIMIT. Once the last is read, so is the rest of the stream, whose checksums a
    decompressing stream verifies at its end alone."""
    count = 0
    while True:
        member = archive.next()
        if member is None:
            # Read to its end, within its limit: a stream that is decompressed checks what it holds only there.
            while archive.limited.read(MiB):
                pass
            return
        count += 1
        if count > MEMBERS_LIMIT:
            raise ValueError('it holds more than %d members' % MEMBERS_LIMIT)
        yield member
        archive.members = []
