"""The machinery of the fleet's points: the fleet that checks/fleet makes with checks/fleet.sh (hosts booted with
systemd, reached through testinfra; the signed repository; Debian 12's and 13's controllers), plays run from a
controller with each task's result read as data, what a host says of its agent, and the states that points start
from, reached only where the hosts are not there already."""

import concurrent.futures
import glob
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request
from dataclasses import dataclass

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The fleet guide's example files, and the hosts that its inventory names, by the fleet's hosts they stand for.
EXAMPLES = os.path.join(CHECKOUT, 'doc', 'fleet')
GUIDE = '/root/guide'
AGENT = '/opt/VTQ/Tessivane/Agent/bin/agent'
# The agent's environment file, and the settings of the points' agents that read theirs.
ENVIRONMENT = '/etc/yrnagent.env'
SETTINGS = '/opt/VTQ/Tessivane/Agent/agent.conf'
CONTROLLERS = ('bookworm', 'trixie')
CANARY, TRIXIE, ARM = HOSTS = ('bookworm-amd64', 'trixie-amd64', 'bookworm-arm64')
OTHERS = (TRIXIE, ARM)
ROLLOUT = 'Roll out the agent to the hosts that differ, one batch at a time'
# The operator's own playbooks, by name: the role as a play's roles, validated as Ansible validates a role.
USERS_PLAYS = {'roles': [{'name': 'The role', 'hosts': 'yrnagent', 'become': True, 'gather_facts': False,
                          'roles': ['yrnagentrun.agent.yrnagent']}]}
PATIENCE = 120  # seconds a wait may last before it is taken for a hang, for qemu-user on a loaded machine
# Where every host keeps the agent's metrics, for its node exporter, and how often it refreshes them, in seconds.
METRICS = '/var/lib/prometheus/node-exporter'
METRICS_INTERVAL = 15
# How a controller reaches the hosts, as root over ssh on 127.0.0.1, with the fleet's key and known hosts.
CONNECTION = dict(ansible_host='127.0.0.1', ansible_user='root', ansible_become=False,
                  ansible_python_interpreter='/usr/bin/python3', ansible_ssh_private_key_file='/fleet/id',
                  ansible_ssh_common_args='-F /dev/null -o UserKnownHostsFile=/fleet/known_hosts '
                  '-o StrictHostKeyChecking=yes')

# Holds apt's and dpkg's locks as apt's daily job does, for sys.argv[1] seconds, then writes when it let them go.
HOLD_LOCKS = '''
import fcntl, sys, time
locks = [open(path, 'a') for path in ('/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock',
                                      '/var/lib/apt/lists/lock', '/var/cache/apt/archives/lock')]
for lock in locks:
    fcntl.lockf(lock, fcntl.LOCK_EX)
open('/run/apt-locked', 'w').close()
time.sleep(float(sys.argv[1]))
open('/run/apt-released', 'w').write('%d' % time.time())
'''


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


@dataclass
class Agent:
    """What a host says of its agent: the service's state and main process (the launcher), when it started in
    microseconds of the host's monotonic clock, the pid file, the launcher's argument, the arguments and process id
    that the stand-in agent recorded, whether the launcher runs the file installed or one an upgrade replaced, the
    package's version and the version apt is pinned to; None for what is missing."""
    active: str
    main: int
    started: int
    pid_file: str
    line: str
    args: tuple
    agent: str
    launcher: str
    version: str
    pin: str

    def view(self):
        """What running() expects of an agent."""
        return dict(active=self.active, line=self.line, args=self.args, launcher=self.launcher,
                    pid_file_is_main_plus_2=self.main > 0 and self.pid_file == str(self.main + 2))

    def runs(self, line=None):
        """Whether the agent runs line (by default, the one it runs) as running() has it."""
        return self.view() == running(line or self.command)

    @property
    def command(self):
        """The line the agent runs, as a Line."""
        return Line(self.line, self.args)


