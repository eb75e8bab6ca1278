#!/usr/bin/env bash
# An unoptimised build (-Dbuildtype=debug, assertions on) running the
# kernel tests with each SIMD path forced on the whole process:
# every path must give the same bits at every optimisation level.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

venv="$ci_dir/debug/venv"
new_venv "$(python_of 3.10)" "$venv" "${BUILD_TOOLS[@]}"
install_in_place "$venv" "$ci_dir/debug/meson" -Dbuildtype=debug

only_once=()
for path in baseline avx2 avx512 avx512vnni; do
    echo "---- MORVANE_SIMD=$path"
    MORVANE_SIMD="$path" "$venv/bin/pytest" -q -p no:cacheprovider "${only_once[@]}" \
        tests/test_ssim_plane_sums.py tests/test_ssd_matrix.py \
        tests/test_accurate_ssim.py tests/test_error_kernels.py \
        tests/test_kernel_harness.py tests/test_own_functions.py
    # The tests of the portable kernels compile and run native drivers of
    # their own, which neither this build nor the forced path touches.
    only_once=(-k "not portable")
done
# Unoptimised code calls what a release build inlines: no instruction of a
# wider set may be reachable from a baseline kernel.
"$venv/bin/pytest" -q -p no:cacheprovider tests/test_instruction_sets.py
