"""The fleet's machinery for its points: the fleet that checks/fleet makes with checks/fleet.sh (hosts booted with
systemd, reached through testinfra over ssh; the signed repository; Debian 12's and 13's controllers), playbooks
run from a controller with each task's result read as data, what a host says of its agent, and the states that
points start from, reached only where the hosts are not there already."""

import concurrent.futures
import functools
import glob
import hashlib
import itertools
import json
import os
import signal
import subprocess
import time
from dataclasses import dataclass

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = '/opt/VTQ/Tessivane/Agent/bin/agent'
CONTROLLERS = ('bookworm', 'trixie')
CANARY, TRIXIE, ARM = HOSTS = ('bookworm-amd64', 'trixie-amd64', 'bookworm-arm64')
ROLLOUT = 'Roll out the agent to the hosts that differ, one batch at a time'
# How long a wait for something that takes a moment may last before it is taken for a hang: generous, for
# qemu-user on a loaded machine. A wait ends as soon as its condition holds.
PATIENCE = 120


@dataclass(frozen=True)
class Line:
    """A command line for the agent, and the arguments that its shell hands the agent."""
    text: str
    args: tuple = ()


# Spaces, both quotes, $, %, a backslash, and what the agent's shell makes of them.
FIRST = Line(AGENT + r''' "front office" 'single "double"' "it's" '$HOME stays' 100% 'C:\agent' \$''',
             ('front office', 'single "double"', "it's", '$HOME stays', '100%', 'C:\\agent', '$'))
SECOND = Line(FIRST.text + " --site='back office'", FIRST.args + ('--site=back office',))
THIRD = Line(AGENT + ' third', ('third',))
FOURTH = Line(AGENT + " fourth 'two words'", ('fourth', 'two words'))
MIXED = {CANARY: FIRST, TRIXIE: SECOND, ARM: FIRST}


def wait_for(condition, seconds=PATIENCE):
    """Waits up to seconds for condition() to hold; says whether it did."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def digest(text):
    """The SHA-256 of text, in hexadecimal."""
    return hashlib.sha256(text.encode()).hexdigest()


@dataclass
class Agent:
    """What a host says of its agent."""
    active: str  # the service's state
    main: int  # the service's main process, the launcher; 0 for none
    started: int  # when it started, in microseconds of the host's monotonic clock
    pid_file: str  # what /etc/yrnagent.pid holds; None without one
    line: str  # the launcher's argument; None without a launcher
    args: tuple  # the arguments the stand-in agent last received
    agent: str  # the stand-in agent's process id, as it recorded it
    launcher: str  # installed, or replaced where the launcher runs a file that an upgrade replaced
    version: str  # the package's version, None where it is not installed
    pin: str  # the version apt is pinned to, None without a pin

    def runs(self, line):
        """Whether the agent runs line, under the launcher installed, with the pid file at MainPID + 2."""
        return self.view() == running(line)

    def view(self):
        """What running() expects of an agent."""
        return dict(active=self.active, line=self.line, args=self.args, launcher=self.launcher,
                    pid_file_is_main_plus_2=self.main > 0 and self.pid_file == str(self.main + 2))

    def process(self):
        """The launcher's and the agent's processes and the package's version: what a host that is left alone
        keeps."""
        return self.main, self.agent, self.version


def running(line):
    """What an agent that runs line looks like (Agent.view)."""
    return dict(active='active', line=line.text, args=line.args, launcher='installed', pid_file_is_main_plus_2=True)


def read_agent(host):
    """What testinfra host says of its agent, read on the host itself."""
    def read(path):
        out = host.run('cat -- %s', path)
        return out.stdout_bytes if out.rc == 0 else None
    show = dict(field.split('=', 1) for field in host.check_output(
        'systemctl show -p ActiveState -p MainPID -p ExecMainStartTimestampMonotonic yrnagent').splitlines())
    main = int(show['MainPID'])
    cmdline = read('/proc/%d/cmdline' % main) if main else None
    args = read('/run/agent.args')
    maps = read('/proc/%d/maps' % main) if main else None
    inode = host.run('stat -c %%i %s', '/usr/sbin/YRNAgentRun').stdout.strip()
    # qemu-user maps the launcher itself where /proc/PID/exe names the emulator: the maps tell, by inode.
    launcher = maps and any(len(fields) > 5 and fields[4] == inode.encode() and fields[5] == b'/usr/sbin/YRNAgentRun'
                            for fields in map(bytes.split, maps.splitlines()))
    package = host.package('yrnagentrun')
    pin = (read('/etc/apt/preferences.d/yrnagent') or b'').decode()
    return Agent(active=show['ActiveState'], main=main, started=int(show['ExecMainStartTimestampMonotonic'] or 0),
                 pid_file=(read('/etc/yrnagent.pid') or b'').decode() or None,
                 line=cmdline.split(b'\0')[-2].decode() if cmdline else None,
                 args=tuple(arg.decode() for arg in args.split(b'\0')[:-1]) if args is not None else None,
                 agent=(read('/run/agent.pid') or b'').decode().strip(),
                 launcher=None if maps is None else 'installed' if launcher else 'replaced',
                 version=package.version if package.is_installed else None,
                 pin=next((line[len('Pin: version '):] for line in pin.splitlines()
                           if line.startswith('Pin: version ')), None))


class Play:
    """A finished play: its exit status, its output as the operator saw it, each task's result on each host as the
    proof's callback wrote it, and the status playbook's report."""

    def __init__(self, status, output, data, report):
        self.status, self.output, self.report = status, output, report
        self.plays, self.recap = data.get('plays', []), data.get('recap', {})

    def __repr__(self):
        return 'the play, status %s; its last lines:\n%s' % (self.status, '\n'.join(self.output.splitlines()[-30:]))

    def results(self, host=None):
        """Each task's result, on host or on every host, in order."""
        return [result for play in self.plays for result in play['results'] if host in (None, result['host'])]

    def hosts(self, field, value=None):
        """The fleet's hosts whose field in the recap (ok, changed, failures, unreachable...) is value, or not 0."""
        return [name for name in HOSTS if name in self.recap
                and (self.recap[name][field] == value if value is not None else self.recap[name][field])]

    def failed(self):
        """The message of each host whose task failed, by host."""
        failed = dict((result['host'], result['result'].get('msg', '')) for result in self.results()
                      if result['status'] == 'failed')
        return dict(sorted(failed.items(), key=lambda item: HOSTS.index(item[0]) if item[0] in HOSTS else len(HOSTS)))

    def warnings(self, host):
        """The warnings of host's tasks."""
        return [warning for result in self.results(host) for warning in result['warnings']]

    def batches(self, name):
        """The hosts of each batch of the play called name."""
        return [sorted(set(result['host'] for result in play['results']), key=HOSTS.index)
                for play in self.plays if play['name'] == name]


