# shellcheck shell=bash
# Sourced by the project's scripts: need PACKAGE... installs with apt-get the
# Debian packages named that are not installed yet, and only those, reading
# apt's lists anew at most once an hour for all of them.

# What the build uses, what building the Debian package needs (the README's
# own list), and what the whole test suite needs, the unit tests of the
# collection and of publishing's shared rules included.
# shellcheck disable=SC2034 # read by the scripts that source this file
build_packages=(cmake make gcc g++ util-linux)
# shellcheck disable=SC2034
package_packages=(build-essential cmake debhelper)
# shellcheck disable=SC2034
test_packages=("${build_packages[@]}" "${package_packages[@]}" ansible-core git gpg gpg-agent gpgv lintian mandoc man-db
    python3-apt python3-hypothesis python3-pytest sqv systemd valgrind)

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
