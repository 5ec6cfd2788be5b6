#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent_info module: what the yrnagent service runs on a host, whether it is well, and what its last change
did; it changes nothing."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: yrnagent_info
short_description: Reads what the background agent runs on a host, and what the host's last change did
description:
  - Reads the C(yrnagentrun) package and the C(yrnagent) service on a Debian host, changing nothing.
  - The package's state and the version installed; whether the agent's unit is active, since when, and how
    many times systemd restarted it; whether an agent shell runs under the launcher and the pid file holds
    MainPID + 2; a keyed digest of the command line the running launcher was given, never the line itself,
    and whether it differs from the line that C(/etc/default/yrnagent) gives, read as systemd reads it; whether
    the agent runs a launcher that an upgrade replaced; the repository and the pin; whether a change is in
    flight; the outcome of the host's last change; and the repository's key file, public, as it is, for the
    controller to check which keys the host trusts.
  - It waits for no lock and reads no repository, and so reaches neither apt nor the network.
  - It reads regular files alone, without following a link or waiting on a FIFO, and at most 1 MiB of each,
    64 KiB of the key file. What it cannot read is named in C(unreadable), with why, and the rest is read all
    the same, a failure of dpkg-query or systemctl among it, never taken for a package not installed or a
    service not running; the key file in C(repository_key_error), since only a run given the keys to trust
    checks it.
  - Given the line, the environment or the files that the agent is to have, it compares them on the host and
    says in C(differs) which of them differ, by name and path alone; no value, and no digest that could be
    tried against values, leaves the host. What the module C(yrnagentrun.agent.yrnagent) refuses of them, such
    as a file given twice, a NUL byte in a path or an owner, or a content that is no text, is compared no
    further, and C(refused) says why in that module's words.
  - Given the I(state) C(present), it says in C(lacks) what the host lacks to run the agent, as the module
    C(yrnagentrun.agent.yrnagent) says it and with the same function, the agent's control script or the command
    that the line runs first, which is looked up only where the agent does not run that line already. Given
    C(absent), it says in C(differs) which of the environment file and the files given a removal would remove.
  - Its action, on the controller, gives it the host's C(yrnagent_command), C(yrnagent_environment),
    C(yrnagent_files), C(yrnagent_state) and C(yrnagent_no_log) where a task does not give I(command),
    I(environment), I(files), I(state) and I(secret), templated there; one that cannot be templated is named in
    C(variable_errors), with why in a few words, never with Ansible's words, which quote its value.
version_added: 1.0.0
author:
  - YRNAgentRun maintainers (@yrnagentrun)
options:
  command:
    description:
      - The line the agent is to run; compared with the line its launcher was given, where one runs. Never
        logged. An empty line is not compared.
    type: str
  environment:
    description:
      - The variables that C(/etc/yrnagent.env) is to give the agent, names to values, every value a secret;
        compared with the file as systemd reads it, which must be root's, mode 0600. No file gives none.
        Never logged.
    type: dict
  files:
    description:
      - The agent's files, as the role's C(yrnagent_files) gives them; each compared with the host's. Never
        logged, the list whole, since a content of several lines would not be masked within it. A file left out
        of the list is not compared.
    type: list
    elements: dict
    suboptions:
      path:
        description: Its absolute path; a link on the way to it, or at it, differs.
        type: str
        required: true
      content:
        description: What it holds, as text; any other value, a number among them, is refused, as a change refuses it.
        type: raw
        default: ""
      mode:
        description: Its mode, a number or its octal digits as text.
        type: raw
        default: '0600'
      owner:
        description: Its owner, a name or a number up to 4294967294; compared where the read runs as root.
        type: str
        default: root
      group:
        description: Its group, a name or a number up to 4294967294; compared where the read runs as root.
        type: str
        default: root
      diff:
        description: Whether the rollout may show its content; the status never does.
        type: bool
        default: false
      state:
        description: C(absent) where it is to be missing.
        type: str
        choices: [present, absent]
        default: present
  state:
    description:
      - The state that the host is to be in. C(present) has C(lacks) say what it lacks to run the agent;
        C(absent) has the environment and the files compared with what a removal leaves. Not given, neither.
    type: str
    choices: [present, absent]
  secret:
    description:
      - The line is a secret, and C(lacks) does not name the command that it runs first.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reads the same in check mode; it never changes anything.
  diff_mode:
    support: none
    description: Changes nothing, so has nothing to show.
  platform:
    support: full
    platforms: debian
    description: Debian 12 and 13, with systemd.
