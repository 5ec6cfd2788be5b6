"""A package file: its control fields, and whether it is a package that the project publishes."""

from deb822 import one_stanza
from project import ARCHITECTURES, PACKAGE, VERSION, Refused, run


def control_fields(path, named):
    """The control fields of a package file, read by dpkg-deb."""
    status, out, err = run(['dpkg-deb', '--info', path, 'control'])
    if status != 0:
        raise Refused(named, 'dpkg-deb cannot read it: %s' % err.strip()[:200])
    return one_stanza(out.encode('utf-8'), named + ' (its control file)')


def package_refusal(control):
    """Why a package whose control fields are these is not one the project publishes, or None."""
    name, architecture = control.get('Package'), control.get('Architecture')
    if name != PACKAGE:
        if name and name.endswith('-dbgsym'):
            return 'is %s, debug symbols, which are not published; give %s\'s own .deb alone' % (name, PACKAGE)
        return 'is package %s, not %s, the only one the project publishes' % (name, PACKAGE)
    if control.get('Source', PACKAGE).split(' ')[0] != PACKAGE:
        return 'is built from source %s, not %s' % (control.get('Source'), PACKAGE)
    if architecture not in ARCHITECTURES:
        return 'is for architecture %s, which the project does not build (%s)' % (
            architecture, ', '.join(ARCHITECTURES))
    if not VERSION.match(control.get('Version', '')):
        return 'has a version that is not one: %r' % control.get('Version', '')[:60]
    return None
