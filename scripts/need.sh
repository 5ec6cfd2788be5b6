# shellcheck shell=bash
# Sourced by the project's scripts: need PACKAGE... installs with apt-get the
# Debian packages named that are not installed yet, and only those, reading
# apt's lists anew at most once an hour for all of them.

# What the build uses, what building the Debian package needs (the README's
# own list), what the launcher's suites need but memcheck (scripts/test
# --arch-only), and what the whole test suite needs: valgrind, and the unit
# tests of the collection and of publishing's shared rules.
# shellcheck disable=SC2034 # read by the scripts that source this file
build_packages=(cmake make gcc g++ util-linux)
# shellcheck disable=SC2034
package_packages=(build-essential cmake debhelper)
# shellcheck disable=SC2034
arch_test_packages=("${build_packages[@]}" "${package_packages[@]}" git lintian mandoc man-db systemd)
# shellcheck disable=SC2034
test_packages=("${arch_test_packages[@]}" ansible-core gpg gpg-agent gpgv python3-apt python3-hypothesis python3-pytest sqv valgrind)

need() {
    local package missing=()
    for package; do
        dpkg-query -W -f '${Status}' "$package" 2> /dev/null | grep -q ' installed$' ||
            missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages (install them as root): ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    # One installation at a time, for scripts that run side by side. apt's
    # lists are read anew unless need did so within the hour, with the same
    # sources and architectures; an installation that fails with the lists
    # it had reads them anew and tries once more.
    (
        flock 9 && {
            lists_read_lately || read_lists
        } && {
            install_missing || { read_lists && install_missing; }
        }
    ) 9< /var/cache/apt
}

# Installs what building the package for architecture $1 needs, and lintian,
# which judges it: for an architecture other than this machine's, the cross
# tools and its C library too, that architecture added to dpkg first.
need_package_build() {
    if [ "$1" = "$(dpkg --print-architecture)" ]; then
        need "${package_packages[@]}" lintian
        return
    fi
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        [ "$(id -u)" -eq 0 ] || { echo "run as root: dpkg --add-architecture $1" >&2; return 1; }
        # need reads apt's lists anew for it.
        dpkg --add-architecture "$1" || return
    fi
    need "${package_packages[@]}" lintian "crossbuild-essential-$1" "libc6-dev:$1"
}

# Where need notes that it read apt's lists.
lists_stamp=/var/cache/apt/yrnagentrun-lists-read

# Succeeds when need read apt's lists within the last hour and no source
# or architecture was added or changed since.
lists_read_lately() {
    [ -e "$lists_stamp" ] && [ -z "$(find "$lists_stamp" -mmin +60)" ] &&
        [ -z "$(find /etc/apt/sources.list /etc/apt/sources.list.d /var/lib/dpkg/arch -newer "$lists_stamp" \
            2> /dev/null)" ]
}

# Reads apt's lists anew, and notes when.
read_lists() {
    apt-get update -qq && touch "$lists_stamp"
}

# Installs the packages in $missing, without those they recommend.
install_missing() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
}
