"""Every SIMD path of every kernel family, side by side in one run.

Run after ``pip install .``:

    python benchmarks/bench_paths.py [--rounds 5] [family ...]

The path is chosen once per process (MORVANE_SIMD), so each path runs in a
worker process of its own; the workers take turns, round after round, so that
every path sees the same load. A case is timed on one thread in the calling
thread's processor time, which the other jobs of a shared machine disturb far
less than wall time. The table gives the best round and the spread (slowest
round / best) of each path, its speed against the next narrower path, and
flags a path that is slower than a narrower one by more than the spread of
the two.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from _timing import print_table

# Narrowest first.
PATHS = ("baseline", "avx2", "avx512", "avx512vnni")
CALLS_PER_ROUND = 3
# A case whose first call takes longer is timed on one call a round.
LONG_CALL_SECONDS = 0.3


def ssd_matrix_case(count, pixels):
    def setup(rng):
        from morvane.pixelwise._kernel._difference_kernel import ssd_matrix
        flat1 = rng.integers(0, 256, (count, pixels), dtype=np.uint8)
        flat2 = rng.integers(0, 256, (count, pixels), dtype=np.uint8)
        return lambda: ssd_matrix(flat1, flat2, 1)
    return setup, count * count * pixels


def plane_sums_case(height, width):
    taps = 11

    def setup(rng):
        from morvane.structural._kernel._structure_kernels import ssim_plane_sums
        offsets = np.arange(taps) - (taps - 1) / 2
        window = np.exp(-0.5 * (offsets / 1.5) ** 2)
        window = (window / window.sum()).astype(np.float32)
        planes1 = rng.uniform(0, 255, (1, height, width)).astype(np.float32)
        planes2 = np.clip(planes1 + rng.normal(0, 20, planes1.shape), 0, 255)
        planes2 = planes2.astype(np.float32)
        return lambda: ssim_plane_sums(planes1, planes2, window, 6.5025, 58.5225, 1)
    return setup, (height - taps + 1) * (width - taps + 1)


def noisy_pair(rng, shape):
    image1 = rng.integers(0, 256, shape, dtype=np.uint8)
    image2 = np.clip(image1 + rng.normal(0, 8, shape), 0, 255).astype(np.uint8)
    return image1, image2


def float64_case(metric, height, width, **options):
    """`morvane.<metric>` (ssim or ms_ssim) on the float64 path."""
    def setup(rng):
        import morvane
        image1, image2 = noisy_pair(rng, (height, width))
        return lambda: getattr(morvane, metric)(image1, image2, num_threads=1, **options)
    return setup, height * width


def psnr_case(count, height, width):
    def setup(rng):
        import morvane
        images1, images2 = noisy_pair(rng, (count, height, width))
        return lambda: morvane.psnr(images1, images2, num_threads=1)
    return setup, count * height * width


def nearest_case(count, pixels):
    def setup(rng):
        import morvane
        images = rng.integers(0, 256, (count, pixels), dtype=np.uint8)
        return lambda: morvane.psnr_nearest(images, k=5, num_threads=1)
    # A self search sums each pair once.
    return setup, count * (count - 1) // 2 * pixels


def gradient_case(height, width, channels):
    """The gradient pass of structural_similarity(gradient=True) on uint8
    images of `channels` interleaved channels (its default uniform 7 x 7
    window with sample covariance)."""
    def setup(rng):
        from morvane._kernels import ssim_plane_gradients
        from morvane.structural.ssim import unit_scale_of
        planes1, planes2 = (np.moveaxis(image.reshape(height, width, channels), -1, 0)
                            for image in noisy_pair(rng, (height, width * channels)))
        taps = np.full(7, 1 / 7)
        c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
        return lambda: ssim_plane_gradients(planes1, planes2, taps, c1, c2, 49 / 48,
                                            unit_scale_of(255), 1)
    return setup, height * width * channels


PIXEL_PAIRS = ("G pixel-pairs/s", 1e9)
# (family, case, (unit, its scale), setup and work per call, the family's paths)
CASES = [
    ("block_ssd", "ssd_matrix, 64 x 64 of 256x256x3", PIXEL_PAIRS,
     ssd_matrix_case(64, 256 * 256 * 3), PATHS),
    ("block_ssd", "ssd_matrix, 64 x 64 of 128x256 (one block)", PIXEL_PAIRS,
     ssd_matrix_case(64, 128 * 256), PATHS),
    ("block_ssd", "ssd_matrix, 512 x 512 of 32x32", PIXEL_PAIRS,
     ssd_matrix_case(512, 32 * 32), PATHS),
    ("block_ssd", "psnr_nearest, k=5, 10000 of 32x32", PIXEL_PAIRS,
     nearest_case(10000, 32 * 32), PATHS),
    ("window_rows", "ssim_plane_sums, 1 plane 1080x1920", ("M map pixels/s", 1e6),
     plane_sums_case(1080, 1920), PATHS[:3]),
    ("accurate_rows", "ssim float64, 1 uint8 pair 1080x1920", ("M pixels/s", 1e6),
     float64_case("ssim", 1080, 1920), PATHS[:3]),
    ("accurate_rows", "ssim float64, uniform 7 x 7, 1 uint8 pair 1080x1920",
     ("M pixels/s", 1e6), float64_case("ssim", 1080, 1920, gaussian_weights=False, win_size=7),
     PATHS[:3]),
    ("accurate_rows", "ms_ssim float64, 1 uint8 pair 1080x1920", ("M pixels/s", 1e6),
     float64_case("ms_ssim", 1080, 1920), PATHS[:3]),
    ("gradient_rows", "ssim gradient, 1 uint8 pair 1080x1920", ("M pixels/s", 1e6),
     gradient_case(1080, 1920, 1), PATHS[:3]),
    ("gradient_rows", "ssim gradient, 1 uint8 pair 1080x1920x3", ("M pixels/s", 1e6),
     gradient_case(1080, 1920, 3), PATHS[:3]),
    ("squared_errors", "psnr, 8 uint8 pairs 1080x1920", ("G pixels/s", 1e9),
     psnr_case(8, 1080, 1920), PATHS[:3]),
]


def worker(families):
    """Times every case of `families` (all if empty) whose family has this
    process's path: prints a JSON object of case -> best calling-thread CPU
    seconds of a few calls."""
    path = os.environ["MORVANE_SIMD"]
    best = {}
    for family, case, _, (setup, _), paths in CASES:
        if path not in paths or families and family not in families:
            continue
        call = setup(np.random.default_rng(2024))
        start = time.thread_time()
        call()
        long_call = time.thread_time() - start > LONG_CALL_SECONDS
        seconds = []
        for _ in range(1 if long_call else CALLS_PER_ROUND):
            start = time.thread_time()
            call()
            seconds.append(time.thread_time() - start)
        best[case] = min(seconds)
    print(json.dumps(best))


def run_rounds(rounds, families):
    """case -> path -> CPU seconds of each round."""
    times = {}
    for _ in range(rounds):
        for path in PATHS:
            output = subprocess.run(
                [sys.executable, __file__, "--worker", *families], check=True, capture_output=True,
                text=True, env={**os.environ, "MORVANE_SIMD": path}).stdout
            for case, seconds in json.loads(output).items():
                times.setdefault(case, {}).setdefault(path, []).append(seconds)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", metavar="family",
                        help="kernel families to time (all by default)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        worker(arguments.families)
        return

    print(f"{len(os.sched_getaffinity(0))} cores; load average "
          f"{' '.join(f'{load:.2f}' for load in os.getloadavg())}")
    times = run_rounds(arguments.rounds, arguments.families)
    headers = ["family", "case", "path", "best", "unit", "spread", "vs narrower", ""]
    rows = []
    slower = []
    for family, case, (unit, scale), (_, work), paths in CASES:
        if case not in times:
            continue
        rates = {}
        for path in paths:
            seconds = times[case][path]
            rates[path] = (work / min(seconds) / scale, max(seconds) / min(seconds))
        for index, path in enumerate(paths):
            rate, spread = rates[path]
            narrower = paths[index - 1] if index else None
            ratio = f"{rate / rates[narrower][0]:.2f}x" if narrower else ""
            # Slower than some narrower path beyond what the rounds' spread
            # of the two explains.
            flag = ""
            for other in paths[:index]:
                other_rate, other_spread = rates[other]
                if rate * max(spread, other_spread) < other_rate:
                    flag = f"SLOWER than {other}"
                    slower.append(f"{case}: {path} slower than {other}")
                    break
            rows.append([family, case, path, f"{rate:.3g}", unit, f"{spread:.2f}", ratio, flag])
    print_table(headers, rows)
    print(f"Best of {arguments.rounds} rounds of the best of {CALLS_PER_ROUND} calls (1 call for "
          f"cases of calls over {LONG_CALL_SECONDS} s), one thread, calling-thread CPU time; "
          "spread = slowest round / best; psnr_nearest counts each pair of its self search once.")
    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())}")
    if slower:
        print("Paths slower than a narrower one:\n  " + "\n  ".join(slower))
    return 1 if slower else 0


if __name__ == "__main__":
    sys.exit(main())
