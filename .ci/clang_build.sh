#!/usr/bin/env bash
# The extension modules built with clang and its OpenMP runtime, and the whole
# suite.
# Installs Debian's clang and libomp-dev when missing (needs root then).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

scripts/install_missing_packages.sh clang libomp-dev
venv="$ci_dir/clang/venv"
new_venv "$(python_of 3.10)" "$venv" "${BUILD_TOOLS[@]}"
CC=clang CXX=clang++ install_in_place "$venv" "$ci_dir/clang/meson"
# The build must really be clang's.
"$venv/bin/python" -c 'import json, sys
assert json.load(open(sys.argv[1]))["host"]["cpp"]["id"] == "clang"' \
    "$ci_dir/clang/meson/meson-info/intro-compilers.json"
"$venv/bin/pytest" -q -p no:cacheprovider
