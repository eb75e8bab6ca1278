#!/usr/bin/env bash
# The C++ sources compiled for aarch64 by Debian's cross compiler: the
# modules through the package's own build, with a meson cross file (the build
# leaves the x86-64 units out on other machines), and on their own the fuzzer
# and the native test drivers, save the one that holds the x86-64 row kernels
# to the portable ones. Installs g++-aarch64-linux-gnu when missing (needs
# root then).
#
# No aarch64 CPython is at hand: the build machine's CPython 3.10 headers
# stand in (same data model, LP64 little-endian). This shows the sources
# compile and link for aarch64; it runs nothing there.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

scripts/install_missing_packages.sh g++-aarch64-linux-gnu
work="$ci_dir/aarch64"
rm -rf "$work"
mkdir -p "$work"
python="$(python_of 3.10)"
new_venv "$python" "$work/venv" meson ninja

cat >"$work/cross.ini" <<CROSS
[binaries]
cpp = 'aarch64-linux-gnu-g++'
ar = 'aarch64-linux-gnu-ar'
strip = 'aarch64-linux-gnu-strip'
python = '$python'

[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'armv8-a'
endian = 'little'
CROSS
PATH="$work/venv/bin:$PATH"
meson setup --cross-file "$work/cross.ini" "$work/meson" "$repo_root"
ninja -C "$work/meson"

# The modules built are aarch64 code.
for module in $(find "$work/meson" -name '*.so'); do
    aarch64-linux-gnu-readelf --file-header "$module" | grep -q 'Machine: *AArch64'
    echo "aarch64: ${module#"$work/meson/"}"
done

for source in fuzz/format_match_fuzzer.cpp tests/native/format_match_driver.cpp \
              tests/native/portable_kernels_driver.cpp; do
    aarch64-linux-gnu-g++ -std=c++17 -Wall -Wextra -I "$repo_root" -c "$source" \
        -o "$work/$(basename "$source" .cpp).o"
    echo "aarch64: $source"
done
