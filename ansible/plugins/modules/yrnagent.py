#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent module: one call that reads a host, checks a wanted state, and carries out the change."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: yrnagent
short_description: Runs the background agent's launcher as the wanted state says, as one transaction
description:
  - Brings a Debian host to a wanted state of the C(yrnagentrun) package and its C(yrnagent) service,
    the agent's command line, its environment and its own files, the signed apt repository, its key and the pin.
  - It first reads the host and checks the wanted state, changing nothing, in one call. The host's
    C(/bin/sh) must parse the command line; a line that does not parse is refused with the shell's words.
    Where the version to install depends on what the repository publishes (none is installed, another is
    asked for, or C(latest)), the repository's lists are read with apt's full signature check into
    C(/var/lib/yrnagent), which keeps them, so that apt fetches only what changed, and the repository
    must publish the version asked for. A host with nothing to change is done then.
  - The agent's running command line, the first argument its launcher was given, is compared with the
    wanted one, and C(/etc/default/yrnagent) is read exactly as the host's systemd reads it, quotes,
    backslashes and comments included. An agent that runs another line, or none, is restarted, whatever
    its file says; one that already runs the wanted line is not, however its file quotes it.
  - The change runs as one transaction in a transient systemd unit, C(yrnagent-change-...), and runs to its
    end when the controller or its connection goes away; C(journalctl -u 'yrnagent-change-*') says what it
    did. It takes the host's lock, C(/run/yrnagent/lock), so that two runs take turns. It records what the
    host held in C(/var/lib/yrnagent), durably, before its first step. It writes the repository entry, its
    key and the pin, installs the version, keeping the package file of the version it replaces in
    C(/var/cache/yrnagent), and starts the agent where needed. A new command line is first tried on the
    agent from C(/run/yrnagent/line), which the drop-in
    C(/etc/systemd/system/yrnagent.service.d/yrnagent-change.conf) names, and written to
    C(/etc/default/yrnagent) only once the agent passes the health gate with it, so that a reboot in between boots
    the line from before.
  - The agent's environment (I(environment)), in C(/etc/yrnagent.env), and its own files (I(files)) are compared
    with what the host holds on the host itself, and written before the agent is restarted with them; a change
    of either alone restarts the agent through the health gate. Each file replaced or removed is kept, whole,
    under a second name beside it (C(.NAME.yrnagent-before), a hard link to it) until the change ends, so that a
    rollback puts it back exactly, and no copy of a secret is made anywhere. No value, and no digest of one that
    could be reversed, is written to the host's journal, the change's record or the outcome kept, or returned.
  - The health gate, after every start the change makes, passes a host only when the service stays active
    for I(settle_seconds) with the same main process, given the line asked for, and no restart by
    systemd, the agent's shell runs under the launcher, the pid file holds MainPID + 2, and
    I(health_command), if any, exits 0 at the end.
  - Where any step or the health gate fails, whatever the error, the change puts back everything it did,
    the version first, from the package file it kept, so that it needs no repository (a package the host
    did not have is purged, whatever state dpkg left it in); the command line, the agent's environment and
    files, the repository entry, its key and the pin, byte for byte with their modes and owners, and a file that
    was not there removed; the service's enablement; and the agent,
    started again with the line it ran before and held to the gate once more, or stopped where none ran.
    The module then fails with C(rolled back), what it put back, the reason and the agent's last journal
    lines; a step it could not put back is named under C(The rollback failed), in the tool's own words,
    and the package file it kept and the change's record stay, for the next boot or run to put back the
    rest first.
  - A change cut short by a power cut, a shutdown or a kill is put back at the next boot, before the
    agent starts, by the unit C(yrnagent-recover.service), which the module installs; or by the next
    run, first. The next run warns that it was interrupted, naming the host. Where what it changed
    cannot all be put back, its record stays, the outcome kept says it failed, and the next run fails
    saying why until it can.
  - Stopping the change, as a shutdown or C(systemctl stop) does, never interrupts dpkg, nor apt-get
    while it installs or removes the package. The stop waits until it has ended. A shutdown's stop then
    has the change put back the files at once, and leave the rest to the next boot or run. A stop while
    the host runs, not a shutdown, rolls the change back whole at once, at any step or during its
    rollback, as a failure of the health gate does.
  - However the change ends, it ends in one way, with the host as wanted or as before, each file kept
    beside the agent's (C(.NAME.yrnagent-before)) put back or dropped, the outcome kept, and its record
    removed last; where a removal leaves no package, the module's own files are removed instead, the
    outcome with them. A name kept beside a file that no change in flight kept is removed, never put back.
  - With I(image), the host is prepared as a machine image, whose clones each start the agent at their first boot;
    the change is planned and carried out as a rollout's, one transaction, but the agent is never started, and is
    stopped where it ran; no health gate is held. As it ends, the module's own files and the host's own state go
    with it, so that no clone carries them, the package files kept alone staying. On a root with no running init,
    as a chroot or an image builder's root, the change runs in the module's own process, with no C(systemd-run) and
    no start or stop; C(systemctl) works on unit files alone (C(SYSTEMD_OFFLINE=1)), and dpkg and apt-get run with
    a C(/usr/sbin/policy-rc.d) of the change's own that denies every start and stop, where the root has none,
    removed as each ends. Without I(image), such a root is refused. C(init) in the result says which was found.
  - A run that finds another change in progress waits for it, up to I(wait_seconds), and then starts from
    the state it left. apt's and dpkg's locks are waited for in the same way, as when apt's daily job
    holds them; and so is the boot's recovery of a change cut short, which a run early in a boot comes
    after. A run that waited that long for the recovery fails naming it (C(journalctl -u yrnagent-recover)
    says what it waits for), having changed nothing.
