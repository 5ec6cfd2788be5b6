# shellcheck shell=bash
# Sourced by checks/debian-root: the rules of the roots kept in
# /var/cache/yrnagentrun between runs, in one place.
#
# A root is named after the state of the archive it was made from: the
# digests that its release's InRelease gives for the Packages index of its
# architecture, checked against the archive keyring that debootstrap checks
# with. A root made from another state, or one not known to be whole, is
# never taken: it is made again. The state is read from the mirror that
# debootstrap wrote into the roots' own sources.list, its default, at most
# once an hour for a release and architecture.
#
# Beside each root, ROOT.ready, written last, holds the digest of the
# packages that dpkg says the root holds: a root without it, or holding
# other packages than it says, is half-made or was written into, and is
# made again.

root_cache=/var/cache/yrnagentrun
archive_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# Prints the state of release $2, architecture $3, in InRelease file $1: a
# digest of the lines of its SHA256 field that name the Packages index of
# $3. Fails, saying why, where the file is not signed by the archive keyring
# or names no such index.
inrelease_state() {
    local text lines=''
    if text=$(gpgv --quiet --keyring "$archive_keyring" --output - "$1" 2> /dev/null); then
        lines=$(sed -n '/^SHA256:/,/^[^ ]/p' <<< "$text" | grep -E " main/binary-$3/Packages(\.[a-z0-9]+)?$" | sort)
    fi
    if [ -z "$lines" ]; then
        echo "checks/debian-root: $1: not an InRelease of $2 signed by $archive_keyring, or it lists no Packages of $3" >&2
        return 1
    fi
    printf '%s\n' "$lines" | sha256sum | cut -c 1-12
}

# Notes state $3 as the one of release $1, architecture $2, read now.
remember_state() {
    local file=$root_cache/archive/$1-$2
    mkdir -p "${file%/*}"
    echo "$3" > "$file.$$"
    mv -f "$file.$$" "$file"
}

# Prints the state of the archive for release $1, architecture $2: the one
# noted within the hour, or else read afresh from the mirror named in the
# newest whole root of that release; prints nothing where there is no such
# root, as there is then no root to take either. Fails, saying why, where
# the mirror cannot be read or its InRelease is not the archive's.
archive_state() {
    local file=$root_cache/archive/$1-$2 marker mirror fetched state
    if [ -s "$file" ] && [ -z "$(find "$file" -mmin +60)" ]; then
        cat "$file"
        return
    fi
    marker=$(find "$root_cache" -maxdepth 1 -name "$1-*.ready" -printf '%T@ %p\n' | sort -rn | sed -n '1s/^[^ ]* //p')
    [ -n "$marker" ] || return 0
    mirror=$(awk '$1 == "deb" { print $2; exit }' "${marker%.ready}/etc/apt/sources.list")
    fetched=$(mktemp -d)
    # apt's downloads drop root's rights for user _apt, who must reach the file.
    chown _apt "$fetched" 2> /dev/null || true
    if ! /usr/lib/apt/apt-helper download-file "$mirror/dists/$1/InRelease" "$fetched/InRelease" > /dev/null 2>&1; then
        echo "checks/debian-root: cannot read $1's InRelease from $mirror, so cannot tell whether the roots kept are current" >&2
        rm -rf "$fetched"
        return 1
    fi
    state=$(inrelease_state "$fetched/InRelease" "$1" "$2") || { rm -rf "$fetched"; return 1; }
    rm -rf "$fetched"
    remember_state "$1" "$2" "$state"
    echo "$state"
}

# Prints the digest of the packages that root $1 holds, as dpkg lists them.
root_digest() {
    dpkg-query --admindir="$1/var/lib/dpkg" -W -f '${binary:Package} ${Version} ${db:Status-Abbrev}\n' |
        sha256sum | cut -c 1-64
}

# Marks root $1 whole, last of all.
mark_ready() {
    root_digest "$1" > "$1.ready.$$"
    mv -f "$1.ready.$$" "$1.ready"
}

# Succeeds where root $1 is whole: marked so, and holding what it was marked
# with. Notes its use, for prune.
root_ready() {
    [ -d "$1" ] && [ -s "$1.ready" ] && [ "$(root_digest "$1" 2> /dev/null)" = "$(cat "$1.ready")" ] &&
        touch "$1.ready"
}

# Removes root $1 and its mark; of a pristine root, the roots prepared
# from it too.
remove_root() {
    rm -rf --one-file-system "$1" "$1.ready"
    [ "${1%/*}" != "$root_cache" ] || rm -rf --one-file-system "$root_cache/prepared/${1##*/}".*
}

# Removes the roots whose names begin with $1, other than root $2, that no
# check has taken for a day, and what runs cut short left of such roots a day
# ago.
prune() {
    local marker
    for marker in "$1"*.ready; do
        if [ -e "$marker" ] && [ "${marker%.ready}" != "$2" ] && [ -n "$(find "$marker" -mmin +1440)" ]; then
            remove_root "${marker%.ready}"
        fi
    done
    find "${1%/*}" -maxdepth 1 -name "${1##*/}*partial*" -mmin +1440 \
        -exec rm -rf --one-file-system {} + 2> /dev/null || true # none, or gone meanwhile
}

# Notes in the file YRNAGENT_ROOTS_NOTES names, where it names one, that
# root $2 was made or taken from the cache ($1: made or cached): .ci/run
# gives each check its own, for its table.
note_root() {
    [ -z "${YRNAGENT_ROOTS_NOTES-}" ] || echo "$1 ${2##*/}" >> "$YRNAGENT_ROOTS_NOTES"
}
