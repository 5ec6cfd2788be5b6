"""Properties of the readers of what a repository serves, over random mutations of real inputs (Hypothesis,
derandomized in tests/publishing/conftest.py): a Release and a Packages index read as apt reads them (apt's own
library, python3-apt, read the same fields where they are taken), a Release's dates as apt reads them, versions as
dpkg and apt compare them, a package's control area, and tar archives with chains of long-name and pax headers.
Each reading is a correct one or a refusal naming the file, in a few words, within the bounds: never a
traceback."""

import gzip
import io
import re

import apt_pkg
import pytest
from hypothesis import given, strategies

import deb
import tar
from attachments import read_collection
from deb822 import one_stanza, release_files, release_time, stanzas
from indexes import version_key
from project import Refused
from test_repository import CONTROL, FILE, RELEASE
from test_verify_rebuild import archive, built

apt_pkg.init_system()

# Pieces that readers of deb822, dates, versions and headers take apart: line ends, blanks, separators, bytes
# that are not UTF-8 or not ASCII digits.
TOKENS = [b'\n', b'\n\n', b' ', b'\t', b':', b': ', b'\r', b'\0', b'-', b'#', b'.', b'~', b'+', b'0', b'9', b'\xff',
          b'\xc2\xa0', b'\xc2\xb2', b'\x0b', b'SHA256:', b'Size: ', b'\n ', b'UTC', b'+0200', b'././@LongLink']
MUTATIONS = strategies.lists(strategies.tuples(
    strategies.sampled_from(['replace', 'insert', 'delete', 'repeat']), strategies.integers(0, 1 << 30),
    strategies.integers(1, 600), strategies.one_of(strategies.sampled_from(TOKENS), strategies.binary(max_size=8))),
    max_size=6)


def mutated(data, edits):
    """data with each of edits (MUTATIONS) made in turn, at a place within it."""
    for kind, where, length, piece in edits:
        at = where % (len(data) + 1)
        if kind == 'replace':
            data = data[:at] + piece + data[at + len(piece):]
        elif kind == 'insert':
            data = data[:at] + piece + data[at:]
        elif kind == 'delete':
            data = data[:at] + data[at + length:]
        else:
            data = data[:at] + data[at:at + length] * 3 + data[at:]
    return data


def refused(error, named):
    """Whether error is a refusal that names the file, in a bounded number of words."""
    return isinstance(error, Refused) and str(error).startswith(named) and len(str(error)) < 1200


@pytest.fixture(scope='module')
def scratch(tmp_path_factory):
    """A folder that each example writes its file into anew."""
    return tmp_path_factory.mktemp('examples')


def apt_reads(scratch, data):
    """The stanzas of deb822 data as apt's own library reads them, from a file, as apt reads an index."""
    path = scratch / 'read-by-apt'
    path.write_bytes(data)
    with open(path) as stream:
        return [section for section in apt_pkg.TagFile(stream) if section.keys()]


def lines(value):
    """A field's value as its lines, blanks at either end of each left aside, as apt and this reader agree."""
    return [line.strip(' \t') for line in value.split('\n') if line.strip(' \t')]


# A Release as aptly writes it, with the dates that publishing adds.
RELEASE = ('Origin: YRNAgentRun\nLabel: YRNAgentRun\nCodename: bookworm\nDate: Sat, 10 Jan 2026 00:00:00 UTC\n'
           'Valid-Until: Mon, 09 Feb 2026 00:00:00 UTC\nArchitectures: amd64 arm64\nAcquire-By-Hash: yes\nMD5Sum:\n'
           ' d41d8cd98f00b204e9800998ecf8427e 0 main/binary-amd64/Packages\n' + RELEASE).encode()


@given(MUTATIONS)
def test_a_release_reads_as_apt_reads_it(scratch, edits):
    data = mutated(RELEASE, edits)
    try:
        release = one_stanza(data, 'InRelease')
        files = release_files(release, 'InRelease')
        for name in ('Date', 'Valid-Until'):
            when = release.get(name)
            assert when is None or release_time(when, name, 'InRelease') == apt_pkg.str_to_time(when)
    except Exception as error:  # noqa: B902: any reading but a refusal fails the property
        assert refused(error, 'InRelease'), repr(error)
        return
    apt, = apt_reads(scratch, data)
    assert sorted(name.lower() for name in apt.keys()) == sorted(release.names())
    assert all(lines(apt[name]) == lines(release.get(name)) for name in apt.keys())
    listed = [line.split() for line in lines(apt.get('SHA256', ''))]
    assert sorted((name, int(size), digest) for digest, size, name in listed) == sorted(
        (name, size, hashes['sha256']) for name, (size, hashes) in files.items() if 'sha256' in hashes)


