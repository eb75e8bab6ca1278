#!/usr/bin/env bash
# An unoptimised build (-Dbuildtype=debug, assertions on) running the
# bit-exact kernel tests with each SIMD path forced on the whole process:
# every path must give the same bits at every optimisation level.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

venv="$ci_dir/debug/venv"
new_venv "$(python_of 3.10)" "$venv" "${BUILD_TOOLS[@]}"
install_in_place "$venv" "$ci_dir/debug/meson" -Dbuildtype=debug

for path in baseline avx2 avx512 avx512vnni; do
    echo "---- MORVANE_SIMD=$path"
    MORVANE_SIMD="$path" "$venv/bin/pytest" -q -p no:cacheprovider \
        tests/test_ssim_plane_sums.py tests/test_ssd_matrix.py
done
