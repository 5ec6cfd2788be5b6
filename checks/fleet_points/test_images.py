"""Images: a booted host prepared as an image, its agent stopped and none of its own state left, then its root copied
to two clones, each booted: each waits for its token, starts the agent with the image's line, environment and files
once cloud-init would have written it, is well, changes nothing under a rollout of the same request, and makes its own
digest key at its first change; and a root that no init runs, prepared through Ansible's chroot connection, the role
among a play's roles, with no process started in it, whose agent runs once it is booted."""

import base64
import os

from fleetlib import AGENT, ENVIRONMENT, SETTINGS, TRIXIE, Line, running, views, wait_for

IMAGE = Line(AGENT + " image 'from the image'", ('image', 'from the image'))
CLONES = ('clone-1', 'clone-2')
ROOT = 'image-root'
# What each clone waits for, as cloud-init's write_files would give it at the clone's first boot: a file of its own,
# which no other point writes.
TOKEN = '/opt/VTQ/Tessivane/Agent/clone-token'
CHANGE = 'Change the host as the check found it must be'
# Where an image keeps what is no host's own, the package file, and what it must not keep of the host's own.
KEPT = '/var/cache/yrnagent/archives'
OWN = ('/var/lib/yrnagent', '/etc/yrnagent.pid', '/etc/systemd/system/yrnagent-recover.service',
       '/usr/sbin/policy-rc.d')
# Where no boot empties /run, the change's lock and folders there too.
RUN = '/run/yrnagent'
WAIT = ('/etc/systemd/system/yrnagent-waits.path', '/etc/systemd/system/yrnagent-waits.target',
        '/etc/systemd/system/yrnagent.service.d/yrnagent-waits.conf')


def request(fleet):
    """The image's request, beside its line: this version, pinned, an environment and a file of the agent's, and no
    metrics, which an image never carries."""
    return dict(yrnagent_version=fleet.current, yrnagent_environment={'AGENT_TOKEN': 'image-t0ken'},
                yrnagent_files=[dict(path=SETTINGS, content='mode: image\n', mode='0640')],
                yrnagent_metrics_directory='')


def changed(play, name):
    """What the change on host name returned."""
    return [result['result'] for result in play.results(name) if result['task'].endswith(CHANGE)][-1]


def left(fleet, name, paths=OWN):
    """Which of paths host name holds."""
    return fleet.run(name, 'for path in %s; do if [ -e "$path" ]; then echo "$path"; fi; done' % ' '.join(paths))


def agent_reads(fleet, name):
    """The agent's token in its environment, and its settings, on host name."""
    return fleet.run(name, 'tr "\\0" "\\n" < /proc/$(cat /run/agent.pid)/environ | grep ^AGENT_TOKEN= && cat %s',
                     SETTINGS)


