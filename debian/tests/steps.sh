# shellcheck shell=bash
# Sourced by the package's tests: the steps of an administrator's life with
# the package, in the README's own commands, and run, which takes the steps
# named in turn, each building on the ones before, and prints a line for
# each and a closing "N passed, N failed". A stand-in agent prints its
# arguments and waits; a stand-in control script records its calls and,
# given "stop", ends the agent. The commands' output goes to commands.log
# among the test's artifacts, and its last lines to the test's output when a
# step fails.
set -u
# They write /etc and /opt and kill processes: only on a testbed that
# autopkgtest prepared for them.
if [ -z "${AUTOPKGTEST_TMP-}" ]; then
    echo "${0##*/}: runs only under autopkgtest, on a testbed it may break" >&2
    exit 1
fi
if [ ! -d /run/systemd/system ]; then
    echo "systemd is not the running init: nothing to test here"
    exit 77
fi
# shellcheck source=tests/tally.sh
. tests/tally.sh
bin=/opt/VTQ/Tessivane/Agent/bin
log=${AUTOPKGTEST_ARTIFACTS:-$AUTOPKGTEST_TMP}/commands.log

# Prints property $1 of the unit.
unit() { systemctl show -P "$1" yrnagent; }

# Prints the ids of the unit's processes, on one line; with $1, only of
# those of that name.
unit_processes() {
    local cgroup pid
    for cgroup in /proc/[0-9]*/cgroup; do
        grep -q '/system\.slice/yrnagent\.service$' "$cgroup" 2> /dev/null || continue
        pid=${cgroup#/proc/} pid=${pid%/cgroup}
        if [ -z "${1-}" ] || [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = "$1" ]; then echo "$pid"; fi
    done | paste -sd ' '
}

# Succeeds while the unit is in state $1.
unit_is() { [ "$(unit ActiveState)" = "$1" ]; }

# Succeeds once the unit is active and its agent has started.
agent_started() { unit_is active && [ -s /run/agent.pid ]; }

# Prints the file that process $1 runs, with " (deleted)" once replaced.
# Under qemu-user the kernel names the emulator; the file it mapped counts.
launcher_file() {
    if emulated; then
        awk '$6 == "/usr/sbin/YRNAgentRun" { print $6 (NF > 6 ? " " $7 : ""); exit }' "/proc/$1/maps"
    else
        readlink "/proc/$1/exe"
    fi
}

# Runs a command with its output kept in the log; fails as it fails.
logged() { echo "# $*" >> "$log"; "$@" >> "$log" 2>&1; }

# Makes in file $1 a later version of the package installed: the package
# file apt installed it from, under a higher version, as an upgrade
# would bring the same files.
make_later_version() {
    local version unpacked=$AUTOPKGTEST_TMP/later
    version=$(dpkg-query -W -f '${Version}' yrnagentrun)
    mkdir -p "$AUTOPKGTEST_TMP/download" && chown _apt "$AUTOPKGTEST_TMP/download"
    (cd "$AUTOPKGTEST_TMP/download" && logged apt-get download "yrnagentrun=$version") &&
        logged dpkg-deb -R "$AUTOPKGTEST_TMP"/download/yrnagentrun_*.deb "$unpacked" || return
    sed -i 's/^Version: .*/&+later1/' "$unpacked/DEBIAN/control"
    logged dpkg-deb --root-owner-group -b "$unpacked" "$1"
}

installed_unconfigured_nothing_has_failed() {
    expect "$(systemctl is-enabled yrnagent)" enabled "enablement"
    expect "$(unit ActiveState)/$(unit Result)" inactive/exec-condition "state and result"
    expect "$(unit ExecMainPID)" 0 "launcher's process id"
    expect "$(systemctl is-system-running --wait)" running "system state"
}

configured_the_agent_runs_with_its_quoted_phrase() {
    mkdir -p "$bin"
    cat > "$bin/agent" << 'AGENT'
#!/bin/sh
printf '[%s]' "$@"; echo
cat /etc/yrnagent.pid > /run/pid-file-at-start
echo $$ > /run/agent.pid
exec sleep infinity
AGENT
    cat > "$bin/startup" << 'STARTUP'
#!/bin/sh
echo "$*" >> /run/startup-calls
[ "$1" = stop ] && kill "$(cat /run/agent.pid)" && rm /run/agent.pid
exit 0
STARTUP
    chmod 755 "$bin/agent" "$bin/startup"
    # The command line as an administrator writes it, and a setting of their
    # own added as systemctl edit adds it, which the agent's shell expands.
    sed -i "s|^YRNAGENT_COMMAND=.*|YRNAGENT_COMMAND='$bin/agent one \"two words\" \"\$SITE\"'|" \
        /etc/default/yrnagent
    mkdir -p /etc/systemd/system/yrnagent.service.d
    printf '[Service]\nEnvironment=SITE=north\n' > /etc/systemd/system/yrnagent.service.d/override.conf
    logged systemctl daemon-reload
    logged systemctl restart yrnagent
    wait_for "$patience" agent_started; expect $? 0 "agent started"
    expect "$(unit ActiveState)" active "state"
    expect "$(cat /etc/yrnagent.pid)" "$(($(unit MainPID) + 2))" "pid file"
    expect "$(cat /run/pid-file-at-start)" "$(($(unit MainPID) + 2))" "pid file when the agent started"
    wait_for "$patience" journalctl -q -u yrnagent -o cat -g '^\[one\]\[two words\]\[north\]$' > /dev/null
    expect $? 0 "agent's words in the journal"
}

upgrade_leaves_launcher_and_agent_running() {
    local launcher agent later=$AUTOPKGTEST_TMP/later.deb
    launcher=$(unit MainPID) agent=$(cat /run/agent.pid)
    make_later_version "$later"; expect $? 0 "the later version made"
    logged apt install -y "$later"; expect $? 0 "apt install of the later version"
    expect "$(dpkg-query -W -f '${Version}' yrnagentrun)" "$(dpkg-deb -f "$later" Version)" "version"
    expect "$(unit MainPID) $(cat /run/agent.pid)" "$launcher $agent" "launcher's and agent's process ids"
    expect "$(launcher_file "$launcher")" "/usr/sbin/YRNAgentRun (deleted)" "launcher's executable"
}

stop_runs_the_control_script_once() {
    local begin=$SECONDS
    rm -f /run/startup-calls
    logged systemctl stop yrnagent
    # Well within the 90 s after which systemd would kill what is left.
    expect "$((SECONDS - begin < 60))" 1 "stopped within 60 s"
    expect "$(cat /run/startup-calls)" stop "control script calls"
    expect "$(unit ActiveState)/$(unit Result)" inactive/success "state and result"
    expect "$(unit_processes)" "" "processes left"
}

the_next_start_runs_the_installed_launcher() {
    logged systemctl start yrnagent
    wait_for "$patience" agent_started; expect $? 0 "agent started"
    expect "$(launcher_file "$(unit MainPID)")" /usr/sbin/YRNAgentRun "launcher's executable"
}

a_killed_launcher_is_started_again_with_one_agent() {
    local launcher agent
    logged systemctl start yrnagent
    wait_for "$patience" agent_started; expect $? 0 "agent started"
    launcher=$(unit MainPID) agent=$(cat /run/agent.pid)
    rm /run/agent.pid
    kill -KILL "$launcher"
    wait_for "$patience" agent_started; expect $? 0 "agent started again"
    expect "$(unit NRestarts)" 1 "restarts"
    [ "$(unit MainPID)" != "$launcher" ]; expect $? 0 "a new launcher"
    kill -0 "$agent" 2> /dev/null; expect $? 1 "the old agent running"
    expect "$(unit_processes YRNAgentRun)" "$(unit MainPID)" "launchers"
    expect "$(unit_processes sleep)" "$(cat /run/agent.pid)" "agents"
}

a_launcher_that_keeps_failing_ends_failed() {
    local restarts
    logged systemctl stop yrnagent
    logged systemctl reset-failed yrnagent
    # Five starts a minute, each after a 5 s pause, fit only while a failed
    # start takes under 7 s, which a loaded, emulated machine may not give.
    # The window is widened here: the limit and its outcome are what counts.
    printf '[Unit]\nStartLimitIntervalSec=15min\n' > /etc/systemd/system/yrnagent.service.d/limit.conf
    logged systemctl daemon-reload
    rm -f /etc/yrnagent.pid
    mkdir /etc/yrnagent.pid
    logged systemctl start yrnagent
    wait_for $((patience * 3)) unit_is failed; expect $? 0 "failed in time"
    # The journal may have the unit's last words a moment after its state.
    wait_for "$patience" journalctl -q -u yrnagent -g 'Start request repeated too quickly' > /dev/null
    expect $? 0 "start limit reached"
    restarts=$(unit NRestarts)
    sleep 6
    expect "$(unit ActiveState) $(unit NRestarts)" "failed $restarts" "state and restarts 6 s later"
}

removal_while_running_stops_through_the_control_script() {
    logged systemctl start yrnagent
    wait_for "$patience" agent_started; expect $? 0 "agent started"
    rm -f /run/startup-calls
    logged apt remove -y yrnagentrun; expect $? 0 "apt remove"
    expect "$(cat /run/startup-calls)" stop "control script calls"
    expect "$(unit_processes)" "" "processes left"
    [ -e /usr/sbin/YRNAgentRun ]; expect $? 1 "launcher installed"
}

purge_leaves_no_trace() {
    logged apt purge -y yrnagentrun; expect $? 0 "apt purge"
    local file
    for file in /etc/default/yrnagent /etc/yrnagent.pid \
        /etc/systemd/system/multi-user.target.wants/yrnagent.service \
        /var/lib/systemd/deb-systemd-helper-enabled/yrnagent.service; do
        [ -e "$file" ]; expect $? 1 "$file left"
    done
}

# Takes the steps named, in turn; fails when any failed.
run() {
    local step begin
    for step; do
        failures=0
        begin=$SECONDS
        "$step"
        if [ "$failures" -eq 0 ]; then
            ok "${step//_/ } ($((SECONDS - begin)) s)"
        else
            not_ok "${step//_/ }"
        fi
    done
    finish && return
    echo "--- the commands' output, last lines:"
    tail -n 40 "$log"
    return 1
}
