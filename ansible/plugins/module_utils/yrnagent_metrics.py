# -*- coding: utf-8 -*-
# Copyright: YRNAgentRun maintainers
# MIT License (see LICENSE)
"""The agent's metrics on a host, for the textfile collector of Prometheus's node exporter: one read of the host by
the status's own code (yrnagent_status.agent_status), judged by its own verdicts (yrnagent_decide.agent_health), the
last change's outcome as the status shows it, the drift from what the last change applied left the host holding,
and until when each key that the host trusts for the repository can sign (yrnagent_key_rules), written in
Prometheus's text format, whole, by one rename.

A refresh takes no lock and waits for no dpkg; one that fails leaves the
file as it was, and says why on its standard output, the journal of its
unit (yrnagent_status.METRICS_SERVICE). The file names no command line,
no value of the agent's environment or files, and no digest of one; every
text a host gives in it is shown as the fleet's report shows it
(yrnagent_outcome.shown).
"""

from __future__ import absolute_import, division, print_function

import calendar
import hashlib
import json
import sys
import time

from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_decide as decide
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_key_rules as key_rules
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_openpgp as openpgp
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_outcome as outcome
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_request as request
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_secrets as secrets
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_status as status
from ansible_collections.yrnagentrun.agent.plugins.module_utils import yrnagent_system as system
from ansible_collections.yrnagentrun.agent.plugins.module_utils.yrnagent_decide import HostError

__metaclass__ = type

# The most of the agent's files whose drift the settings may name.
MOST_FILES = 1000
UP_HELP = ("Whether the agent runs as the health gate has it: the service active, its pid file holding the "
           "launcher's process id plus 2, the agent's shell alive under the launcher.")


def settings():
    """The metrics' settings, as a change keeps them (yrnagent_program.set_up_metrics): {'directory': the folder of
    their file, 'watched': what the last change applied left the host holding (yrnagent_status.watched_state)}.
    Raises HostError where they are missing or not of that shape."""
    content = system.read_file(status.METRICS_SETTINGS, status.STATUS_READ_LIMIT)['content']
    if content is None:
        raise HostError('%s is missing: no change set the metrics up' % status.METRICS_SETTINGS)
    try:
        held = json.loads(content.decode('utf-8'))
    except (ValueError, RecursionError):
        held = None
    problem = settings_problem(held)
    if problem:
        raise HostError('%s cannot be read: %s' % (status.METRICS_SETTINGS, problem))
    return held


def settings_problem(held):
    """What keeps held, read from the settings' file, from being the metrics' settings; None where nothing does."""
    watched = held.get('watched') if isinstance(held, dict) else None
    if not isinstance(watched, dict) or request.directory_problem(held.get('directory')):
        return 'it names no folder and no state of the agent'
    files = watched.get('files')
    if not isinstance(watched.get('line_sha256'), str) or not isinstance(files, dict) or len(files) > MOST_FILES:
        return 'it names the state of the agent in another shape'
    for path, digest in files.items():
        if not isinstance(digest, str) or path != decide.ENVIRONMENT_FILE and secrets.path_problem(path):
            return 'it names %s among the agent\'s files' % outcome.shown(path)
    return None


def label_value(text):
    """A text that a host gives, as a label's value: shown as the report shows it, escaped as the text format
    escapes a backslash and a double quote (shown leaves no line break)."""
    return outcome.shown(text or '').replace('\\', '\\\\').replace('"', '\\"')


def path_label(path):
    """An agent's file's path as the label of its drift: shown as label_value shows it, and where showing it alters
    it, followed by a digest of the path itself, so that no two files share a sample, which the node exporter would
    drop."""
    label = outcome.shown(path, outcome.TEXT_KEPT - 24)
    if label == path:
        return path
    return '%s sha256:%s' % (label, hashlib.sha256(path.encode('utf-8', 'surrogatepass')).hexdigest()[:16])


def family(name, kind, words, samples):
    """The lines of a metric family: its HELP and TYPE, then each sample, (labels as (name, value) pairs, a number);
    none where it has no sample."""
    if not samples:
        return []
    lines = ['# HELP %s %s' % (name, words), '# TYPE %s %s' % (name, kind)]
    for labels, value in samples:
        shown = ','.join('%s="%s"' % (label, label_value(text)) for label, text in labels)
        lines.append('%s%s %s' % (name, '{%s}' % shown if shown else '', 'NaN' if value is None else '%d' % value))
    return lines


