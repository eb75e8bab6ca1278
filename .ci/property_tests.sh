#!/usr/bin/env bash
# The property tests of every public function at length: the "thorough"
# profile of tests/conftest.py (many thousands of examples a test) with a
# fixed seed, so that a failure found here is found again on any machine.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

venv="$ci_dir/properties/venv"
new_venv "$(python_of 3.10)" "$venv"
"$venv/bin/pip" install --quiet "$repo_root[test]"
"$venv/bin/pytest" -q -p no:cacheprovider tests/test_properties.py \
    --hypothesis-profile=thorough --hypothesis-seed=20261213
