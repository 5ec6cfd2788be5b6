#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent_report action's documentation: the action runs on the controller alone."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: yrnagent_report
short_description: Reports the fleet that yrnagent_info read, as a table and a JSON file on the controller
description:
  - Runs on the controller alone, from the results that each host's C(yrnagentrun.agent.yrnagent_info) task
    registered as C(yrnagent_status_read); it reaches no host.
  - Judges each host. One meant to run the agent (C(yrnagent_state) C(present), the default) is well when its
    read succeeded, with nothing it could not read; the package is installed; the health gate would pass its
    agent, held to the line its file holds (active, an agent shell under its launcher, that launcher given
    the file's line, the pid file holding MainPID + 2); systemd restarted its launcher at most
    I(restarts_allowed) times since the agent's last start; no change is in flight or was cut short; its
    last change did not fail; it has the version that C(yrnagent_version) gives, where given, as for the
    rollout; and its read found nothing that differs from the line, the environment and the files that
    C(yrnagent_command), C(yrnagent_environment) and C(yrnagent_files) give, which yrnagent_info compares on
    the host. A version is compared as text, as the role takes it; an agent that still runs the launcher that
    the version installed replaced does not have it. C(latest) is not compared, as that would take the
    repository. A host meant to be C(absent) is well when its read succeeded, the package is not installed,
    no agent runs, and no change is in flight or failed. A variable that cannot be templated makes its host
    not well, named with why in a few words, never with Ansible's words, which quote its value. So does what
    the module C(yrnagentrun.agent.yrnagent) refuses of the variables, named in its words, of those read on
    the controller, C(yrnagent_state), C(yrnagent_version), C(yrnagent_repository_url),
    C(yrnagent_repository_key), C(yrnagent_settle_seconds) and C(yrnagent_wait_seconds), taken as that module
    takes them, and of the line, the environment and the files, which yrnagent_info refuses on the host.
  - Where a host meant to run the agent is given C(yrnagent_repository_key), one key or a list of them as the
    role takes it, checks the keys with gpg on the controller, in a gpg home made for the run, never the
    operator's keyring. It warns of each key given that is revoked, has expired, or can sign for 90 days or
    less, naming its fingerprint and the date, and of each that gpg cannot read. It compares the primary keys'
    fingerprints in the host's key file with those given. A host that trusts none of the keys given is not
    well, since it refuses the repository once those keys alone sign it, as it will after a move to another
    key; nor is one whose copy of a key given is revoked or expired, or lacks, or holds revoked or expired,
    the subkey that the key given signs with, since its apt refuses what that key signs; nor one whose key
    file gpg cannot read whole, holds more than 64 KiB, which gpg is never given, or cannot be listed by gpg
    within 20 seconds, which is that host's trouble alone. One that trusts other keys besides them, as during
    such a move, or not yet all of them, is warned of. Where gpg cannot be run, one warning says that the keys
    cannot be checked, and the rest is reported as usual. Nothing of this where C(yrnagent_repository_key) is not given.
  - Shows a table, a line a host, and what is not well; then writes the report as JSON to I(path), in a new
    file of the mode that the umask leaves, flushed to disk and renamed into place, in check mode as well.
    What a host says is shown as text alone, each character that a terminal could take for an order as C(?),
    a cell of the table at most 60 characters, any text of the report at most 200, each trouble and warning at
    most 400, whatever field a host gave its words in, cut with C(...).
  - "The report, format 2: C(format), C(generated), C(group), C(well), C(msg), C(partial), C(not_read),
    C(warnings) and C(hosts), each host with C(well), C(troubles), C(reachable), C(read_error),
    C(repository_keys), C(differs), in words, and the fields yrnagent_info returns but the repository's key
    file: among them C(repository), C(pin), C(refused), C(variable_errors), and C(read_at) and
    C(read_seconds), when its read ended, by the controller's clock, and how long it took. It holds no line
    and no value of the agent's environment or files; lines are named by digests keyed with a key that each
    host keeps to itself."
  - A run that read some of I(hosts) alone, as under C(--limit), writes a report marked partial, naming the
    hosts not read. A host that the play runs on but that has no read, as where its read did not end before
    the report, is not well.
  - Where its arguments are not valid, as a mistyped setting, or anything else keeps it from judging the
    fleet, it writes a report with no host that is not well, saying why; where it cannot write the report, it
    removes the last one, so that no report of an earlier run stays behind, as if it were current.
  - Fails where it read no host, saying why, or cannot make or write the report; otherwise returns the hosts
    that are not well, for the play to fail each.
version_added: 1.0.0
author:
  - YRNAgentRun maintainers (@yrnagentrun)
options:
  hosts:
    description:
      - The hosts to report, in this order; those with no C(yrnagent_status_read) were not read by this run,
        and are named as such.
    type: list
    elements: str
    required: true
  path:
    description:
      - The report's path on the controller; relative to the folder the playbook runs from.
    type: path
    default: yrnagent-status.json
  group:
    description:
      - The inventory's group that I(hosts) are, named where no host was read.
    type: str
    default: yrnagent
  restarts_allowed:
    description:
      - How many restarts of its launcher by systemd since the agent's last start a host may have and be well.
    type: int
    default: 1
attributes:
  check_mode:
    support: full
    description: Reports and writes the report in check mode too; it changes no host.
  diff_mode:
    support: none
    description: Changes nothing, so has nothing to show.
  platform:
    support: full
    platforms: all
    description: Runs on the controller; the hosts are read by yrnagent_info.
notes:
  - The playbook C(yrnagentrun.agent.status) reads every host and reports with it.
"""

EXAMPLES = r"""
- name: Read the agent
  yrnagentrun.agent.yrnagent_info:
  register: yrnagent_status_read
  ignore_unreachable: true
  ignore_errors: true

- name: Report the fleet
  yrnagentrun.agent.yrnagent_report:
    hosts: "{{ ansible_play_hosts_all }}"
    path: ~/yrnagent-status.json
  register: report
  run_once: true

- name: Fail each host that is not well
  ansible.builtin.fail:
    msg: "{{ report.unwell[inventory_hostname] }}"
  when: inventory_hostname in report.unwell
"""

RETURN = r"""
path:
  description: Where the report was written.
  returned: always
  type: str
  sample: /root/rollout/yrnagent-status.json
hosts:
  description: How many hosts were read, and reported.
  returned: always
  type: int
  sample: 3
well:
  description: Whether some host was read, and every host read is well.
  returned: always
  type: bool
  sample: false
unwell:
  description: Each host that is not well, and why, in a few words each.
  returned: always
  type: dict
  sample: {"agent-03": "the service is inactive, not active"}
warnings:
  description: >-
    The warnings about the repository's keys, which Ansible shows as its own; the report keeps them as
    C(warnings).
  returned: where there is one
  type: list
  elements: str
  sample:
    - >-
      the repository key 3B1F0C8E9A7D6B5C4E3F2A1B0C9D8E7F6A5B4C3D in yrnagent_repository_key can sign only until
      2027-02-01, within 90 days: extend its expiry and roll it out, or move to another key
partial:
  description: Whether some of the hosts given were not read in this run.
  returned: always
  type: bool
  sample: false
"""