notes:
  - The playbook C(yrnagentrun.agent.status) reads every host of the group C(yrnagent) with it.
"""

EXAMPLES = r"""
- name: Read the agent
  yrnagentrun.agent.yrnagent_info:
  register: agent

- name: Fail where the agent does not run the line its file holds
  ansible.builtin.assert:
    that: agent.line_known and not agent.line_drift
"""

RETURN = r"""
release:
  description: The host's Debian codename; null where C(/etc/os-release) names none.
  returned: always
  type: str
  sample: bookworm
architecture:
  description: The host's Debian architecture, that of its dpkg; null where dpkg-query cannot read its database.
  returned: always
  type: str
  sample: amd64
package:
  description: >-
    dpkg's word for the package's state: C(installed), C(not-installed), C(config-files) where it was removed
    but not purged, or another, such as C(half-installed), where dpkg was cut short.
  returned: always
  type: str
  sample: installed
version:
  description: The version of the package installed, or null where it is not C(installed).
  returned: always
  type: str
  sample: 1.0.0
active:
  description: Whether the agent's unit is active.
  returned: always
  type: bool
  sample: true
active_state:
  description: systemd's word for the unit's state, such as C(active), C(inactive) or C(failed); null where it shows
    none.
  returned: always
  type: str
  sample: active
enabled:
  description: >-
    systemd's word for the unit's enablement, such as C(enabled) or C(disabled); null where it shows none. A host
    prepared as an image is well with its unit enabled and not active.
  returned: always
  type: str
  sample: enabled
main_pid:
  description: The process id of the launcher while the unit is active, 0 otherwise.
  returned: always
  type: int
  sample: 517
agent_shell:
  description: Whether a process, the agent's shell, runs under the launcher.
  returned: always
  type: bool
  sample: true
pid_file:
  description: What C(/etc/yrnagent.pid) holds, as text, at most 64 characters; null where it is missing or cannot be
    read.
  returned: always
  type: str
  sample: "519"
since:
  description: When the unit last became active, ISO 8601, UTC; null while it is not.
  returned: always
  type: str
  sample: "2026-12-11T09:30:00Z"
restarts:
  description: How many times systemd restarted the launcher since the unit was last started by hand or by a change.
  returned: always
  type: int
  sample: 0
pid_file_ok:
  description: Whether C(/etc/yrnagent.pid) holds the process id of the running launcher plus 2.
  returned: always
  type: bool
  sample: true
line_sha256:
  description: >-
    The HMAC-SHA256 of the command line the running launcher was given, its bytes, keyed with the host's digest
    key, C(/var/lib/yrnagent/digest.key), which never leaves the host: comparable with the last change's alone.
    Null where no launcher runs, or the host has no key yet.
  returned: always
  type: str
  sample: 9b1c6f0d2a3e4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c
line_known:
  description: >-
    Whether the running launcher's line and the agent's file could both be read, so that C(line_drift) says
    something; false where no launcher runs.
  returned: always
  type: bool
  sample: true
line_drift:
  description: Whether the running launcher's line differs from the line the agent's file gives; false where not
    C(line_known).
  returned: always
  type: bool
  sample: false
launcher_replaced:
  description: >-
    Whether the agent runs a launcher file that an upgrade replaced; false where the launcher's maps cannot be read,
    which C(unreadable) then names.
  returned: always
  type: bool
  sample: false
repository:
  description: The repository entry the host has for the package, or null.
  returned: always
  type: dict
  contains:
    url:
      description: Its address.
      type: str
    suite:
      description: The release it names.
      type: str
pin:
  description: The version that apt is pinned to, or null.
  returned: always
  type: str
  sample: 1.0.0
change_in_flight:
  description: Whether a change of the agent is in progress, or one cut short waits to be put back.
  returned: always
  type: bool
  sample: false
own_state:
  description: >-
    What the host holds of its own that no clone of an image may carry, by path: what the module keeps in
    C(/var/lib/yrnagent) but for its program (the digest key, the outcome kept, its lists), the boot's recovery
    unit, and the pid file. Judged for a host prepared as an image alone.
  returned: always
  type: list
  elements: str
  sample: ["/var/lib/yrnagent/digest.key", "/etc/yrnagent.pid"]
last_change:
  description: >-
    The outcome of the host's last change, as the host keeps it, or null for none. A record that cannot be
    read, or of another shape, is shown with the outcome C(unknown), and named in C(unreadable).
  returned: always
  type: dict
  contains:
    outcome:
      description: C(applied), C(rolled back), C(interrupted), C(failed) or C(unknown).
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
      description: >-
        The digest of the command line it asked for, keyed as C(line_sha256) is; null where the host has no
        digest key yet.
      type: str