class Running:
    """A play running in the background."""

    def __init__(self, process, output, results, report):
        self.process, self.output, self.results, self.report = process, output, results, report

    def wait(self):
        """Waits for the play to end; returns the Play."""
        status = self.process.wait()

        def load(path):
            try:
                with open(path) as stream:
                    return json.load(stream)
            except OSError:
                return {}
        with open(self.output, errors='replace') as stream:
            return Play(status, stream.read(), load(self.results), load(self.report) if self.report else None)


class Fleet:
    """The fleet that checks/fleet made for this run: the hosts, the canary first, their repository and the
    controllers. Starts what the points selected need, side by side."""

    def __init__(self, boot, controllers):
        if 'YRNAGENT_FLEET_HOSTS' not in os.environ:
            pytest.exit('the fleet is made by checks/fleet, which runs the points: checks/fleet -k NAME', 2)
        self.ports = dict((name, int(port)) for name, _, port in
                          (spec.split('=') for spec in os.environ['YRNAGENT_FLEET_HOSTS'].split()))
        assert tuple(self.ports) == HOSTS, 'checks/fleet and the points name the same hosts'
        self.scratch, self.dir, self.public = os.environ['scratch'], os.environ['fleet'], os.environ['public']
        self.web, self.unrelated = os.environ['YRNAGENT_FLEET_WEB'], os.environ['YRNAGENT_FLEET_UNRELATED']
        self.current = subprocess.check_output(['dpkg-parsechangelog', '-S', 'Version'], cwd=CHECKOUT,
                                               text=True).strip()
        self.later = self.current + '+later1'
        self.published = [self.current]
        self.env = dict(os.environ)
        self.log = open(os.path.join(self.scratch, 'fleet.log'), 'a')
        self.counter = itertools.count(1)
        self.setup = itertools.cycle(CONTROLLERS)
        self.booted, self.making, self.ready, self.testinfra, self.shown = {}, {}, set(), {}, []
        os.makedirs(os.path.join(self.dir, 'callbacks'))
        with open(os.path.join(os.path.dirname(__file__), 'fleet_results.py')) as source, \
                open(os.path.join(self.dir, 'callbacks', 'fleet_results.py'), 'w') as copy:
            copy.write(source.read())
        self.building = self.spawn('build_packages', 'bookworm/amd64', 'bookworm/arm64')
        for release in CONTROLLERS if controllers else ():
            self.making[release] = self.spawn('make_controller', release)
        if boot:
            self.sh('prepare_hosts')
            for name in HOSTS:
                self.boot(name, wait=False)
        self.served = False

    # The shell's part: checks/fleet.sh's functions, run through checks/fleet --do.

    def spawn(self, *args, **options):
        """Starts function args[0] of checks/fleet.sh with the arguments that follow, its words in the run's log."""
        return subprocess.Popen(['checks/fleet', '--do'] + list(args), cwd=CHECKOUT, env=self.env,
                                stdout=options.get('stdout', self.log), stderr=subprocess.STDOUT)

    def sh(self, *args, check=True):
        """Runs function args[0] of checks/fleet.sh with the arguments that follow; returns the completed process,
        its words in stdout; fails, saying them, where it fails and check is set."""
        run = subprocess.run(['checks/fleet', '--do'] + list(args), cwd=CHECKOUT, env=self.env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert run.returncode == 0 or not check, '%s: status %d\n%s' % (' '.join(args), run.returncode, run.stdout)
        return run

    def wait(self, process, what):
        """Waits for background process, which makes what; fails, pointing to the log, where it failed."""
        assert process.wait() == 0, '%s failed; see %s' % (what, self.log.name)

    def repository(self):
        """The packages built, this version and the collection published, signed by the operator's key, and
        served; made the first time."""
        if not self.served:
            self.wait(self.building, "the packages' build")
            self.collection, = glob.glob(os.path.join(self.scratch, 'packages/bookworm-amd64/yrnagentrun-agent-*'))
            self.sh('make_keys')
            self.operator, self.stranger = (self.sh('fingerprint_of', who).stdout.strip()
                                            for who in ('operator', 'stranger'))
            self.env['operator'] = self.operator
            self.sh('publish_version', self.current, self.collection)
            self.sh('serve_repository')
            self.served = True
        return self

    def publish(self, version):
        """Publishes version of the package, already built, as it was first published."""
        self.sh('publish_version', version)
        self.published.append(version)

    def withdraw(self, version):
        """Withdraws version of the package from the repository, as an operator who found it bad would."""
        self.sh('by_hand', 'remove', 'yrnagentrun (= %s)' % version)
        self.published.remove(version)

    def newest(self):
        """The newest version published."""
        return max(self.published, key=functools.cmp_to_key(lambda one, other: subprocess.run(
            ['dpkg', '--compare-versions', one, 'gt', other]).returncode == 0 or -1))

    def deb(self, version, arch):
        """The package file of version, built for arch."""
        return os.path.join(self.scratch, 'packages', 'bookworm-' + arch, 'yrnagentrun_%s_%s.deb' % (version, arch))

    def variant(self, version, preinst=None, launcher=None):
        """Publishes by hand version, a variant of the later version for amd64 and arm64 with another preinst
        script or launcher, each a shell script's text; no build made it, so it has no build record."""
        for arch in ('amd64', 'arm64'):
            unpacked = os.path.join(self.scratch, 'variant-%s-%s' % (version, arch))
            subprocess.run(['dpkg-deb', '-R', self.deb(self.later, arch), unpacked], check=True)
            for path, text in (('DEBIAN/preinst', preinst), ('usr/sbin/YRNAgentRun', launcher)):
                if text:
                    with open(os.path.join(unpacked, path), 'w') as stream:
                        stream.write(text)
                    os.chmod(os.path.join(unpacked, path), 0o755)
            subprocess.run(['sed', '-i', 's/^Version: .*/Version: %s/' % version, unpacked + '/DEBIAN/control'],
                           check=True)
            subprocess.run('find usr -type f -exec md5sum {} + > DEBIAN/md5sums', shell=True, cwd=unpacked, check=True)
            subprocess.run(['dpkg-deb', '--root-owner-group', '-b', unpacked, self.deb(version, arch)], check=True,
                           stdout=subprocess.DEVNULL)
        self.sh('by_hand', 'add', self.deb(version, 'amd64'), self.deb(version, 'arm64'))
        self.published.append(version)

    # The controllers.

    def controller(self, release):
        """The root of controller release, made, with the collection installed from the repository as the
        README has it, into /root/collections, with the operator's folder /root/rollout."""
        self.repository()
        self.wait(self.making[release], 'the %s controller' % release)
        if release not in self.ready:
            self.sh('install_collection', release, 'rollout')
            self.ready.add(release)
        return os.path.join(self.scratch, 'controller-' + release, 'root')

    def inventory(self, lines, hostvars):
        """Writes the inventory: each host runs its line (lines: one Line for all, or one a host; none with
        None), with the variables in hostvars[host] beside it."""
        if isinstance(lines, Line):
            lines = dict.fromkeys(HOSTS, lines)
        hosts = dict((name, dict(ansible_port=self.ports[name], **hostvars.get(name, {}))) for name in HOSTS)
        for name, line in (lines or {}).items():
            hosts[name]['yrnagent_command'] = line.text
        group = dict(hosts=hosts, vars=dict(
            ansible_host='127.0.0.1', ansible_user='root', ansible_become=False,
            ansible_python_interpreter='/usr/bin/python3', ansible_ssh_private_key_file='/fleet/id',
            ansible_ssh_common_args='-F /dev/null -o UserKnownHostsFile=/fleet/known_hosts '
                                    '-o StrictHostKeyChecking=yes',
            yrnagent_repository_url='http://' + self.web,
            yrnagent_repository_key="{{ lookup('ansible.builtin.file', '/fleet/archive-key.asc') }}",
            yrnagent_batches=[1, '100%'], yrnagent_settle_seconds=1))
        with open(os.path.join(self.dir, 'inventory.yml'), 'w') as stream:
            json.dump(dict(yrnagent=group), stream, indent=1)  # JSON is YAML

    def play(self, release, lines, *arguments, playbook='rollout', wait=True, hostvars=None, **variables):
        """Runs playbook yrnagentrun.agent.PLAYBOOK from controller release, in the operator's folder there, as
        inventory(lines, hostvars) has it, with the variables given as extra variables and the arguments that
        follow; returns the Play, or with wait false, the Running one. The status playbook's report is read too."""
        root = self.controller(release)
        self.inventory(lines, hostvars or {})
        number = next(self.counter)
        results, report = '/fleet/results-%d.json' % number, '/fleet/status-%d.json' % number
        if playbook == 'status':
            variables['yrnagent_status_file'] = report
        output = os.path.join(self.dir, 'play-%d.log' % number)
        with open(output, 'w') as stream:
            stream.write('-- %s from %s: %s %s\n' % (playbook, release, ' '.join(arguments), json.dumps(variables)))
            stream.flush()
            process = subprocess.Popen(
                ['chroot', root, '/usr/bin/env', '-i', '-C', '/root/rollout', 'HOME=/root', 'TERM=dumb',
                 'PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'ANSIBLE_NOCOLOR=1', 'ANSIBLE_CALLBACK_PLUGINS=/fleet/callbacks',
                 'ANSIBLE_CALLBACKS_ENABLED=fleet_results', 'YRNAGENT_RESULTS=' + results,
                 'ansible-playbook', 'yrnagentrun.agent.' + playbook, '-e', json.dumps(variables)] + list(arguments),
                stdout=stream, stderr=subprocess.STDOUT)
        running = Running(process, output, self.dir + results[len('/fleet'):],
                          self.dir + report[len('/fleet'):] if playbook == 'status' else None)
        self.shown.append(running)
        return running.wait() if wait else running

    def rollout(self, lines, **variables):
        """Rolls lines out from the controllers in turn, as a point's setup, which must succeed."""
        play = self.play(next(self.setup), lines, **variables)
        assert play.status == 0, 'a setup play failed: %r' % play
        return play

    def controller_processes(self, release):
        """The process ids of controller release: those whose root is its root."""
        root = os.path.join(self.scratch, 'controller-' + release, 'root')
        found = []
        for pid in filter(str.isdigit, os.listdir('/proc')):
            try:
                if os.readlink('/proc/%s/root' % pid) == root:
                    found.append(int(pid))
            except OSError:
                pass  # it ended meanwhile
        return found

    # The hosts.

    def host(self, name):
        """Host name, through testinfra over ssh."""
        if name not in self.testinfra:
            import testinfra  # here: listing the points needs no testinfra
            self.testinfra[name] = testinfra.get_host(
                'ssh://root@127.0.0.1:%d' % self.ports[name], ssh_config='/dev/null', timeout=20,
                ssh_identity_file=os.path.join(self.dir, 'id'),
                ssh_extra_args='-o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=yes '
                '-o UserKnownHostsFile=%s/known_hosts -o ControlPath=%s/ssh-%%C' % (self.dir, self.scratch))
        return self.testinfra[name]

    def answers(self, name):
        """Whether host name answers over ssh."""
        try:
            return self.host(name).run('true').rc == 0
        except RuntimeError:
            return False

    def boot(self, name, wait=True):
        """Boots host name, and with wait, waits until it has booted up and answers; fails, showing its console,
        where it never does."""
        self.booted[name] = self.spawn('boot', name, stdout=subprocess.DEVNULL)
        if wait:
            self.answering(name)

    def answering(self, name):
        """Waits until host name answers over ssh and every unit of its boot has started or failed."""
        if not wait_for(lambda: self.booted[name].poll() is None and self.answers(name), 600):
            with open(os.path.join(self.scratch, 'hosts', name, 'console.log'), errors='replace') as console:
                pytest.fail('host %s does not answer over ssh; its console ends:\n%s' % (
                    name, ''.join(console.readlines()[-20:])))
        self.host(name).run('systemctl is-system-running --wait')

    def power_cut(self, name):
        """Cuts host name's power: its init killed at once, and every process of the host with it, with nothing
        flushed or shut down; what it wrote stays."""
        boot = self.booted[name]
        with open('/proc/%d/task/%d/children' % (boot.pid, boot.pid)) as children:
            os.kill(int(children.read().split()[0]), signal.SIGKILL)
        boot.wait()

    def shut_down(self, name):
        """Shuts host name down, asked from inside, and waits until it has."""
        try:
            # systemctl asks logind first, over a bus these hosts lack, then systemd.
            self.host(name).run('systemctl poweroff --no-block 2> /dev/null')
        except RuntimeError:
            pass  # the connection ended with the host
        try:
            self.booted[name].wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.booted[name].kill()
            self.booted[name].wait()

    def each(self, work, names=HOSTS):
        """work(name) for each host named, side by side, by host."""
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            return dict(zip(names, pool.map(work, names)))

    def agents(self, names=HOSTS):
        """What each host named says of its agent, by host."""
        return self.each(lambda name: read_agent(self.host(name)), names)

    def run(self, name, command, *args):
        """Runs command on host name, as testinfra's run does; returns its stdout, failing where it fails."""
        return self.host(name).check_output(command, *args)

    def apt_states(self):
        """A digest of what each host's apt and dpkg hold: settings, lists and dpkg's state, by host."""
        return self.each(lambda name: self.run(name, 'find /etc/apt /var/lib/apt/lists /var/lib/dpkg -type f -print0 | '
                                                     'sort -z | xargs -0 sha256sum | sha256sum'))

    def files(self):
        """The SHA-256 of each host's /etc/default/yrnagent, by host."""
        return self.each(lambda name: self.host(name).file('/etc/default/yrnagent').sha256sum)

    def last_changes(self):
        """Each host's last change as the host keeps it, by host; None where it keeps none."""
        def read(name):
            kept = self.host(name).file('/var/lib/yrnagent/last-change.json')
            return json.loads(kept.content_string) if kept.exists else None
        return self.each(read)

    # The states that points start from.

    def converge(self, lines=None, version=None, pinned=False):
        """Brings every host to run its line (lines as for inventory; None: any line it runs well) under the
        launcher installed, with version installed (None: any), and pinned there or not, running only the plays
        that the hosts need; returns what each host then says of its agent."""
        agents = self.agents()
        if isinstance(lines, Line):
            lines = dict.fromkeys(HOSTS, lines)
        if lines is None:
            running = dict((name, Line(agent.line, agent.args)) for name, agent in agents.items() if agent.runs(
                Line(agent.line, agent.args)))
            lines = running if len(running) == len(HOSTS) else MIXED
        if any(agent.version is None or version and agent.version != version for agent in agents.values()):
            self.rollout(lines, yrnagent_version=version or '', yrnagent_restart_on_upgrade=True)
            if version and not pinned:
                self.rollout(lines)
        elif any(version and agent.pin != (version if pinned else None) or not agent.runs(lines[name])
                 for name, agent in agents.items()):
            self.rollout(lines, yrnagent_version=version if pinned else '', yrnagent_restart_on_upgrade=True)
        else:
            return agents
        return self.agents()

    def absent(self):
        """Brings every host to hold no package, entry or key of the agent's."""
        if any(self.each(lambda name: self.host(name).package('yrnagentrun').is_installed or self.host(name).file(
                '/etc/apt/sources.list.d/yrnagent.sources').exists).values()):
            self.rollout(None, yrnagent_state='absent')