version_added: 1.0.0
author:
  - YRNAgentRun maintainers (@yrnagentrun)
options:
  command:
    description:
      - The agent's whole shell command line, exactly as the launcher is to receive it.
      - Required when I(state=present). It may not hold a newline or a NUL byte, and the host's C(/bin/sh)
        must parse it.
      - Never written to the host's journal; with I(secret), shown nowhere.
    type: str
    default: ""
  state:
    description:
      - C(present) installs and runs the agent; C(absent) stops the agent through its control script,
        purges the package, and removes the repository entry, its key, the pin, the agent's environment
        file, every file that I(files) lists, whatever its I(state), and the module's own files. A
        removal that fails is rolled back as a change is. A removal that would take other packages
        with it, which depend on C(yrnagentrun), is refused before any change.
    type: str
    choices: [present, absent]
    default: present
  repository_url:
    description:
      - The signed apt repository. With it, the host gets a deb822 entry for its own release, trusting
        I(repository_key) alone. Without it, apt must already know the package, from the host's own lists
        as they are.
    type: str
    default: ""
  repository_key:
    description:
      - The repository's OpenPGP public key, ASCII-armoured. Set together with I(repository_url).
      - Or a list of them, to trust each while the repository moves from one key to another; the host's
        key file then holds them all, one after the other. A single key is written as it is given.
    type: raw
    default: ""
  version:
    description:
      - Empty installs the newest version where none is installed, and never upgrades.
      - A version installs exactly that one, up or down, and pins it there for apt.
      - C(latest) installs the newest one.
    type: str
    default: ""
  settle_seconds:
    description:
      - How long the agent must stay up after each start the module makes, with the same launcher
        process and no restart by systemd, to pass the health gate; from 1 to 31622400 (366 days).
    type: int
    default: 15
  health_command:
    description:
      - A shell command line run at the end of that window, which must exit 0 within 60 s. Empty runs none.
      - Never written to the host's journal; with I(secret), shown nowhere.
    type: str
    default: ""
  restart_on_upgrade:
    description:
      - Restarts, through the health gate, an agent whose launcher an upgrade replaced. Without it, such
        an agent is named in a warning, with the host's name.
    type: bool
    default: false
  canary:
    description:
      - Restarts the agent through the health gate when its version changes, to prove the new launcher,
        even without I(restart_on_upgrade).
    type: bool
    default: false
  secret:
    description:
      - The command line and the health command hold secrets, such as a token. They appear in no output
        of the module, masked wherever their text would, and its diff says only that the line changes.
    type: bool
    default: false
  environment:
    description:
      - The agent's environment, every value a secret, as the role's variable C(yrnagent_environment)
        describes it (C(ansible-doc -t role yrnagentrun.agent.yrnagent)).
    type: dict
    default: {}
  files:
    description:
      - The agent's own files, as the role's variable C(yrnagent_files) describes it
        (C(ansible-doc -t role yrnagentrun.agent.yrnagent)).
    type: list
    elements: dict
    default: []
    suboptions:
      path: {description: The file's absolute path., type: str, required: true}
      content:
        description:
          - Its content, as text, which the module's action hands to the host encoded, so that no log shows it.
          - Any other value, a number among them, is refused.
        type: raw
        default: ""
      mode: {description: "Its mode, octal digits or a number.", type: raw, default: "0600"}
      owner:
        description: Its owner, a name or a number up to 4294967294, which the host must know.
        type: str
        default: root
      group:
        description: Its group, a name or a number up to 4294967294, which the host must know.
        type: str
        default: root
      diff: {description: Whether its content may be shown; otherwise it is a secret., type: bool, default: false}
      state: {description: C(absent) removes it., type: str, choices: [present, absent], default: present}
  wait_seconds:
    description:
      - How long a change waits for another change of the agent, for apt's and dpkg's locks, and for the
        boot's recovery of a change cut short, before it fails having changed nothing; from 0 to 31622400 (366 days).
    type: int
    default: 900
  image:
    description:
      - Prepares the host as a machine image, on a booted build machine or on a root with no running init; the
        package installed and pinned, the line, the environment and the files written, and the service enabled, as a
        rollout does, but the agent not started, and stopped where it ran. No health gate is held, and
        I(settle_seconds), I(health_command), I(restart_on_upgrade) and I(canary) are not used.
      - As it ends, it removes what is this host's own, so that no clone carries it; the digest key, the outcome
        kept, the module's lists of the repository with the settings apt connects with, its program and the boot's
        recovery unit, and the pid file. The package files kept may stay.
      - Never for the clones themselves, whose agent it would stop.
    type: bool
    default: false
  waits_for:
    description:
      - With I(image), a file that the agent waits for, such as its token that cloud-init writes on each clone's
        first boot; the service is skipped at every start while it is missing, and started as soon as it
        appears, by the path unit C(yrnagent-waits.path). Empty has the agent start at boot as it is.
      - C(/etc/yrnagent.env), or a path that I(files) could name, of letters, digits and C(. _ - + @ /) alone. A run
        without I(image) leaves the wait as the image made it; a removal removes it.
    type: str
    default: ""
attributes:
  check_mode:
    support: full
    description: Reads and checks, and reports what would change, changing nothing on the host.
  diff_mode:
    support: full
    description: Shows each file it would change or changed, the version, and why the agent is restarted.
  platform:
    support: full
    platforms: debian
    description: Debian 12 and 13, with systemd.
notes:
  - Needs systemd and apt on the host, and python3 3.6 or later.
  - The role C(yrnagentrun.agent.yrnagent) calls it first in check mode on every host, then for real on
    the hosts that it would change.
  - Any local user can read the running command line from C(/proc), since the launcher takes it as its
    argument; I(secret) keeps it out of Ansible's output and the host's journal, not out of C(/proc). A token in
    I(environment) or I(files) is in no command line.
"""

EXAMPLES = r"""
- name: Run the agent with this command line, at version 1.0.0
  yrnagentrun.agent.yrnagent:
    command: /opt/VTQ/Tessivane/Agent/bin/agent --foreground --site "front office"
    repository_url: http://apt.example.net
    repository_key: "{{ lookup('ansible.builtin.file', 'yrnagent-archive-key.asc') }}"
    version: 1.0.0
    settle_seconds: 30

- name: Run an agent that takes a token, which no output shows
  yrnagentrun.agent.yrnagent:
    command: "/opt/VTQ/Tessivane/Agent/bin/agent --token {{ agent_token }}"
    secret: true

- name: Run an agent that reads its token from its environment, and its settings from a file
  yrnagentrun.agent.yrnagent:
    command: /opt/VTQ/Tessivane/Agent/bin/agent --token-from-environment AGENT_TOKEN
    environment:
      AGENT_TOKEN: "{{ agent_token }}"
    files:
      - path: /opt/VTQ/Tessivane/Agent/etc/agent.yml
        content: "site: front office\n"
        mode: "0640"
        group: adm
        diff: true

- name: Prepare a machine image, whose clones each start the agent once cloud-init has written their token
  yrnagentrun.agent.yrnagent:
    command: /opt/VTQ/Tessivane/Agent/bin/agent --token-file /opt/VTQ/Tessivane/Agent/etc/token
    repository_url: http://apt.example.net
    repository_key: "{{ lookup('ansible.builtin.file', 'yrnagent-archive-key.asc') }}"
    version: 1.0.0
    image: true
    waits_for: /opt/VTQ/Tessivane/Agent/etc/token

- name: Remove the agent and its repository
  yrnagentrun.agent.yrnagent:
    state: absent
"""

RETURN = r"""
pending:
  description: Whether the host differs from the wanted state, another change of it is in progress, or one
    cut short waits to be put back.
  returned: always
  type: bool
  sample: true
asked:
  description:
    - A digest of the request, keyed with a random key that the controller makes for its run and never shows,
      which tells the check made for one request from another; the module's action adds it.
  returned: always
  type: str
  sample: 3f2a9c0d5e6b7a8f9e0d1c2b3a4f5e6d7c8b9a0f1e2d3c4b5a6f7e8d9c0b1a2f
agent_changes:
  description:
    - The agent's environment file and its own files that differ from what is wanted, or differed before the
      change, each with what differs, never a value; for the environment file, the names of the variables.
  returned: always
  type: dict
  sample: {"/etc/yrnagent.env": ["AGENT_TOKEN"], "/opt/VTQ/Tessivane/Agent/etc/agent.yml": ["content", "mode"]}
version:
  description: The version of the package installed after the call, or that would be in check mode; empty for none.
  returned: always
  type: str
  sample: 1.0.0
previous_version:
  description: The version installed before the call, empty for none.
  returned: always
  type: str
  sample: ""
restart:
  description: Why the agent is, or would be, restarted through the health gate, or null.
  returned: always
  type: str
  sample: the agent ran another command line
stale:
  description: Whether the agent is left running a launcher that an upgrade replaced.
  returned: always
  type: bool
  sample: false
done:
  description: What the change did, step by step; empty in check mode.
  returned: always
  type: list
  elements: str
  sample: ["wrote /etc/apt/keyrings/yrnagent.asc", "installed yrnagentrun 1.0.0"]
rolled_back:
  description: What a failed change put back; empty where none failed, and in check mode.
  returned: always
  type: list
  elements: str
  sample: ["put back yrnagentrun 1.0.0 from /var/cache/yrnagent/archives/yrnagentrun_1.0.0_amd64.deb"]
init:
  description: What runs as the host's init, C(systemd), or C(none) in a root with no running init (a chroot, an image
    builder's root), where only an image can be prepared.
  returned: always
  type: str
  sample: systemd
last_change:
  description: The outcome of the host's last change before this call, as the host keeps it, or null.
  returned: always
  type: dict
  contains:
    outcome:
      description: C(applied), C(rolled back), C(interrupted) or C(failed).
      type: str
    started:
      description: When it started, ISO 8601, UTC.
      type: str
    ended:
      description: When it ended, or was put back after an interruption, ISO 8601, UTC.
      type: str
    version:
      description: The version it asked for, or null.
      type: str
    line_sha256:
      description: The HMAC-SHA256 of the command line it asked for, keyed with the host's own random key, which
        never leaves the host; or null.
      type: str
    message:
      description: What it did, or why it failed.
      type: str
"""

import base64  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

from ansible.module_utils.basic import AnsibleModule  # noqa: E402
from ansible_collections.yrnagentrun.agent.plugins.module_utils import (  # noqa: E402
    yrnagent_apt as apt, yrnagent_decide as decide, yrnagent_outcome as outcome, yrnagent_program as program,
    yrnagent_request as request, yrnagent_status as status, yrnagent_system as system)
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError  # noqa: E402

ARGUMENTS = request.ARGUMENTS
# A change's unit still runs while it is stopped: the change then lets dpkg end and puts back what it can.
RUNNING = ('ActiveState=active', 'ActiveState=activating', 'ActiveState=deactivating')
WANTED = ('command', 'state', 'repository_url', 'repository_key', 'version', 'settle_seconds', 'health_command',
          'restart_on_upgrade', 'canary', 'environment', 'files', 'image', 'waits_for')


def check(module, wanted):
    """Reads the host and checks the wanted state, changing nothing; exits with what would change.

    The repository's lists are read into a scratch folder, from a copy of
    the module's own, taken under the host's lock, shared, which is then let
    go: a check never holds it across the network, where the boot's recovery
    or a change would wait for it.
    """
    scratch = tempfile.mkdtemp(prefix='yrnagent-check.', dir=system.on_host('/tmp'))
    try:
        os.chmod(scratch, 0o755)  # apt fetches as its own user
        folder = scratch[len(system.ROOT):]
        lists = apt.Lists(wanted['repository_url'], wanted['repository_key'], folder + '/apt', folder + '/cache')
        package = apt.package_state()
        descriptor = system.take_lock(False, 0)
        busy = descriptor is None
        try:
            cut_short = not busy and os.path.lexists(system.on_host(system.RECORD))
            if not busy and decide.reads_repository(wanted, package):
                lists.adopt(apt.Lists.kept(wanted['repository_url'], wanted['repository_key']))
        finally:
            if descriptor not in (None, -1):
                os.close(descriptor)
        found, decided = status.assess(wanted, lists, module.params['wait_seconds'], package)
        kept = system.last_change()
        shown = status.shown_files(wanted, found['agent']['changes'])
    except HostError as error:
        module.fail_json(msg=str(error))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    planned = decided['steps']
    differs = bool(planned) or decided['forget']
    result = dict(changed=differs, pending=differs or busy or cut_short, agent_changes=found['agent']['changes'],
                  version=decided['version'], previous_version=found['package']['version'], restart=decided['restart'],
                  stale=decided['stale'], done=[], rolled_back=[], last_change=kept, init=init_found())
    if module._diff:
        result['diff'] = outcome.diffs(found['files'], outcome.predicted_files(wanted, found, planned),
                                       decided['restart'], decided['version'], found['package']['version'], True,
                                       module.params['secret']) + \
            outcome.agent_diffs(found['agent']['changes'], True, shown)
        if decided['stale'] and planned:
            result['diff'].append(dict(prepared="the agent would keep running the launcher that this upgrade replaces, "
                                                "until its next start\n"))
    if decided['stale'] and not planned:
        name_stale_launcher(module)
    warn_interrupted(module, kept)
    if busy:
        result['msg'] = 'another change of the agent is in progress on this host'
    elif cut_short:
        result['msg'] = unreadable() or 'a change of the agent on this host was cut short; the next change puts ' \
            'it back first'
    module.exit_json(**result)


def carry_out(module, wanted):
    """Carries out the change in a transient systemd unit, which runs to its end whatever becomes of this call,
    and exits with its result; where no init runs, in this process."""
    try:
        staged = program.stage_program(program.program_sources())
    except (HostError, IOError, OSError) as error:
        module.fail_json(msg='cannot keep the change\'s program on the host: %s' % error)
    if not system.booted():
        # pylint: disable-next=import-outside-toplevel
        from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_change
        program.PROGRAM = os.path.basename(staged)
        ended(module, yrnagent_change.perform_caught(dict(wanted=wanted, wait=module.params['wait_seconds'],
                                                          secret=module.params['secret'])))
    system.make_folder(system.RUN_DIR, 0o700)
    drop_stale_folders(module)
    folder = tempfile.mkdtemp(prefix='change-', dir=system.on_host(system.RUN_DIR))
    request = dict(wanted=wanted, wait=module.params['wait_seconds'], secret=module.params['secret'],
                   environment=dict(os.environ))
    descriptor = os.open(os.path.join(folder, 'request.json'), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, 'w') as stream:
        json.dump(request, stream)
    unit = 'yrnagent-%s' % os.path.basename(folder)
    # Not systemd-run --wait, which needs a D-Bus daemon that a minimal host lacks; and without waiting for the
    # unit to start, which may be queued behind the boot's recovery.
    status, out, err = module.run_command(['systemd-run', '--quiet', '--no-block', '--collect', '--unit', unit] +
                                          ['--property=' + setting for setting in program.CHANGE_UNIT_PROPERTIES] +
                                          ['--description', 'A change of the yrnagent service', sys.executable, '-I',
                                           '-S', system.on_host(staged + '/' + program.ENTRY_NAME), 'change', folder])
    if status != 0:
        shutil.rmtree(folder, ignore_errors=True)
        module.fail_json(msg='systemd-run could not start the change: %s' % (err or out).strip())
    result = wait_for_result(module, unit, os.path.join(folder, 'result.json'), module.params['wait_seconds'])
    shutil.rmtree(folder, ignore_errors=True)
    if isinstance(result, str):
        module.fail_json(msg=result)
    ended(module, result)


def ended(module, result):
    """Exits with the result of a change, its notes warned of."""
    for note in result.pop('notes'):
        module.warn(note)
    failed = result.pop('failed')
    diff = result.pop('diff')
    result.update(pending=False, init=init_found())
    if result['stale']:
        name_stale_launcher(module)
    warn_interrupted(module, result['last_change'])
    if module._diff and diff:
        result['diff'] = diff
    if failed:
        module.fail_json(**result)
    module.exit_json(**result)


def init_found():
    """What runs as the host's init, as the module's result says it: systemd, or none in a root with no running init
    (a chroot, an image builder's root)."""
    return 'systemd' if system.booted() else 'none'


def unit_state(module, unit):
    """The ActiveState of unit, and its queued job's number, "" for none."""
    out = module.run_command(['systemctl', 'show', '--property=ActiveState', '--property=Job', unit])[1]
    properties = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    return 'ActiveState=' + properties.get('ActiveState', ''), properties.get('Job', '')


def drop_stale_folders(module):
    """Removes the folders of earlier changes whose controller went away before it read their result, and whose
    unit has ended: not one still queued, which reads its request once it starts."""
    for name in os.listdir(system.on_host(system.RUN_DIR)):
        path = os.path.join(system.on_host(system.RUN_DIR), name)
        if name.startswith('change-') and time.time() - os.stat(path).st_mtime > 60:
            state, job = unit_state(module, 'yrnagent-' + name)
            if state not in RUNNING and not job:
                shutil.rmtree(path, ignore_errors=True)


def wait_for_result(module, unit, path, wait):
    """The result that the change in unit writes to path, once it has; or why it has none, as text: the unit ended
    without one, or was still queued, waiting for the boot's recovery, wait seconds on, when its start was
    cancelled. A unit that has started is waited for to its end."""
    deadline = time.time() + wait
    while True:
        try:
            with open(path) as stream:
                return json.load(stream)
        except (IOError, OSError):
            pass
        state, job = unit_state(module, unit)
        if job and time.time() >= deadline and module.run_command(['systemctl', 'cancel', job])[0] == 0:
            return program.waits_for_recovery('The change, to start,', wait) or \
                'the change in unit %s did not start within %d s (wait_seconds).\nNothing was changed.' % (unit, wait)
        if not job and state not in RUNNING and not os.path.exists(path):
            journal = module.run_command(['journalctl', '-u', unit, '-n', '20', '-o', 'cat', '--no-pager', '-q'])[1]
            return 'the change in unit %s ended without a result: %s' % (unit, journal.strip())
        time.sleep(0.5)


def handed_over(module):
    """The agent's files as the module's action hands them over, each content given as text decoded, and any
    other left as it is for refusal to name; the content of each whose entry does not say diff is masked wherever
    it would be shown."""
    files = []
    for entry in module.params['files']:
        content = entry['content']
        if isinstance(content, str):
            try:
                content = base64.b64decode(content, validate=True).decode('utf-8')
            except ValueError:  # binascii.Error and UnicodeDecodeError among them
                module.fail_json(msg='files: the content of %s was not handed over as UTF-8 text by the action of '
                                     'yrnagentrun.agent.yrnagent' % entry['path'])
        if content and isinstance(content, str) and not entry['diff']:
            module.no_log_values.add(content)
        files.append(dict(entry, content=content))
    return files


def unreadable():
    """Why the record of a change cut short cannot be read, or None where it can."""
    # pylint: disable-next=import-outside-toplevel
    from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_record import Record
    try:
        Record.load()
    except HostError as error:
        return str(error)
    return None


def name_stale_launcher(module):
    """Warns that the agent runs under a launcher that an upgrade replaced, naming the host."""
    module.warn('The agent on %s runs under a launcher that an upgrade replaced; it stays until the agent\'s next '
                'start. restart_on_upgrade restarts it.' % os.uname()[1])


def warn_interrupted(module, kept):
    """Warns, naming the host, where its last change was interrupted."""
    words = outcome.interruption(kept)
    if words:
        module.warn(words)


def main():
    """Checks the wanted state, then in check mode reports, or else carries out the change."""
    module = AnsibleModule(argument_spec=ARGUMENTS, supports_check_mode=True)
    if not module.params['secret']:
        # Kept out of the host's journal always, but shown to the controller unless secret.
        module.no_log_values.difference_update([module.params['command'], module.params['health_command']])
    wanted = dict((name, module.params[name]) for name in WANTED)
    wanted['files'] = handed_over(module)
    refused = request.refusal(dict(wanted, wait_seconds=module.params['wait_seconds']))
    if not refused and not wanted['image'] and not system.booted():
        refused = ('no init runs here: a root with no running init, as a chroot or an image builder\'s, can only be '
                   'prepared as an image (image), whose agent each clone starts at its boot')
    if refused:
        module.fail_json(msg=refused, init=init_found())
    try:
        wanted['environment'], wanted['files'] = request.taken(wanted['environment'], wanted['files'])
    except HostError as error:
        module.fail_json(msg=str(error))
    wanted['repository_key'] = decide.key_text(wanted['repository_key'])
    if module.check_mode:
        check(module, wanted)
    carry_out(module, wanted)


if __name__ == '__main__':
    main()
