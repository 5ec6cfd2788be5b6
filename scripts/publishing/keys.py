"""OpenPGP keys and signatures: keys held to what Debian 13's apt takes, from gpg's colon listing read by the
collection's key rules (yrnagent_key_rules.py, loaded from this checkout by its path, which the fleet's status
holds keys to as well), and signatures verified with gpgv and with sqv as apt verifies them."""

import os
import re
import shutil
import subprocess
import tempfile

from deb822 import VALID_DAYS
from project import Refused, collection_module, run, MiB
from tree import read

KEY_LIMIT = MiB
# The digest algorithms that a signature may use: SHA-256, SHA-384, SHA-512.
STRONG_DIGESTS = ('8', '9', '10')
# The least that a key must have left to sign a state: no signature outlives its key.
REFUSED_WITHIN_DAYS = VALID_DAYS

key_rules = collection_module('plugin_utils', 'yrnagent_key_rules')
Key, keys_from_colons, DAY = key_rules.Key, key_rules.keys_from_colons, key_rules.DAY

ALGORITHMS = "; Debian 13's apt takes Ed25519, NIST P-256, P-384 or P-521, or RSA of 2048 bits or more"
DIGESTS = "; Debian 13's apt takes SHA-256 or better"
DIGEST_NAMES = {'1': 'MD5', '2': 'SHA-1', '3': 'RIPEMD-160', '11': 'SHA-224'}


def unaccepted(part):
    """What is wrong with a key of this algorithm, size and curve for Debian 13's apt; '' for nothing."""
    algorithm, bits, curve = part['algorithm'], part['bits'], part['curve']
    if algorithm in ('1', '3'):
        return '' if bits >= 2048 else 'RSA of %d bits' % bits
    if algorithm == '22':
        return '' if curve.lower() == 'ed25519' else 'EdDSA over ' + curve
    if algorithm == '27':
        return ''
    if algorithm == '19':
        return '' if re.match(r'nistp(256|384|521)\Z', curve) else 'ECDSA over ' + curve
    if algorithm == '17':
        return 'DSA'
    return 'of algorithm %s%s' % (algorithm, ' over ' + curve if curve else '')


def strong(digest):
    """Whether a binding signature's digest algorithm is SHA-256 or better."""
    return digest in ('8', '9', '10', '12', '14')


def digest_name(digest):
    """A digest algorithm's name, or its number."""
    return DIGEST_NAMES.get(digest, 'digest algorithm %s' % digest)


def signers(key):
    """The parts of key that gpg may sign with: the primary where it can sign, and each signing subkey that is
    neither expired nor revoked."""
    found = [key.primary] if 's' in key.primary['capabilities'] else []
    return found + [sub for sub in key.subkeys if 's' in sub['capabilities'] and sub['validity'] not in 'erid']


def key_refusal(key):
    """Why Debian 13's apt would not take key's signatures, or None: a primary key revoked, expired or of an
    algorithm it refuses; a user ID bound over less than SHA-256; no signing key, or one of a refused algorithm
    or bound over less than SHA-256."""
    if key.primary['validity'] == 'r':
        return 'is revoked'
    if key.primary['validity'] == 'e':
        return 'has expired'
    if unaccepted(key.primary):
        return 'is ' + unaccepted(key.primary) + ALGORITHMS
    bound = [uid for uid in key.uids if uid['validity'] != 'r']
    if not bound:
        return 'has no user ID that is not revoked'
    for uid in bound:
        if not strong(uid['digest']):
            return 'binds its user ID "%s" by a signature over %s%s' % (uid['text'], digest_name(uid['digest']),
                                                                        DIGESTS)
    able = signers(key)
    if not able:
        return 'has no key that can sign and is neither expired nor revoked'
    for sub in able:
        if sub is key.primary:
            continue
        if unaccepted(sub):
            return 'has a signing subkey %s that is %s%s' % (sub['fingerprint'], unaccepted(sub), ALGORITHMS)
        if not strong(sub['digest']):
            return 'binds its signing subkey %s by a signature over %s%s' % (
                sub['fingerprint'], digest_name(sub['digest']), DIGESTS)
    return None


