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
    last change did not fail; and it has the line and the version that C(yrnagent_command) and
    C(yrnagent_version) give, where they are given, as for the rollout. A version is compared as text, as the
    role takes it; an agent that still runs the launcher that the version installed replaced does not have
    it. C(latest) is not compared, as that would take the repository. A host meant to be C(absent) is well
    when its read succeeded, the package is not installed, no agent runs, and no change is in flight or
    failed.
  - Where a host meant to run the agent is given C(yrnagent_repository_key), one key or a list of them as the
    role takes it, checks the keys with gpg on the controller, in a gpg home made for the run, never the
    operator's keyring. It warns of each key given that is revoked, has expired, or can sign for 90 days or
    less, naming its fingerprint and the date, and of each that gpg cannot read. It compares the primary keys'
    fingerprints in the host's key file with those given. A host that trusts none of the keys given is not
    well, since it refuses the repository once those keys alone sign it, as it will after a move to another
    key. One that trusts other keys besides them, as during such a move, or not yet all of them, is warned
    of. Where gpg cannot be run, one warning says that the keys cannot be checked, and the rest is reported as
    usual. Nothing of this where C(yrnagent_repository_key) is not given.
  - Shows a table, a line a host, and what is not well; then writes the report as JSON to I(path), in a new
    file of the mode that the umask leaves, flushed to disk and renamed into place, in check mode as well.
    The report holds digests of command lines, never a line.
  - A run that read some of I(hosts) alone, as under C(--limit), writes a report marked partial, naming the
    hosts not read.
  - Fails where it read no host, saying why, or cannot write the report; otherwise returns the hosts that are
    not well, for the play to fail each.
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
