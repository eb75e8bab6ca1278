"""Speed and memory of SSIM and MS-SSIM end to end, float64 and float32 paths.

Run after ``pip install .``:

    python benchmarks/bench_accurate.py [--repeats N] [--batch 32] [--paths]

Speed: four pairs of uint8 1080p photographs through ``morvane.ssim`` (with
and without its maps, ``full=True``) and ``morvane.ms_ssim`` at each precision, the float32 kernel ``ssim_plane_sums``
alone on planes already converted, and scikit-image on one pair (scaled to
four). The cases run round-robin, so that every one sees the same load; the
table gives input megapixels per second, best of N and the slowest, per
second of processor time, and processor cycles per window position (at the
clock that ``/proc/cpuinfo`` states, or ``--clock-ghz``), and the load
average before and after. With ``--paths``, the float64 cases instead run
on every SIMD path this processor has, one process per path and round.

Memory: each metric on ``--batch`` pairs of uint8 1080p images, in a fresh
interpreter per case: the peak of NumPy's allocations during the call
(tracemalloc) and the growth of the process's peak resident size.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np
from _timing import clock_hz, print_table, timed_rounds

HEIGHT, WIDTH = 1080, 1920
PAIRS = 4
THREAD_COUNTS = (1, 2)
SIMD_PATHS = ("baseline", "avx2", "avx512", "avx512vnni")
BENCHMARKS = os.path.dirname(os.path.abspath(__file__))


def photographs(count, seed=0):
    """`count` pairs of uint8 1080p grey photographs: scikit-image's sample
    photographs tiled and cropped, the second image of each pair a brighter,
    noisy copy of the first."""
    from skimage import color, data

    sources = [data.camera(), color.rgb2gray(data.astronaut()), color.rgb2gray(data.coffee()),
               data.moon(), color.rgb2gray(data.chelsea())]
    rng = np.random.default_rng(seed)
    first = np.empty((count, HEIGHT, WIDTH), np.uint8)
    second = np.empty_like(first)
    # One image at a time, so that making them leaves the peak resident
    # size of the process (which the memory probe measures) near the inputs.
    for n in range(count):
        source = np.asarray(sources[n % len(sources)], dtype=np.float64)
        if source.max() <= 1:
            source = source * 255
        reps = (-(-HEIGHT // source.shape[0]), -(-WIDTH // source.shape[1]))
        first[n] = np.tile(source, reps)[:HEIGHT, :WIDTH]
        noise = rng.normal(0, 8, first[n].shape)
        second[n] = np.clip(first[n] * 0.9 + 20 + noise, 0, 255)
    return first, second


def speed_cases(first, second):
    import morvane
    from morvane.structural import ssim as ssim_module
    from morvane.structural._kernel._structure_kernels import ssim_plane_sums
    from skimage.metrics import structural_similarity

    window = ssim_module.gaussian_window(11, 1.5)
    planes1 = (first * np.float32(1 / 256)).astype(np.float32)
    planes2 = (second * np.float32(1 / 256)).astype(np.float32)
    cases = {}
    for threads in THREAD_COUNTS:
        cases[f"ssim float64, {threads} thread(s)"] = lambda t=threads: morvane.ssim(
            first, second, num_threads=t)
        cases[f"ssim float64 full=True, {threads} thread(s)"] = lambda t=threads: morvane.ssim(
            first, second, full=True, num_threads=t)
        cases[f"ssim float32, {threads} thread(s)"] = lambda t=threads: morvane.ssim(
            first, second, precision="float32", num_threads=t)
        cases[f"ssim_plane_sums kernel, {threads} thread(s)"] = (
            lambda t=threads: ssim_plane_sums(planes1, planes2, window, 1e-4, 1e-3, t))
        cases[f"ms_ssim float64, {threads} thread(s)"] = lambda t=threads: morvane.ms_ssim(
            first, second, num_threads=t)
        cases[f"ms_ssim float32, {threads} thread(s)"] = lambda t=threads: morvane.ms_ssim(
            first, second, precision="float32", num_threads=t)
    # scikit-image, the float64 reference of the same definition (Gaussian
    # window, population moments), on one pair: its time counts four times.
    cases["scikit-image structural_similarity, 1 thread"] = lambda: PAIRS * [
        structural_similarity(first[0], second[0], data_range=255, gaussian_weights=True,
                              sigma=1.5, use_sample_covariance=False)][0] and None
    return cases


def float64_cases(first, second):
    import morvane
    import morvane.metrics

    cases = {}
    for threads in THREAD_COUNTS:
        for name, metric, keywords in [("ssim", morvane.ssim, {}),
                                       ("ssim full=True", morvane.ssim, {"full": True}),
                                       ("ms_ssim", morvane.ms_ssim, {})]:
            cases[f"{name} float64, {threads} thread(s)"] = (
                lambda m=metric, k=keywords, t=threads: m(first, second, **k, num_threads=t))
        # The gradient pass (and the score it comes with), pair by pair.
        cases[f"structural_similarity gradient=True, {threads} thread(s)"] = (
            lambda t=threads: [morvane.metrics.structural_similarity(
                x, y, gaussian_weights=True, gradient=True, num_threads=t)
                for x, y in zip(first, second)])
    return cases


def print_speed(timings, repeats, load_before, clock_hz):
    """One row per case of {case: [(wall seconds, processor seconds)]}: best
    and slowest Mpix/s, Mpix per processor second, and processor cycles per
    window position (all threads together)."""
    megapixels = PAIRS * HEIGHT * WIDTH / 1e6
    positions = PAIRS * (HEIGHT - 10) * (WIDTH - 10)
    print(f"Speed: {PAIRS} pairs of uint8 {WIDTH}x{HEIGHT}, input Mpix/s over {repeats} runs "
          f"(load average {load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after; "
          f"cycles at {clock_hz / 1e9:.2f} GHz).")
    print("Processor time (all threads together) is disturbed less by a loaded machine "
          "than wall time.")
    rows = []
    for name, runs in timings.items():
        walls, cpus = [wall for wall, _ in runs], [cpu for _, cpu in runs]
        rows.append([name, f"{megapixels / min(walls):.1f}", f"{megapixels / max(walls):.1f}",
                     f"{megapixels / min(cpus):.1f}", f"{clock_hz * min(cpus) / positions:.2f}"])
    print_table(["case", "best", "slowest", "per CPU s", "cycles/position"], rows)


def run_speed(repeats, clock_hz):
    first, second = photographs(PAIRS)
    cases = speed_cases(first, second)
    load_before = os.getloadavg()
    timings = timed_rounds(cases, repeats)
    # scikit-image ran on one pair of the four.
    for name in timings:
        if name.startswith("scikit-image"):
            timings[name] = [(wall * PAIRS, cpu * PAIRS) for wall, cpu in timings[name]]
    print_speed(timings, repeats, load_before, clock_hz)


PATH_ROUND = """
import json, sys
sys.path.insert(0, {benchmarks!r})
from _timing import timed_rounds
from bench_accurate import PAIRS, float64_cases, photographs
first, second = photographs(PAIRS)
cases = float64_cases(first, second)
timed_rounds(cases, 1)  # warm-up
print(json.dumps({{name: runs[0] for name, runs in timed_rounds(cases, 1).items()}}))
"""


def run_paths(repeats, clock_hz):
    """The float64 cases on every SIMD path, a fresh process per path and round,
    the paths round-robin."""
    from morvane import _kernels

    widest = _kernels.__simd_path__
    paths = SIMD_PATHS[:SIMD_PATHS.index(widest) + 1]
    source = PATH_ROUND.format(benchmarks=BENCHMARKS)
    timings = {}
    load_before = os.getloadavg()
    for _ in range(repeats):
        for path in paths:
            # From the benchmarks' folder: `python -c` puts the working
            # folder first on the path, where the repository's root would
            # shadow the installed package.
            completed = subprocess.run([sys.executable, "-c", source], capture_output=True,
                                       text=True, check=True, cwd=BENCHMARKS,
                                       env={**os.environ, "MORVANE_SIMD": path})
            for name, timing in json.loads(completed.stdout).items():
                timings.setdefault(f"{name}, {path}", []).append(timing)
    print_speed(timings, repeats, load_before, clock_hz)


MEMORY_PROBE = """
import json, resource, sys, tracemalloc
import numpy as np
sys.path.insert(0, {benchmarks!r})
from bench_accurate import photographs
import morvane