def running(line):
    """An agent that runs line: active, the launcher given exactly that line and the agent its arguments, under the
    launcher installed, the pid file at MainPID + 2."""
    return dict(active='active', line=line.text, args=line.args, launcher='installed', pid_file_is_main_plus_2=True)


def views(agents):
    return dict((name, agent.view()) for name, agent in agents.items())


def commands(agents):
    """The line each agent runs, by host."""
    return dict((name, agent.command) for name, agent in agents.items())


def processes(agents, names=HOSTS):
    """The launcher's and the agent's processes and the version of each host named: what a host left alone keeps."""
    return dict((name, (agents[name].main, agents[name].agent, agents[name].version)) for name in names)


def read_agent(host):
    """What testinfra host says of its agent, read on the host itself."""
    def read(path):
        out = host.run('cat -- %s', path)
        return out.stdout_bytes if out.rc == 0 else None
    show = dict(field.split('=', 1) for field in host.check_output(
        'systemctl show -p ActiveState -p MainPID -p ExecMainStartTimestampMonotonic yrnagent').splitlines())
    main = int(show['MainPID'])
    cmdline, maps = (read('/proc/%d/%s' % (main, name)) if main else None for name in ('cmdline', 'maps'))
    args = read('/run/agent.args')
    inode = host.run('stat -c %%i %s', '/usr/sbin/YRNAgentRun').stdout.strip().encode()
    # qemu-user maps the launcher itself where /proc/PID/exe names the emulator: the maps tell, by inode.
    installed = maps and any(fields[4:6] == [inode, b'/usr/sbin/YRNAgentRun'] for fields in map(bytes.split,
                                                                                                maps.splitlines()))
    package = host.package('yrnagentrun')
    pin = re.search('^Pin: version (.*)$', (read('/etc/apt/preferences.d/yrnagent') or b'').decode(), re.M)
    return Agent(active=show['ActiveState'], main=main, started=int(show['ExecMainStartTimestampMonotonic'] or 0),
                 pid_file=(read('/etc/yrnagent.pid') or b'').decode() or None,
                 line=cmdline.split(b'\0')[-2].decode() if cmdline else None,
                 args=tuple(arg.decode() for arg in args.split(b'\0')[:-1]) if args is not None else None,
                 agent=(read('/run/agent.pid') or b'').decode().strip(),
                 launcher=None if maps is None else 'installed' if installed else 'replaced',
                 version=package.version if package.is_installed else None,
                 pin=pin and pin.group(1))


class Play:
    """A play from a controller (in Fleet's folder, its output play-N.log, its results results-N.json and the
    status playbook's report status-N.json); once it has ended (wait), its exit status, its output as the operator
    saw it, each task's result on each host, batch by batch, the recap, and the report."""

    def __init__(self, process, folder, number):
        self.process, self.path = process, '%s/play-%d.log' % (folder, number)
        self.paths = ['%s/%s-%d.json' % (folder, kind, number) for kind in ('results', 'status')]

    def wait(self):
        self.status = self.process.wait()
        with open(self.path, errors='replace') as stream:
            self.output = stream.read()
        data, self.report = (json.load(open(path)) if os.path.exists(path) else {} for path in self.paths)
        self.plays, self.recap = data.get('plays', []), data.get('recap', {})
        return self

    def __repr__(self):
        return 'the play, status %s; its failures: %s; its last lines:\n%s' % (
            self.status, self.failed(), '\n'.join(self.output.splitlines()[-30:]))

    def results(self, host=None):
        """Each task's result, on host or on every host, in order."""
        return [result for play in self.plays for result in play['results'] if host in (None, result['host'])]

    def hosts(self, field, value=None):
        """The hosts whose field in the recap (ok, changed, failures, unreachable...) is value, or not 0: the fleet's in
        its order, then the others played, but for the controller itself (the status's report)."""
        played = list(HOSTS) + sorted(set(self.recap) - set(HOSTS) - {'localhost'})
        return [name for name in played if name in self.recap and (
            self.recap[name][field] == value if value is not None else self.recap[name][field])]

    def failed(self):
        """The message of each host whose task failed, by host, the fleet's first and in order."""
        failed = dict((result['host'], result['result'].get('msg', '')) for result in self.results()
                      if result['status'] == 'failed')
        return dict(sorted(failed.items(), key=lambda item: HOSTS.index(item[0]) if item[0] in HOSTS else 9))

    def warnings(self, host):
        return [warning for result in self.results(host) for warning in result['warnings']]

    def batches(self, name):
        """The hosts of each batch of the play called name."""
        return [sorted(set(result['host'] for result in play['results']), key=HOSTS.index)
                for play in self.plays if play['name'] == name]


