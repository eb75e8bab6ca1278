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
# A simulated install lists what it would do; "Inst name [old version] ..." is
# an upgrade of an installed package.
upgrades="$(apt-get install --simulate --no-upgrade --no-install-recommends "${missing[@]}" |
            awk '/^Inst [^ ]+ \[/ {print $2}')"
if [ -n "$upgrades" ]; then
    echo "Installing ${missing[*]} would upgrade installed packages:" $upgrades >&2
    echo "Nothing was installed; install them by hand if the upgrade is wanted." >&2
    exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install --yes --quiet --no-upgrade \
    --no-install-recommends "${missing[@]}"
