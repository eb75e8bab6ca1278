#!/usr/bin/env bash
# Runs a CI job script in a chroot of the Debian unstable root
# (.ci/debian_unstable_root.sh, run first), for the CPython versions this
# machine's Debian does not have (3.14, 3.15). Needs root (chroot, mount).
#
# The root gets a fresh copy of the files git tracks in the source tree (no
# build or virtual environment of the host), of this run alone and removed
# after it, and the job runs there from its top, with the root's interpreters on PATH and PyPI reached as the host
# reaches it. The mounts the jobs need (/proc, /sys, /dev) live in a mount
# namespace of their own, so the host never sees them, and are unmounted on
# every exit all the same.
#
# Usage: .ci/in_unstable_root.sh JOB [ARGUMENT...]
#   e.g. .ci/in_unstable_root.sh .ci/python_versions.sh 3.14 3.15
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "$0 needs root (chroot and mount)." >&2
    exit 1
fi
if [ -z "${MORVANE_IN_MOUNT_NAMESPACE:-}" ]; then
    "$repo_root/.ci/debian_unstable_root.sh"
    MORVANE_IN_MOUNT_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

root="$unstable_root"
source_copy="/ci/source-$$"
mounts=()
clean_up() {
    local index
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        umount --recursive --lazy "${mounts[index]}" || true
    done
    rm -rf "${root:?}$source_copy"
}
trap clean_up EXIT
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount --rbind /sys "$root/sys" && mounts+=("$root/sys")
mount --rbind /dev "$root/dev" && mounts+=("$root/dev")

# Name resolution and TLS trust for PyPI as the host's: its certificate
# bundle may hold authorities that Debian's does not (a local proxy's).
cp --dereference /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/ci"
cp --dereference /etc/ssl/certs/ca-certificates.crt "$root/ci/host-certificates.crt"

mkdir -p "$root$source_copy"
git -C "$repo_root" ls-files -z | tar --create -C "$repo_root" --null --files-from=- |
    tar --extract -C "$root$source_copy"

# A clean environment but for what the jobs read.
chroot "$root" /usr/bin/env --ignore-environment HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin SSL_CERT_FILE=/ci/host-certificates.crt \
    PIP_CERT=/ci/host-certificates.crt ${CI:+CI="$CI"} \
    /bin/bash -c 'cd "$0" && exec "$@"' "$source_copy" "$@"
