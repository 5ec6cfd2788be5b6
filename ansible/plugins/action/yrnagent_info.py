# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The yrnagent_info action: has the module read the host, giving it the line, environment and files that the
host's variables want, templated here so that one that cannot be templated is named with why in a few words, never
with Ansible's words, which quote its value; and notes when the read ended and how long it took."""

from __future__ import absolute_import, division, print_function

import time

from ansible.plugins.action import ActionBase
from ansible_collections.yrnagentrun.agent.plugins.plugin_utils import yrnagent_variables as variables

__metaclass__ = type

# The module's options that the host's variables give, where a task does not.
WANTED = (('command', 'yrnagent_command'), ('environment', 'yrnagent_environment'), ('files', 'yrnagent_files'),
          ('state', 'yrnagent_state'), ('secret', 'yrnagent_no_log'))
# The states that the module takes; another is named by the report, which refuses it as the change does.
STATES = ('present', 'absent')


def wanted_arguments(facts, render):
    """The module's arguments for what a host's variables (facts, as they are, before templating) want, each
    templated by render, and what could not be: ({option: value}, [why, for each variable that could not]). A
    variable that is not defined, or an empty line, is not compared. The state is present, as the report takes it,
    where its variable is not defined, and given only where it is one that the module takes."""
    arguments, errors = {'state': 'present'}, []
    for option, name in WANTED:
        if name in facts:
            value, error = variables.templated(name, lambda raw=facts[name]: render(raw))
            if error:
                errors.append(error)
            elif option == 'state':
                arguments[option] = value if value in STATES else None
            elif value not in (None, ''):
                arguments[option] = value
    if arguments['state'] is None:
        del arguments['state']
    return arguments, errors


def registered(facts, render, given, execute):
    """What the read's task registers: the module's result, as execute(arguments) runs it, given the task's own
    arguments (given) over what the host's variables (facts) want; and when the read ended, by the controller's
    clock, how long it took, and each variable that could not be templated."""
    arguments, errors = wanted_arguments(facts, render)
    arguments.update(given)
    began = time.time()
    result = execute(arguments)
    ended = time.time()
    result.update(read_at=time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(ended)),
                  read_seconds=round(ended - began, 1), variable_errors=errors)
    return result


class ActionModule(ActionBase):
    """Runs yrnagent_info on the host with the wanted state its variables give."""

    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        result.update(registered(task_vars, self._templar.template, self._task.args, lambda arguments: (
            self._execute_module(module_args=arguments, task_vars=task_vars))))
        return result
