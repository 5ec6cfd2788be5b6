"""What the publishing points share: packages and collections built as the publishing guide builds them, keyrings
made for the run, publishing into scratch repositories, copies of a published repository changed and signed again as
one who holds the key would, and hosts of Debian 12 and 13 that read a repository with their own apt, served over
HTTP on 127.0.0.1, trusting the key file that the collection writes. checks/publishing runs these points in a
private mount namespace of their own."""

import functools
import gzip
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

HERE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
sys.path.insert(0, os.path.join(HERE, 'scripts', 'publishing'))
from attachments import sums_text  # noqa: E402 (found in scripts/publishing)
from keys import STRONG_DIGESTS, keys_from_colons, split_clearsigned  # noqa: E402
from project import KEY_FILE, SUMS  # noqa: E402
from tree import digests, sha256  # noqa: E402

# The collection's rules, read as plain Python: the collection is not installed here.
decide = types.ModuleType('yrnagent_decide')
DECIDE = os.path.join(HERE, 'ansible', 'plugins', 'module_utils', 'yrnagent_decide.py')
with open(DECIDE) as source:
    exec(compile(source.read(), DECIDE, 'exec'), decide.__dict__)
RELEASES = ('bookworm', 'trixie')
ARCH = subprocess.check_output(['dpkg', '--print-architecture'], text=True).strip()


def run(argv, **options):
    """Runs argv; returns its status and its output and error output together, as text."""
    process = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)
    return process.returncode, process.stdout


def collected(request, name):
    """Whether a point whose name holds name is among those this run collected."""
    return any(name in item.name for item in request.session.items)


@pytest.fixture(scope='session')
def scratch():
    """A scratch folder for the run, and a gpg home of its own for gpg's reading of keys and signatures."""
    folder = tempfile.mkdtemp(prefix='yrnagentrun-publishing.', dir='/var/tmp')
    os.environ['GNUPGHOME'] = os.path.join(folder, 'gnupg')
    os.mkdir(os.environ['GNUPGHOME'], 0o700)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


class Built:
    """This version and a later one, each a package, its build record and a collection tarball."""

    def __init__(self, folder):
        self.current = subprocess.check_output(['dpkg-parsechangelog', '-S', 'Version'], cwd=HERE, text=True).strip()
        self.later = self.current + '+later1'
        self.folder = folder

    def deb(self, version):
        """The package of a version."""
        return os.path.join(self.folder, version, 'yrnagentrun_%s_%s.deb' % (version, ARCH))

    def record(self, version):
        """The build record beside the package of a version."""
        return self.deb(version)[:-len('.deb')] + '.buildinfo'

    def collection(self, version):
        """The collection tarball of a version."""
        return os.path.join(self.folder, version, 'yrnagentrun-agent-%s.tar.gz' % version)


@pytest.fixture(scope='session')
def built(scratch):
    """This version and a later one (checks/later-version: a new changelog entry, and the collection's version, in
    a scratch clone), built side by side as the publishing guide has them built, in fresh Debian 12 roots, without
    the tests, which the other checks run; and the collection of each. In a CI run, the fleet's builds of the same
    trees are taken (checks/in-fresh-root --keep)."""
    found = Built(os.path.join(scratch, 'built'))
    builds = []
    for version in (found.current, found.later):
        clone = os.path.join(found.folder, version, 'yrnagentrun')
        subprocess.check_call(['git', 'clone', '--quiet', HERE, clone])
        if version == found.later:
            made = subprocess.check_output([os.path.join(HERE, 'checks/later-version'), clone], text=True).strip()
            assert made == version, 'checks/later-version made %s' % made
        log = open(os.path.join(found.folder, version + '.log'), 'w')
        builds.append((subprocess.Popen(
            ['bash', '-c', 'scripts/build-package --fresh-root && scripts/build-collection ..'], cwd=clone,
            stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, DEB_BUILD_OPTIONS='nocheck')), log))
    for process, log in builds:
        log.close()
        if process.wait() != 0:
            with open(log.name) as stream:
                pytest.exit('the build failed: %s' % stream.read()[-3000:], 1)
    return found


