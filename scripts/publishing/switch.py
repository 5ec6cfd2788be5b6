"""The switch of the link through which the repository is served: made by the collection's durable writes
(yrnagent_durable.py, loaded from this checkout by its path), once what it leads to is on disk."""

import subprocess

from project import collection_module

durable = collection_module('module_utils', 'yrnagent_durable')


def flush(folder):
    """Has the file system that holds folder write everything to disk."""
    subprocess.check_call(['sync', '-f', folder])
