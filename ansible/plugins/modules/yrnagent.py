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
    The agent, which the operator installs, must be there, with its control script
    C(/opt/VTQ/Tessivane/Agent/bin/startup), executable, and the command that the line runs first, which the
    host's C(/bin/sh) must find (C(command -v)), from C(/), with each C(PATH) that the service may give it; a line
    whose first command cannot be told without running it (a redirection, an expansion, a relative path first)
    is left to the health gate. A host that lacks either is refused, naming it, the command not where I(secret).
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
    The module then fails with C(rolled back), what it put back, the reason, led by the agent's own first
    lines in its journal where the health gate failed, and the agent's last journal lines; a step it could not
    put back is named under C(The rollback failed), in the tool's own words, and the package file it kept and
    the change's record stay, for the next boot or run to put back the rest first.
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
  metrics_directory:
    description:
      - The folder where the agent's metrics are kept for the textfile collector of Prometheus's node exporter,
        in the file C(yrnagent.prom), root's, mode 0644; Debian's is C(/var/lib/prometheus/node-exporter).
        Empty keeps none, and removes those that a change set up.
      - Once a change is committed, it installs the timer C(yrnagent-metrics.timer) and its service, which read
        the host as M(yrnagentrun.agent.yrnagent_info) does and write the file whole, and keeps in
        C(/var/lib/yrnagent/metrics.json) what the change leaves the host holding, by keyed digests, for the
        metrics' drift. Every end of a change, and of the boot's recovery, refreshes them too.
      - A host whose metrics are not as asked is changed for that alone, without restarting the agent.
    type: str
    default: ""
  metrics_interval:
    description:
      - How often the metrics are refreshed, in seconds; 5 or more.
    type: int
    default: 60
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

from ansible.module_utils.basic import AnsibleModule  # noqa: E402
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode  # noqa: E402

# Before the rest of the host code is imported: compiled once on the host, by the change that keeps it, not at
# every call.
bytecode.load_kept()

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_call as call  # noqa: E402


def main():
    """Checks the wanted state, then in check mode reports, or else carries out the change (yrnagent_call)."""
    call.main(AnsibleModule(argument_spec=call.ARGUMENTS, supports_check_mode=True))


if __name__ == '__main__':
    main()
