# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The repository's keys, checked on the controller for the fleet's status: what gpg reads in the keys given as
yrnagent_repository_key and in each host's key file, in a gpg home of its own, never the operator's keyring; the
given keys that can sign for 90 days or less, by the rules of yrnagent_key_rules.py, which publishing shares; and
the hosts that trust other keys than those given."""

from __future__ import absolute_import, division, print_function

import os
import shutil
import subprocess
import tempfile

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_key_rules as rules

__metaclass__ = type

# The longest that gpg may take to list one key text.
GPG_SECONDS = 60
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


class Keys:
    """The keys checked in one run, at time now, and hosts' key files, at path key_file: each key text listed once
    by gpg, in a home of its own, and the warnings, each said once, in order. Where gpg cannot be run, one warning
    says so, and nothing is checked."""

    def __init__(self, now, key_file):
        self.now, self.key_file = now, key_file
        self.home = None
        self.texts = {}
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
        """(the keys gpg reads in text, gpg's words where it could not read it whole, else None); None where gpg
        cannot be run."""
        if self.cannot is None and text not in self.texts:
            self.home = self.home or tempfile.mkdtemp(prefix='yrnagent-keys.')
            argv = ['gpg', '--batch', '--no-tty', '--no-autostart', '--with-colons', '--fixed-list-mode',
                    '--show-keys']
            try:
                done = subprocess.run(argv, input=text.encode('utf-8', 'replace'), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=GPG_SECONDS, check=False,
                                      env=dict(os.environ, GNUPGHOME=self.home, LC_ALL='C'))
            except OSError as error:
                self.cannot = 'gpg cannot be run on the controller (%s); install gpg there' % (
                    error.strerror or error)
            except subprocess.TimeoutExpired:
                self.cannot = 'gpg did not list a key within %d seconds' % GPG_SECONDS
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
                if key.fingerprint not in fingerprints:
                    fingerprints.append(key.fingerprint)
        return fingerprints

    def host(self, name, texts, content):
        """(trouble, the fingerprints that gpg reads in its key file) of host name, whose yrnagent_repository_key
        gives texts and whose key file holds content (None where it has none). A host that trusts none of the
        keys given is in trouble; one that trusts others besides them, or not yet all of those that can still
        sign, or a key given in an earlier copy that can sign for 90 days or less, is warned of. (None, None) where
        nothing can be checked."""
        wanted = self.given(texts)
        if not wanted:
            return None, None
        if content is None:
            return 'trusts none of the keys in %s: it has no %s' % (VARIABLE, self.key_file), []
        listing = self.listing(content)
        if listing is None:
            return None, None
        trusted = list(dict.fromkeys(key.fingerprint for key in listing[0]))
        if not trusted:
            return 'trusts none of the keys in %s: %s holds no key that gpg can read' % (VARIABLE, self.key_file), []
        if not set(trusted) & set(wanted):
            return 'trusts none of the keys in %s, but %s alone' % (VARIABLE, ', '.join(trusted)), trusted
        others = [fingerprint for fingerprint in trusted if fingerprint not in wanted]
        if others:
            self.warn('%s trusts %s besides the keys in %s: as while the repository moves to another key; a rollout '
                      'with %s as it is given drops it' % (name, ', '.join(others), VARIABLE, VARIABLE))
        for key in listing[0]:
            words = expiry(key, self.now)
            if key.fingerprint in wanted and words and rules.signs_until(key, self.now) != self.until[key.fingerprint]:
                self.warn('%s trusts the repository key %s as it was before, which %s: roll %s out to it' % (
                    name, key.fingerprint, words, VARIABLE))
        missing = [fingerprint for fingerprint in wanted if fingerprint not in trusted and
                   (self.until[fingerprint] is None or self.until[fingerprint] > self.now)]
        if missing:
            self.warn('%s does not trust %s of %s yet: it refuses the repository once signed by that alone; roll '
                      'it out first' % (name, ', '.join(missing), VARIABLE))
        return None, trusted