def expiry_refusal(key, now):
    """(refusal, warning) for key's expiry at time now, by the key that gpg signs with (key_rules.signing_part):
    refused where it signs with none, or can sign for 30 days or less, so that no signature it makes expires
    before the Valid-Until it signs; warned of within 90 days; each naming the date. None where not."""
    chosen = key_rules.signing_part(key, now)
    if chosen is None:
        return 'has no key that gpg can sign with now: each is expired, revoked or without its secret key', None
    until = key_rules.signs_until(key, now)
    if not key_rules.warned(until, now):
        return None, None
    by = '' if chosen is key.primary else ' (by its signing subkey %s, which gpg signs with)' % chosen['fingerprint']
    if until - now <= REFUSED_WITHIN_DAYS * DAY:
        return ('can sign only until %s, within %d days%s, and what it signs would be refused before its '
                'Valid-Until: extend its expiry (gpg --quick-set-expire) or move to another key' % (
                    key_rules.day(until), REFUSED_WITHIN_DAYS, by)), None
    return None, 'key %s can sign only until %s, within %d days%s: extend its expiry or move to another key' % (
        key.fingerprint, key_rules.day(until), key_rules.WARNED_WITHIN_DAYS, by)


def split_clearsigned(content):
    """The text and the signature of clear-signed content (bytes), as apt splits an InRelease: one clear-signed
    block and nothing else, Hash headers alone, dash escapes removed, without the line break before the
    signature; raises ValueError, saying why, for anything else."""
    lines = content.split(b'\n')
    if lines[-1] == b'':
        lines.pop()
    if not lines or lines[0] != b'-----BEGIN PGP SIGNED MESSAGE-----':
        raise ValueError('it does not begin with a clear-signed block')
    index = 1
    while index < len(lines) and lines[index].startswith(b'Hash: '):
        index += 1
    if index >= len(lines) or lines[index] != b'':
        raise ValueError('its armor headers are not Hash headers ended by a blank line')
    text = []
    for index in range(index + 1, len(lines)):
        line = lines[index]
        if line == b'-----BEGIN PGP SIGNATURE-----':
            break
        if line.startswith(b'-') and not line.startswith(b'- '):
            raise ValueError('its text holds a line beginning with a dash that is not escaped')
        text.append(line[2:] if line.startswith(b'- ') else line)
    else:
        raise ValueError('it holds no signature')
    signature = lines[index:]
    if signature[-1] != b'-----END PGP SIGNATURE-----' or \
            any(line.startswith(b'-----') for line in signature[1:-1]):
        raise ValueError('it holds more than one signature block, or text after it')
    return b'\n'.join(text), b'\n'.join(signature) + b'\n'


def key_file_fingerprints(path, scratch):
    """The primary fingerprints in an OpenPGP key file, read by gpg in a home of its own; refuses a file that
    holds anything else."""
    home = tempfile.mkdtemp(dir=scratch)
    status, out, _ = run(['gpg', '--batch', '--quiet', '--with-colons', '--show-keys', path],
                         env=dict(os.environ, GNUPGHOME=home))
    shutil.rmtree(home, ignore_errors=True)
    keys = keys_from_colons(out)
    if status != 0 or not keys or any(line.startswith(('sec:', 'ssb:')) for line in out.splitlines()):
        raise Refused(os.path.basename(path), 'not OpenPGP public keys alone')
    return [key.fingerprint for key in keys]


