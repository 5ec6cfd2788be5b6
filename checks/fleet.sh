# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # the sourcing script sets the fleet and reads what is read here
# Sourced by checks/fleet and bench/fleet: a fleet of booted hosts, reached
# over ssh on 127.0.0.1, the package and the collection built and published
# as a signed repository served by nginx, and controllers with their own
# Ansible.
#
# The sourcing script sets, before it calls anything here: hosts, and for
# each host its target (RELEASE/ARCH), sshd's port and, where its node
# exporter is to run, that one's (exporter); web, the repository's address.
# Each function works in $scratch, which fleet_namespace sets; $fleet is the
# controllers' /fleet: the inventory, the ssh key, the known hosts.
# shellcheck source=checks/targets.sh
. checks/targets.sh
# shellcheck source=checks/fresh-root.sh
. checks/fresh-root.sh
# shellcheck source=tests/tally.sh
. tests/tally.sh

declare -A target port exporter
also_free=()
agent=/opt/VTQ/Tessivane/Agent/bin/agent
declare -A controller_name=([bookworm]="Debian 12" [trixie]="Debian 13")

# Runs the calling script again, with the arguments given, as the first
# process of mount and process namespaces of its own, in a scratch folder,
# and exits with its status: the hosts, the controllers and the web server
# end with it, however it ends. Inside, sets and exports $scratch, $fleet,
# $public and $GNUPGHOME, checks that nothing listens yet on the fleet's
# ports or on those in $also_free, and returns.
fleet_namespace() {
    if [ "${1-}" != --inside ]; then
        # shellcheck source=scripts/need.sh
        . scripts/need.sh
        need git util-linux dpkg-dev systemd-container aptly gpg gpg-agent nginx openssh-client
        [ "$(id -u)" -eq 0 ] || { echo "$0: needs root" >&2; exit 1; }
        local name status=0
        for name in "${hosts[@]}"; do enable_arch "${target[$name]#*/}"; done
        scratch=$(mktemp -d /var/tmp/yrnagentrun-fleet.XXXXXX)
        trap 'rm -rf --one-file-system "$scratch"' EXIT
        unshare --mount --pid --fork --mount-proc --propagation private "$0" --inside "$scratch" "$@" || status=$?
        drop_cgroups "$(cgroup_for "$scratch")"
        exit "$status"
    fi
    # The first process of its namespace: a signal ends it, and so everything
    # in the namespace, only when it says so.
    trap 'exit 143' TERM INT
    export scratch=$2 fleet=$2/fleet public=$2/repository/public GNUPGHOME=$2/gnupg
    mkdir -p "$fleet" "$scratch/packages"
    local listener
    for listener in "${port[@]}" "${web#*:}" "${also_free[@]#*:}"; do
        if (exec 3<> "/dev/tcp/127.0.0.1/$listener") 2> /dev/null; then
            echo "$0: something already listens on 127.0.0.1:$listener (an earlier run?)" >&2
            exit 1
        fi
    done
}

