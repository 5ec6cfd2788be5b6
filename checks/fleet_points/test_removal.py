"""Removal: the agent stopped through its control script, and nothing of the agent's left on any host."""

from fleetlib import HOSTS


def test_removal_stops_the_agent_through_its_control_script_and_leaves_nothing(fleet):
    fleet.converge()
    fleet.each(lambda name: fleet.run(name, 'rm -f /run/startup-calls'))
    play = fleet.play('trixie', None, yrnagent_state='absent')
    assert play.status == 0, play
    assert fleet.each(lambda name: (
        fleet.host(name).file('/run/startup-calls').content_string,
        fleet.host(name).package('yrnagentrun').is_installed,
        fleet.run(name, 'ls -d /etc/yrnagent.pid /etc/default/yrnagent /etc/apt/sources.list.d/yrnagent.sources '
                  '/etc/apt/keyrings/yrnagent.asc /etc/apt/preferences.d/yrnagent /usr/sbin/YRNAgentRun '
                  '/var/lib/yrnagent /var/cache/yrnagent /etc/systemd/system/yrnagent-recover.service 2> /dev/null '
                  '|| true'),
        fleet.run(name, 'grep -lx YRNAgentRun /proc/[0-9]*/comm 2> /dev/null || true'))) == dict.fromkeys(
            HOSTS, ('stop\n', False, '', ''))
