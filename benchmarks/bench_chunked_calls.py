"""The cost of calling the float32 SSIM and SSD kernels in chunks.

Run after ``pip install .``:

    python benchmarks/bench_chunked_calls.py [--repeats N]

`morvane.ssim(precision="float32")`, `morvane.ms_ssim(precision="float32")`
and `morvane.psnr_matrix` call their kernel a chunk at a time, so that Ctrl-C
is seen between calls and memory stays within a chunk beyond the result.
Each is timed beside the same work done in one kernel call (the whole batch
converted, then scored at once), round-robin so that both see the same
load: best of N, the slowest as a multiple of the best, and the peak of
NumPy's allocations of one run.
"""

import argparse
import os
import sys
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _timing import print_table, wall_times  # noqa: E402

import morvane  # noqa: E402
from morvane.pixelwise.psnr import decibels  # noqa: E402
from morvane.pixelwise._kernel._difference_kernel import ssd_matrix  # noqa: E402
from morvane.structural import ssim as ssim_module  # noqa: E402
from morvane.structural._kernel._structure_kernels import ssim_plane_sums  # noqa: E402


def float32_in_one_call(a, b, scales, threads):
    """The float32 path as one kernel call per scale on the whole batch."""
    window = ssim_module.gaussian_window(11, 1.5)
    scale = 2.0**-8
    planes1, planes2 = (np.multiply(x, np.float32(scale), dtype=np.float32) for x in (a, b))
    c1, c2 = (0.01 * 255 * scale) ** 2, (0.03 * 255 * scale) ** 2
    for level in range(scales):
        if level:
            planes1, planes2 = ssim_module._halve(planes1), ssim_module._halve(planes2)
        ssim_plane_sums(planes1, planes2, window, c1, c2, threads)


def psnr_matrix_in_one_call(batch1, batch2, threads):
    pixels = batch1[0].size
    return decibels(255.0, ssd_matrix(batch1.reshape(len(batch1), pixels),
                                      batch2.reshape(len(batch2), pixels), threads), pixels)


def cases(threads):
    rng = np.random.default_rng(0)
    frames = rng.integers(0, 256, (2, 16, 1080, 1920), dtype=np.uint8)
    thumbs = rng.integers(0, 256, (2, 64, 128, 128), dtype=np.uint8)
    small = rng.integers(0, 256, (3000, 16, 16), dtype=np.uint8)
    return {
        "ssim float32, 16 pairs 1080p, chunked": lambda: morvane.ssim(
            *frames, precision="float32", num_threads=threads),
        "ssim float32, 16 pairs 1080p, one call": lambda: float32_in_one_call(
            *frames, 1, threads),
        "ms_ssim float32, 64 pairs 128x128, chunked": lambda: morvane.ms_ssim(
            *thumbs, precision="float32", num_threads=threads, weights=(0.5, 0.5)),
        "ms_ssim float32, 64 pairs 128x128, one call": lambda: float32_in_one_call(
            *thumbs, 2, threads),
        "psnr_matrix, 3000 x 3000 of 16x16, chunked": lambda: morvane.psnr_matrix(
            small, small, num_threads=threads),
        "psnr_matrix, 3000 x 3000 of 16x16, one call": lambda: psnr_matrix_in_one_call(
            small, small, threads),
    }


def peak_bytes(run):
    tracemalloc.start()
    run()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    arguments = parser.parse_args()
    print(f"load average before: {os.getloadavg()}")
    runs = cases(arguments.threads)
    times = {name: [] for name in runs}
    for _ in range(arguments.repeats):
        for name, run in runs.items():
            times[name] += wall_times(run, 1)
    rows = [(name, f"{min(seconds) * 1e3:.1f}", f"{max(seconds) / min(seconds):.2f}",
             f"{peak_bytes(runs[name]) / 2**20:.1f}") for name, seconds in times.items()]
    print(f"{arguments.threads} thread(s), best of {arguments.repeats}")
    print_table(["case", "best ms", "slowest / best", "peak MiB"], rows)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