def make_keys(home, keys, flags=()):
    """Makes in gpg home home a key for each "NAME ALGORITHM USAGE [EXPIRY]", or "+ ALGORITHM USAGE" for a subkey
    of the key before it; returns each key's fingerprint."""
    os.makedirs(home, 0o700, exist_ok=True)
    gpg = ['gpg', '--homedir', home, '--batch', '--quiet', '--passphrase', ''] + list(flags)
    made = []
    for key in keys:
        name, algorithm, usage, expiry = (key.split() + ['never'])[:4]
        if name == '+':
            subprocess.check_call(gpg + ['--quick-add-key', made[-1], algorithm, usage, expiry],
                                  stderr=subprocess.DEVNULL)
            continue
        subprocess.check_call(gpg + ['--yes', '--quick-gen-key', 'Publishing %s <%s@yrnagentrun.invalid>' % (
            name, name), algorithm, usage, expiry], stderr=subprocess.DEVNULL)
        listing = subprocess.check_output(gpg + ['--with-colons', '--list-keys', '=Publishing %s <%s@yrnagentrun.'
                                                 'invalid>' % (name, name)], text=True, stderr=subprocess.DEVNULL)
        made.append(keys_from_colons(listing)[-1].fingerprint)
    return made


class Keys:
    """Keyrings made for the run, in gpg homes of their own, each made when first asked for."""

    def __init__(self, folder):
        self.folder, self.made = folder, {}

    def home(self, name):
        """The gpg home of keyring name."""
        return os.path.join(self.folder, name)

    def __call__(self, name, *keys, flags=()):
        """The fingerprints of keyring name's keys, made as keys describe them (make_keys) when first asked for."""
        if name not in self.made:
            self.made[name] = make_keys(self.home(name), keys, flags)
        return self.made[name]

    def armored(self, name, fingerprint):
        """The ASCII-armoured public key of a fingerprint in keyring name."""
        return subprocess.check_output(['gpg', '--homedir', self.home(name), '--batch', '--armor', '--export',
                                        fingerprint], text=True)

    def sign(self, name, fingerprint, path, output, clear=False):
        """Signs file path with a key of keyring name, as the holder of that key would."""
        subprocess.check_call(['gpg', '--homedir', self.home(name), '--batch', '--yes', '--armor', '--digest-algo',
                               'SHA512', '--local-user', fingerprint, '--output', output,
                               '--clearsign' if clear else '--detach-sign', path])


@pytest.fixture(scope='session')
def keys(scratch):
    """The run's keyrings; "good" holds the operator's key and another, both Ed25519."""
    made = Keys(os.path.join(scratch, 'keys'))
    made('good', 'operator ed25519 sign', 'other ed25519 sign')
    return made


class Published:
    """What a run of scripts/publish-repository returned and said."""

    def __init__(self, status, said):
        self.status, self.said = status, said


