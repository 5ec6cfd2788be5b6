# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The repository's key file read on a host, which has no gpg: ASCII armour, OpenPGP packets (RFC 4880, RFC 9580),
version 4 public keys and subkeys, and what their self-signatures say of them: their flags, their expiry, their
revocation. Listed as gpg lists keys with --with-colons, as much of it as yrnagent_key_rules reads to judge until when
a key can sign.

No signature is verified: apt verifies what a key signs, and the key file is root's. Every read is bounded: the text
by its caller, the packets by MOST_PACKETS, and each length by the bytes there. What cannot be read is named, never
raised. Plain Python 3 on the standard library, importing nothing of the collection.
"""

from __future__ import absolute_import, division, print_function

import base64
import binascii
import hashlib

__metaclass__ = type

BEGIN, END = '-----BEGIN PGP PUBLIC KEY BLOCK-----', '-----END PGP PUBLIC KEY BLOCK-----'
# The most packets read in one block: a key with a few user IDs, subkeys and signatures has a few dozen.
MOST_PACKETS = 4096
PUBLIC_KEY, PUBLIC_SUBKEY, USER_ID, USER_ATTRIBUTE, SIGNATURE = 6, 14, 13, 17, 2
SECRET_KEYS = (5, 7)
# Signatures by the key itself: over a user ID, over the key, revoking it; binding a subkey, revoking one.
CERTIFICATIONS, DIRECT, REVOCATION, BINDING, SUBKEY_REVOCATION = (0x10, 0x11, 0x12, 0x13), 0x1F, 0x20, 0x18, 0x28
CREATED, KEY_EXPIRES, ISSUER, FLAGS, ISSUER_FINGERPRINT = 2, 9, 16, 27, 33
# What a key can do where its self-signature gives no flags: what its algorithm can.
SIGNING_ALGORITHMS, ENCRYPTING_ALGORITHMS = (1, 3, 17, 19, 22, 27, 28), (1, 2, 16, 18, 25, 26)


class Unreadable(ValueError):
    """A block, a packet or a key that this reader cannot read, in a few words."""


def number(data, start, size):
    """The big-endian number of size bytes at start of data; raises Unreadable where data ends before."""
    if start + size > len(data):
        raise Unreadable('it ends within a packet')
    return int.from_bytes(data[start:start + size], 'big')


def crc24(data):
    """The armour's CRC-24 of data."""
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _bit in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def blocks(text):
    """The data of each public key block that text holds, in order, or why a block cannot be read: (bytes, None) or
    (None, why)."""
    found, lines, inside = [], [], False
    for line in text.splitlines():
        line = line.strip()
        if line == BEGIN:
            inside, lines = True, []
        elif line == END and inside:
            inside = False
            found.append(dearmoured(lines))
        elif inside:
            lines.append(line)
    if inside:
        found.append((None, 'it ends within a block'))
    return found


def dearmoured(lines):
    """(the data that the lines of one armoured block hold, None), or (None, why it cannot be read). Its headers,
    up to the first blank line, are skipped; its checksum, where given, must match."""
    if '' in lines:
        lines = lines[lines.index('') + 1:]
    elif lines and ':' in lines[0]:
        return None, 'its headers end in no blank line'
    checksum = None
    if lines and lines[-1].startswith('='):
        checksum = lines.pop()[1:]
    try:
        data = base64.b64decode(''.join(lines), validate=True)
        if checksum is not None and base64.b64decode(checksum, validate=True) != crc24(data).to_bytes(3, 'big'):
            return None, 'its checksum does not match'
    except (binascii.Error, ValueError):
        return None, 'it is not base64'
    return data, None


def packets(data):
    """The packets in data, each (tag, body), in order; raises Unreadable at the first that cannot be read."""
    found, offset = [], 0
    while offset < len(data):
        if len(found) >= MOST_PACKETS:
            raise Unreadable('it holds more than %d packets' % MOST_PACKETS)
        head = number(data, offset, 1)
        if not head & 0x80:
            raise Unreadable('it holds no OpenPGP packet at byte %d' % offset)
        if head & 0x40:
            tag, first = head & 0x3F, number(data, offset + 1, 1)
            if first < 192:
                length, offset = first, offset + 2
            elif first < 224:
                length, offset = ((first - 192) << 8) + number(data, offset + 2, 1) + 192, offset + 3
            elif first == 255:
                length, offset = number(data, offset + 2, 4), offset + 6
            else:
                raise Unreadable('a packet of partial lengths, which no key has')
        else:
            tag, kind = (head >> 2) & 0x0F, head & 0x03
            if kind == 3:
                raise Unreadable('a packet of no length, which no key has')
            size = (1, 2, 4)[kind]
            length, offset = number(data, offset + 1, size), offset + 1 + size
        if offset + length > len(data):
            raise Unreadable('it ends within a packet')
        found.append((tag, data[offset:offset + length]))
        offset += length
    return found


def subpackets(area):
    """The subpackets of a signature's area, by type, the last of each type counting."""
    found, offset = {}, 0
    while offset < len(area):
        first = number(area, offset, 1)
        if first < 192:
            length, offset = first, offset + 1
        elif first < 255:
            length, offset = ((first - 192) << 8) + number(area, offset + 1, 1) + 192, offset + 2
        else:
            length, offset = number(area, offset + 1, 4), offset + 5
        if length < 1 or offset + length > len(area):
            raise Unreadable('a signature ends within a subpacket')
        found[number(area, offset, 1) & 0x7F] = area[offset + 1:offset + length]
        offset += length
    return found


