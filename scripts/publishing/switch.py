"""The switch, and the folder through which the repository is served.

DIR/current is a link to the state served, switched by one rename (the
collection's durable writes, yrnagent_durable.py, loaded from this checkout
by its path) once what it leads to is on disk. DIR/public, the folder that
the web server serves, stays where it is: it holds for each name at the top
of a state's public/ a link, NAME to ../current/public/NAME, so that a web
server that resolved the folder once, when it started, still serves the
state that DIR/current leads to after any number of switches.
"""

import ctypes
import errno
import os
import shutil
import subprocess

from project import collection_module

durable = collection_module('module_utils', 'yrnagent_durable')
# renameat2's flag that exchanges two names in one step, whatever each is.
RENAME_EXCHANGE = 2
AT_FDCWD = -100


def flush(folder):
    """Has the file system that holds folder write everything to disk."""
    subprocess.check_call(['sync', '-f', folder])


def served_target(name):
    """Where the served folder's link for name leads."""
    return os.path.join('..', 'current', 'public', name)


def served_differences(into):
    """Each entry of the served folder DIR/public that is not a link, NAME, to ../current/public/NAME: [(path,
    how)]; none where there is no DIR/public, or it is the link current/public that earlier versions made."""
    served = os.path.join(into, 'public')
    if not os.path.lexists(served) or os.path.islink(served) and os.readlink(served) == os.path.join('current',
                                                                                                     'public'):
        return []  # none yet, as a first run cut short after its switch leaves it, or as earlier versions made it
    if not os.path.isdir(served) or os.path.islink(served):
        return [('public', 'not the folder of links that this script makes')]
    found = []
    for name in sorted(os.listdir(served)):
        path = os.path.join(served, name)
        if not os.path.islink(path) or os.readlink(path) != served_target(name):
            found.append(('public/' + name, 'not the link to %s that this script makes' % served_target(name)))
    return found


def exchange(one, other):
    """Exchanges the names one and other in one step (renameat2); raises OSError where that cannot be done."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(one), AT_FDCWD, os.fsencode(other), RENAME_EXCHANGE) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), one)


def remove(path):
    """Removes what path names, a folder with what it holds."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def serve(into, names, before, mend=False):
    """Makes the served folder DIR/public hold a link for each of names, those of a state's public/: before the
    switch, the links that the state's new names need, which lead nowhere until it is served; after it, without
    the links for names that it lacks. Where mend, whatever else the folder holds goes, and a name taken by
    anything but its link is given it. The link current/public that earlier versions made is exchanged for the
    folder in one step, after the switch."""
    served = os.path.join(into, 'public')
    if os.path.islink(served) or not os.path.lexists(served):
        if not before:
            make_served(into, names)
        return
    for name in names:
        path = os.path.join(served, name)
        if os.path.islink(path) and os.readlink(path) == served_target(name):
            continue
        if os.path.lexists(path) and mend:
            remove(path)
        if not os.path.lexists(path):
            os.symlink(served_target(name), path)
    if not before:
        for name in os.listdir(served):
            path = os.path.join(served, name)
            if name not in names and (mend or os.path.islink(path) and os.readlink(path) == served_target(name)):
                remove(path)
    durable.sync_folder(served)


def make_served(into, names):
    """Makes the served folder DIR/public, with a link for each of names, where it is missing or is the link
    current/public that earlier versions made: in one step, whatever web server serves it meanwhile."""
    served, folder = os.path.join(into, 'public'), os.path.join(into, '.public.new')
    if os.path.lexists(folder):
        remove(folder)  # what a killed run left
    os.mkdir(folder)
    os.chmod(folder, 0o755)  # whatever the umask: the web server reads it
    for name in names:
        os.symlink(served_target(name), os.path.join(folder, name))
    durable.sync_folder(folder)
    if not os.path.lexists(served):
        os.rename(folder, served)
    else:
        try:
            exchange(folder, served)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOSYS):
                raise
            # A file system that cannot exchange two names: the link goes, and the folder takes its name at once.
            os.unlink(served)
            os.rename(folder, served)
        if os.path.lexists(folder):
            remove(folder)
    durable.sync_folder(into)