# Builds the package on target $1 (RELEASE/ARCH, ARCH possibly foreign to
# RELEASE's root) into $scratch/packages/RELEASE-ARCH, without the tests:
# this version, and, when $later is set, that one too, from the clone
# build_packages made of it. Each is a build of build_in_fresh_root, which a
# CI run makes once for all the checks that ask for it.
build() {
    local out=$scratch/packages/${1/\//-} release=${1%/*} arch=${1#*/} options=() clone built
    mkdir -p "$out"
    # A cross build runs no tests, whatever it is told: told nothing, it is
    # the very build that checks/booted-system makes.
    [ "$arch" != "$host_arch" ] || options=(--env DEB_BUILD_OPTIONS=nocheck)
    for clone in "$PWD" ${later:+"$scratch/later"}; do
        built=$(mktemp -d -p "$scratch" built.XXXXXX)
        (cd "$clone" && build_in_fresh_root "$release" "$arch" "$built" "${options[@]}") || return
        cp "$built"/yrnagentrun_*_"$arch".{deb,buildinfo} "$out/"
    done
}

# Builds this version's collection, from a clean clone, into
# $scratch/packages/bookworm-ARCH for this machine's ARCH, and sets
# $collection. When $later is set, scripts/build-collection must first
# refuse, leaving nothing there, a clone holding a file that git does not,
# and the later package's commit, whose collection names this version: their
# words go to refusals there.
build_collection() {
    local out=$scratch/packages/bookworm-$host_arch
    mkdir -p "$out"
    git clone --quiet "$PWD" "$scratch/collection"
    if [ -n "${later-}" ]; then
        git clone --quiet "$PWD" "$scratch/stray"
        touch "$scratch/stray/ansible/stray.yml"
        git clone --quiet "$scratch/later" "$scratch/unbumped"
        git -C "$scratch/unbumped" reset --quiet --hard HEAD~1
        if "$scratch/stray/scripts/build-collection" "$out" 2>> "$out/refusals" ||
            "$scratch/unbumped/scripts/build-collection" "$out" 2>> "$out/refusals"; then
            echo "$0: scripts/build-collection built a collection it must refuse" >&2
            return 1
        fi
    fi
    collection=$("$scratch/collection/scripts/build-collection" "$out")
}

# Gives host $1's root its own sshd port, new host keys and name, as a
# cloud gives each host made from an image, and the check's ssh key; its
# node exporter its own port of 127.0.0.1 where it has one, and where it has
# none, no start at boot.
configure_host() {
    local name=$1 root=$scratch/hosts/$1/root
    printf 'Port %s\nListenAddress 127.0.0.1\nPasswordAuthentication no\n' "${port[$name]}" \
        > "$root/etc/ssh/sshd_config.d/fleet.conf"
    if [ -n "${exporter[$name]-}" ]; then
        printf 'ARGS="--web.listen-address=127.0.0.1:%s --collector.disable-defaults --collector.textfile"\n' \
            "${exporter[$name]}" > "$root/etc/default/prometheus-node-exporter"
    else
        # Nothing listens on 0.0.0.0:9100, nor on another host's port.
        rm -f "$root/etc/systemd/system/multi-user.target.wants/prometheus-node-exporter.service"
    fi
    rm -f "$root/etc/ssh/ssh_host_"*
    ssh-keygen -q -A -f "$root" > /dev/null
    echo "$name" > "$root/etc/hostname"
    echo "[127.0.0.1]:${port[$name]} $(cut -d ' ' -f 1,2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" \
        >> "$fleet/known_hosts"
    install -d -m 700 "$root/root/.ssh"
    install -m 600 "$fleet/id.pub" "$root/root/.ssh/authorized_keys"
}

# Mounts host $1's root, an overlay over a pristine host root, and gives it
# its sshd port, its node exporter's, on 127.0.0.1 and with the textfile
# collector alone, or none, new host keys, the check's ssh key, and a
# stand-in agent and control script.
prepare_host() {
    local name=$1 dir=$scratch/hosts/$1 pristine bin
    pristine=$(checks/debian-root host "${target[$name]}")
    mkdir -p "$dir/root" "$dir/upper" "$dir/work"
    mount -t overlay "fleet-$name" -o "lowerdir=$pristine,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
    prepare_boot "$dir/root" "${target[$name]#*/}"
    configure_host "$name"
    bin=$dir/root${agent%/*}
    mkdir -p "$bin"
    cat > "$bin/agent" << 'AGENT'
#!/bin/sh
# Stand-in agent: records its arguments and its process id, then waits.
printf '%s\0' "$@" > /run/agent.args
echo $$ > /run/agent.pid
exec sleep infinity
AGENT
    cat > "$bin/startup" << 'STARTUP'
#!/bin/sh
# Stand-in control script: records its calls; "stop" ends the agent.
echo "$*" >> /run/startup-calls
if [ "$1" = stop ] && [ -s /run/agent.pid ]; then kill "$(cat /run/agent.pid)" 2> /dev/null; fi
exit 0
STARTUP
    chmod 755 "$bin/agent" "$bin/startup"
}

# Makes host $2, shut down, a copy of the root of host $1, shut down too,
# as a cloud makes a host from an image: its own sshd port and host keys
# (configure_host), nothing else changed.
clone_host() {
    local dir=$scratch/hosts/$2
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    cp -a --reflink=auto "$scratch/hosts/$1/root" "$dir/root"
    configure_host "$2"
}

# Shows host $1's root, which no init runs, to controller $2 as /roots/$1,
# for Ansible's chroot connection there, which Debian's package ansible
# brings with community.general: installed with the lists that the
# controller's cached root holds, or with lists read anew where those are
# out of date.
show_root() {
    local controller=$scratch/controller-$2/root
    mkdir -p "$controller/roots/$1"
    mountpoint -q "$controller/roots/$1" || mount --bind "$scratch/hosts/$1/root" "$controller/roots/$1"
    in_root "$controller" "test -d /usr/lib/python3/dist-packages/ansible_collections/community/general || {
        install='apt-get install -y -qq --no-install-recommends ansible'
        DEBIAN_FRONTEND=noninteractive \$install > /dev/null ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \$install > /dev/null; }
    }"
}

# Makes the run's ssh key, and prepares each host (prepare_host).
prepare_hosts() {
    local name
    ssh-keygen -q -t ed25519 -N '' -f "$fleet/id"
    for name in "${hosts[@]}"; do prepare_host "$name"; done
}

# Boots host $1 and runs until it ends; it answers over ssh some time later.
boot() {
    local dir=$scratch/hosts/$1
    enter_own_cgroup "$(cgroup_for "$dir")"
    exec systemd-nspawn --quiet --register=no --keep-unit --directory="$dir/root" \
        --machine="$1" --hostname="$1" --boot >> "$dir/console.log" 2>&1
}

# Builds the package for each target given (RELEASE/ARCH) in a fresh root
# of its release, side by side, this version and, when $later is set, that
# one too, made in a clone (checks/later-version) (build), and the collection
# (build_collection); sets $current and $collection, and deb VERSION prints
# the path of a built package's file for each target.
build_packages() {
    local build_target begin=$SECONDS
    declare -A building
    current=$(dpkg-parsechangelog -S Version)
    if [ -n "${later-}" ]; then
        git clone --quiet "$PWD" "$scratch/later"
        if [ "$(checks/later-version "$scratch/later")" != "$later" ]; then
            echo "$0: checks/later-version made another version than $later" >&2
            exit 1
        fi
    fi
    for build_target; do
        build "$build_target" > "$scratch/packages/${build_target/\//-}.log" 2>&1 &
        building[$build_target]=$!
    done
    build_collection
    for build_target; do
        if ! wait "${building[$build_target]}"; then
            tail -n 30 "$scratch/packages/${build_target/\//-}.log"
            echo "$0: the package's build on $build_target failed" >&2
            exit 1
        fi
    done
    echo "packages $current${later:+ and $later} built for $*, and the collection: $((SECONDS - begin)) s"
}

# Prints the path of the file of version $2 of the package, built on target $1 (RELEASE-ARCH).
deb() { echo "$scratch/packages/$1/yrnagentrun_$2_${1#*-}.deb"; }

# Makes the operator's key, which expires in two years, as the hosts' metrics
# say, and a stranger's, in a keyring of the run's own; sets $operator and
# $stranger to their fingerprints.
make_keys() {
    local who expires=2y
    install -d -m 700 "$GNUPGHOME"
    for who in operator stranger; do
        gpg --batch --quiet --passphrase '' --quick-gen-key "Fleet $who <$who@yrnagentrun.invalid>" ed25519 sign \
            "$expires" 2> /dev/null
        expires=never
    done
    operator=$(fingerprint_of operator) stranger=$(fingerprint_of stranger)
}

# Prints the fingerprint of the key of user $1 made by make_keys.
fingerprint_of() {
    gpg --trust-model always --no-auto-check-trustdb --with-colons --list-keys "$1@yrnagentrun.invalid" |
        awk -F: '$1 == "fpr" { print $10; exit }'
}

# Publishes into $scratch/repository with key $1 what follows, as
# scripts/publish-repository takes it; its words go to $scratch/publish.log.
publish() {
    scripts/publish-repository --key "$1" --into "$scratch/repository" "${@:2}" > /dev/null 2> "$scratch/publish.log" || {
        cat "$scratch/publish.log" >&2
        return 1
    }
}

# Publishes version $1 of the package, and what follows, with the operator's
# key: one file per architecture built, Debian 12's, for both releases.
publish_version() {
    local debs=() built
    for built in "$scratch/packages"/bookworm-*/; do
        built=${built%/}
        debs+=("$(deb "${built##*/}" "$1")")
    done
    publish "$operator" bookworm "${debs[@]}" trixie "${debs[@]}" "${@:2}"
}

# Runs aptly command $1, with the arguments that follow and each release
# after them, on the repository itself, then publishes it again with the
# operator's key: a version withdrawn or added by hand, as an operator who
# found it bad would, or one that no build made; and has
# scripts/publish-repository adopt what is then served, which its next run
# would otherwise refuse as changed since it published it.
by_hand() {
    local aptly=(aptly -config="$scratch/repository/aptly.conf") release
    for release in bookworm trixie; do
        "${aptly[@]}" repo "$1" "yrnagent-$release" "${@:2}" > /dev/null
        # The packages served are copies of aptly's pool, not links to it.
        "${aptly[@]}" publish update -force-overwrite -gpg-key="$operator" -batch -skip-contents "$release" \
            > /dev/null
    done
    publish "$operator" --adopt
}

# Publishes by hand version $1, the later version repacked for amd64 and
# arm64 with file $3 (DEBIAN/preinst, usr/sbin/YRNAgentRun) copied from $2;
# a maintainer script that the package has runs the one given first.
variant() {
    local arch unpacked
    for arch in amd64 arm64; do
        unpacked=$scratch/variant-$1-$arch
        dpkg-deb -R "$(deb "bookworm-$arch" "$later")" "$unpacked"
        cp "$2" "$unpacked.file"
        if [[ $3 == DEBIAN/* && -e $unpacked/$3 ]]; then
            tail -n +2 "$unpacked/$3" >> "$unpacked.file"
        fi
        install -m 755 "$unpacked.file" "$unpacked/$3"
        sed -i "s/^Version: .*/Version: $1/" "$unpacked/DEBIAN/control"
        (cd "$unpacked" && find usr -type f -exec md5sum {} + > DEBIAN/md5sums)
        dpkg-deb --root-owner-group -b "$unpacked" "$(deb "bookworm-$arch" "$1")" > /dev/null
    done
    by_hand add "$(deb bookworm-amd64 "$1")" "$(deb bookworm-arm64 "$1")"
}

# Serves $scratch/repository/public with nginx on $web, and hands its key to the controllers.
serve_repository() {
    cp "$public/yrnagent-archive-key.asc" "$fleet/archive-key.asc"
    mkdir -p "$scratch/nginx"
    cat > "$scratch/nginx/nginx.conf" << CONF
user root;
worker_processes 1;
daemon off;
pid $scratch/nginx/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    client_body_temp_path $scratch/nginx/body;
    server {
        listen $web;
        root $public;
    }
}
CONF
    nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e stderr > /dev/null 2> "$scratch/nginx/error.log" &
    wait_for "$patience" bash -c "exec 3<> /dev/tcp/${web%:*}/${web#*:}" 2> /dev/null
}

# What a controller holds beside a minimal Debian: its own ansible-core,
# ansible-lint, what installing the collection as the fleet guide has it
# uses, what ansible-test's sanity tests need
# (checks/ansible-test-offline), and promtool, of Debian's prometheus, whose
# server no one starts there.
controller_packages=(ansible-core ansible-lint openssh-client curl gpg gpgv shellcheck
    python3-venv python3-voluptuous python3-pycodestyle pylint yamllint prometheus)

# Makes controller $1, a fresh root of its release with the controller's
# packages, installed once for each state of the archive (checks/debian-root),
# with the fleet's folder as /fleet.
make_controller() {
    local prepared
    prepared=$(checks/debian-root minbase "$1" ". scripts/need.sh && need ${controller_packages[*]}")
    mkdir "$scratch/controller-$1"
    mount_fresh_root overlay "$prepared" "$scratch/controller-$1" "$1-$host_arch"
    mkdir "$scratch/controller-$1/root/fleet"
    mount --bind "$fleet" "$scratch/controller-$1/root/fleet"
}

# Makes the operator's folder /root/$2 on controller $1, with the settings
# (collections path $3, /root/collections by default), the pinned
# collection and the archive key, and there follows the fleet guide
# (doc/fleet.md): fetches the collection and the signed list of what is
# published, checks the list's signature and the collection's SHA-256 in
# it, and installs it.
install_collection() {
    local folder=$scratch/controller-$1/root/root/$2 name=${collection##*/}
    mkdir -p "$folder"
    printf '[defaults]\ninventory = /fleet/inventory.yml\ncollections_path = %s\n\n[ssh_connection]\npipelining = True\n' \
        "${3:-/root/collections}" > "$folder/ansible.cfg"
    printf 'collections:\n  - name: %s\n    type: file\n' "$name" > "$folder/requirements.yml"
    cp "$fleet/archive-key.asc" "$folder/yrnagent-archive-key.asc"
    in_root "$scratch/controller-$1/root" "cd /root/$2 &&
        curl -fsSO http://$web/SHA256SUMS && curl -fsSO http://$web/SHA256SUMS.asc && curl -fsSO http://$web/$name &&
        gpg --dearmor < yrnagent-archive-key.asc > yrnagent-archive-key.gpg &&
        gpgv --keyring ./yrnagent-archive-key.gpg SHA256SUMS.asc SHA256SUMS &&
        grep '  $name\$' SHA256SUMS | sha256sum --check --strict && ansible-galaxy collection install -r requirements.yml"
}