def public_key(body):
    """A version 4 public key or subkey from its packet's body: its creation, algorithm and fingerprint."""
    version = number(body, 0, 1)
    if version != 4:
        raise Unreadable('a version %d key, which this reader does not read' % version)
    if len(body) < 6 or len(body) > 0xFFFF:
        raise Unreadable('a key packet of %d bytes' % len(body))
    fingerprint = hashlib.sha1(b'\x99' + len(body).to_bytes(2, 'big') + body).hexdigest()
    return {'created': number(body, 1, 4), 'algorithm': number(body, 5, 1), 'fingerprint': fingerprint.upper(),
            'signatures': []}


def signature(body):
    """What a version 4 signature says, from its packet's body: its type, creation, the key expiry and flags it
    gives, from its hashed area alone, and its issuer's key ID or fingerprint; None for another version."""
    if number(body, 0, 1) != 4:
        return None
    hashed_end = 6 + number(body, 4, 2)
    hashed = subpackets(body[6:hashed_end])
    unhashed = subpackets(body[hashed_end + 2:hashed_end + 2 + number(body, hashed_end, 2)])
    issuers = dict(unhashed)
    issuers.update(hashed)
    flags = hashed.get(FLAGS)
    return {'type': number(body, 1, 1), 'created': number(hashed[CREATED], 0, 4) if CREATED in hashed else None,
            'expires': number(hashed[KEY_EXPIRES], 0, 4) if KEY_EXPIRES in hashed else None,
            'flags': number(flags, 0, 1) if flags else None,
            'issuer': binascii.hexlify(issuers.get(ISSUER, b'')).decode().upper(),
            'issuer_fingerprint': binascii.hexlify(issuers.get(ISSUER_FINGERPRINT, b'')[1:]).decode().upper()}


def by_itself(signature_said, key):
    """Whether a signature names key, the primary key, as its issuer, by its fingerprint or its key ID."""
    return signature_said['issuer_fingerprint'] == key['fingerprint'] or \
        not signature_said['issuer_fingerprint'] and signature_said['issuer'] == key['fingerprint'][-16:]


def keys(data):
    """The keys in a block's data: each its primary key, with the self-signatures over it and its user IDs, and its
    subkeys, with theirs. Raises Unreadable, naming the key where it has one."""
    found, part = [], None
    for tag, body in packets(data):
        if tag in SECRET_KEYS:
            raise Unreadable('it holds a secret key')
        if tag == PUBLIC_KEY:
            found.append(dict(public_key(body), subkeys=[]))
            part = found[-1]
        elif not found:
            raise Unreadable('it begins with no public key')
        elif tag == PUBLIC_SUBKEY:
            part = public_key(body)
            found[-1]['subkeys'].append(part)
        elif tag in (USER_ID, USER_ATTRIBUTE):
            part = found[-1] if tag == USER_ID else None  # a user ID's self-signatures are the key's
        elif tag == SIGNATURE and part is not None:
            said = signature(body)
            if said and said['created'] is not None and by_itself(said, found[-1]):
                part['signatures'].append(said)
    return found


def capabilities(flags, algorithm, primary):
    """What a key can do, as gpg lists it (e, s, c, a): from its flags, or where none are given, its algorithm."""
    if flags is None:
        letters = 'e' if algorithm in ENCRYPTING_ALGORITHMS else ''
        if algorithm in SIGNING_ALGORITHMS:
            letters += 'sc' if primary else 's'
        return letters
    return ''.join(letter for bits, letter in ((0x0C, 'e'), (0x02, 's'), (0x01, 'c'), (0x20, 'a')) if flags & bits)


def listed(kind, part, kinds):
    """The colon lines of a primary key (pub) or subkey (sub), by its newest self-signature of kinds; None where it
    has none: gpg takes no such part."""
    taken = [said for said in part['signatures'] if said['type'] in kinds]
    if not taken:
        return None
    newest = max(taken, key=lambda said: said['created'])
    revoked = any(said['type'] == (REVOCATION if kind == 'pub' else SUBKEY_REVOCATION) for said in part['signatures'])
    expires = part['created'] + newest['expires'] if newest['expires'] else ''
    fields = [kind, 'r' if revoked else '-', '', str(part['algorithm']), part['fingerprint'][-16:],
              str(part['created']), str(expires), '', '', '', '',
              capabilities(newest['flags'], part['algorithm'], kind == 'pub'), '', '', '', '', '']
    return ':'.join(fields) + ':\nfpr:::::::::%s:\n' % part['fingerprint']


def listing(text):
    """(the keys that text, a key file, holds, listed as gpg --with-colons lists them, for
    yrnagent_key_rules.keys_from_colons; what of it cannot be read, each in a few words)."""
    lines, problems = [], []
    for index, (data, why) in enumerate(blocks(text)):
        try:
            if why:
                raise Unreadable(why)
            for key in keys(data):
                primary = listed('pub', key, CERTIFICATIONS + (DIRECT,))
                if primary is None:
                    problems.append('key %s holds no self-signature' % key['fingerprint'])
                    continue
                lines.append(primary)
                lines += [said for said in (listed('sub', subkey, (BINDING,)) for subkey in key['subkeys']) if said]
        except Unreadable as error:
            problems.append('block %d of the key file cannot be read: %s' % (index + 1, error))
    return ''.join(lines), problems
