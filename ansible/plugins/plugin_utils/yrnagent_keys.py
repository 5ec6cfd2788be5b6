# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The repository's keys, checked on the controller for the fleet's status: what gpg reads in the keys given as
yrnagent_repository_key and in each host's key file, in a gpg home of its own, never the operator's keyring; the
given keys that can sign for 90 days or less, by the rules of yrnagent_key_rules.py, which publishing shares; and
each host's key file as its apt judges it: the keys given that it trusts, and whether it can check what they sign.
What one host's key file holds is that host's alone: one too large or too slow for gpg is its trouble, and turns
the check off for no other."""

from __future__ import absolute_import, division, print_function

import os
import shutil
import subprocess
import tempfile

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_key_rules as rules

__metaclass__ = type

# The longest that gpg may take to list one key text, which holds at most decide.KEY_FILE_LIMIT bytes: gpg lists
# that much in a fraction of a second.
GPG_SECONDS = 20
VARIABLE = 'yrnagent_repository_key'


def given(value):
    """The key texts of a host's yrnagent_repository_key, one key text or a list of them, as the role takes it; an
    empty list where none is given. Raises TypeError where it is neither."""
    texts = [value] if isinstance(value, str) else value if isinstance(value, (list, tuple)) else None
    if texts is None and value is not None or not all(isinstance(text, str) for text in texts or []):
        raise TypeError('%s is neither a key nor a list of keys' % VARIABLE)
    return [text for text in texts or [] if text.strip()]


def expiry(key, now):
    """Where key can sign for rules.WARNED_WITHIN_DAYS days or less at time now, by the key that gpg signs with, how
    its warning ends: that it is revoked, or expired on or can sign only until a date; None where not."""
    if key.primary['validity'] == 'r':
        return 'is revoked, and hosts refuse what it signs'
    until = rules.signs_until(key, now)
    if not rules.warned(until, now):
        return None
    if until <= now:
        return 'expired on %s, and hosts refuse what it signs' % rules.day(until)
    return 'can sign only until %s, within %d days' % (rules.day(until), rules.WARNED_WITHIN_DAYS)


def refused_copy(key, copies, now):
    """Why apt, holding copies (gpg's listings of key's fingerprint in a host's key file, which it takes together),
    refuses at time now what key, as given, signs: that its copy is revoked, expired or not valid, or lacks, or has
    revoked, expired or not valid, the part that key signs with; None where it refuses nothing, or key signs with
    none."""
    signing = rules.signing_part(key, now)
    if signing is None:
        return None
    primaries = [copy.primary for copy in copies]
    if any(part['validity'] == 'r' for part in primaries) or not any(rules.live(part, now) for part in primaries):
        why = unusable(primaries, now)
        return why if why.startswith('expired') else 'is ' + why
    if signing is key.primary:
        return None
    parts = [part for copy in copies for part in copy.subkeys if part['fingerprint'] == signing['fingerprint']]
    if not parts:
        return 'lacks the subkey that it signs with, %s' % signing['fingerprint']
    if any(part['validity'] == 'r' for part in parts) or not any(rules.live(part, now) for part in parts):
        return 'has the subkey that it signs with, %s, %s' % (signing['fingerprint'], unusable(parts, now))
    return None


def unusable(parts, now):
    """Why parts, copies of one key or subkey that apt takes together, are of no use at time now, where one is
    revoked or none is live: "revoked", "expired on" a date, or "not valid now"."""
    if any(part['validity'] == 'r' for part in parts):
        return 'revoked'
    ends = [part['expires'] for part in parts if part['expires'] is not None and part['expires'] <= now]
    return 'expired on %s' % rules.day(max(ends)) if ends else 'not valid now'


class Keys:
    """The keys checked in one run, at time now, and hosts' key files, at path key_file: each key text listed once
    by gpg, in a home of its own, and the warnings, each said once, in order. Where gpg cannot be run, one warning
    says so, and nothing is checked."""

    def __init__(self, now, key_file):
        self.now, self.key_file = now, key_file
        self.home = None
        self.texts = {}
        self.keys = {}  # each key given, as gpg lists it, by its fingerprint
        self.until = {}  # when each key given can sign no more, by its fingerprint
        self.warnings = []
        self.cannot = None  # why gpg cannot be run, once found

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def warn(self, words):
        """Says words once."""
        if words not in self.warnings:
            self.warnings.append(words)

    def listing(self, text):
        """(the public keys gpg reads in text, gpg's words where it could not read it whole, else None); None where
        gpg cannot be run. A text of more than decide.KEY_FILE_LIMIT bytes, which no host's key file holds, is never
        given to gpg, and holds no key, as does one that gpg cannot list within GPG_SECONDS; each says why."""
        data = text.encode('utf-8', 'replace')
        if self.cannot is None and text not in self.texts and len(data) > decide.KEY_FILE_LIMIT:
            self.texts[text] = ([], 'it holds more than %d bytes, the most a key file may' % decide.KEY_FILE_LIMIT)
        elif self.cannot is None and text not in self.texts:
            self.home = self.home or tempfile.mkdtemp(prefix='yrnagent-keys.')
            argv = ['gpg', '--batch', '--no-tty', '--no-autostart', '--with-colons', '--fixed-list-mode',
                    '--show-keys']
            try:
                done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=GPG_SECONDS, check=False,
                                      env=dict(os.environ, GNUPGHOME=self.home, LC_ALL='C'))
            except OSError as error:
                self.cannot = 'gpg cannot be run on the controller (%s); install gpg there' % (
                    error.strerror or error)
            except subprocess.TimeoutExpired:
                self.texts[text] = ([], 'gpg did not list it within %d seconds' % GPG_SECONDS)
            else:
                lines = [line.replace('gpg: ', '', 1) for line in done.stderr.decode('utf-8', 'replace').splitlines()
                         if line.strip()]
                # Public keys alone: a secret key's listing is no key that hosts can trust.
                public = [key for key in rules.keys_from_colons(done.stdout.decode('utf-8', 'replace'))
                          if key.primary['secret'] is None]
                self.texts[text] = (public,
                                    None if done.returncode == 0 else (lines or ['it failed'])[-1])
            if self.cannot:
                self.warn('the repository keys in %s cannot be checked: %s' % (VARIABLE, self.cannot))
        return None if self.cannot else self.texts[text]

    def given(self, texts):
        """The fingerprints of the keys in texts, a host's yrnagent_repository_key, in order; a warning for each
        that gpg cannot read, and for each key that can sign for 90 days or less. None where gpg cannot be run."""
        fingerprints = []
        for number, text in enumerate(texts, 1):
            listing = self.listing(text)
            if listing is None:
                return None
            keys, words = listing
            named = VARIABLE if len(texts) == 1 else 'key %d of %d in %s' % (number, len(texts), VARIABLE)
            if not keys:
                self.warn('%s holds no OpenPGP public key that gpg can read: %s' % (named, words or 'none found'))
            elif words:
                self.warn('%s cannot be read whole by gpg: %s' % (named, words))
            for key in keys:
                words = expiry(key, self.now)
                if words:
                    self.warn('the repository key %s in %s %s: %s' % (key.fingerprint, VARIABLE, words, (
                        'move to another key' if key.primary['validity'] == 'r' else
                        'extend its expiry and roll it out, or move to another key')))
                self.until.setdefault(key.fingerprint, rules.signs_until(key, self.now))
                self.keys.setdefault(key.fingerprint, key)
                if key.fingerprint not in fingerprints:
                    fingerprints.append(key.fingerprint)
        return fingerprints

    def host(self, name, texts, content):
        """(troubles, the fingerprints that gpg reads in its key file) of host name, whose yrnagent_repository_key
        gives texts and whose key file holds content (None where it has none), judged as its apt judges them.

        A host is in trouble that trusts none of the keys given, or whose key
        file gpg cannot read whole; and for each key given whose copy there
        is revoked or expired, or lacks, or has revoked or expired, the part
        that the key given signs with (refused_copy). One that trusts other
        keys besides them, or not yet all of those that can still sign, or a
        key given in an earlier copy that can sign for 90 days or less, is
        warned of. ([], None) where nothing can be checked.
        """
        wanted = self.given(texts)
        if not wanted:
            return [], None
        if content is None:
            return ['trusts none of the keys in %s: it has no %s' % (VARIABLE, self.key_file)], []
        listing = self.listing(content)
        if listing is None:
            return [], None
        held, words = listing
        trusted = list(dict.fromkeys(key.fingerprint for key in held))
        if not trusted:
            return ['trusts none of the keys in %s: %s holds no key that gpg can read%s' % (
                VARIABLE, self.key_file, ': ' + words if words else '')], []
        if not set(trusted) & set(wanted):
            return ['trusts none of the keys in %s, but %s alone' % (VARIABLE, ', '.join(trusted))], trusted
        troubles = ['%s cannot be read whole by gpg: %s' % (self.key_file, words)] if words else []
        for fingerprint in wanted:
            why = refused_copy(self.keys[fingerprint], [key for key in held if key.fingerprint == fingerprint],
                               self.now) if fingerprint in trusted else None
            if why:
                troubles.append('its copy of the repository key %s %s, and its apt refuses what that key signs: roll '
                                '%s out to it' % (fingerprint, why, VARIABLE))
        others = [fingerprint for fingerprint in trusted if fingerprint not in wanted]
        if others:
            self.warn('%s trusts %s besides the keys in %s: as while the repository moves to another key; a rollout '
                      'with %s as it is given drops it' % (name, ', '.join(others), VARIABLE, VARIABLE))
        for key in held:
            words = expiry(key, self.now)
            if key.fingerprint in wanted and words and rules.signs_until(key, self.now) != self.until[key.fingerprint] \
                    and not refused_copy(self.keys[key.fingerprint], [key], self.now):
                self.warn('%s trusts the repository key %s as it was before, which %s: roll %s out to it' % (
                    name, key.fingerprint, words, VARIABLE))
        missing = [fingerprint for fingerprint in wanted if fingerprint not in trusted and
                   (self.until[fingerprint] is None or self.until[fingerprint] > self.now)]
        if missing:
            self.warn('%s does not trust %s of %s yet: it refuses the repository once signed by that alone; roll '
                      'it out first' % (name, ', '.join(missing), VARIABLE))
        return troubles, trusted
