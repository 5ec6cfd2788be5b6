# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The rules of the repository's keys, held once for the fleet's status and for publishing: gpg's colon listing
read, the key that gpg signs with at a given time, until when it can sign, and the window within which that is
warned of. Plain Python on the standard library that imports nothing of the collection: scripts/publishing loads
this file from a checkout by its path."""

from __future__ import absolute_import, division, print_function

import time

__metaclass__ = type

DAY = 86400
# A key that can sign for this many days or less is warned of.
WARNED_WITHIN_DAYS = 90
# Validities of a listed key or subkey that gpg never uses: revoked, invalid, disabled. An expiry is judged by its
# date against the time asked about, not by the listing's "e", which is as of when gpg listed it.
UNUSABLE = 'rid'


class Key:
    """An OpenPGP key as gpg lists it: its primary key, user IDs and subkeys, each with its validity, algorithm,
    creation, expiry, whether gpg holds its secret key (None where the listing does not say), and the digest of
    the newest self-signature that binds it."""

    def __init__(self, fields):
        self.fingerprint = ''
        self.primary = self.part(fields)
        self.keyid = fields[4]
        self.uids, self.subkeys = [], []

    @staticmethod
    def part(fields):
        """A primary key or subkey from its colon fields."""
        return dict(validity=fields[1], bits=int(fields[2] or 0), algorithm=fields[3],
                    created=int(fields[5]) if fields[5].isdigit() else 0,
                    expires=int(fields[6]) if fields[6].isdigit() else None, capabilities=fields[11],
                    secret=fields[14] != '#' if fields[0] in ('sec', 'ssb') else None,
                    curve=fields[16], fingerprint='', made=-1, digest='')


def keys_from_colons(text):
    """The keys in gpg's colon listing of public keys (with their signatures where --list-sigs and
    --fixed-list-mode listed them) or of secret keys."""
    keys, key, component = [], None, None
    for line in text.splitlines():
        fields = line.split(':') + [''] * 20
        kind = fields[0]
        if kind in ('pub', 'sec'):
            key = Key(fields)
            keys.append(key)
            component = key.primary
        elif key is None:
            continue
        elif kind in ('sub', 'ssb'):
            component = Key.part(fields)
            key.subkeys.append(component)
        elif kind == 'uid':
            component = dict(validity=fields[1], text=fields[9], made=-1, digest='')
            key.uids.append(component)
        elif kind == 'fpr' and component is not None and not component.get('fingerprint'):
            component['fingerprint'] = fields[9]
            if component is key.primary:
                key.fingerprint = fields[9]
        elif kind == 'sig' and component is not None and fields[4] == key.keyid and \
                fields[10][:2] in ('10', '11', '12', '13', '18') and int(fields[5] or 0) >= component['made']:
            # The newest self-signature of each user ID, and binding signature of each subkey, is the one that counts.
            component['made'], component['digest'] = int(fields[5] or 0), fields[15]
    return keys


def live(part, now):
    """Whether a key or subkey is, at time now, made, unexpired and neither revoked, invalid nor disabled."""
    return part['validity'] not in UNUSABLE and part['created'] <= now and \
        (part['expires'] is None or part['expires'] > now)


def signing_part(key, now):
    """The part of key that gpg signs with at time now, asked to sign by the key's fingerprint: the newest signing
    subkey that is live and whose secret key gpg holds (where the listing says); else the primary key, where it can
    sign. None where it signs with none: its primary key is not live, or no part can sign."""
    if not live(key.primary, now):
        return None
    able = [sub for sub in key.subkeys if 's' in sub['capabilities'] and live(sub, now) and sub['secret'] is not False]
    if able:
        return max(able, key=lambda sub: sub['created'])
    primary = key.primary
    return primary if 's' in primary['capabilities'] and primary['secret'] is not False else None


def signs_until(key, now):
    """When what key signs with at time now can sign no more, its primary key's expiry included; where it signs
    with none, when its signing keys that are not revoked expired, or its primary key did; None for never."""
    chosen = signing_part(key, now)
    if chosen is not None:
        end = chosen['expires']
    else:
        ends = [part['expires'] for part in [key.primary] + key.subkeys
                if 's' in part['capabilities'] and part['validity'] != 'r' and part['expires'] is not None]
        end = max(ends) if ends else None
    primary = key.primary['expires']
    return primary if end is None else end if primary is None else min(end, primary)


def warned(until, now):
    """Whether a key that can sign until then (None for never) is to be warned of at time now."""
    return until is not None and until - now <= WARNED_WITHIN_DAYS * DAY


def day(seconds):
    """A time as a date, UTC."""
    return time.strftime('%Y-%m-%d', time.gmtime(seconds))
