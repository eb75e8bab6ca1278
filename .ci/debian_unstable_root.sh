#!/usr/bin/env bash
# A minimal Debian unstable root holding CPython 3.14 and 3.15 (with their
# -dev and -venv packages) and g++, for the jobs that build and test on the
# versions this machine's Debian does not have. Needs root (debootstrap,
# chroot); installs debootstrap when missing.
#
# The root lives in a cache folder kept between runs ($MORVANE_UNSTABLE_ROOT,
# by default /var/cache/morvane-ci/unstable-root) and is built anew only when
# it is incomplete or when the mirror's unstable suite offers other versions
# of the interpreters' packages than it holds. The mirror is the first one
# that the machine's apt sources name which serves the unstable suite; those
# sources stay untouched (the root's own sources name the same mirror).
#
# Usage: .ci/debian_unstable_root.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "$0 needs root (debootstrap and chroot)." >&2
    exit 1
fi

suite=unstable
root="$unstable_root"
# What the jobs in the root need: the interpreters, their headers and venv,
# a compiler for the extension modules and the tests' native drivers (g++
# brings binutils: objdump and nm), and certificates for PyPI.
interpreters=(python3.14 python3.14-dev python3.14-venv
              python3.15 python3.15-dev python3.15-venv)
wanted=("${interpreters[@]}" g++ ca-certificates)
# The suite's Release file outlives its Valid-Until date on mirrors that are
# not refreshed; its signature is still checked.
apt_options=(-o Acquire::Check-Valid-Until=false -o APT::Get::Assume-Yes=true)

# The first mirror in the machine's apt sources (one-line and deb822 forms)
# that serves the suite.
debian_mirror() {
    local uri
    for uri in $(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
                     awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
                 cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
                     awk '$1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }'); do
        if curl --silent --fail --max-time 20 --output /dev/null "${uri%/}/dists/$suite/InRelease"; then
            echo "${uri%/}"
            return
        fi
    done
    echo "None of the mirrors in /etc/apt/sources.list* serves Debian $suite." >&2
    return 1
}

# "package=version" for each interpreter package, as the root has them installed.
installed_versions() {
    chroot "$1" dpkg-query --show --showformat='${Package}=${Version}\n' "${interpreters[@]}" \
        2>/dev/null | sort
}

# The same for the versions the mirror offers now (refreshes the root's lists).
candidate_versions() {
    chroot "$1" apt-get "${apt_options[@]}" --quiet=2 update >&2
    chroot "$1" apt-cache policy "${interpreters[@]}" |
        awk '/^[^ ]/ { package = $1; sub(/:$/, "", package) } $1 == "Candidate:" { print package "=" $2 }' | sort
}

if [ -f "$root/.complete" ]; then
    held="$(installed_versions "$root")"
    offered="$(candidate_versions "$root")"
    if [ "$held" = "$offered" ]; then
        echo "Debian $suite root up to date in $root:" $held
        exit 0
    fi
    echo "Debian $suite root in $root holds" $held "; the mirror offers" $offered "; building it anew."
fi

scripts="$repo_root/scripts"
"$scripts/install_missing_packages.sh" debootstrap
mirror="$(debian_mirror)"
# Built beside the old root and swapped in only once complete, so a failed
# build leaves the cache as it was.
fresh="$root.new"
rm -rf "$fresh"
mkdir -p "$fresh"
log="$root.debootstrap.log"
echo "Debootstrapping Debian $suite from $mirror into $fresh (log: $log)"
if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${wanted[*]}")" \
        "$suite" "$fresh" "$mirror" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    exit 1
fi
chroot "$fresh" apt-get "${apt_options[@]}" --quiet=2 clean
installed_versions "$fresh"
touch "$fresh/.complete"
rm -rf "$root"
mv "$fresh" "$root"
echo "Debian $suite root ready in $root"
