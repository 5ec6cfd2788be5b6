"""scripts/publish-repository's run over a repository's life (scripts/publishing/publish.py), with gpg's keyring
and the repository's key file read from saved colon listings and the state made as an empty folder that holds its
key file, and its record of what it serves, at a clock given: the keys it signs with as a repository moves between
keys, ends a move, or leaves a lost, revoked or expiring key; a served folder changed since; a stop signal at the
switch; the folders left open to the web server, which serves through links that outlive the switch."""

import os
import re
import signal
import stat

import pytest
import keys
import publish
import served
from keys import key_file_fingerprints, keys_from_colons
from project import KEY_FILE
from switch import durable
from tree import Tree

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'keys')
# When the saved listings were made (test_repository.LISTED): 2026-01-10.
LISTED = 1768003200
DAY = 86400


def listing(name):
    """The saved colon listing of a key, and its fingerprint."""
    with open(os.path.join(KEYS, name + '.colons')) as stream:
        text = stream.read()
    return text, keys_from_colons(text)[0].fingerprint


@pytest.fixture
def faked(tmp_path, monkeypatch):
    """Runs publish.publish into a repository whose live state is signed by the keys live (names of saved
    listings), with a keyring that holds the public keys of public and the secret keys of secret, naming key named,
    step, and the clock days after LISTED; hook, if any, changes the run. Returns (the fingerprints signed with,
    what it said; or the failure) and the repository's folder."""
    stops = [signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)]
    yield lambda *row: run_faked(tmp_path, monkeypatch, *row)
    signal.signal(signal.SIGTERM, stops[0])
    signal.signal(signal.SIGINT, stops[1])


def run_faked(tmp_path, monkeypatch, live, public, secret, named, step, days, hook):
    """The run that faked describes, in folder tmp_path."""
    texts = dict((listing(name)[1], listing(name)[0]) for name in public)
    fingerprints = dict((name, listing(name)[1]) for name in set(public) | set(live) | {named})
    secrets = [fingerprints[name] for name in secret]

    def gpg(argv, **options):
        """gpg listing a key file, or a key of the keyring, its secret key as gpg lists it: sec and ssb lines."""
        if '--show-keys' in argv:
            with open(argv[-1]) as stream:
                return 0, stream.read(), ''
        wanted = argv[-1] in (secrets if '--list-secret-keys' in argv else texts)
        text = re.sub(r'(?m)^pub:', 'sec:', re.sub(r'(?m)^sub:', 'ssb:', texts[argv[-1]])) \
            if '--list-secret-keys' in argv and wanted else texts.get(argv[-1], '')
        return (0, text, '') if wanted else (2, '', 'gpg: error reading key: No secret key')

    def make_state(before, record, state, chosen, *unused):
        """A state: its key file, the listings of the keys it is signed with."""
        os.makedirs(os.path.join(state, 'public'))
        with open(os.path.join(state, 'public', KEY_FILE), 'w') as stream:
            stream.write(''.join(listing(name)[0] for name in sorted(fingerprints) if fingerprints[name] in chosen))
        return os.path.join(state, 'public', KEY_FILE)
    into = str(tmp_path / 'repository')
    os.makedirs(os.path.join(into, '.states'), 0o700)
    live_state = os.path.join(into, '.states', 'live')
    make_state(None, None, live_state, [fingerprints[name] for name in live])
    with open(os.path.join(live_state, served.RECORD), 'wb') as stream:
        stream.write(served.made(os.path.join(live_state, 'public'), [fingerprints[name] for name in live], {}, {},
                                 str(tmp_path)).text())
    os.symlink('.states/live', os.path.join(into, 'current'))
    os.symlink('current/public', os.path.join(into, 'public'))
    for module in (publish, keys):
        monkeypatch.setattr(module, 'run', gpg)
    monkeypatch.setattr(publish, 'make_state', make_state)
    monkeypatch.setattr(publish, 'own_attachments', lambda *unused: {})
    monkeypatch.setattr(publish, 'check_state', lambda state, key_file, scratch: served.made(
        os.path.join(state, 'public'), key_file_fingerprints(key_file, scratch), {}, {}, scratch))
    mode = hook(into, monkeypatch) if hook else None
    try:
        signed, move, warnings = publish.publish(into, fingerprints[named], step, mode, {}, [], publish.Stops(),
                                                 LISTED + days * DAY)
    except (publish.Failure, publish.Stopped) as failure:
        return str(failure), into
    said = ' | '.join([move or ''] + warnings)
    return ([name for name in sorted(fingerprints) if fingerprints[name] in signed], said), into


def stop_at(where):
    """A hook that sends SIGTERM to this process at once after the rename of the link current, or while the state
    is made."""
    def hook(into, monkeypatch):
        if where == 'the switch':
            renamed = os.rename

            def renaming(source, target, **folders):
                renamed(source, target, **folders)
                if target.endswith('current'):
                    os.kill(os.getpid(), signal.SIGTERM)
            monkeypatch.setattr(durable.os, 'rename', renaming)
        else:
            made = publish.make_state
            monkeypatch.setattr(publish, 'make_state', lambda *arguments: (
                made(*arguments), os.kill(os.getpid(), signal.SIGTERM)))
    return hook


def closed(into, monkeypatch):
    """The repository's folders made closed to all but their owner."""
    os.chmod(into, 0o700)


def served_otherwise(change, mode=None):
    """A hook that changes what the live state serves, public/ in its folder, by change, and runs in mode."""
    def hook(into, monkeypatch):
        change(os.path.join(into, '.states', 'live'))
        return mode
    return hook


