"""Speed and memory of SSIM and MS-SSIM end to end, float64 and float32 paths.

Run after ``pip install .``:

    python benchmarks/bench_accurate.py [--repeats N] [--batch 32]

Speed: four pairs of uint8 1080p photographs through ``morvane.ssim`` and
``morvane.ms_ssim`` at each precision, the float32 kernel ``ssim_plane_sums``
alone on planes already converted, and scikit-image on one pair (scaled to
four). The cases run round-robin, so that every one sees the same load; the
table gives input megapixels per second, best of N and the slowest, and the
load average before and after.

Memory: each metric on ``--batch`` pairs of uint8 1080p images, in a fresh
interpreter per case: the peak of NumPy's allocations during the call
(tracemalloc) and the growth of the process's peak resident size.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HEIGHT, WIDTH = 1080, 1920
PAIRS = 4
THREAD_COUNTS = (1, 2)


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


def run_speed(repeats):
    first, second = photographs(PAIRS)
    megapixels = first.size / 1e6
    cases = speed_cases(first, second)
    scaled = {name: (PAIRS if name.startswith("scikit-image") else 1) for name in cases}
    times = {name: [] for name in cases}
    cpu_times = {name: [] for name in cases}
    load_before = os.getloadavg()
    for _ in range(repeats):
        for name, run in cases.items():
            start, cpu_start = time.perf_counter(), time.process_time()
            run()
            times[name].append((time.perf_counter() - start) * scaled[name])
            cpu_times[name].append((time.process_time() - cpu_start) * scaled[name])
    load_after = os.getloadavg()
    print(f"Speed: {PAIRS} pairs of uint8 {WIDTH}x{HEIGHT}, input Mpix/s over {repeats} runs "
          f"(load average {load_before[0]:.1f} before, {load_after[0]:.1f} after).")
    print("The last column counts processor time instead of wall time (for all threads "
          "together), which a loaded machine disturbs less.")
    print(f"  {'':<48} {'best':>7}  {'slowest':>7}  {'per CPU s':>9}")
    for name, seconds in times.items():
        print(f"  {name:<48} {megapixels / min(seconds):7.1f}  {megapixels / max(seconds):7.1f}"
              f"  {megapixels / min(cpu_times[name]):9.1f}")
    print()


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
    for metric, keywords in [("ssim", {}), ("ssim", {"precision": "float32"}),
                             ("ms_ssim", {}), ("ms_ssim", {"precision": "float32"})]:
        source = MEMORY_PROBE.format(benchmarks=os.path.dirname(os.path.abspath(__file__)),
                                     batch=batch, metric=metric, keywords=keywords)
        completed = subprocess.run([sys.executable, "-c", source], capture_output=True,
                                   text=True, check=True)
        peaks = json.loads(completed.stdout)
        label = f"{metric} {keywords.get('precision', 'float64')}"
        print(f"  {label:<18} NumPy peak {peaks['numpy_peak'] / 2**20:8.1f}   "
              f"peak RSS growth {peaks['rss_growth'] / 2**20:8.1f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--skip-memory", action="store_true")
    arguments = parser.parse_args()
    run_speed(arguments.repeats)
    if not arguments.skip_memory:
        run_memory(arguments.batch)


if __name__ == "__main__":
    main()
