# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""Lets the unit tests import the collection by its name, ansible_collections.yrnagentrun.agent, as Ansible does.

Installed, the collection sits under that name already; in a checkout it is
the folder ansible/, which is then reached through a link of that name.
Ansible's own collection finder answers for that name, as under Ansible:
the action plugin imports Ansible, which would install it otherwise. The
project's fake host can be imported by the tests of every plugin.
"""

from __future__ import absolute_import, division, print_function

import atexit
import os
import shutil
import sys
import tempfile

from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

__metaclass__ = type

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
if COLLECTION.endswith(os.path.join('ansible_collections', 'yrnagentrun', 'agent')):
    ROOT = os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION)))
else:
    ROOT = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, ROOT)
    os.makedirs(os.path.join(ROOT, 'ansible_collections', 'yrnagentrun'))
    os.symlink(COLLECTION, os.path.join(ROOT, 'ansible_collections', 'yrnagentrun', 'agent'))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'plugins', 'module_utils'))
_AnsibleCollectionFinder(paths=[ROOT])._install()  # pylint: disable=protected-access


def pytest_configure(config):
    """Ansible warns, as its plugins are imported, that the finder was installed before it."""
    config.addinivalue_line('filterwarnings', 'ignore:AnsibleCollectionFinder has already been configured')
