"""Removal: the agent stopped through its control script, and nothing of the agent's left on any host, the files
its request lists and its metrics among it; a removal whose last step fails puts the host back, its line with it."""

from fleetlib import CANARY, ENVIRONMENT, HOSTS, SETTINGS, expect_rolled_back


def test_removal_stops_the_agent_through_its_control_script_and_leaves_nothing(fleet):
    fleet.converge()
    fleet.each(lambda name: fleet.run(name, 'rm -f /run/startup-calls; printf %%s %s > %s; printf %%s %s > %s',
                                      'AGENT_TOKEN="gone"\n', ENVIRONMENT, 'token: gone\n', SETTINGS))
    play = fleet.play('trixie', None, yrnagent_state='absent',
                      yrnagent_files=[dict(path=SETTINGS, content='token: gone\n')])
    assert play.status == 0, play
    assert [done for result in play.results() for done in result['result'].get('done', [])
            if ENVIRONMENT in done] == [], 'the package purged it itself'
    assert fleet.each(lambda name: (
        fleet.host(name).file('/run/startup-calls').content_string,
        fleet.host(name).package('yrnagentrun').is_installed,
        fleet.run(name, 'ls -d /etc/yrnagent.pid /etc/yrnagent.env /etc/default/yrnagent %s '
                  '/etc/apt/sources.list.d/yrnagent.sources '
                  '/etc/apt/keyrings/yrnagent.asc /etc/apt/preferences.d/yrnagent /usr/sbin/YRNAgentRun '
                  '/var/lib/yrnagent /var/cache/yrnagent /etc/systemd/system/yrnagent-recover.service '
                  '/etc/systemd/system/yrnagent-metrics.service /etc/systemd/system/yrnagent-metrics.timer '
                  '/var/lib/prometheus/node-exporter/yrnagent.prom 2> /dev/null || true', SETTINGS),
        fleet.run(name, 'grep -lx YRNAgentRun /proc/[0-9]*/comm 2> /dev/null || true'))) == dict.fromkeys(
            HOSTS, ('stop\n', False, '', ''))


def test_a_removal_whose_last_step_fails_puts_back_the_package_its_line_and_its_agent(fleet):
    agents, files, key = fleet.converge(version=fleet.current), fleet.files(), '/etc/apt/keyrings/yrnagent.asc'
    fleet.run(CANARY, 'mount --bind %s %s', key, key)
    try:
        play = fleet.play('bookworm', None, yrnagent_state='absent')
    finally:
        fleet.run(CANARY, 'umount %s', key)
    expect_rolled_back(fleet, play, agents, 'cannot remove %s: Device or resource busy' % key,
                       'put back yrnagentrun %s ' % fleet.current)
    assert fleet.files() == files
