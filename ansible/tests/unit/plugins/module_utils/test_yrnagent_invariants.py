# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""What holds of every change on the fake host, over random sequences of changes: each asks for a random state
(present or absent, a version, a line that passes or fails the gate, an environment, files kept, changed or removed),
with a fault at a random write or command, a power cut, a shutdown or a stop by hand at a random point, the rollback
included; a boot or the next run then ends what was left in flight. After each, outside a change in flight:

- the host is as before the change or as wanted: package, line, environment and every file byte for byte, mode and
  owner; and after a removal, none of the module's own files;
- no record, no name kept beside a file or scratch copy anywhere, and no secret in any file but its own;
- the agent runs wherever the outcome kept says so, and the outcome kept agrees with the host.

Derandomized, EXAMPLES sequences; YRNAGENT_INVARIANT_EXAMPLES=N runs N random ones instead.
"""

from __future__ import absolute_import, division, print_function

import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change as transaction
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_program as program
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_service as service
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from fake_host import (AGENT_CONF, KEY, LINE, OLD_FILE, ROOT_IDS, SECRET_FILE, URL, FakeHost, PowerCut, agent_file,
                       wanted)

__metaclass__ = type

EXAMPLES = int(os.environ.get('YRNAGENT_INVARIANT_EXAMPLES', '0'))
FILES = (AGENT_CONF, SECRET_FILE, OLD_FILE)
FAILING = ('apt-get install', 'apt-get purge', 'dpkg --install', 'systemctl start yrnagent', 'systemctl stop yrnagent',
           'systemctl enable yrnagent', 'systemctl daemon-reload')
# Where a fault or a stop comes: the number of a write or a command that changes the host, counted from the change's
# start (a change makes 30 to 40), twice as often in its second half, its rollback and its end.
POINT = st.one_of(st.integers(1, 36), st.integers(18, 36))
MODULE_FILES = (system.STATE_DIR, system.CACHE_DIR, program.RECOVERY_UNIT_FILE, program.RECOVERY_WANTS,
                service.DROP_IN)
STALE = b'AGENT_TOKEN="stale-token-end"\n'

CHANGES = st.fixed_dictionaries(dict(
    state=st.sampled_from(['present', 'present', 'absent']),
    version=st.sampled_from(['1.0.1', '1.0.0', '1.0.2']),
    command=st.sampled_from([LINE, '/opt/agent --new', '/opt/agent --new dies', '/opt/agent --other dies']),
    environment=st.sampled_from(['same', 'new', 'none', 'two']),
    files=st.tuples(*[st.sampled_from(['unlisted', 'same', 'new', 'absent'])] * len(FILES)),
    mode=st.sampled_from([0o600, 0o640]),
    # No package file of the version installed can be kept: an upgrade is refused, a removal goes on.
    withheld=st.booleans(),
    fault=st.one_of(st.none(), st.tuples(st.just('full'), POINT), st.tuples(st.just('fail'), st.sampled_from(FAILING))),
    stop=st.one_of(st.none(), st.tuples(st.sampled_from(['cut', 'shutdown', 'by hand']), POINT)),
    then=st.sampled_from(['boot', 'run']),
    rerun_stop=st.one_of(st.none(), st.integers(1, 30)),
    # An image (of a present state alone: a removal is none), whose agent may wait for a file.
    image=st.sampled_from([False, False, True]),
    waits_for=st.sampled_from(['', decide.ENVIRONMENT_FILE])))


class Sequence:
    """The fake host through a sequence of changes, and every secret value it was given, with the one file it may
    be in (None: none)."""

    def __init__(self, host, start, root):
        self.host, self.count = host, 0
        if root == 'no init':
            # A root an image is made of, in which no init runs, and so no agent.
            host.stop()
            host.init = False
        self.homes = {b'old-t0ken': decide.ENVIRONMENT_FILE, b'site: old': AGENT_CONF, b'old: yes': OLD_FILE}
        host.service['enabled'] = 'enabled'
        if start != 'plain':
            # Left beside the environment file by an earlier version of this code: the change's none.
            host.write('/etc/' + secrets.before_name(decide.ENVIRONMENT_FILE), STALE, 0o600)
            self.homes[b'stale-token-end'] = None
        if start == 'stale, no environment':
            os.unlink(host.root + decide.ENVIRONMENT_FILE)
        self.rest = self.snapshot()

    def secret(self, home):
        """A new secret value, which home alone may hold."""
        self.count += 1
        value = 'sec-%d-end' % self.count
        self.homes[value.encode()] = home
        return value

    def request(self, drawn):
        """The request that drawn describes, from what the host holds."""
        held = decide.environment(self.rest['files'][decide.ENVIRONMENT_FILE]['content'] or b'') or {}
        environment = dict(same=held, none={}, new={'AGENT_TOKEN': self.secret(decide.ENVIRONMENT_FILE)},
                           two={'AGENT_TOKEN': self.secret(decide.ENVIRONMENT_FILE),
                                'SITE': self.secret(decide.ENVIRONMENT_FILE)})[drawn['environment']]
        files = []
        for path, how in zip(FILES, drawn['files']):
            found = self.rest['files'][path]
            if how == 'same' and found['content'] is not None:
                files.append(agent_file(path, found['content'].decode(), found['mode'], (found['uid'], found['gid'])))
            elif how == 'new':
                files.append(agent_file(path, self.secret(path) + '\n', drawn['mode']))
            elif how == 'absent':
                files.append(agent_file(path, '', state='absent'))
        # Where no init runs, an image alone: the module refuses any other change there.
        state = drawn['state'] if self.host.init else 'present'
        image = state == 'present' and (drawn['image'] or not self.host.init)
        asked = wanted(state=state, version=drawn['version'], environment=environment, files=files,
                       command=drawn['command'] if state == 'present' else '', image=image,
                       waits_for=drawn['waits_for'] if image else '')
        return {'wanted': asked, 'wait': 0, 'secret': False}

    def outcome_kept(self):
        """Which outcome the host keeps: each is a new file."""
        path = self.host.root + system.LAST_CHANGE
        return os.stat(path).st_ino if os.path.exists(path) else None

    def snapshot(self):
        """The host: its package, enablement, managed and agent's files, and the line its agent runs (None where none
        runs, or its pid file is off)."""
        host = self.host
        files = dict((path, system.read_file(path)) for path in decide.MANAGED_FILES + decide.WAIT_FILES)
        files.update((path, system.read_file(path, walk=True)) for path in (decide.ENVIRONMENT_FILE,) + FILES)
        pid = system.read_file(decide.PID_FILE)['content']
        runs = host.service['active'] == 'active' and pid == str(host.service['main'] + 2).encode()
        return dict(package=dict(host.package), enabled=host.service['enabled'], files=files,
                    agent=host.running_line() if runs else None)

    def change(self, drawn):
        """Carries out the change drawn, with its faults; then the boot or the next run drawn, where it left the
        change in flight."""
        host, asked = self.host, self.request(drawn)
        kept = self.outcome_kept()
        if drawn['fault'] and drawn['fault'][0] == 'full':
            host.full_at = host.changing + drawn['fault'][1]
        elif drawn['fault']:
            host.fail(drawn['fault'][1], 'E: a fault')
        if drawn['withheld']:
            host.fail('apt-get download', 'E: Failed to fetch')
        how, at = drawn['stop'] or (None, None)
        if how == 'cut':
            host.cut_at = host.changing + at
        elif how:
            host.state, host.stop_at = 'stopping' if how == 'shutdown' else 'running', host.changing + at
        try:
            result = transaction.perform(asked)
        except PowerCut:
            result = None
        down = result is None or host.state == 'stopping'
        host.failing, host.full_at, host.stop_at, host.cut_at, host.state = {}, None, None, None, 'running'
        in_flight = transaction.Record.load() is not None
        if in_flight and not down:
            # Its rollback, or its end, could not finish: the next boot or run does.
            assert 'Its record stays in ' in result['msg'] or [note for note in result['notes']
                                                               if 'could not end' in note], result
        booted = ended = False
        if in_flight or down:
            if drawn['then'] == 'boot' and host.init:
                host.reboot()
                booted = True
            else:
                host.off = False
                if drawn['rerun_stop']:
                    host.stop_at = host.changing + drawn['rerun_stop']
                # Where it ended the change as applied first, its own change starts from the host as wanted.
                ended = [note for note in transaction.perform(asked)['notes'] if note.startswith('applied; its end')]
                host.stop_at = None
        self.at_rest(asked['wanted'], kept, booted, result is None or drawn['fault'] is not None, bool(ended))
        assert not host.reached_init, host.reached_init

    def at_rest(self, asked, kept, booted, cut, ended):
        """Holds the host to the invariants, the change asked ended; kept is which outcome the host kept before it,
        booted whether the host booted meanwhile, cut whether its power was cut, or a fault came, and ended whether
        the next run ended it as applied before its own change."""
        host = self.host
        assert transaction.Record.load() is None, 'a record outside a change in flight'
        for folder, names, files in os.walk(host.root):
            if folder != host.root + '/proc':
                assert not [name for name in names + files if name.endswith((secrets.BEFORE, system.SCRATCH))], folder
            for name in files if not folder.startswith(host.root + '/proc') else []:
                path = os.path.join(folder, name)[len(host.root):]
                if os.path.islink(host.root + path):
                    continue
                with open(host.root + path, 'rb') as stream:
                    content = stream.read()
                assert not [value for value, home in self.homes.items() if value in content and home != path], path
        now = self.snapshot()
        before = dict(self.rest)
        if booted:
            # A boot starts the agent where its package is installed and its unit enabled, with its file's line; an
            # image's line, which no gate held, may be one with which it ends at once.
            line = decide.environment_value(now['files'][decide.DEFAULT_FILE]['content'] or b'')
            before['agent'] = line if before['package']['status'] == 'installed' and before['enabled'] == 'enabled' \
                and 'dies' not in (line or '') and b'dies' not in host.agent_reads() else None
        last = system.last_change()
        outcome = last['outcome'] if last else None
        if outcome is None:
            # A power cut or a fault as a removal ends may leave some of the module's own files, for the next removal.
            # An image, applied, then a run of it interrupted before any change, which installed the module's units.
            assert now == before or asked['state'] == 'absent' and self.as_wanted(now, asked, cut) or \
                asked['image'] and self.as_wanted(now, asked, True, booted), now
        elif self.outcome_kept() == kept:
            assert now == before, 'nothing kept of a change, yet the host changed'
        elif outcome == 'applied':
            assert self.as_wanted(now, asked), (outcome, now)
        elif outcome in ('rolled back', 'interrupted'):
            assert now == before or ended and self.as_wanted(now, asked), (outcome, now, before)
        else:
            assert dict(now, agent=None) == dict(before, agent=None) or ended and self.as_wanted(
                dict(now, agent=asked['command']), asked), (outcome, now, before)
        self.rest = now

    def as_wanted(self, now, asked, leftovers=False, booted=False):
        """Whether the host is as asked: the files asked for, the others as before; for a removal, none of the module's
        own files, unless leftovers allows them; for an image, none of them and none of the host's own state, and its
        agent not running, unless a boot (booted) started it."""
        host = self.host
        files = dict(self.rest['files'])
        listed = dict((entry['path'], entry) for entry in asked['files'])
        for path in FILES:
            if path in listed:
                entry = listed[path]
                files[path] = system.MISSING if entry['state'] == 'absent' or asked['state'] == 'absent' else dict(
                    content=entry['content'].encode(), mode=entry['mode'], uid=entry['uid'], gid=entry['gid'])
        if asked['state'] == 'absent':
            for path in decide.MANAGED_FILES + decide.WAIT_FILES + (decide.ENVIRONMENT_FILE,):
                files[path] = system.MISSING
            return (now['package']['status'], now['agent'], now['files']) == ('not-installed', None, files) and \
                (leftovers or not [path for path in MODULE_FILES if os.path.lexists(self.host.root + path)])
        version, environment = asked['version'], now['files'][decide.ENVIRONMENT_FILE]
        files.update({decide.PIN_FILE: owned(decide.pin_text(version)), decide.KEY_FILE: owned(KEY.encode()),
                      decide.SOURCES_FILE: owned(decide.sources_text(URL, 'bookworm')),
                      decide.ENVIRONMENT_FILE: owned(environment['content'], 0o600) if asked['environment'] else
                      system.MISSING})
        if asked['image']:
            files.update((path, owned(content) if content else system.MISSING)
                         for path, content in decide.wait_texts(asked['waits_for']).items())
            # A fault as it ends may leave the module's program and units, never the host's own state; a boot since
            # started the agent, which wrote its pid file.
            allowed = set([program.RECOVERY_UNIT_FILE] if leftovers else []) | set([decide.PID_FILE] if booted else [])
            if set(status.own_state()) - allowed or not leftovers and os.path.lexists(host.root + system.STATE_DIR):
                return False
        line_file = now['files'][decide.DEFAULT_FILE]
        if self.rest['files'][decide.DEFAULT_FILE]['content'] is not None:
            files[decide.DEFAULT_FILE] = dict(self.rest['files'][decide.DEFAULT_FILE], content=line_file['content'])
        else:
            files[decide.DEFAULT_FILE] = line_file  # the package's own
        return (now['package'], now['enabled'], now['agent'], now['files']) == (
            {'status': 'installed', 'version': version}, 'enabled',
            None if asked['image'] and (not booted or 'dies' in asked['command'] or b'dies' in host.agent_reads())
            else asked['command'], files) and \
            decide.environment(environment['content'] or b'') == (asked['environment'] or {}) and \
            decide.environment_value(line_file['content'] or b'') == asked['command']


def owned(content, mode=0o644):
    """A file of the change's own as the tests' user writes it."""
    return dict(decide.owned_file(content, mode), uid=ROOT_IDS[0], gid=ROOT_IDS[1])


@settings(max_examples=EXAMPLES or 400, derandomize=not EXAMPLES, database=None, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(start=st.sampled_from(['plain', 'stale', 'stale, no environment']),
       root=st.sampled_from(['booted', 'booted', 'no init']), changes=st.lists(CHANGES, min_size=1, max_size=3))
def test_every_change_ends_as_before_or_as_wanted_leaving_nothing_of_itself(start, root, changes):
    # In memory where it can be: every write of a change is flushed to disk.
    with tempfile.TemporaryDirectory(dir='/dev/shm' if os.access('/dev/shm', os.W_OK) else None) as folder, \
            pytest.MonkeyPatch.context() as monkeypatch:
        sequence = Sequence(FakeHost(folder, monkeypatch), start, root)
        for drawn in changes:
            sequence.change(drawn)
