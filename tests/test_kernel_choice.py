"""Each kernel family's chooser lists its units from the baseline up and
table_for() picks one per SIMD path: the widest unit the path may run, so
that a path without a unit of its own runs the next narrower one. A wrong
pick gives the same bits, only slower, so no test of the results sees it."""

import shutil
import subprocess

import pytest

from conftest import REPO_ROOT, compile_native_driver

# Picks on the baseline, avx2, avx512 and avx512vnni paths.
EXPECTED_PICKS = {
    "baseline_only": ["baseline", "baseline", "baseline", "baseline"],
    "up_to_avx512": ["baseline", "avx2", "avx512", "avx512"],
    "up_to_vnni": ["baseline", "avx2", "avx512", "avx512vnni"],
    "without_avx2": ["baseline", "baseline", "avx512", "avx512"],
}


def test_every_path_runs_the_widest_unit_it_may(tmp_path):
    if shutil.which("g++") is None:
        pytest.skip("g++ is needed to build the kernel-choice driver")
    driver = tmp_path / "kernel_choice_driver"
    compile_native_driver([REPO_ROOT / "tests" / "native" / "kernel_choice_driver.cpp"], driver)
    output = subprocess.run([str(driver)], capture_output=True, text=True, check=True).stdout
    picks = {name: rest for name, *rest in map(str.split, output.splitlines())}
    assert picks == EXPECTED_PICKS