def key_added(live):
    """Another key added to the key file served."""
    with open(os.path.join(live, 'public', KEY_FILE), 'a') as stream:
        stream.write(listing('nistp')[0])


# The keys of the live state, of the keyring (public and secret), the key named, the step, days after LISTED, a hook;
# then the keys signed with, and what was said, or why it failed (a regular expression).
@pytest.mark.parametrize('live, public, secret, named, step, days, hook, signed, said', [
    (['good'], ['good', 'nistp'], ['nistp'], 'nistp', 'rotate', 0, None, None,
     'no secret key for .*; a move signs with both keys.* leave it: --key .* --replace'),
    (['good'], ['nistp'], ['nistp'], 'nistp', 'replace', 0, None, ['nistp'], '^.{40} replaced: signed by .{40} alone'),
    (['revoked'], ['revoked', 'nistp'], ['revoked', 'nistp'], 'nistp', 'rotate', 0, None, None,
     'is revoked; .*--replace'),
    (['revoked'], ['revoked', 'nistp'], ['revoked', 'nistp'], 'nistp', 'replace', 0, None, ['nistp'], 'replaced'),
    (['later', 'good'], ['later', 'good'], ['later', 'good'], 'good', None, 40, None, None,
     'can sign only until 2026-03-02, within 30 days.*End the move: --key .* --end-move'),
    (['later', 'good'], ['later', 'good'], ['later', 'good'], 'good', 'end-move', 60, None, ['good'],
     '^the move ends: signed by .* alone'),
    (['later'], ['later', 'good'], ['later', 'good'], 'good', 'rotate', 40, None, None, 'within 30 days.*--replace'),
    (['later', 'good'], ['later', 'good'], ['later', 'good'], 'good', None, 0, None, ['good', 'later'],
     r'^ \| key .*, which the repository is still signed with, can sign only until 2026-03-02, within 90 days'),
    (['good', 'nistp'], ['good', 'nistp'], ['good', 'nistp'], 'nistp', 'rotate', 0, None, ['good', 'nistp'],
     '^the move between .* goes on: signed by both'),
    (['good', 'nistp'], ['good', 'nistp'], ['good', 'nistp'], 'nistp', 'end-move', 0, None, ['nistp'],
     '^the move ends'),
    (['good'], ['good'], ['good'], 'good', 'end-move', 0, None, None, 'the repository is signed by .{40}$'),
    (['good'], ['good'], ['good'], 'good', None, 0, stop_at('the switch'), ['good'], '^$'),
    (['good'], ['good'], ['good'], 'good', None, 0, stop_at('the state'), None,
     '^stopped by SIGTERM: nothing was published'),
    (['good'], ['good'], ['good'], 'good', None, 0, closed, ['good'], '^$'),
    (['good'], ['good', 'nistp'], ['good', 'nistp'], 'good', 'end-move', 0, served_otherwise(key_added), None,
     '^what .* serves is not what this script published, and nothing was signed or changed: public/yrnagent-archive-'
     r'key.asc \(changed\) differs from the record of what was published, .*/served.json.*--restore'),
    (['good'], ['good'], ['good'], 'good', None, 0, served_otherwise(lambda live: os.symlink('/', os.path.join(
        live, 'public', 'dists'))), None, r'public/dists \(a link, to /\) differs'),
    (['good'], ['good', 'nistp'], ['good', 'nistp'], 'good', None, 0, served_otherwise(key_added, 'restore'),
     ['good'], r'^ \| the record.s state is published anew; before, public/yrnagent-archive-key.asc \(changed\)'),
    (['good'], ['good'], ['good'], 'good', None, 0, served_otherwise(lambda live: os.unlink(os.path.join(
        live, served.RECORD))), None, 'holds no record of what it serves: .* run once with --adopt'),
], ids=['lost, moved from', 'lost, replaced', 'revoked, moved from', 'revoked, replaced',
        'a move from a key expiring', 'a move ended from a key expired', 'a move started from a key expiring',
        'a move from a key warned of', 'a move started again', 'a move ended', 'no move to end',
        'stopped after the switch', 'stopped before the switch', 'folders made closed', 'a key added to the key file',
        'a link planted', 'a key added, restored', 'no record'])
def test_a_repository_s_keys_over_its_life(faked, live, public, secret, named, step, days, hook, signed, said):
    found, into = faked(live, public, secret, named, step, days, hook)
    assert re.search(said, found if signed is None else found[1]) and (signed is None) == isinstance(found, str), found
    state = os.path.realpath(os.path.join(into, 'current'))
    kept = os.listdir(os.path.join(into, '.states'))
    assert os.path.isfile(os.path.join(state, 'public', KEY_FILE)), kept
    assert (os.path.basename(state) == 'live') == (signed is None) and len(kept) == 1 + (signed is not None), kept
    if signed:
        assert found[0] == signed
        assert all(stat.S_IMODE(os.stat(folder).st_mode) & 0o011 == 0o011
                   for folder in (into, os.path.join(into, '.states'), state))
        # The served folder holds links through current, and the state the record of what it serves.
        assert os.listdir(os.path.join(into, 'public')) == [KEY_FILE] and os.path.samefile(
            os.path.join(into, 'public', KEY_FILE), os.path.join(state, 'public', KEY_FILE))
        assert not served.differences(served.load(state), Tree(os.path.join(state, 'public'), into))