class Fleet:
    """The fleet that checks/fleet made for this run: its hosts, the canary first, its repository and its
    controllers. Starts what the points selected need, side by side: the packages' builds always, and where asked
    the controllers and the hosts' boots."""

    def __init__(self, boot, controllers):
        if 'YRNAGENT_FLEET_HOSTS' not in os.environ:
            pytest.exit('the fleet is made by checks/fleet, which runs the points: checks/fleet -k NAME', 2)
        self.ports, self.exporters = (dict((host.split('=')[0], int(host.split('=')[field]))
                                           for host in os.environ['YRNAGENT_FLEET_HOSTS'].split()) for field in (2, 3))
        assert tuple(self.ports) == HOSTS, 'checks/fleet and the points name the same hosts'
        # The hosts that the points on images make, and their sshd's ports.
        self.ports.update((image.split('=')[0], int(image.split('=')[1]))
                          for image in os.environ['YRNAGENT_FLEET_IMAGES'].split())
        self.scratch, self.dir, self.public = os.environ['scratch'], os.environ['fleet'], os.environ['public']
        self.web, self.unrelated = os.environ['YRNAGENT_FLEET_WEB'], os.environ['YRNAGENT_FLEET_UNRELATED']
        self.current = subprocess.check_output(['dpkg-parsechangelog', '-S', 'Version'], cwd=CHECKOUT,
                                               text=True).strip()
        self.later, self.published, self.env = self.current + '+later1', [self.current], dict(os.environ)
        self.log = open(os.path.join(self.scratch, 'fleet.log'), 'a')
        self.counter, self.setup = itertools.count(1), itertools.cycle(CONTROLLERS)
        self.booted, self.ready, self.testinfra, self.shown = {}, set(), {}, []
        os.makedirs(os.path.join(self.dir, 'callbacks'))
        subprocess.run(['cp', os.path.join(os.path.dirname(__file__), 'fleet_results.py'), self.dir + '/callbacks'])
        self.building = self.spawn('build_packages', 'bookworm/amd64', 'bookworm/arm64')
        self.making = dict((release, self.spawn('make_controller', release)) for release in CONTROLLERS if controllers)
        if boot:
            self.sh('prepare_hosts')
            for name in HOSTS:
                self.boot(name, wait=False)
        self.collection = None

    def spawn(self, *args, **options):
        """Starts function args[0] of checks/fleet.sh on the fleet with the arguments that follow."""
        return subprocess.Popen(['checks/fleet', '--do'] + list(args), cwd=CHECKOUT, env=self.env,
                                stdout=options.get('stdout', self.log), stderr=subprocess.STDOUT)

    def sh(self, *args, check=True):
        """Runs function args[0] of checks/fleet.sh as spawn does, and returns it ended; fails where it does."""
        run = subprocess.run(['checks/fleet', '--do'] + list(args), cwd=CHECKOUT, env=self.env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert run.returncode == 0 or not check, '%s: status %d\n%s' % (' '.join(args), run.returncode, run.stdout)
        return run

    def wait(self, process, what):
        """Waits for process, which makes what; fails, with the end of the run's log, where it failed."""
        if process.wait() != 0:
            with open(self.log.name, errors='replace') as log:
                pytest.fail('%s failed; the log ends:\n%s' % (what, ''.join(log.readlines()[-40:])), False)

    # The repository.

    def repository(self):
        """Once the packages are built, the first time: makes the keys, publishes this version and the collection,
        signed by the operator's key, and serves them."""
        if not self.collection:
            self.wait(self.building, "the packages' build")
            self.sh('make_keys')
            self.operator, self.stranger = (self.sh('fingerprint_of', who).stdout.strip()
                                            for who in ('operator', 'stranger'))
            self.env['operator'] = self.operator
            collection, = glob.glob(self.scratch + '/packages/bookworm-amd64/yrnagentrun-agent-*')
            self.sh('publish_version', self.current, collection)
            self.sh('serve_repository')
            self.collection = collection
        return self

    def publish(self, version):
        """Publishes version of the package as this one was."""
        self.sh('publish_version', version)
        self.published.append(version)

    def withdraw(self, version):
        """Withdraws version of the package from the repository, as an operator who found it bad would."""
        self.sh('by_hand', 'remove', 'yrnagentrun (= %s)' % version)
        self.published.remove(version)

    def newest(self):
        return self.later if self.later in self.published else self.current

    def variant(self, version, path, text):
        """Publishes by hand version, the later version repacked with file path (DEBIAN/preinst,
        usr/sbin/YRNAgentRun) holding text; withdraw() takes it out again."""
        with open(os.path.join(self.scratch, 'variant'), 'w') as stream:
            stream.write(text)
        self.sh('variant', version, stream.name, path)
        self.published.append(version)

    # The controllers, and the plays.

    def controller(self, release):
        """The root of controller release, the collection installed there as the fleet guide has it, into
        /root/collections, for the operator's folder /root/rollout."""
        self.repository()
        self.wait(self.making[release], 'the %s controller' % release)
        if release not in self.ready:
            self.sh('install_collection', release, 'rollout')
            self.ready.add(release)
        return os.path.join(self.scratch, 'controller-' + release, 'root')

    def guide(self, release, hosts):
        """The operator's folder GUIDE on controller release, made once as the fleet guide has it: the repository's
        key fetched from the web server, the collection fetched, checked and installed into Ansible's own
        collections path, and the guide's example files as they are. Beside them, what the guide leaves to the
        operator: how each host of the examples is reached, the fleet's host it stands for (hosts: by name), and
        the repository's address, for the examples' apt.example.net. Returns the controller's root."""
        root = self.controller(release)
        folder = root + GUIDE
        if not os.path.exists(folder):
            self.sh('install_collection', release, os.path.basename(GUIDE), '/root/.ansible/collections')
            self.sh('in_root', root, 'cd %s && curl -fsSO http://%s/yrnagent-archive-key.asc' % (GUIDE, self.web))
            for name in os.listdir(EXAMPLES):
                shutil.copy(os.path.join(EXAMPLES, name), folder)
            os.makedirs(folder + '/host_vars')
            for name, host in hosts.items():
                with open('%s/host_vars/%s.yml' % (folder, name), 'w') as stream:
                    json.dump(dict(ansible_port=self.ports[host], yrnagent_repository_url='http://' + self.web), stream)
            os.makedirs(folder + '/group_vars')
            with open(folder + '/group_vars/all.yml', 'w') as stream:
                json.dump(CONNECTION, stream)
        return root

    def inventory(self, lines, hostvars, names=HOSTS):
        """Writes the inventory of the hosts named: each host runs its line (lines: one Line for all, one a host, or
        None), with the variables in hostvars[host] beside it."""
        lines = dict.fromkeys(names, lines) if isinstance(lines, Line) else lines or {}
        hosts = dict((name, dict(dict(ansible_port=self.ports[name]), **hostvars.get(name, {}))) for name in names)
        for name, line in lines.items():
            hosts[name]['yrnagent_command'] = line.text
        common = dict(CONNECTION, yrnagent_repository_url='http://' + self.web,
                      yrnagent_repository_key="{{ lookup('ansible.builtin.file', '/fleet/archive-key.asc') }}",
                      yrnagent_batches=[1, '100%'], yrnagent_settle_seconds=1, yrnagent_metrics_directory=METRICS,
                      yrnagent_metrics_interval=METRICS_INTERVAL)
        with open(os.path.join(self.dir, 'inventory.yml'), 'w') as stream:
            json.dump(dict(yrnagent=dict(hosts=hosts, vars=common)), stream, indent=1)  # JSON is YAML

    def play(self, release, lines, *arguments, playbook='rollout', wait=True, hostvars=None, settings=(), folder=None,
             names=HOSTS, **variables):
        """Runs playbook yrnagentrun.agent.PLAYBOOK (rollout or status), or the operator's own, where PLAYBOOK is
        one of USERS_PLAYS, from controller release, in the operator's folder there, with inventory(lines,
        hostvars, names), the variables given as extra variables, Ansible's settings given (NAME=VALUE, its
        environment's) and the arguments that follow; or, given a folder, from that one, with the inventory its
        arguments name. Returns the Play, ended unless wait is false."""
        root = self.controller(release)
        if folder is None:
            self.inventory(lines, hostvars or {}, names)
        number = next(self.counter)
        if playbook == 'status':
            variables['yrnagent_status_file'] = '/fleet/status-%d.json' % number
        with open('%s/play-%d.log' % (self.dir, number), 'w') as output:
            process = subprocess.Popen(
                ['chroot', root, '/usr/bin/env', '-i', '-C', folder or '/root/rollout', 'HOME=/root', 'TERM=dumb',
                 'PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'ANSIBLE_NOCOLOR=1', 'ANSIBLE_CALLBACK_PLUGINS=/fleet/callbacks',
                 'ANSIBLE_CALLBACKS_ENABLED=fleet_results', 'YRNAGENT_RESULTS=/fleet/results-%d.json' % number] +
                list(settings) + ['ansible-playbook', self.users_play(playbook) if playbook in USERS_PLAYS else
                                  'yrnagentrun.agent.' + playbook, '-e', json.dumps(variables)] + list(arguments),
                stdout=output, stderr=subprocess.STDOUT)
        play = Play(process, self.dir, number)
        self.shown.append(play)
        return play.wait() if wait else play

    def users_play(self, name):
        """The path, on the controllers, of the operator's own playbook name (USERS_PLAYS), written for them."""
        with open(os.path.join(self.dir, name + '.yml'), 'w') as stream:
            json.dump(USERS_PLAYS[name], stream, indent=1)  # JSON is YAML
        return '/fleet/%s.yml' % name

    def rollout(self, lines, **variables):
        """Rolls lines out from the controllers in turn, as a point's setup, which must succeed."""
        play = self.play(next(self.setup), lines, **variables)
        assert play.status == 0, 'a setup play failed: %r' % play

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

    def run(self, name, command, *args):
        """The output of command on host name, args quoted into it as testinfra does; fails where it fails."""
        return self.host(name).check_output(command, *args)

    def boot(self, name, wait=True):
        """Boots host name; with wait, waits until it has booted up (answering)."""
        self.booted[name] = self.spawn('boot', name, stdout=subprocess.DEVNULL)
        if wait:
            self.answering(name)

    def answering(self, name):
        """Waits until host name answers over ssh and every unit of its boot has started or failed; fails, showing
        its console, where it never does."""
        def answers():
            try:
                return self.booted[name].poll() is None and self.host(name).run('true').rc == 0
            except RuntimeError:  # ssh could not connect
                return False
        if not wait_for(answers, 600):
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
            self.power_cut(name)

    def scrape(self, name, controller='bookworm'):
        """What the node exporter on host name serves over HTTP, on its port of 127.0.0.1, each sample's value, by
        the sample as it writes it (its labels in their names' order), and as text, once promtool on controller has
        checked it whole."""
        with urllib.request.urlopen('http://127.0.0.1:%d/metrics' % self.exporters[name], timeout=20) as served:
            text = served.read().decode()
        checked = subprocess.run(['chroot', self.controller(controller), 'promtool', 'check', 'metrics'],
                                 input=text, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert checked.returncode == 0, checked.stdout
        samples = [line.rsplit(' ', 1) for line in text.splitlines() if line and not line.startswith('#')]
        return dict((sample, float(value)) for sample, value in samples), text

    def each(self, work, names=HOSTS):
        """work(name) for each host named, side by side, by host."""
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            return dict(zip(names, pool.map(work, names)))

    def agents(self, names=HOSTS):
        """What each host named says of its agent (Agent), by host."""
        return self.each(lambda name: read_agent(self.host(name)), names)

    def apt_states(self):
        """A digest of what each host's apt and dpkg hold: settings, lists and dpkg's state, by host."""
        return self.each(lambda name: self.run(name, 'find /etc/apt /var/lib/apt/lists /var/lib/dpkg -type f -print0 | '
                                                     'sort -z | xargs -0 sha256sum | sha256sum'))

    def files(self):
        """The SHA-256 of each host's /etc/default/yrnagent, and of its environment file and the agent's settings,
        with their modes, owners and inodes, which a file put back keeps; by host."""
        return self.each(lambda name: self.run(
            name, 'sha256sum < /etc/default/yrnagent 2> /dev/null || echo none; for file in %s %s; do '
            'stat -c "%%a %%U %%G %%i" "$file" 2> /dev/null && sha256sum < "$file" || echo none; done',
            ENVIRONMENT, SETTINGS))

    # The states that points start from.

    def converge(self, lines=None, version=None, pinned=False):
        """Brings every host to run its line (lines as for inventory; None: the line it runs, where it runs one
        well) under the launcher installed, with version installed (None: any), pinned there or not, playing only
        where the hosts are not there yet; returns what each host then says of its agent."""
        agents = self.agents()
        lines = dict.fromkeys(HOSTS, lines) if isinstance(lines, Line) else lines or dict(
            (name, agent.command) for name, agent in agents.items() if agent.runs())
        lines = lines if len(lines) == len(HOSTS) else MIXED
        if any(agent.version is None or version and agent.version != version for agent in agents.values()):
            self.rollout(lines, yrnagent_version=version or '', yrnagent_restart_on_upgrade=True)
            if version and not pinned:
                self.rollout(lines)
        elif any(agent.pin != (version if version and pinned else None) or not agent.runs(lines[name])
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


def expect_rolled_back(fleet, play, agents, words, rolled_back, pin=None):
    """The play failed at the canary alone, which says words and rolled back as rolled_back says, then ran its line
    again under this version, pinned to pin, every file as before the play, the other hosts untouched."""
    assert play.status != 0 and list(play.failed()) == [CANARY], play
    failure = play.results(CANARY)[-1]['result']
    assert words in failure['msg'] and rolled_back in '\n'.join(failure['rolled_back']), failure
    after = fleet.agents()
    assert (after[CANARY].view(), after[CANARY].version, after[CANARY].pin) == (
        running(agents[CANARY].command), fleet.current, pin)
    assert processes(after, OTHERS) == processes(agents, OTHERS)


def expect_canary_proved(fleet, play, agents, version, pin):
    """After a change of every host's version to version, pinned to pin: the canary restarted with its line, the
    others' launchers and agents kept, each named as running a launcher that the upgrade replaced."""
    assert play.status == 0, play
    assert [name for name in HOSTS if any('The agent on %s runs under a launcher that an upgrade replaced' % name
                                          in warning for warning in play.warnings(name))] == list(OTHERS)
    after = fleet.agents()
    assert after[CANARY].view() == running(agents[CANARY].command) and after[CANARY].main != agents[CANARY].main
    assert dict((name, (after[name].main, after[name].agent)) for name in OTHERS) == dict(
        (name, (agents[name].main, agents[name].agent)) for name in OTHERS)
    assert set((agent.version, agent.pin) for agent in after.values()) == {(version, pin)}