def seconds(timestamp):
    """A time that a change kept, in ISO 8601, UTC, as seconds since the epoch; None where it is no such time."""
    try:
        return calendar.timegm(time.strptime(timestamp, '%Y-%m-%dT%H:%M:%SZ')) if len(timestamp) == 20 else None
    except (TypeError, ValueError):
        return None


def key_expiries(text, now):
    """Until when each key in the repository's key file, whose text is given, can sign at time now, as
    (fingerprint, seconds) pairs, by the key rules: 0 for a key revoked, none for one that can sign for ever; and what
    of the file cannot be read."""
    listing, problems = openpgp.listing(text or '')
    expiries = []
    for key in key_rules.keys_from_colons(listing):
        until = 0 if key.primary['validity'] == 'r' else key_rules.signs_until(key, now)
        if until is not None:
            expiries.append((key.fingerprint, until))
    return expiries, problems


def metrics_text(found, now):
    """The metrics of a host as agent_status, given what the last change applied left, found it, at time now, in
    Prometheus's text format; and what the file does not say, as it could not be read, each in a few words."""
    health = decide.agent_health(found)
    last = found['last_change']
    drift = found['drift']
    expiries, notes = key_expiries(found['repository_key'], now)
    if found['repository_key_error']:
        notes.append(found['repository_key_error'])
    lines = family('yrnagent_up', 'gauge', UP_HELP, [((), int(health['runs']))])
    lines += family('yrnagent_restarts_total', 'counter', 'How many times systemd restarted the launcher since the '
                    'agent was last started.', [((), found['restarts'])])
    lines += family('yrnagent_info', 'gauge', "The version of yrnagentrun installed, and the host's Debian release.",
                    [((('version', found['version']), ('release', found['release'])), 1)])
    lines += family('yrnagent_drift', 'gauge', 'Whether the host holds the line, the environment or a file of the '
                    'agent otherwise than its last change applied left them.',
                    [((('what', 'line'),), int(drift['line']))] + [
                        ((('what', 'environment'),) if path == decide.ENVIRONMENT_FILE else
                         (('what', 'file'), ('path', path_label(path))), int(differs))
                        for path, differs in drift.items() if path != 'line'])
    lines += family('yrnagent_last_change_timestamp_seconds', 'gauge', "When the host's last change ended, with its "
                    'outcome.', [((('outcome', last['outcome']),), seconds(last['ended']))] if last else [])
    lines += family('yrnagent_change_in_flight', 'gauge', 'Whether a change is recorded and not ended: under way, or '
                    'cut short and waiting to be put back.', [((), int(found['change_in_flight']))])
    lines += family('yrnagent_repository_key_expiry_timestamp_seconds', 'gauge', 'Until when each key that the host '
                    'trusts for the repository can sign; 0 for a key revoked.',
                    [((('fingerprint', fingerprint),), until) for fingerprint, until in expiries])
    return '\n'.join(lines) + '\n', notes


def refresh():
    """Reads the host once and writes its metrics, root's, readable by all, in the folder that the settings name, by
    one rename, a scratch file left by a refresh cut short removed first; returns what the file does not say, as it
    could not be read. Raises HostError, leaving the file as it was, where they cannot be written."""
    held = settings()
    found = status.agent_status(watched=held['watched'])
    text, notes = metrics_text(found, system.time.time())
    path = held['directory'] + '/' + status.METRICS_FILE_NAME
    system.drop_scratch(path)
    system.write_file(path, decide.owned_file(text.encode('utf-8')))
    return found['unreadable'] + notes


def main():
    """The entry of a refresh, as its unit runs it: says in the journal what the refresh could not read, or why the
    metrics were not refreshed; returns the exit status, 1 where they were not."""
    try:
        notes = refresh()
    except HostError as error:
        sys.stdout.write('the metrics were not refreshed, and are left as they were: %s\n' % error)
        return 1
    for note in notes:
        sys.stdout.write('the metrics were refreshed, but: %s\n' % outcome.shown(note))
    return 0