PACKAGES = CONTROL + FILE + b'\n' + CONTROL.replace(b'1.0.0', b'1.0.1') + b'Size: 9330\n'


@given(MUTATIONS)
def test_an_index_reads_as_apt_reads_it(scratch, edits):
    data = mutated(PACKAGES, edits)
    try:
        found = stanzas(data, 'Packages')
    except Exception as error:  # noqa: B902
        assert refused(error, 'Packages'), repr(error)
        return
    apt = apt_reads(scratch, data)
    assert len(apt) == len(found)
    for theirs, ours in zip(apt, found):
        assert sorted(name.lower() for name in theirs.keys()) == sorted(ours.names())
        assert all(lines(theirs[name]) == lines(ours.get(name)) for name in theirs.keys())


DATE = strategies.builds('{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}'.format, strategies.sampled_from(
    'Mon Tue Wed Thu Fri Sat Sun'.split()), strategies.integers(0, 32), strategies.sampled_from(
    'Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec'.split()), strategies.integers(1969, 2400),
    strategies.integers(0, 25), strategies.integers(0, 61), strategies.integers(0, 61), strategies.sampled_from(
    ['UTC', 'GMT', 'Z', '+0000', '-0', '+0200', 'CET', '']))


@given(DATE, MUTATIONS)
def test_dates_read_as_apt_reads_them(date, edits):
    text = mutated(date.encode(), edits).decode('utf-8', 'replace')
    try:
        when = release_time(text, 'Date', 'InRelease')
    except Exception as error:  # noqa: B902
        assert refused(error, 'InRelease'), repr(error)
        return
    assert when == apt_pkg.str_to_time(text)


# Debian versions: an epoch or none, an upstream version beginning with a digit, no revision or one or two; of
# characters drawn from a list, which needs no table of Unicode's.
CHARACTERS = strategies.sampled_from('0123456789aZ.+~')
PART = strategies.lists(CHARACTERS, min_size=1, max_size=4).map(''.join)
VERSION = strategies.builds('{}{}{}{}'.format, strategies.sampled_from(['', '1:', '01:', '2:']),
                            strategies.sampled_from('0123456789'), strategies.lists(CHARACTERS, max_size=6).map(
                                ''.join), strategies.lists(PART, max_size=2).map(
                                    lambda parts: ''.join('-' + part for part in parts)))


@given(VERSION, VERSION)
def test_versions_are_one_as_dpkg_and_apt_compare_them(one, other):
    assert (version_key(one) == version_key(other)) == (apt_pkg.version_compare(one, other) == 0)


@pytest.fixture(scope='module')
def package(tmp_path_factory):
    """The bytes of a package built by dpkg-deb, its control area compressed with gzip."""
    with open(built(tmp_path_factory.mktemp('package'), 'p', compression='gzip'), 'rb') as stream:
        return stream.read()


@given(MUTATIONS)
def test_a_control_area_is_read_or_refused(package, scratch, edits):
    path = scratch / 'p.deb'
    path.write_bytes(mutated(package, edits))
    try:
        control = deb.control_fields(str(path), 'p.deb')
    except Exception as error:  # noqa: B902
        assert refused(error, 'p.deb'), repr(error)
        return
    assert control.get('Package') and control.get('Description')


CHAINS = strategies.lists(strategies.lists(strategies.sampled_from('LKxg'), max_size=12), min_size=1, max_size=4)


@given(CHAINS, MUTATIONS)
def test_tar_chains_are_read_or_refused_within_their_bounds(chains, edits):
    data = mutated(archive(chains), edits) if edits else archive(chains)
    try:
        with tar.tar_stream(io.BytesIO(data), 1 << 20) as stream:
            names = [member.name for member in tar.tar_members(stream)]
    except tar.UNREADABLE:
        assert edits or max(len(chain) for chain in chains) > tar.CHAIN_LIMIT
        return
    if not edits:
        assert max(len(chain) for chain in chains) <= tar.CHAIN_LIMIT
        assert [re.sub(r'-n+\Z', '', name) for name in names] == [
            'member-%d' % number if set(chain) & set('Lx') else 'short-%d' % number
            for number, chain in enumerate(chains)]


@given(CHAINS, MUTATIONS)
def test_collections_with_chains_are_read_or_refused(scratch, chains, edits):
    path = scratch / 'yrnagentrun-agent-1.0.0.tar.gz'
    path.write_bytes(gzip.compress(mutated(archive(chains), edits), 1))
    try:
        read_collection(str(path), path.name)
    except Exception as error:  # noqa: B902
        assert refused(error, path.name), repr(error)
