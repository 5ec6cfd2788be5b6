"""What the project publishes, and what every part of publishing shares: the one package, its architectures, the
forms of its versions and file names, the refusal that names what it concerns, and the running of a command.

scripts/publish-repository (publish.py), which makes the repository, and
scripts/verify-rebuild (verify.py), which checks it, share every rule in
this folder, so that one never takes what the other refuses. Each reader
stands in a file named for what it reads, with its bounds.
"""

import importlib.util
import os
import re
import subprocess

PACKAGE = 'yrnagentrun'
ARCHITECTURES = ('amd64', 'arm64')
COLLECTION = re.compile(r'yrnagentrun-agent-([0-9][A-Za-z0-9.+~-]*)\.tar\.gz\Z')
VERSION = re.compile(r'([0-9]+:)?[0-9][A-Za-z0-9.+~-]*\Z')
NAME = re.compile(r'[a-z0-9][a-z0-9+.-]*(:(amd64|arm64|all))?\Z')
SUITE = re.compile(r'[a-z]+\Z')
# A published file's name: a package's, with its version's characters, and _ between its parts.
FILE_CHARACTERS = 'A-Za-z0-9+.~_-'
FILE_NAME = re.compile(r'[a-z0-9][%s]*\.(deb|buildinfo)\Z' % FILE_CHARACTERS)
POOL_PATH = re.compile(r'pool/(?:[A-Za-z0-9+._~-]+/)*[A-Za-z0-9+._~-]+\.deb\Z')
SUMS = 'SHA256SUMS'
KEY_FILE = 'yrnagent-archive-key.asc'
MiB = 1 << 20


class Refused(Exception):
    """What cannot be trusted or published, naming the file or key it concerns and why."""

    def __init__(self, path, why):
        Exception.__init__(self, '%s: %s' % (path, why))


def shown(value, limit=80):
    """What a file, a tool or a repository said (text or bytes), as it is shown to the operator: every character
    that is not printable escaped, and cut to limit characters, marked by "..." where it was longer."""
    text = value.decode('utf-8', 'replace') if isinstance(value, bytes) else str(value)
    text = ''.join(character if character.isprintable() else repr(character)[1:-1]
                   for character in text[:limit + 1])
    return text if len(text) <= limit else text[:limit] + '...'


def run(argv, **options):
    """Runs argv; returns its status, output and error output, as text."""
    process = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    return process.returncode, process.stdout.decode('utf-8', 'replace'), process.stderr.decode('utf-8', 'replace')


def collection_module(folder, name):
    """The collection's module name, in ansible/plugins/folder, as a module, loaded from this checkout by its path;
    it imports nothing of the collection."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ansible', 'plugins', folder,
                        name + '.py')
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
