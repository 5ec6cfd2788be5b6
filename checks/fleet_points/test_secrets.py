"""A secret in the line: with yrnagent_no_log, a token in the command line and the health command appears in no
output of either controller at any verbosity, no diff, no journal, and no file that a change leaves, beside the
agent's own configuration and what the stand-in agent records."""

import json
import re

import pytest

from fleetlib import AGENT, CONTROLLERS, HOSTS, Line, running


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_no_log_keeps_a_token_out_of_every_output_diff_journal_and_file(fleet, controller):
    fleet.converge()
    token = 'S3CRET-token-' + controller
    line = Line('%s --token %s' % (AGENT, token), ('--token', token))
    play = fleet.play(controller, line, '-vvv', '--diff', yrnagent_no_log=True,
                      yrnagent_health_command='test -n %s' % token)
    assert play.status == 0, play
    assert token not in play.output and token not in json.dumps(play.results())
    assert play.output.count("the agent's command line in /etc/default/yrnagent changed") >= 3, play
    assert not re.search('^[+]YRNAGENT_COMMAND=', play.output, re.M)
    assert dict((name, agent.view()) for name, agent in fleet.agents().items()) == dict.fromkeys(HOSTS, running(line))
    assert fleet.each(lambda name: (
        fleet.run(name, 'journalctl --no-pager -o cat | grep -c -- %s || true', token),
        fleet.run(name, 'grep -rl -- %s /etc /run /tmp /root /var/lib /var/cache/yrnagent /var/log 2> /dev/null | '
                  'grep -vx -e /etc/default/yrnagent -e /run/agent.args || true', token),
        fleet.run(name, 'ls -A /run/yrnagent; stat -c %a /var/lib/yrnagent/apt/apt.conf'))) == dict.fromkeys(
            HOSTS, ('0', '', 'lock\n600'))
