"""A package file: its control fields, read from the control area's member itself, never unpacked to disk, within
sizes; and whether it is a package that the project publishes.

A package is an ar archive of debian-binary ("2.0"), then control.tar
(compressed with gzip or xz, or not at all), then its data. Only the
first two members are read: the control area's member of CONTROL_LIMIT
bytes at most, unpacking to CONTROL_LIMIT * 4 at most, read as a tar
stream (tar.py), its control file of FIELDS_LIMIT bytes at most.
"""

import gzip
import io
import lzma
import tarfile
import zlib

from deb822 import one_stanza
from project import ARCHITECTURES, PACKAGE, VERSION, Refused, MiB
from tar import member_blocks, tar_members, tar_stream

CONTROL_LIMIT = MiB
FIELDS_LIMIT = 64 * 1024
AR_MAGIC = b'!<arch>\n'
# How the control area's member may be compressed, by its name.
CONTROL_MEMBERS = {b'control.tar': io.BytesIO, b'control.tar.gz': lambda data: gzip.GzipFile(fileobj=io.BytesIO(data)),
                   b'control.tar.xz': lambda data: lzma.LZMAFile(io.BytesIO(data))}


def ar_member(stream, named):
    """The next member of an ar archive read from stream: its name and its size; refuses a header that is not
    one."""
    header = stream.read(60)
    if len(header) != 60 or header[58:60] != b'`\n' or not header[48:58].strip().isdigit():
        raise Refused(named, 'not a Debian package: an ar member\'s header that is not one')
    return header[:16].rstrip(b' ').rstrip(b'/'), int(header[48:58])


def control_area(stream, named):
    """The control area's member of a package read from stream, as bytes, and how to decompress it; refuses a
    package whose first members are not debian-binary 2.x and a control area within CONTROL_LIMIT."""
    if stream.read(8) != AR_MAGIC:
        raise Refused(named, 'not a Debian package: no ar archive')
    name, size = ar_member(stream, named)
    if name != b'debian-binary' or size > 64 or not stream.read(size + size % 2).startswith(b'2.'):
        raise Refused(named, 'not a Debian package of format 2: its first member is not debian-binary')
    name, size = ar_member(stream, named)
    if name not in CONTROL_MEMBERS:
        raise Refused(named, 'its second member is %r, not a control area compressed with gzip or xz, or not at '
                      'all' % name[:16].decode('ascii', 'replace'))
    if size > CONTROL_LIMIT:
        raise Refused(named, 'its control area is of %d bytes, more than %d' % (size, CONTROL_LIMIT))
    data = stream.read(size)
    if len(data) != size:
        raise Refused(named, 'its control area is cut short')
    return data, CONTROL_MEMBERS[name]


def control_fields(path, named):
    """The control fields of a package file, read from the control file of its control area, unpacked in memory
    alone and within CONTROL_LIMIT * 4 bytes; refuses a package whose control area holds no control file, or
    holds it twice."""
    with open(path, 'rb') as stream:
        data, decompress = control_area(stream, named)
    found = None
    try:
        with decompress(data) as packed, tar_stream(packed, 4 * CONTROL_LIMIT) as archive:
            for member in tar_members(archive):
                if member.name not in ('control', './control'):
                    continue
                if found is not None or not member.isfile() or member.size > FIELDS_LIMIT:
                    raise ValueError('its control file is given twice, is no file, or is larger than %d bytes'
                                     % FIELDS_LIMIT)
                found = b''.join(member_blocks(archive, member))
    except ValueError as error:
        raise Refused(named, 'its control area holds more than a control area does: %s' % error)
    except (tarfile.TarError, OSError, EOFError, lzma.LZMAError, zlib.error) as error:
        raise Refused(named, 'its control area cannot be read: %s' % error)
    if found is None:
        raise Refused(named, 'its control area holds no control file')
    return one_stanza(found, named + ' (its control file)')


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
        return 'is for architecture %s, which the project does not build (%s)' % (
            architecture, ', '.join(ARCHITECTURES))
    if not VERSION.match(control.get('Version', '')):
        return 'has a version that is not one: %r' % control.get('Version', '')[:60]
    return None
