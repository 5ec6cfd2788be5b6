"""An Ansible callback of the fleet's points: writes each task's result on each host, batch by batch, and the recap,
as JSON to the file YRNAGENT_RESULTS names, for the points to read as data; under ansible-core 2.14 and 2.19."""

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: fleet_results
type: aggregate
short_description: each task's result on each host, and the recap, as JSON
description: Writes each task's result on each host, batch by batch, and the recap to the file YRNAGENT_RESULTS.
"""


def words(warning):
    """A warning's words: a string before ansible-core 2.19, an event's summary since, maybe made a dict."""
    event = warning.get('event') if isinstance(warning, dict) else getattr(warning, 'event', None)
    return str(warning) if event is None else event['msg'] if isinstance(event, dict) else event.msg


class CallbackModule(CallbackBase):
    """Keeps each result, and writes them all with the recap."""

    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'fleet_results'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append(dict(name=play.get_name(), results=[]))  # once a batch, where the play has serial

    def keep(self, result, status):
        data = dict(result._result)
        self.plays[-1]['results'].append(dict(host=result._host.get_name(), task=result._task.get_name(), status=status,
                                              warnings=[words(warning) for warning in data.pop('warnings', [])],
                                              result=data))

    def v2_runner_on_ok(self, result):
        self.keep(result, 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.keep(result, 'ignored' if ignore_errors else 'failed')

    def v2_runner_on_unreachable(self, result):
        self.keep(result, 'unreachable')

    def v2_runner_on_skipped(self, result):
        self.keep(result, 'skipped')

    def v2_playbook_on_stats(self, stats):
        with open(os.environ['YRNAGENT_RESULTS'], 'w') as stream:
            json.dump(dict(plays=self.plays, recap=dict((host, stats.summarize(host)) for host in stats.processed)),
                      stream, default=str)
