# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent module's action, on the controller: the role's variables, templated here so that one that cannot be
templated is named in a few words, never with Ansible's, which quote the value or the role's whole template of the
module's arguments; the content of the agent's files handed to the host encoded, so that no log there can show it;
the request's digest, keyed for the run; and the role's check taken from an earlier play of the run that made it
for the same request, without reaching the host again."""

from __future__ import absolute_import, division, print_function

import base64
import hashlib
import hmac
import json
import os

from ansible.plugins.action import ActionBase
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_variables as variables

__metaclass__ = type

# The key of this run's digests of requests, never shown. The controller's main process loads this plugin before it
# starts the processes that run each task, which then share it; where one does not, it takes each request for a new
# one, and the role checks the host again.
RUN_KEY = os.urandom(32)
ROLE = 'yrnagent'
# The module's options that the role gives from its variables, each templated here.
TEMPLATED = (('command', 'yrnagent_command'), ('state', 'yrnagent_state'),
             ('repository_url', 'yrnagent_repository_url'), ('repository_key', 'yrnagent_repository_key'),
             ('version', 'yrnagent_version'), ('settle_seconds', 'yrnagent_settle_seconds'),
             ('health_command', 'yrnagent_health_command'), ('restart_on_upgrade', 'yrnagent_restart_on_upgrade'),
             ('canary', 'yrnagent_canary'), ('wait_seconds', 'yrnagent_wait_seconds'), ('secret', 'yrnagent_no_log'),
             ('environment', 'yrnagent_environment'), ('files', 'yrnagent_files'),
             ('metrics_directory', 'yrnagent_metrics_directory'), ('metrics_interval', 'yrnagent_metrics_interval'),
             ('image', 'yrnagent_image'), ('waits_for', 'yrnagent_waits_for'))
# The options that do not tell one request from another: the canary is a batch's, not the request's.
NOT_ASKED = ('canary', 'secret', 'wait_seconds')
CHECKED = 'yrnagent_host_checked'


def encoded(files):
    """The agent's files with each content as the module takes it from the action: base64, which no log on the host
    shows, as its no_log value is masked there wherever it appears."""
    if not isinstance(files, list):
        return files
    return [dict(entry, content=base64.b64encode(entry['content'].encode('utf-8')).decode('ascii'))
            if isinstance(entry, dict) and isinstance(entry.get('content'), str) else entry for entry in files]


def asked(arguments):
    """The request's digest, keyed with RUN_KEY: it changes with any value asked for, and tells nothing of one."""
    request = dict((name, value) for name, value in arguments.items() if name not in NOT_ASKED)
    return hmac.new(RUN_KEY, json.dumps(request, sort_keys=True, default=str).encode('utf-8'),
                    hashlib.sha256).hexdigest()


class ActionModule(ActionBase):
    """The module yrnagentrun.agent.yrnagent, through its action."""

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        arguments = dict(self._task.args)
        role = self._task._role is not None and self._task._role.get_name().split('.')[-1] == ROLE
        for option, variable in TEMPLATED if role else ():
            if variable in task_vars:
                arguments[option], why = variables.templated(
                    variable, lambda raw=task_vars[variable]: self._templar.template(raw))
                if why:
                    return dict(result, failed=True, msg=why)
        arguments['files'] = encoded(arguments.get('files', []))
        digest = asked(arguments)
        checked = task_vars.get(CHECKED)
        if role and self._play_context.check_mode and isinstance(checked, dict) and checked.get('asked') == digest:
            # The check that an earlier play made for this request; its warnings were shown then.
            return dict((name, value) for name, value in checked.items() if name not in ('warnings', 'deprecations'))
        result.update(self._execute_module(module_args=arguments, task_vars=task_vars))
        result['asked'] = digest
        return result
