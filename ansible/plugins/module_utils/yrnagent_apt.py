# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""apt and dpkg for a change: the repository's lists, read with apt's full signature check into a folder of the
module's own; the package installed, purged or put back by apt-get and dpkg, which leave the agent alone and which
no signal interrupts; and the package files kept for a rollback, checked whole.

Commands, files and time are reached through yrnagent_system, which the
unit tests stand in for.
"""

from __future__ import absolute_import, division, print_function

import contextlib
import hashlib
import os
import re
import shutil
import sys
import tempfile

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError, owned_file

__metaclass__ = type

# The package files kept for a rollback.
ARCHIVES = system.CACHE_DIR + '/archives'
# dpkg's maintainer scripts start and stop the agent through systemctl;
# with this, systemctl leaves that to the change, which alone decides when
# the agent starts. At boot, before the agent's unit, it is what keeps a
# start from waiting for the very unit that runs dpkg.
OFFLINE = {'SYSTEMD_OFFLINE': '1'}
# Where no init runs, a package's script would run a service's init script itself (invoke-rc.d): there dpkg and
# apt-get run with this policy of the change's own in place, which denies every start and stop, the way Debian's
# image builders keep services from starting; one already there is the builder's, and is left as it is. Removed
# once the command has ended, and by the next change or recovery where a power cut left it (drop_policy).
POLICY = '/usr/sbin/policy-rc.d'
POLICY_TEXT = (b'#!/bin/sh\n# Written by a change of the yrnagent service for the length of one dpkg or apt-get run in\n'
               b'# a root with no running init: no package\'s script starts or stops a service here.\nexit 101\n')
DPKG_OPTIONS = ['--force-confdef', '--force-confold']
# What dpkg and apt-get say when another program holds dpkg's lock.
DPKG_LOCKED = re.compile(r'Could not get lock|Unable to acquire the dpkg|Unable to lock|lock was locked by|'
                         r'database is locked')


def package_state():
    """{'status': dpkg's word for the package's state, 'version': the version installed or '', 'architecture': the
    host's architecture as dpkg names it, that of dpkg itself, or ''}, read by one dpkg-query; raises HostError,
    with dpkg-query's words, where it cannot read dpkg's database: a package dpkg has never heard of is the only
    failure that means "not installed". Of two instances of the package, as a crossgrade may leave, the one
    installed counts."""
    status, out, err = system.run(['dpkg-query', '-W', '-f', '${Package}\t${db:Status-Status}\t${Version}\t'
                                   '${Architecture}\n', decide.PACKAGE, 'dpkg'])
    if status not in (0, 1) or status == 1 and 'no packages found matching %s' % decide.PACKAGE not in err:
        raise HostError('dpkg-query cannot read the state of %s: %s' % (decide.PACKAGE, system.words(out, err)))
    found = [line.split('\t') for line in out.splitlines() if line.count('\t') == 3]
    ours = sorted((fields for fields in found if fields[0] == decide.PACKAGE),
                  key=lambda fields: fields[1] != 'installed')
    word, version = ours[0][1:3] if ours else ('', '')
    return {'status': word or 'not-installed', 'version': version.strip() if word == 'installed' else '',
            'architecture': next((fields[3] for fields in found if fields[0] == 'dpkg'), '')}


def architecture():
    """The host's architecture, as dpkg names it; raises HostError where dpkg cannot say."""
    return system.checked(['dpkg', '--print-architecture']).strip()


# The repository's lists: read with apt's full signature check, into a
# folder of the module's own, so that apt fetches only what changed and no
# other source's trouble is the agent's.

class Lists:
    """apt's settings for reading one repository, and for installing from it; with no repository, the host's
    own lists, read as they are."""

    def __init__(self, url, key, folder, cache):
        self.url, self.key, self.folder, self.cache = url, key, folder, cache
        self.sources = os.path.join(folder, 'yrnagent.sources')
        self.key_file = os.path.join(folder, 'key.asc')
        self.empty = os.path.join(folder, 'empty')
        self.config = os.path.join(folder, 'apt.conf')
        self.lists = os.path.join(folder, 'lists')
        self.release = None

    @classmethod
    def kept(cls, url, key):
        """The module's own lists of repository url with key, which it keeps on the host between changes."""
        return cls(url, key, system.STATE_DIR + '/apt', system.CACHE_DIR)

    def environment(self):
        """The environment that has apt read these lists."""
        return {'APT_CONFIG': system.on_host(self.config)} if self.url else {}

    def places(self):
        """apt's settings that make it read this repository's lists alone, and keep its caches here."""
        return [('Dir::Etc::SourceList', system.on_host(self.sources)),
                ('Dir::Etc::SourceParts', system.on_host(self.empty)),
                ('Dir::State::Lists', system.on_host(self.lists) + '/'),
                ('Dir::Cache', system.on_host(self.cache) + '/')]

    def install_options(self):
        """apt-get's options to install from these lists, over the host's own settings, and keep the package
        file in ARCHIVES."""
        options = []
        for name, value in self.places() if self.url else []:
            options += ['-o', '%s=%s' % (name, value)]
        return options + ['-o', 'Dir::Cache::Archives=%s/' % system.on_host(ARCHIVES)]

    def prepare(self, release_name):
        """Writes the settings for repository url on release_name; forgets the lists read from another
        repository, or with another key."""
        self.release = release_name
        for folder in (self.folder, self.empty, self.cache):
            system.make_folder(folder)
        os.chmod(system.on_host(self.folder), 0o755)  # apt fetches as its own user
        key = self.key.encode('utf-8')
        text = decide.sources_text(self.url, release_name).replace(decide.KEY_FILE.encode(),
                                                                   system.on_host(self.key_file).encode())
        if system.read_file(self.key_file)['content'] != key or system.read_file(self.sources)['content'] != text:
            shutil.rmtree(system.on_host(self.lists), ignore_errors=True)
            system.write_file(self.key_file, owned_file(key))
            system.write_file(self.sources, owned_file(text))
        system.make_folder(os.path.join(self.lists, 'partial'))
        if self.settings_changed() or system.read_file(self.config)['mode'] != 0o600:
            # The host's settings for how apt connects, and nothing else: no hooks. A proxy's address may
            # carry a password: root's alone.
            connecting = system.checked(['apt-config', 'dump', 'Acquire'])
            settings = [('Dir::Etc::Parts', system.on_host(self.empty)), ('Dir::Etc::main', '/dev/null'),
                        ('Dir::Etc::PreferencesParts', system.on_host(self.empty)),
                        ('Dir::Etc::Preferences', '/dev/null')]
            system.write_file(self.config, owned_file((connecting + ''.join(
                '%s "%s";\n' % setting for setting in settings + self.places())).encode('utf-8'), 0o600))

    def adopt(self, other):
        """Starts these lists as a copy of other's, taken at once, where other read the same repository with the
        same key; changes nothing of other's, which a change may read again later."""
        key = self.key.encode('utf-8')
        sources = system.read_file(other.sources)['content']
        if not self.url or sources is None or system.read_file(other.key_file)['content'] != key or \
                not os.path.isdir(system.on_host(other.lists)):
            return
        system.make_folder(self.lists)
        system.write_file(self.key_file, owned_file(key))
        sources = sources.replace(system.on_host(other.key_file).encode(), system.on_host(self.key_file).encode())
        system.write_file(self.sources, owned_file(sources))
        for name in os.listdir(system.on_host(other.lists)):
            if os.path.isfile(system.on_host(os.path.join(other.lists, name))):
                # With their times, which apt sends as If-Modified-Since: for a copy dated now, a server may
                # answer "not modified" though the repository changed since apt fetched it, and nothing is checked.
                shutil.copy2(system.on_host(os.path.join(other.lists, name)),
                             system.on_host(os.path.join(self.lists, name)))

    def settings_changed(self):
        """Whether the host's apt settings may have changed since they were last written into self.config."""
        try:
            written = os.stat(system.on_host(self.config)).st_mtime
        except OSError:
            return True
        paths = [system.on_host('/etc/apt/apt.conf'), system.on_host('/etc/apt/apt.conf.d')]
        if os.path.isdir(paths[1]):
            paths += [os.path.join(paths[1], name) for name in os.listdir(paths[1])]
        return any(os.path.exists(path) and os.stat(path).st_mtime >= written for path in paths)

    def update(self, wait):
        """Reads the repository's lists again; waits up to wait seconds for their lock; raises HostError with
        apt's words.

        The repository's InRelease file is fetched first, through apt's own
        transport and settings: when it is byte for byte the one that apt
        checked and keeps in the lists, which hold this repository's alone,
        they are still the repository's, and apt has nothing to fetch or
        check again.
        """
        environment = self.environment()
        latest = os.path.join(self.folder, 'InRelease')
        address = '%s/dists/%s/InRelease' % (self.url.rstrip('/'), self.release)
        kept = [name for name in os.listdir(system.on_host(self.lists)) if name.endswith('_InRelease')]
        fetch = [system.on_host('/usr/lib/apt/apt-helper'), 'download-file', address, system.on_host(latest)]
        if len(kept) == 1 and system.run(fetch, environment)[0] == 0 and \
                system.read_file(latest)['content'] == system.read_file(os.path.join(self.lists, kept[0]))['content']:
            return
        deadline = system.time.time() + wait
        while True:
            status, out, err = system.run(['apt-get', '-q', 'update', '--error-on=any'], environment)
            if status == 0:
                return
            if 'Could not get lock' not in err or system.time.time() >= deadline:
                raise HostError(system.words(out, err))
            system.time.sleep(1)

    def stanzas(self):
        """The package's stanzas in the repository's own Packages lists, which apt verified when it fetched them,
        as dicts of their fields; None where apt keeps them compressed, or there is no repository."""
        folder = system.on_host(self.lists)
        names = sorted(os.listdir(folder)) if self.url and os.path.isdir(folder) else []
        lists = [name for name in names if name.endswith('_Packages')]
        if not lists or any('_Packages.' in name for name in names):
            return None
        found = []
        for name in lists:
            with open(os.path.join(folder, name), 'rb') as stream:
                stanzas = stream.read().decode('utf-8', 'replace').split('\n\n')
            found += [fields for fields in map(stanza_fields, stanzas)
                      if fields.get('Package') == decide.PACKAGE and 'Version' in fields]
        return found

    def published(self):
        """The versions of the package that these lists hold: from the repository's own lists, or else as
        apt-cache has them."""
        found = self.stanzas()
        if found is not None:
            return [fields['Version'] for fields in found]
        out = system.output(['apt-cache', 'madison', decide.PACKAGE], self.environment())
        return [line.split('|')[1].strip() for line in out.splitlines() if line.count('|') >= 2]

    def sha256(self, version, architecture):
        """The SHA-256 digests that the signed indexes give the package file of version for architecture, as a
        set: empty where these lists do not list it."""
        found = self.stanzas()
        if found is None:
            out = system.output(['apt-cache', 'show', '%s=%s' % (decide.PACKAGE, version)], self.environment())
            found = [stanza_fields(stanza) for stanza in out.split('\n\n')]
        return set(fields['SHA256'] for fields in found if fields.get('Version') == version and 'SHA256' in fields
                   and fields.get('Architecture') in (architecture, 'all'))


def stanza_fields(stanza):
    """The fields of a stanza of a Packages list, as a dict, their values stripped."""
    return dict((name, value.strip()) for name, value in re.findall(r'^([A-Za-z0-9-]+): *(.*)$', stanza, re.M))


def read_repository(lists, release_name, wait):
    """The versions published for the host: with a repository, read again from it into the lists; with none,
    in the host's own lists as they are."""
    if lists.url:
        lists.prepare(release_name)
        lists.update(wait)
    return lists.published()


# The package: installed and removed by apt-get and dpkg, which leave the
# agent alone (OFFLINE) and which no signal interrupts; and the package
# files kept for a rollback, checked whole.

def package_command(argv, wait, what):
    """Runs dpkg or apt-get (argv) to its end, SIGTERM and SIGINT held until then, and returns its output;
    raises HostError with its words, `what` failed.

    While another program holds dpkg's lock, it tries again every second,
    for up to wait seconds, or as long as it takes for None, saying so once
    in the journal; a signal ends the wait.
    """
    deadline = None if wait is None else system.time.time() + wait
    said = False
    while True:
        with system.Signals.holding(), services_denied():
            status, out, err = system.run(argv, OFFLINE)
        if status == 0:
            return out
        if not DPKG_LOCKED.search(err) or deadline is not None and system.time.time() >= deadline:
            raise HostError('%s: %s' % (what, system.words(out, err)))
        if not said:
            sys.stderr.write("waiting for dpkg's lock, which another program holds: %s\n" % system.words(out, err))
            said = True
            system.waiting("dpkg's lock, which another program holds")
        system.time.sleep(1)


@contextlib.contextmanager
def services_denied():
    """Has POLICY deny every start and stop of a service for the block's length, where no init runs and no policy
    is there already."""
    if system.booted() or os.path.lexists(system.on_host(POLICY)):
        yield
        return
    system.write_file(POLICY, owned_file(POLICY_TEXT, 0o755))
    try:
        yield
    finally:
        system.write_file(POLICY, owned_file(None))


def drop_policy():
    """Removes POLICY where it is the change's own, which a power cut or a kill during dpkg left behind."""
    try:
        ours = system.read_file(POLICY)['content'] == POLICY_TEXT
    except HostError:
        return  # a link, or no regular file: not the change's
    if ours:
        system.write_file(POLICY, owned_file(None))


def apt_get(arguments, lists, wait):
    """Runs apt-get with arguments, waiting up to wait seconds for dpkg's lock; raises HostError with apt's words."""
    passed = [word for option in DPKG_OPTIONS for word in ('-o', 'Dpkg::Options::=' + option)]
    package_command(['apt-get', '-q', '-y'] + passed + lists.install_options() + arguments, wait,
                    'apt-get ' + arguments[0])


def dpkg(arguments, wait):
    """Runs dpkg with arguments, waiting up to wait seconds for its lock; raises HostError with dpkg's words."""
    package_command(['dpkg'] + DPKG_OPTIONS + arguments, wait, 'dpkg ' + arguments[0])


def interrupted_dpkg():
    """What dpkg --audit says of packages that an interrupted dpkg left half made, or ''."""
    return system.output(['dpkg', '--audit']).strip()


def repair_dpkg(wait):
    """Has dpkg finish what an interrupted run of it left half configured; says what it did, or None; raises
    HostError when dpkg cannot."""
    if not interrupted_dpkg():
        return None
    package_command(['dpkg'] + DPKG_OPTIONS + ['--configure', '-a'], wait, 'dpkg --configure -a')
    return 'dpkg --configure -a finished what an interrupted dpkg left'


def file_sha256(path):
    """The SHA-256 of the host's file at path, in hexadecimal."""
    digest = hashlib.sha256()
    with open(system.on_host(path), 'rb') as stream:
        for block in iter(lambda: stream.read(1 << 16), b''):
            digest.update(block)
    return digest.hexdigest()


def package_problem(path, version, digests=()):
    """Why the host's file at path is not a whole package file of version: read to its end, control and files,
    and its SHA-256 one of digests where any are given. None when it is."""
    try:
        if digests and file_sha256(path) not in digests:
            return '%s is not the file expected: its SHA-256 differs' % path
    except (IOError, OSError) as error:
        return 'cannot read %s: %s' % (path, error.strerror)
    fields = stanza_fields(system.output(['dpkg-deb', '--field', system.on_host(path), 'Package', 'Version']))
    if (fields.get('Package'), fields.get('Version')) != (decide.PACKAGE, version):
        return '%s is no package file of %s %s' % (path, decide.PACKAGE, version)
    for part in ('--ctrl-tarfile', '--fsys-tarfile'):
        status, out, err = system.run(['dpkg-deb', part, system.on_host(path)], discard=True)
        if status != 0:
            return '%s is not whole: %s' % (path, system.words(out, err))
    return None


def package_file(version, digests=()):
    """The package file of version kept in ARCHIVES, whole, as the host's path, or None."""
    folder = system.on_host(ARCHIVES)
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.startswith(decide.PACKAGE + '_') and name.endswith('.deb') and \
                not package_problem(os.path.join(ARCHIVES, name), version, digests):
            return os.path.join(ARCHIVES, name)
    return None


def keep_package_file(version, lists):
    """Keeps the package file of installed version in ARCHIVES, for a rollback: the one there, or a copy of apt's,
    or one downloaded; checked whole, and against the signed index where the lists name that version; on disk.
    Returns {'version', 'path', 'sha256'}; raises HostError saying why no such file can be kept."""
    arch = architecture()
    name = '%s_%s_%s.deb' % (decide.PACKAGE, version.replace(':', '%3a'), arch)
    digests = lists.sha256(version, arch)
    kept = package_file(version, digests)
    why = []
    cached = '/var/cache/apt/archives/' + name
    for source in [] if kept else ([cached] if os.path.isfile(system.on_host(cached)) else []) + [None]:
        kept = fetch_package_file(source, name, version, digests, lists, why)
        if kept:
            break
    if not kept:
        raise HostError('no whole package file of %s %s can be kept here for a rollback: %s' % (
            decide.PACKAGE, version, '; '.join(why)))
    system.sync_file(kept)
    return {'version': version, 'path': kept, 'sha256': file_sha256(kept)}


def fetch_package_file(source, name, version, digests, lists, why):
    """Puts the package file of version, copied from the host's file source, or downloaded from the repository
    for None, into ARCHIVES as name: made in a scratch folder, checked whole and against digests, on disk, then
    renamed. Returns its path; or None, having added to why what was wrong."""
    system.make_folder(ARCHIVES)
    scratch = os.path.join(ARCHIVES, os.path.basename(tempfile.mkdtemp(prefix='.partial.',
                                                                       dir=system.on_host(ARCHIVES))))
    try:
        if source:
            shutil.copyfile(system.on_host(source), system.on_host(os.path.join(scratch, name)))
        else:
            status, out, err = system.run(['apt-get', '-q', 'download', '%s=%s' % (decide.PACKAGE, version)],
                                          lists.environment(), system.on_host(scratch))
            if status != 0:
                why.append('apt-get download: %s' % system.words(out, err))
                return None
        had = [os.path.join(scratch, found) for found in os.listdir(system.on_host(scratch)) if found.endswith('.deb')]
        problem = package_problem(had[0], version, digests) if had else 'apt-get download left no package file'
        if problem:
            why.append(problem.replace(had[0] if had else scratch, 'the file from ' + (source or 'the repository')))
            return None
        system.sync_file(had[0])
        os.rename(system.on_host(had[0]), system.on_host(os.path.join(ARCHIVES, name)))
        system.sync_folder(ARCHIVES)
        return os.path.join(ARCHIVES, name)
    finally:
        system.remove_tree(scratch)


def drop_other_package_files(version, lists):
    """Keeps in ARCHIVES the package file of version alone, once it is kept whole and on disk; never the last copy
    of one."""
    kept = package_file(version, lists.sha256(version, architecture()))
    if not kept:
        return
    system.sync_file(kept)
    folder = system.on_host(ARCHIVES)
    for name in os.listdir(folder):
        if name.endswith('.deb') and os.path.join(ARCHIVES, name) != kept:
            os.unlink(os.path.join(folder, name))


def purged_with():
    """The other packages that apt-get purge of the package would remove with it, as they depend on it; none
    where apt cannot tell (a package half installed), which the purge then leaves to dpkg alone."""
    out = system.output(['apt-get', '-s', '-q', 'purge', decide.PACKAGE])
    return sorted(set(re.findall(r'^(?:Purg|Remv) (\S+)', out, re.M)) - {decide.PACKAGE})


def purge(wait):
    """Purges the package, whatever state dpkg left it in; waits up to wait seconds for dpkg's lock."""
    try:
        package_command(['apt-get', '-q', '-y', 'purge', decide.PACKAGE], wait, 'apt-get purge')
        failure = None
    except HostError as error:
        failure = error
    if package_state()['status'] == 'not-installed':
        return
    # A package that apt will not touch, half installed, is dpkg's to purge.
    dpkg(['--purge', '--force-remove-reinstreq', decide.PACKAGE], wait)
    if package_state()['status'] != 'not-installed':
        raise failure or HostError('dpkg --purge left %s %s' % (decide.PACKAGE, package_state()['status']))


def restore_package(before, kept, lists, wait, repository=True):
    """Puts the package back as before said it was, where it is not: from the package file kept (kept, as
    keep_package_file said, checked again first; for None, a whole one of that version in ARCHIVES), or from
    the repository where none is and repository allows it. Returns what it did, or None; raises HostError,
    saying why, when it cannot."""
    now = package_state()
    if (now['status'], now['version']) == (before['status'], before['version']):
        return None
    if before['status'] == 'not-installed':
        purge(wait)
        return 'purged %s, which this host did not have' % decide.PACKAGE
    if before['status'] == 'config-files':
        dpkg(['--remove', '--force-remove-reinstreq', decide.PACKAGE], wait)
        return 'removed %s, which this host had removed' % decide.PACKAGE
    if before['status'] != 'installed':
        raise HostError('could not put back %s: it was %s before' % (decide.PACKAGE, before['status']))
    if kept and kept['version'] == before['version']:
        problem = package_problem(kept['path'], kept['version'], [kept['sha256']])
        path = None if problem else kept['path']
    else:
        path = package_file(before['version'])
        problem = None if path else 'no package file of it is kept here'
    try:
        if path:
            dpkg(['--install', system.on_host(path)], wait)
        elif repository:
            apt_get(['install', '--no-install-recommends', '--allow-downgrades',
                     '%s=%s' % (decide.PACKAGE, before['version'])], lists, wait)
        else:
            raise HostError(problem)
    except HostError as error:
        raise HostError('could not put back %s %s%s: %s' % (
            decide.PACKAGE, before['version'], ', and ' + problem if problem and repository else '', error))
    return 'put back %s %s from %s' % (decide.PACKAGE, before['version'], path or 'the repository')
