# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""This collection's host code compiled once on a host, not at every call.

Ansible sends a module and the host code it imports as source, in an
archive, from which Python's own loader compiles each module twice, to find
it and to load it, at every call. A change keeps the program on the host
(yrnagent_program), and beside each of its modules the bytecode compiled
from it, marked with a hash of its source (compiled). A call of the modules
yrnagent or yrnagent_info loads each module of the collection's host code
from the bytecode that the program the boot runs keeps of it, where that
bytecode was compiled from the very source that the payload carries, and
otherwise compiles the payload's source once (load_kept). The source always
comes from the payload; nothing is written.

Plain Python 3 on the standard library, importing nothing of the collection:
it is loaded before the rest of it.
"""

from __future__ import absolute_import, division, print_function

import importlib.util
import marshal
import os
import sys
import zipimport

__metaclass__ = type

PACKAGE = 'ansible_collections.yrnagentrun.agent.plugins.module_utils'
# The program that the boot's recovery runs, a link to its folder (yrnagent_program.PROGRAM_DIR), and where in a
# program's folder its modules' bytecode is.
PROGRAM_DIR = '/var/lib/yrnagent/program'
CACHE_DIR = PACKAGE.replace('.', '/') + '/__pycache__'
# The most that a module's bytecode may hold: this code's is far smaller.
BYTECODE_LIMIT = 4 * 1024 * 1024
# The flags of bytecode that names its source by a hash of it, which Python checks against the source.
CHECKED_HASH = 0b11


def cached(name):
    """Where in a program's folder the bytecode of module name (yrnagent_system) is, for this Python; None where
    this Python keeps no bytecode."""
    tag = sys.implementation.cache_tag
    return None if tag is None else '%s/%s.%s.pyc' % (CACHE_DIR, name, tag)


def compiled(source, path):
    """The bytecode of source (bytes), the module at path, as Python keeps it in a file: marked with the hash of
    source, which Python checks it against before it uses it."""
    code = compile(source, path, 'exec', dont_inherit=True)
    return importlib.util.MAGIC_NUMBER + CHECKED_HASH.to_bytes(4, 'little') + \
        importlib.util.source_hash(source) + marshal.dumps(code)


def kept_code(folder, name, source):
    """The code of module name that the program in folder keeps, where it was compiled by this Python from source
    (bytes); None where it keeps none, or none of that source, or one that cannot be read."""
    where = cached(name)
    if where is None:
        return None
    try:
        with open(os.path.join(folder, where), 'rb') as stream:
            data = stream.read(BYTECODE_LIMIT + 1)
    except (IOError, OSError):
        return None
    if len(data) > BYTECODE_LIMIT or data[:4] != importlib.util.MAGIC_NUMBER or \
            not int.from_bytes(data[4:8], 'little') & 1 or data[8:16] != importlib.util.source_hash(source):
        return None
    try:
        return marshal.loads(data[16:])
    except (EOFError, ValueError, TypeError):
        return None


class KeptLoader:
    """Loads a module of the collection's host code from its source in the payload (source, the bytes at origin),
    executing the bytecode that the program in folder keeps of that source, where folder is given and it keeps
    it, or else that source compiled, once."""

    def __init__(self, origin, source, folder):
        self.origin, self.source, self.folder = origin, source, folder

    def create_module(self, module_spec):
        """Python's own module object."""
        return None

    def get_source(self, name):
        """The payload's source, as inspect reads it."""
        return importlib.util.decode_source(self.source)

    def get_code(self, name):
        """The module's code: what the program keeps of the payload's source, or that source compiled."""
        code = kept_code(self.folder, name.rpartition('.')[2], self.source) if self.folder else None
        return code if code is not None else compile(self.source, self.origin, 'exec', dont_inherit=True)

    def exec_module(self, module):
        """Runs the module's code in it."""
        exec(self.get_code(module.__name__), module.__dict__)  # pylint: disable=exec-used


class KeptFinder:
    """Finds the modules of the collection's host code in the payload, an archive, for KeptLoader to load: read
    once, without Python's own loader of an archive, which compiles a module to find it and again to load it."""

    def __init__(self, folder):
        self.folder = folder

    def find_spec(self, name, path=None, target=None):
        """How importlib finds module name (not a package) where the archive holds it on path, its package's; None
        otherwise, for Python's own finders."""
        if not name.startswith(PACKAGE + '.') or not path:
            return None
        for entry in path:
            try:
                payload = sys.path_importer_cache.get(entry) or zipimport.zipimporter(entry)
                origin = '%s/%s.py' % (entry, name.rpartition('.')[2])
                source = payload.get_data(origin) if isinstance(payload, zipimport.zipimporter) else None
            except (zipimport.ZipImportError, IOError, OSError):
                continue  # not an archive, or none that holds the module
            if source is not None:
                found = importlib.util.spec_from_loader(name, KeptLoader(origin, source, self.folder), origin=origin)
                found.has_location = True
                return found
        return None


def load_kept(root=''):
    """Has this process load the rest of the collection's host code with KeptFinder, where it runs from Ansible's
    payload, an archive: from the bytecode that the program that the host (under root) runs at boot keeps of it,
    or else compiled once. Changes nothing where the code runs from elsewhere, as under its tests."""
    package = sys.modules.get(PACKAGE)
    if package is None or not isinstance(getattr(package.__spec__, 'loader', None), zipimport.zipimporter) or \
            any(isinstance(finder, KeptFinder) for finder in sys.meta_path):
        return
    folder = os.path.realpath(root + PROGRAM_DIR)
    sys.meta_path.insert(0, KeptFinder(folder if os.path.isdir(os.path.join(folder, CACHE_DIR)) else None))
