# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""A host's variables as the status reads them on the controller: templated, and where one cannot be, named with why
in a few words of this collection's own, never in Ansible's, which quote the whole value, a token in a line among
it."""

from __future__ import absolute_import, division, print_function

from ansible.errors import AnsibleUndefinedVariable

try:
    from ansible.errors import AnsibleTemplateSyntaxError
except ImportError:  # before 2.19 no error is of that class: its words tell
    AnsibleTemplateSyntaxError = ()

__metaclass__ = type


def why_not_templated(error):
    """Why a value could not be templated, in a few words, from the error that templating it raised; the error's
    own words are only looked at, never kept."""
    words = str(error)
    if isinstance(error, AnsibleUndefinedVariable) or 'is undefined' in words:
        return 'it names a variable that is not defined'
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