class Verifier:
    """The keys to trust, from an ASCII-armoured key file, and the signatures they make, checked with gpgv and
    with sqv as apt checks them. With every, each of the keys must have signed; otherwise one of them, as a host
    that trusts them all requires, and no other key may have signed. With lapsed, a good signature by a key that
    has expired since counts too: it still shows what was signed, as a state is read before it is signed anew.
    gpgv is given its keyring as a path relative to the keyring's folder, where it runs: it would read a path
    holding a colon as a resource's address."""

    def __init__(self, key_file, scratch, every=False, lapsed=False):
        self.key_file, self.scratch, self.every, self.lapsed = key_file, scratch, every, lapsed
        self.fingerprints = key_file_fingerprints(key_file, scratch)
        self.folder = tempfile.mkdtemp(dir=scratch)
        with open(key_file, 'rb') as stream, open(os.path.join(self.folder, 'trusted.gpg'), 'wb') as keyring:
            # What gpg says besides, as of the keyring it would check, is no concern of a file's reading.
            if subprocess.call(['gpg', '--batch', '--dearmor'], stdin=stream, stdout=keyring,
                               stderr=subprocess.DEVNULL) != 0:
                raise Refused(key_file, 'gpg cannot read it')

    def gpgv(self, options, files):
        """Runs gpgv with the trusted keys and options on files; returns its status, output and error output."""
        return run(['gpgv', '--keyring', './trusted.gpg'] + options + [os.path.abspath(path) for path in files],
                   cwd=self.folder)

    def detached(self, signature, path, named):
        """The fingerprints of the trusted keys that made good signatures of path; refuses a bad one, one over
        less than SHA-256, and too few. As apt does, a signature by a key expired or revoked is left aside, not
        refused, where enough others are good."""
        status, out, err = self.gpgv(['--status-fd', '1'], [signature, path])
        good, said, seen = set(), None, []
        for line in out.splitlines():
            words = line.split()[1:]
            if words and words[0] in ('GOODSIG', 'BADSIG', 'EXPSIG', 'EXPKEYSIG', 'REVKEYSIG', 'ERRSIG'):
                said = words[0]
                seen.append('%s by %s' % tuple(words[:2]))
            if said == 'BADSIG':
                raise Refused(named, 'gpgv finds a signature it does not accept (%s)' % seen[-1])
            if words and words[0] == 'VALIDSIG':
                if words[8] not in STRONG_DIGESTS:
                    raise Refused(named, 'signed by %s over digest algorithm %s; SHA-256 or better is needed' % (
                        words[-1], words[8]))
                if said == 'GOODSIG' or self.lapsed and said == 'EXPKEYSIG':
                    good.add(words[-1])
        wanted = set(self.fingerprints) if self.every else None
        if wanted and len(seen) > len(good) == len(wanted):
            raise Refused(named, 'signed by a key besides %s (%s)' % (' and '.join(sorted(wanted)), ', '.join(seen)))
        if not good or (wanted and good != wanted):
            missing = ', '.join(sorted((wanted or set(self.fingerprints)) - good))
            raise Refused(named, 'gpgv does not accept its signature: no good signature by %s (%s) %s' % (
                missing, ', '.join(seen) or 'none', ' '.join(err.strip().split('\n')[-2:])))
        status, out, err = run(['sqv', '--keyring', self.key_file, '--signatures', str(len(good)), signature, path])
        if status != 0 or not good <= set(out.split()):
            raise Refused(named, 'sqv does not accept its signature: %s' % ' '.join(err.strip().split('\n')[:2]))
        return good

    def clearsigned(self, path, named):
        """The text that clear-signed file path signs, verified as apt verifies an InRelease: one signed block and
        nothing else, split afresh, its signatures good for gpgv and for sqv, and the very text gpgv finds signed."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        text, signature, verified = (os.path.join(folder, name) for name in ('text', 'signature', 'verified'))
        try:
            parts = split_clearsigned(read(path))
        except ValueError as error:
            raise Refused(named, 'not one clear-signed block and nothing else: %s' % error)
        for name, content in zip((text, signature), parts):
            with open(name, 'wb') as stream:
                stream.write(content)
        self.detached(signature, text, named)
        self.gpgv(['--output', os.path.abspath(verified)], [path])
        if not os.path.exists(verified) or read(verified) != parts[0] + b'\n':
            raise Refused(named, 'it holds other text than gpgv finds signed')
        shutil.rmtree(folder)
        return parts[0] + b'\n'
