#!/usr/bin/env bash
# The README's test command on each CPython version given (X.Y ...): a fresh
# virtual environment, the package with its test extra (with the newest NumPy
# and Dask that install there), the whole suite.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

for version in "$@"; do
    echo "---- CPython $version"
    venv="$ci_dir/python$version"
    new_venv "$(python_of "$version")" "$venv"
    "$venv/bin/pip" install --quiet "$repo_root[test]" $(prerelease_requirements "$version")
    "$venv/bin/python" -m pip list 2>/dev/null | grep -E '^(numpy|dask|distributed) '
    "$venv/bin/pytest" -q -p no:cacheprovider
done
