# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A host's variables as the status and the change take them on the controller: templated, and where one cannot be,
named with why in a few words of this collection's own, never in Ansible's, which quote the whole value, a token in
a line among it."""

from __future__ import absolute_import, division, print_function

import re

from ansible.errors import AnsibleUndefinedVariable

try:
    from ansible.errors import AnsibleTemplateSyntaxError
except ImportError:  # before 2.19 no error is of that class: its words tell
    AnsibleTemplateSyntaxError = ()

__metaclass__ = type

# How Jinja says that a name a template gives is not defined: only a name written in a template's text, never one
# made from a value (a key looked up, a host's name), which it says otherwise.
UNDEFINED_NAME = re.compile(r"'([A-Za-z_][A-Za-z0-9_]{0,63})' is undefined")


def causes(error):
    """error, and the errors it was raised from (raise ... from), at most ten of them."""
    found = [error]
    while len(found) < 10 and found[-1].__cause__ is not None:
        found.append(found[-1].__cause__)
    return found


def why_not_templated(error):
    """Why a value could not be templated, in a few words, from the error that templating it raised, and those it
    was raised from: of their words, only the name of a variable that is not defined is kept, where Jinja gives
    it."""
    words = ' '.join(str(cause) for cause in causes(error))
    if any(isinstance(cause, AnsibleUndefinedVariable) for cause in causes(error)) or 'is undefined' in words:
        name = UNDEFINED_NAME.search(words)
        return 'it names a variable that is not defined' + (': ' + name.group(1) if name else '')
    if isinstance(error, AnsibleTemplateSyntaxError) or 'template error while templating string' in words:
        return 'it holds {{ or {% that Jinja cannot read: mark it !unsafe'
    if 'lookup plugin' in words:
        return 'a lookup in it failed'
    return 'templating it failed (%s)' % type(error).__name__


def templated(name, render):
    """(what render() gives for variable name, None); or (None, why it cannot be templated, naming it) where
    render raises."""
    try:
        return render(), None
    except Exception as error:  # pylint: disable=broad-except
        return None, '%s cannot be templated: %s' % (name, why_not_templated(error))
