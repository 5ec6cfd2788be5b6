"""scripts/verify-rebuild's comparison of a published package with its rebuild, on packages made for the test:
hostile ones are read, never unpacked, and named as a mismatch; what differs is always named."""

import gzip
import io
import os
import subprocess
import tarfile

import pytest
import verify

CONTROL = b'Package: yrnagentrun\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: m <m@x.invalid>\n' \
    b'Description: launcher\n for an agent\n'


def built(folder, name, content=b'agent\n', compression='xz'):
    """A package built by dpkg-deb from a tree holding usr/sbin/agent with content."""
    tree = folder / (name + '.tree')
    (tree / 'DEBIAN').mkdir(parents=True)
    (tree / 'DEBIAN' / 'control').write_bytes(CONTROL)
    (tree / 'usr' / 'sbin').mkdir(parents=True)
    (tree / 'usr' / 'sbin' / 'agent').write_bytes(content)
    # Every member dated alike, so that two builds a second apart differ in what they are given alone.
    for path in [tree / 'DEBIAN', tree / 'DEBIAN' / 'control', tree / 'usr', tree / 'usr' / 'sbin',
                 tree / 'usr' / 'sbin' / 'agent']:
        os.utime(path, (0, 0))
    deb = str(folder / (name + '.deb'))
    subprocess.check_call(['dpkg-deb', '--root-owner-group', '-Z' + compression, '--build', str(tree), deb],
                          stdout=subprocess.DEVNULL)
    return deb


def tar_gz(members):
    """A gzip-compressed tar archive of (name, content)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w:gz') as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    return out.getvalue()


def header(name, kind, size):
    """A ustar header of a member or of a long name or pax header."""
    info = tarfile.TarInfo(name)
    info.type, info.size = kind, size
    return info.tobuf(tarfile.USTAR_FORMAT)


def pax(fields):
    """The records of a pax header: each "LENGTH KEY=VALUE\n", its length counting its own digits."""
    out = b''
    for key, value in fields:
        record = b' %s=%s\n' % (key, value)
        length = len(record) + 1
        while length != len(record) + len(str(length)):
            length = len(record) + len(str(length))
        out += str(length).encode() + record
    return out


def archive(chains):
    """A tar archive of a member for each of chains, each a list of the headers that come before it: 'L' a GNU
    long name, 'K' a long link target, 'x' a pax header naming it, 'g' a global pax header."""
    out = b''
    for number, chain in enumerate(chains):
        name = ('member-%d-' % number + 'n' * 120).encode()
        for kind in chain:
            data = name + b'\0' if kind in 'LK' else pax([(b'path' if kind == 'x' else b'comment', name)])
            out += header('././@LongLink', kind.encode(), len(data)) + data + b'\0' * (-len(data) % 512)
        out += header('short-%d' % number, tarfile.REGTYPE, 3) + b'abc' + b'\0' * 509
    return out + b'\0' * 1024


def crafted(folder, name, files, members=None):
    """A package whose data member holds files, (name, content), as given, or a tar archive's bytes, written as ar
    and tar write them; or whose ar members are members, (name, content)."""
    members = members or [(b'debian-binary', b'2.0\n'), (b'control.tar.gz', tar_gz([('./control', CONTROL)])),
                          (b'data.tar.gz', gzip.compress(files) if isinstance(files, bytes) else tar_gz(files))]
    data = b'!<arch>\n'
    for member, content in members:
        data += b'%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (member, 0, 0, 0, b'100644', len(content)) + content
        data += b'\n' if len(content) % 2 else b''
    path = folder / (name + '.deb')
    path.write_bytes(data)
    return str(path)


def escaping(folder):
    """A package whose data member climbs out of wherever it would be unpacked."""
    return crafted(folder, 'escaping', [('../../escaped', b'owned\n')])


@pytest.mark.parametrize('published, rebuilt, said', [
    (lambda folder: built(folder, 'a'), lambda folder: built(folder, 'b', b'other\n'), ['usr/sbin/agent']),
    (lambda folder: built(folder, 'a'), lambda folder: built(folder, 'b', compression='gzip'),
     ["the package's container (its ar members' headers or compression), every file being the same"]),
    (escaping, lambda folder: built(folder, 'b'),
     ['../../escaped', 'usr', 'usr/sbin', 'usr/sbin/agent']),
    (lambda folder: str(folder / 'garbage.deb') if (folder / 'garbage.deb').write_bytes(b'garbage') else '',
     lambda folder: built(folder, 'b'), ['the published package, which cannot be read as one: dpkg-deb cannot read']),
    (lambda folder: crafted(folder, 'many', [('./%d' % number, b'') for number in range(10001)]),
     lambda folder: built(folder, 'b'), ['the published package, which cannot be read as one: it holds more than']),
    (lambda folder: crafted(folder, 'twice', [('./usr/sbin/agent', b'agent\n')] * 2), lambda folder: built(folder, 'b'),
     ['the published package, which cannot be read as one: it holds usr/sbin/agent twice']),
    (lambda folder: crafted(folder, 'chained', archive([['L'] * 1000])), lambda folder: built(folder, 'b'),
     ['the published package, which cannot be read as one: it holds more than 8 long-name or extended headers']),
])
def test_what_differs_is_named(tmp_path, published, rebuilt, said):
    found = verify.differences(published(tmp_path), rebuilt(tmp_path))
    assert [name[:len(words)] for name, words in zip(found, said)] == said and len(found) == len(said), found
    assert not os.path.exists(tmp_path.parent / 'escaped') and not os.path.exists('/escaped')
