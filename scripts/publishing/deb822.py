"""deb822, as apt reads it, and the Release file's lists and dates read as apt reads them: field names in any case,
and more strictly, whatever apt might read otherwise (a field given twice, a comment, a line of blanks, a carriage
return) refused. The caller bounds what it gives: no more than RELEASE_LIMIT of a Release, INDEX_LIMIT of an
index (indexes.py)."""

import calendar
import datetime
import hashlib
import re
import time

from project import Refused, MiB

# The hash fields of a Release's lists and of an index stanza, in any case, and their algorithms.
HASHES = {'md5sum': 'md5', 'sha1': 'sha1', 'sha256': 'sha256', 'sha512': 'sha512'}
# The most of a Release file that is read: apt's own limit.
RELEASE_LIMIT = 10 * MiB
# A decimal number, of ASCII digits alone, as apt reads sizes: str.isdigit takes others too, which int refuses.
NUMBER = re.compile(r'[0-9]+\Z')
# A signed state's life: hosts refuse it VALID_DAYS after it was signed.
VALID_DAYS = 30


class Stanza:
    """One stanza's fields, in their order, looked up by name in any case as apt does."""

    def __init__(self):
        self.fields = []
        self.index = {}

    def add(self, name, value, named):
        """Adds a field; refuses a name the stanza already has, in any case."""
        if name.lower() in self.index:
            raise Refused(named, 'field %s is given twice (as %s and %s), which readers take differently' % (
                name, self.fields[self.index[name.lower()]][0], name))
        self.index[name.lower()] = len(self.fields)
        self.fields.append([name, value])

    def get(self, name, default=None):
        """The value of field name, in any case, or default."""
        found = self.index.get(name.lower())
        return default if found is None else self.fields[found][1]

    def names(self):
        """The fields' names, in lower case."""
        return set(self.index)

    def spelled(self, name):
        """Field name as this stanza spells it."""
        return self.fields[self.index[name.lower()]][0]


FIELD_NAME = re.compile(r'[!-9;-~]+\Z')
# Control characters: apt takes some for blanks (a vertical tab, a form feed, a carriage return), C strings end at
# NUL; none belongs in a field.
CONTROLS = re.compile('[\x00-\x08\x0b-\x1f\x7f]')
# What apt strips around a value: spaces and tabs alone, whatever else Unicode takes for blank.
BLANKS = ' \t'


def stanzas(data, named):
    """The stanzas of deb822 data (bytes); refuses whatever apt might read otherwise than this does."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        raise Refused(named, 'not UTF-8 text')
    if CONTROLS.search(text):
        raise Refused(named, 'holds a NUL byte, a carriage return or another control character, which readers '
                      'take differently')
    found, current, field = [], None, None
    lines = text.split('\n')
    if lines[-1] == '':
        lines.pop()
    for number, line in enumerate(lines, 1):
        where = '%s, line %d' % (named, number)
        if line == '':
            current = field = None
        elif not line.strip(BLANKS):
            raise Refused(where, 'a line of blanks alone, which readers take differently')
        elif line[0] in ' \t':
            if field is None:
                raise Refused(where, 'a continuation line with no field before it')
            field[1] += '\n' + line.rstrip(BLANKS)
        elif line[0] in '#-':
            raise Refused(where, 'a comment or a line beginning with a dash, which readers take differently')
        else:
            name, colon, value = line.partition(':')
            if not colon or not FIELD_NAME.match(name):
                raise Refused(where, 'a line that is no field: %r' % line[:60])
            if current is None:
                current = Stanza()
                found.append(current)
            current.add(name, value.strip(BLANKS), named)
            field = current.fields[-1]
    return found


def one_stanza(data, named):
    """The one stanza of deb822 data; refuses none or more."""
    found = stanzas(data, named)
    if len(found) != 1:
        raise Refused(named, 'holds %d stanzas, not one' % len(found))
    return found[0]


def release_files(release, named):
    """The files a Release lists: {name: (size, {algorithm: hexadecimal digest})}; each with a SHA-256, one size,
    and listed once in each list."""
    files = {}
    for field, algorithm in HASHES.items():
        value = release.get(field)
        if value is None:
            continue
        length = len(hashlib.new(algorithm).hexdigest())
        for line in value.split('\n'):
            if not line.strip():
                continue
            parts = line.split()
            if len(parts) != 3 or not re.match(r'[0-9a-f]{%d}\Z' % length, parts[0]) or not NUMBER.match(parts[1]):
                raise Refused(named, 'a %s line that is not one: %r' % (release.spelled(field), line[:80]))
            size, found = files.setdefault(parts[2], (int(parts[1]), {}))
            if size != int(parts[1]) or algorithm in found:
                raise Refused(named, '%s is listed twice, or with two sizes' % parts[2])
            found[algorithm] = parts[0]
    for name, (_, listed) in sorted(files.items()):
        if 'sha256' not in listed:
            raise Refused(named, '%s is listed with no SHA-256' % name)
    return files


# A Release's date as apt reads it: in UTC, named so or as a zero offset; apt refuses a Release dated in another zone.
MONTHS = 'Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec'.split()
RELEASE_DATE = re.compile(r'(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]{1,2}) (%s) ([0-9]{4}) '
                          r'([0-9]{2}):([0-9]{2}):([0-9]{2}) (UTC|GMT|Z|[+-]?0+)\Z' % '|'.join(MONTHS))
# How far in the future apt takes a Release's Date to be (its Acquire::Max-FutureTime).
FUTURE_SECONDS = 10


def release_time(value, field, named):
    """The time (seconds since the epoch) of a Release's date field; refuses one that apt would not read."""
    found = RELEASE_DATE.match(value)
    try:
        if not found:
            raise ValueError(value)
        numbers = [int(part) for part in found.group(4, 2, 5, 6, 7)]
        return calendar.timegm(datetime.datetime(numbers[0], MONTHS.index(found.group(3)) + 1, *numbers[1:])
                               .timetuple())
    except (ValueError, OverflowError):
        raise Refused(named, '%s is not a date in UTC as apt reads it, which then refuses the repository: %r' % (
            field, value[:60]))


def release_date(when):
    """A Release date of time when, as apt and aptly write them."""
    return time.strftime('%a, %d %b %Y %H:%M:%S UTC', time.gmtime(when))


def with_valid_until(release, until):
    """Release text (bytes) with a Valid-Until field of time until after its Date field."""
    lines = release.split(b'\n')
    dated = [index for index, line in enumerate(lines) if line.startswith(b'Date: ')]
    if len(dated) != 1 or any(line.lower().startswith(b'valid-until:') for line in lines):
        raise Refused('Release', 'no single Date field to follow, or a Valid-Until already')
    lines.insert(dated[0] + 1, b'Valid-Until: ' + release_date(until).encode())
    return b'\n'.join(lines)