repository_key:
  description: >-
    What the repository's key file C(/etc/apt/keyrings/yrnagent.asc) holds, the public keys the host trusts for
    the repository, as ASCII-armoured text; null where it is missing or cannot be read.
  returned: always
  type: str
  sample: "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEaV...\n-----END PGP PUBLIC KEY BLOCK-----\n"
repository_key_error:
  description: >-
    Why the key file could not be read: a link, not a regular file, more than 64 KiB, or not ASCII text; null
    where it could, or is missing.
  returned: always
  type: str
  sample: "cannot read /etc/apt/keyrings/yrnagent.asc: it is a symbolic link"
differs:
  description: >-
    Which of the line, the environment and the files given the host does not have as given: C(line), where the
    running launcher was given another line, or where none runs, C(/etc/default/yrnagent) gives another;
    C(environment); and each file's path. Empty where nothing was given.
  returned: always
  type: list
  elements: str
  sample: [environment, /etc/VTQ/agent.yml]
refused:
  description: >-
    Why the module C(yrnagentrun.agent.yrnagent) refuses the line, the environment or the files given, in its
    words, which name a variable or a path and never a value; they are then not compared, and C(differs) is empty.
    Null where it takes them.
  returned: always
  type: str
  sample: "files: /etc/VTQ/agent.yml is given twice"
lacks:
  description: >-
    Given the I(state) C(present), what the host lacks to run the agent, in the words of the module
    C(yrnagentrun.agent.yrnagent), whose check then refuses the host; null where it lacks nothing, or where the line,
    the environment or the files are refused.
  returned: always
  type: str
  sample: "the agent's control script /opt/VTQ/Tessivane/Agent/bin/startup, which stops the agent, is missing or not
    executable: install the agent first"
variable_errors:
  description: >-
    Each of the host's variables that the action could not template, with why in a few words; it is then not
    compared.
  returned: always
  type: list
  elements: str
  sample: ["yrnagent_command cannot be templated: it holds {{ or {% that Jinja cannot read: mark it !unsafe"]
read_at:
  description: When the read ended, by the controller's clock, ISO 8601, UTC.
  returned: always
  type: str
  sample: "2026-12-11T09:30:04Z"
read_seconds:
  description: How long the read took, seen from the controller, in seconds.
  returned: always
  type: float
  sample: 0.8
unreadable:
  description: What could not be read, each with why; empty when all could.
  returned: always
  type: list
  elements: str
  sample: ["cannot read /etc/yrnagent.pid: it is not a regular file"]
"""

from ansible.module_utils.basic import AnsibleModule  # noqa: E402
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_bytecode as bytecode  # noqa: E402

# Before the rest of the host code is imported: compiled once on the host, by the change that keeps it, not at
# every call.
bytecode.load_kept()

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request  # noqa: E402
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status  # noqa: E402
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError  # noqa: E402

ARGUMENTS = dict(command=dict(type='str', no_log=True), environment=dict(type='dict', no_log=True),
                 files=dict(type='list', elements='dict', options=request.FILE_OPTIONS, no_log=True),
                 state=dict(type='str', choices=['present', 'absent']), secret=dict(type='bool', default=False))


def shown_arguments(params):
    """The module's arguments as its result shows them: the variables' names and the files' paths, no value."""
    given = params['command'] is not None
    return {'command': 'VALUE_SPECIFIED_IN_NO_LOG_PARAMETER' if given else None,
            'environment': sorted(params['environment']) if params['environment'] is not None else None,
            'files': [entry['path'] for entry in params['files']] if params['files'] is not None else None,
            'state': params['state'], 'secret': params['secret']}


def main():
    """Reads the host, comparing what it is given, and exits with what it found."""
    module = AnsibleModule(argument_spec=ARGUMENTS, supports_check_mode=True)
    try:
        found = status.agent_status(module.params['command'] or None, module.params['environment'],
                                    module.params['files'], module.params['state'], module.params['secret'])
    except HostError as error:
        module.fail_json(msg=str(error))
    # The result holds no value, its arguments shown without one: Ansible's masking of the values' text in it would
    # only garble what was read wherever a value is as short as "1".
    module.no_log_values.clear()
    module.exit_json(changed=False, invocation={'module_args': shown_arguments(module.params)}, **found)


if __name__ == '__main__':
    main()