def test_an_image_of_a_booted_host_gives_each_clone_its_agent_and_nothing_of_the_hosts_own(fleet):
    fleet.converge()
    fleet.run(TRIXIE, 'rm -f %s', TOKEN)
    built = fleet.run(TRIXIE, 'base64 -w0 /var/lib/yrnagent/digest.key')
    assert built and left(fleet, TRIXIE), 'the build host holds state of its own'
    asked = dict(request(fleet), yrnagent_waits_for=TOKEN)
    play = fleet.play('trixie', IMAGE, names=[TRIXIE], yrnagent_image=True, **asked)
    assert play.status == 0, play
    result = changed(play, TRIXIE)
    assert result['init'] == 'systemd' and result['done'][0] == 'stopped the agent', result
    assert fleet.run(TRIXIE, 'systemctl is-enabled yrnagent; systemctl is-active yrnagent || true') == \
        'enabled\ninactive'
    assert (left(fleet, TRIXIE), left(fleet, TRIXIE, [KEPT])) == ('', KEPT)
    status = fleet.play('trixie', IMAGE, playbook='status', names=[TRIXIE], yrnagent_image=True, **asked)
    assert status.status == 0 and [row for row in status.output.splitlines() if row.startswith(TRIXIE + ' ') and
                                   ' prepared, not started ' in row], status
    fleet.shut_down(TRIXIE)
    try:
        for name in CLONES:
            fleet.sh('clone_host', TRIXIE, name)
            fleet.boot(name)
        assert fleet.each(lambda name: fleet.run(name, 'systemctl is-active yrnagent || true'), CLONES) == \
            dict.fromkeys(CLONES, 'inactive'), 'an agent that started before its token was there'
        for name in CLONES:
            fleet.run(name, 'umask 077 && printf %%s %s > %s', name + '-t0ken', TOKEN)
        assert wait_for(lambda: all(agent.view() == running(IMAGE) for agent in fleet.agents(CLONES).values()), 30)
        assert fleet.each(lambda name: agent_reads(fleet, name), CLONES) == dict.fromkeys(
            CLONES, 'AGENT_TOKEN=image-t0ken\nmode: image')
        assert fleet.each(lambda name: left(fleet, name, OWN[:1] + OWN[2:] + (RUN,)), CLONES) == dict.fromkeys(
            CLONES, '')
        status = fleet.play('bookworm', IMAGE, playbook='status', names=CLONES, **asked)
        assert status.status == 0 and status.report['msg'] == 'all 2 hosts are well', status
        again = fleet.play('trixie', IMAGE, names=CLONES, **asked)
        assert again.status == 0 and again.hosts('changed', 0) == list(CLONES), again
        after = fleet.play('bookworm', Line(AGENT + ' clone'), names=CLONES, **asked)
        assert after.status == 0 and views(fleet.agents(CLONES)) == dict.fromkeys(
            CLONES, running(Line(AGENT + ' clone', ('clone',))))
        keys = fleet.each(lambda name: fleet.run(name, 'base64 -w0 /var/lib/yrnagent/digest.key'), CLONES)
        assert len(set(keys.values()) | {built}) == 3, 'a key of its own each'
        assert all(len(base64.b64decode(key)) == 32 for key in keys.values())
    finally:
        for name in CLONES:
            if name in fleet.booted and fleet.booted[name].poll() is None:
                fleet.shut_down(name)
        fleet.boot(TRIXIE)
    # The build host's agent waits for its token no more, as the next image run without a file to wait for has it.
    play = fleet.play('trixie', IMAGE, names=[TRIXIE], yrnagent_image=True, **request(fleet))
    assert play.status == 0 and left(fleet, TRIXIE, WAIT) == '', play


def test_an_image_of_a_root_with_no_running_init_starts_nothing_and_runs_once_booted(fleet):
    fleet.sh('prepare_host', ROOT)
    fleet.sh('show_root', ROOT, 'trixie')
    root = os.path.join(fleet.scratch, 'hosts', ROOT, 'root')
    chroot = dict(ansible_connection='community.general.chroot', ansible_host='/roots/' + ROOT)
    play = fleet.play('trixie', IMAGE, playbook='roles', names=[ROOT], hostvars={ROOT: chroot}, yrnagent_image=True,
                      settings=['ANSIBLE_PIPELINING=True'], **request(fleet))
    assert play.status == 0, play
    assert changed(play, ROOT)['init'] == 'none'
    assert 'Validating arguments against arg' in play.output, 'the role among a play\'s roles, validated'
    within = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            if os.path.samestat(os.stat('/proc/%s/root' % pid), os.stat(root)):
                within.append(pid)
        except OSError:
            pass  # a process that ended meanwhile
    assert within == [], 'processes run in the root since its run'
    assert [path for path in OWN + (RUN,) if os.path.lexists(root + path)] == []
    assert os.path.islink(root + '/etc/systemd/system/multi-user.target.wants/yrnagent.service')
    try:
        fleet.boot(ROOT)
        agent = fleet.agents([ROOT])[ROOT]
        assert (agent.view(), agent.version, agent.pin) == (running(IMAGE), fleet.current, fleet.current)
        assert agent_reads(fleet, ROOT) == 'AGENT_TOKEN=image-t0ken\nmode: image'
        assert fleet.run(ROOT, 'stat -c %a ' + ENVIRONMENT) == '600'
    finally:
        if ROOT in fleet.booted:
            fleet.shut_down(ROOT)
