"""A secret in the line: with yrnagent_no_log, a token in the command line and the health command appears in no
output of either controller at any verbosity, no diff, no journal, and no file that a change leaves, beside the
agent's own configuration and what the stand-in agent records. Secrets in the agent's environment and in a file of
its own, given beside it: the agent gets them, and they appear in no command line, in one file each, root's alone,
in no journal, output, check mode's diff or status report, nor as their plain SHA-256."""

import hashlib
import json
import re

import pytest

from fleetlib import AGENT, CONTROLLERS, ENVIRONMENT, HOSTS, Line, running

SECRET_FILE = '/opt/VTQ/Tessivane/Agent/token'
# Says how many of the host's processes hold in their command line one of the secrets given, hex-encoded, as
# arguments; and whether the stand-in agent's environment holds the first.
SEEN = ('import glob, sys\n'
        'secrets = [bytes.fromhex(secret) for secret in sys.argv[1:]]\n'
        'def held(path):\n'
        '    try:\n'
        '        return open(path, "rb").read()\n'
        '    except OSError:\n'
        '        return b""\n'
        'print(sum(any(secret in held(path) for secret in secrets) for path in glob.glob("/proc/[0-9]*/cmdline")),\n'
        '      b"AGENT_TOKEN=" + secrets[0] in held("/proc/%s/environ" % held("/run/agent.pid").decode().strip())'
        '.split(b"\\0"))\n')


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_no_log_keeps_a_token_out_of_every_output_diff_journal_and_file(fleet, controller):
    fleet.converge()
    token = 'S3CRET-token-' + controller
    line = Line('%s --token %s' % (AGENT, token), ('--token', token))
    secrets = ['ENV-S3CRET-' + controller, 'FILE-S3CRET-' + controller]
    given = dict(yrnagent_no_log=True, yrnagent_health_command='test -n %s' % token,
                 yrnagent_environment={'AGENT_TOKEN': secrets[0]},
                 yrnagent_files=[dict(path=SECRET_FILE, content=secrets[1] + '\n')])
    check = fleet.play(controller, line, '-v', '--check', '--diff', **given)
    assert check.status == 0 and '%s would change: AGENT_TOKEN' % ENVIRONMENT in check.output, check
    play = fleet.play(controller, line, '-vvv', '--diff', **given)
    assert play.status == 0, play
    status = fleet.play(controller, line, playbook='status', **given)
    shown = [play.output, json.dumps(play.results()), check.output, json.dumps(check.results()), status.output,
             json.dumps(status.report)]
    digests = [hashlib.sha256(secret.encode()).hexdigest() for secret in secrets + [secrets[1] + '\n']]
    assert not [word for word in [token] + secrets + digests if any(word in text for text in shown)]
    assert play.output.count("the agent's command line in /etc/default/yrnagent changed") >= 3, play
    assert not re.search('^[+]YRNAGENT_COMMAND=', play.output, re.M)
    assert dict((name, agent.view()) for name, agent in fleet.agents().items()) == dict.fromkeys(HOSTS, running(line))
    assert fleet.each(lambda name: (
        fleet.run(name, 'journalctl --no-pager -o cat | grep -c -- %s || true', token),
        fleet.run(name, 'grep -rl -- %s /etc /run /tmp /root /var/lib /var/cache/yrnagent /var/log 2> /dev/null | '
                  'grep -vx -e /etc/default/yrnagent -e /run/agent.args || true', token),
        fleet.run(name, 'ls -A /run/yrnagent; stat -c %a /var/lib/yrnagent/apt/apt.conf'))) == dict.fromkeys(
            HOSTS, ('0', '', 'lock\n600'))
    where = ' '.join(['-e %s'] * len(secrets + digests))
    assert fleet.each(lambda name: (
        fleet.run(name, 'python3 -c %s ' + ' '.join(['%s'] * len(secrets)), SEEN,
                  *[secret.encode().hex() for secret in secrets]),
        fleet.run(name, 'journalctl --no-pager -o cat | grep -c %s || true' % where, *secrets + digests),
        fleet.run(name, 'grep -rl %s /etc /run /tmp /root /var/lib /var/cache/yrnagent /var/log /opt 2> /dev/null | '
                  'xargs -r stat -c "%%%%n %%%%a %%%%U" || true' % where, *secrets + digests))) == dict.fromkeys(
            HOSTS, ('0 True', '0', '%s 600 root\n%s 600 root' % (ENVIRONMENT, SECRET_FILE)))
