#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet, and
# nothing else: no package already on the machine is upgraded, not even as a
# dependency of a new one. When the new packages would need an upgrade, it
# names the packages and installs nothing.
#
# Needs root (apt-get install), but only when a package is missing; without
# root it names the missing packages and the command that installs them.
#
# Usage: scripts/install_missing_packages.sh PACKAGE...
set -euo pipefail

missing=()
for package in "$@"; do
    status="$(dpkg-query --show --showformat='${db:Status-Status}' "$package" 2>/dev/null || true)"
    if [ "$status" != "installed" ]; then
        missing+=("$package")
    fi
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Installing them needs root: sudo $0 ${missing[*]}" >&2
    exit 1
fi

apt-get update -qq
# A simulated install lists what it would do: "Inst name [old version] ..." is
# an upgrade of an installed package, "Inst name (version ..." a new one.
simulate() {
    apt-get install --simulate --no-upgrade --no-install-recommends "$@"
}
# The source package of binary package $1 (its own name when it has no other).
source_of() {
    apt-cache show --no-all-versions "$1" 2>/dev/null |
        awk -v name="$1" '/^Source:/ && !found {source = $2; found = 1}
                          END {print found ? source : name}'
}
plan="$(simulate "${missing[@]}")"

# Binary packages built from one source must have one version (libc6-i386
# and libc6): a new one whose newest version needs an upgrade of an installed
# sibling is asked for at the sibling's installed version instead.
declare -A installed_version
while read -r name version; do
    installed_version["$(source_of "$name")"]="$version"
done < <(awk '/^Inst [^ ]+ \[/ {print $2, substr($3, 2, length($3) - 2)}' <<<"$plan")
pinned=()
if [ "${#installed_version[@]}" -gt 0 ]; then
    for name in $(awk '/^Inst [^ ]+ \(/ {print $2}' <<<"$plan"); do
        version="${installed_version["$(source_of "$name")"]:-}"
        if [ -n "$version" ]; then
            pinned+=("$name=$version")
        fi
    done
    if [ "${#pinned[@]}" -gt 0 ]; then
        plan="$(simulate "${missing[@]}" "${pinned[@]}" 2>/dev/null || true)"
    fi
fi

if ! grep -q '^Inst ' <<<"$plan"; then
    echo "apt finds no way to install ${missing[*]} at versions that match the installed ones" \
        "(${pinned[*]}); nothing was installed." >&2
    exit 1
fi
upgrades="$(awk '/^Inst [^ ]+ \[/ {print $2}' <<<"$plan")"
if [ -n "$upgrades" ]; then
    echo "Installing ${missing[*]} would upgrade installed packages:" $upgrades >&2
    echo "Nothing was installed; install them by hand if the upgrade is wanted." >&2
    exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install --yes --quiet --no-upgrade \
    --no-install-recommends "${missing[@]}" "${pinned[@]}"