def publish(keys, keyring, into, fingerprint, *words, options=(), umask=None, cwd=HERE, background=False):
    """Runs scripts/publish-repository with key fingerprint from keyring into folder into, and words; returns
    Published, or the process where in the background, in a process group of its own."""
    argv = [os.path.join(HERE, 'scripts/publish-repository'), '--key', fingerprint] + list(options) + [
        '--into', into] + list(words)
    if umask is not None:
        argv = ['bash', '-c', 'umask %s && exec "$@"' % umask, 'publish'] + argv
    env = dict(os.environ, GNUPGHOME=keys.home(keyring))
    if background:
        return subprocess.Popen(argv, cwd=cwd, env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    return Published(*run(argv, cwd=cwd, env=env))


def digest(folder):
    """A digest of every file under folder, links followed, and of their names."""
    return subprocess.check_output(['bash', '-c', 'cd "$1" && find -L . -type f -print0 | sort -z | '
                                    'xargs -0 sha256sum | sha256sum', 'digest', folder], text=True)


def signatures(public):
    """For each signature in public/: (its file, the primary key of each good signature that gpgv finds there
    against the key file published beside it, and whether each is over SHA-256 or better)."""
    keyring = os.path.join(os.path.dirname(public), 'trusted.gpg')
    with open(os.path.join(public, KEY_FILE), 'rb') as stream, open(keyring, 'wb') as out:
        subprocess.check_call(['gpg', '--batch', '--dearmor'], stdin=stream, stdout=out)
    found = []
    for folder, _, files in os.walk(public, followlinks=True):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name == 'InRelease':
                argv = [path]
            elif name in ('Release.gpg', SUMS + '.asc'):
                argv = [path, path[:-4]]
            else:
                continue
            out = run(['gpgv', '--status-fd', '1', '--keyring', keyring] + argv)[1]
            good = sorted((line.split()[-1], line.split()[9] in STRONG_DIGESTS)
                          for line in out.splitlines() if line.startswith('[GNUPG:] VALIDSIG '))
            found.append((os.path.relpath(path, public), good))
    return found


@pytest.fixture(scope='session')
def main_repository(scratch, built, keys):
    """This version and the later one published for Debian 12 and 13 with their collections, signed by the
    operator's key, named by its fingerprint from a keyring that holds another key too: public/."""
    into = os.path.join(scratch, 'repository')
    words = []
    for release in RELEASES:
        words += [release, built.deb(built.current), built.deb(built.later)]
    done = publish(keys, 'good', into, keys('good')[0], *(words + [built.collection(built.current),
                                                                   built.collection(built.later)]))
    assert done.status == 0, done.said
    return os.path.join(into, 'public')


@pytest.fixture(scope='session', autouse=True)
def rebuilding(request):
    """scripts/verify-rebuild of the main repository, started at once in the background where a point that needs
    it was collected: it takes longest, and the other points run beside it. The process, its output in its
    out_path."""
    if not collected(request, 'rebuild_matches'):
        yield None
        return
    public = request.getfixturevalue('main_repository')
    request.getfixturevalue('built')
    out = open(os.path.join(os.path.dirname(public), 'rebuild.log'), 'w')
    process = subprocess.Popen([os.path.join(HERE, 'scripts/verify-rebuild'), '--version',
                                request.getfixturevalue('built').current, public], stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
    process.out_path = out.name
    yield process
    out.close()
    if process.poll() is None:
        os.killpg(process.pid, 15)
        process.wait()


class Server(http.server.ThreadingHTTPServer):
    """Serves folder www on 127.0.0.1, as a web server would serve a repository; after a path in hooks is
    served, runs its hook before it serves anything else."""

    daemon_threads = True

    def __init__(self, www, port):
        self.lock, self.hooks = threading.Lock(), {}
        http.server.ThreadingHTTPServer.__init__(self, ('127.0.0.1', port), functools.partial(Handler, directory=www))


class Handler(http.server.SimpleHTTPRequestHandler):
    """A request to the Server."""

    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        """Serves the file; runs the hook for its path once it is sent."""
        with self.server.lock:
            http.server.SimpleHTTPRequestHandler.do_GET(self)
            self.wfile.flush()
            hook = self.server.hooks.pop(self.path, None)
            if hook:
                hook()

    def log_message(self, *arguments):
        """Says nothing."""


def free_port():
    """A port of 45200 to 45299 on which nothing listens on 127.0.0.1."""
    for port in range(45280, 45300):
        with socket.socket() as probe:
            if probe.connect_ex(('127.0.0.1', port)) != 0:
                return port
    pytest.exit('no free port among 45280 to 45299 on 127.0.0.1', 1)


class Hosts:
    """A host of each supported release, a fresh root of its own, whose apt reads repositories served by the
    Server, trusting the key file that the collection writes."""

    def __init__(self, folder, server, roots):
        self.folder, self.server, self.roots = folder, server, roots

    def serve(self, name, public):
        """The address at which folder public is served, as name."""
        link = os.path.join(self.folder, 'www', name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(public, link)
        return 'http://127.0.0.1:%d/%s' % (self.server.server_address[1], name)

    def apt(self, release, *argv):
        """Runs apt-get or apt-cache on host release, with lists and caches of the case's own and no source but
        the case's; returns its status and words."""
        options = ['-q', '-o', 'Dir::Etc::SourceList=/run/case/yrnagent.sources', '-o',
                   'Dir::Etc::SourceParts=/run/case/parts', '-o', 'Dir::State::Lists=/run/case/lists/', '-o',
                   'Dir::Cache=/run/case/cache/']
        return run(['chroot', self.roots[release], '/usr/bin/env', '-i', 'PATH=/usr/sbin:/usr/bin:/sbin:/bin',
                    'sh', '-c', 'cd /run/case && exec "$@"', 'apt', argv[0]] + options + list(argv[1:]))

    def update(self, release, address, keys):
        """Has host release trust keys (the collection's repository_key: one key text, or a list) and read
        the repository at address afresh; returns apt-get update's status and words, and the version of the
        package it would install."""
        root = self.roots[release]
        case = os.path.join(root, 'run', 'case')
        shutil.rmtree(case, ignore_errors=True)
        for folder in ('parts', 'lists/partial', 'cache/archives/partial'):
            os.makedirs(os.path.join(case, folder))
        with open(os.path.join(case, 'yrnagent.sources'), 'wb') as stream:
            stream.write(decide.sources_text(address, release))
        os.makedirs(os.path.join(root, decide.KEY_FILE[1:].rsplit('/', 1)[0]), exist_ok=True)
        with open(os.path.join(root, decide.KEY_FILE[1:]), 'w') as stream:
            stream.write(decide.key_text(keys))
        status, said = self.apt(release, 'apt-get', 'update')
        if status != 0 or re.search(r'^(W|E):', said, re.M):
            return status or 1, said, None
        candidate = re.search(r'Candidate: (\S+)', self.apt(release, 'apt-cache', 'policy', 'yrnagentrun')[1])
        return 0, said, candidate.group(1) if candidate and candidate.group(1) != '(none)' else None

    def accepting(self, release, address, trusting, version):
        """Which of the hosts' trusts (name: the keys given) take the repository at address on host release, each
        seeing version as the newest."""
        found = []
        for name, keys in sorted(trusting.items()):
            status, said, candidate = self.update(release, address, keys)
            assert status != 0 or candidate == version, said
            found += [name] if status == 0 else []
        return found

    def installs(self, release, address, keys, version):
        """Whether host release, trusting keys, fetches version of the package from the repository at address and
        accepts it, as it would to install it; with apt's words."""
        status, said, candidate = self.update(release, address, keys)
        if status != 0:
            return False, said
        status, fetched = self.apt(release, 'apt-get', 'download', 'yrnagentrun=' + version)
        return status == 0, said + fetched


@pytest.fixture(scope='session')
def hosts(scratch):
    """A host of Debian 12 (apt with gpgv) and one of Debian 13 (apt with sqv): overlays over fresh minimal roots
    (checks/debian-root), and the web server that serves them repositories."""
    folder = os.path.join(scratch, 'hosts')
    os.makedirs(os.path.join(folder, 'www'))
    roots = {}
    for release in RELEASES:
        pristine = subprocess.check_output([os.path.join(HERE, 'checks/debian-root'), 'minbase', release],
                                           text=True).strip()
        os.makedirs(os.path.join(folder, release))
        subprocess.check_call(['bash', '-c', '. checks/fresh-root.sh && mount_fresh_root overlay "$@" > /dev/null',
                               'mount', pristine, os.path.join(folder, release), '%s-%s' % (release, ARCH)], cwd=HERE)
        roots[release] = os.path.join(folder, release, 'root')
    server = Server(os.path.join(folder, 'www'), free_port())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield Hosts(folder, server, roots)
    server.shutdown()
    for release in RELEASES:
        subprocess.call(['umount', '-R', roots[release]])


class Copy:
    """A copy of a published repository's public/, to be changed and signed again as one who holds the key
    would."""

    def __init__(self, public, folder, keys):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(public, folder, symlinks=False)
        self.public, self.keys = folder, keys

    def path(self, relative):
        """The path of a file in the copy."""
        return os.path.join(self.public, relative)

    def text(self, relative):
        """The text of a file in the copy; of InRelease, the text it signs."""
        with open(self.path(relative), 'rb') as stream:
            content = stream.read()
        if relative.endswith('InRelease'):
            content = split_clearsigned(content)[0] + b'\n'
        return content.decode()

    def write(self, relative, text):
        """Writes a file of the copy."""
        with open(self.path(relative), 'w') as stream:
            stream.write(text)

    def sign_sums(self):
        """Lists every build record and tarball of the copy in SHA256SUMS again, signed by the operator's key."""
        listed = [(name, sha256(self.path(name))) for name in
                  ['buildinfo/' + record for record in os.listdir(self.path('buildinfo'))] +
                  [name for name in os.listdir(self.public) if name.endswith('.tar.gz')]]
        with open(self.path(SUMS), 'wb') as stream:
            stream.write(sums_text(listed))
        self.keys.sign('good', self.keys('good')[0], self.path(SUMS), self.path(SUMS + '.asc'))

    def sign_index(self, suite, text):
        """Makes text the Packages index of this machine's architecture in suite, in every form, by hash too, and
        signs the suite's Release again with the operator's key."""
        folder = 'dists/%s/main/binary-%s/' % (suite, ARCH)
        self.write(folder + 'Packages', text)
        with open(self.path(folder + 'Packages.gz'), 'wb') as stream:
            stream.write(gzip.compress(text.encode()))
        release = self.text('dists/%s/Release' % suite)
        for name in ('Packages', 'Packages.gz'):
            found = digests(self.path(folder + name))
            size = os.path.getsize(self.path(folder + name))
            for field, algorithm in (('MD5Sum', 'md5'), ('SHA1', 'sha1'), ('SHA256', 'sha256'), ('SHA512', 'sha512')):
                os.makedirs(self.path(folder + 'by-hash/' + field), exist_ok=True)
                shutil.copyfile(self.path(folder + name), self.path(folder + 'by-hash/%s/%s' % (
                    field, found[algorithm])))
            release = re.sub(r'(?m)^ (\S+) +\d+ (main/binary-%s/%s)$' % (ARCH, re.escape(name)),
                             lambda line: ' %s %d %s' % (found[{32: 'md5', 40: 'sha1', 64: 'sha256', 128: 'sha512'}[
                                 len(line.group(1))]], size, line.group(2)), release)
        self.sign_release(suite, release)

    def sign_release(self, suite, release):
        """Makes release the suite's Release, signed again by the operator's key."""
        self.write('dists/%s/Release' % suite, release)
        for name, clear in (('InRelease', True), ('Release.gpg', False)):
            self.keys.sign('good', self.keys('good')[0], self.path('dists/%s/Release' % suite),
                           self.path('dists/%s/%s' % (suite, name)), clear)


def verify(public, *options):
    """Runs scripts/verify-rebuild on public, with options; returns its status, its words and its time. A run
    that blocks fails after two minutes."""
    begin = time.monotonic()
    try:
        status, said = run([os.path.join(HERE, 'scripts/verify-rebuild')] + list(options) + [public], timeout=120)
    except subprocess.TimeoutExpired as expired:
        said = expired.output or ''
        status, said = 'blocked', said.decode('utf-8', 'replace') if isinstance(said, bytes) else said
    return status, said, time.monotonic() - begin