first, second = photographs({batch})
metric = getattr(morvane, {metric!r})
metric(first[:1], second[:1], **{keywords!r})  # imports, first-call caches
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
metric(first, second, **{keywords!r})
numpy_peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - baseline
print(json.dumps({{"numpy_peak": numpy_peak, "rss_growth": grown * 1024}}))
"""


def run_memory(batch):
    input_mib = 2 * batch * HEIGHT * WIDTH / 2**20
    print(f"Memory: {batch} pairs of uint8 {WIDTH}x{HEIGHT} ({input_mib:.0f} MiB of input), "
          "MiB above the inputs")
    for metric, keywords in [("ssim", {}), ("ssim", {"full": True}),
                             ("ssim", {"precision": "float32"}),
                             ("ms_ssim", {}), ("ms_ssim", {"precision": "float32"})]:
        source = MEMORY_PROBE.format(benchmarks=BENCHMARKS,
                                     batch=batch, metric=metric, keywords=keywords)
        completed = subprocess.run([sys.executable, "-c", source], capture_output=True,
                                   text=True, check=True, cwd=BENCHMARKS)
        peaks = json.loads(completed.stdout)
        label = f"{metric} {keywords.get('precision', 'float64')}"
        if keywords.get("full"):
            label += " full=True"
        print(f"  {label:<24} NumPy peak {peaks['numpy_peak'] / 2**20:8.1f}   "
              f"peak RSS growth {peaks['rss_growth'] / 2**20:8.1f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--paths", action="store_true",
                        help="time the float64 cases on every SIMD path instead")
    parser.add_argument("--clock-ghz", type=float,
                        help="the processor clock, for cycles (default: /proc/cpuinfo's)")
    arguments = parser.parse_args()
    clock = arguments.clock_ghz * 1e9 if arguments.clock_ghz else clock_hz()
    if arguments.paths:
        run_paths(arguments.repeats, clock)
        return
    run_speed(arguments.repeats, clock)
    if not arguments.skip_memory:
        run_memory(arguments.batch)


if __name__ == "__main__":
    main()
