"""Speed and extra peak memory of psnr on aligned batches, beside the float64
NumPy computation it replaced and scikit-image; and the speed of
morvane.metrics beside the scikit-image functions of the same names.

Run after ``pip install .``:

    python benchmarks/bench_psnr.py

Each psnr case scores 32 pairs of 1080p images; each morvane.metrics case one
pair of 1080p images, grey or colour, on one thread, scikit-image's call and
ours taking turns so that a change of the machine's load falls on both. Extra peak memory is the largest
amount of memory that NumPy and the interpreter held at once during a call,
beyond the inputs (tracemalloc, which sees NumPy's allocations). Times are the
best of several calls; the spread (worst / best) is printed beside them.
"""

import os
import time
import tracemalloc

import numpy as np
import skimage.metrics
from _timing import best_and_spread, print_table, timed_rounds
from skimage.metrics import peak_signal_noise_ratio

import morvane
import morvane.metrics

PAIRS = 32
HEIGHT, WIDTH = 1080, 1920
REPEATS = 5
METRIC_REPEATS = 11
MIB = 2**20


def float64_psnr(a, b, data_range):
    """The float64 computation psnr made before: temporaries of whole batches."""
    errors = a.astype(np.float64) - b.astype(np.float64)
    mse = np.mean(errors * errors, axis=tuple(range(1, a.ndim)))
    with np.errstate(divide="ignore"):
        return 10 * np.log10(data_range**2 / mse)


def skimage_psnr(a, b, data_range):
    return np.array([peak_signal_noise_ratio(x, y, data_range=data_range) for x, y in zip(a, b)])


def extra_peak_mib(run):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    run()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return (peak - base) / MIB


def images(rng, dtype):
    shape = (PAIRS, HEIGHT, WIDTH)
    if dtype == np.uint8:
        a = rng.integers(0, 256, size=shape, dtype=np.uint8)
        noise = rng.integers(-8, 9, size=shape, dtype=np.int16)
        return a, np.clip(a + noise, 0, 255).astype(np.uint8)
    a = rng.random(shape, dtype=np.float32).astype(dtype)
    return a, np.clip(a + rng.normal(0, 0.02, size=shape), 0, 1).astype(dtype)


def main():
    rng = np.random.default_rng(5)
    load = os.getloadavg()
    print(f"psnr of {PAIRS} pairs of {HEIGHT}x{WIDTH} images; best of {REPEATS}; "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    headers = ["images", "method", "threads", "ms", "spread", "Mpix/s", "extra MiB"]
    rows = []
    for dtype, data_range in ((np.uint8, 255), (np.float32, 1.0)):
        a, b = images(rng, dtype)
        expected = float64_psnr(a, b, data_range)
        methods = [("float64 NumPy (before)", None, lambda: float64_psnr(a, b, data_range)),
                   ("scikit-image", None, lambda: skimage_psnr(a, b, data_range))]
        methods += [("morvane.psnr", threads,
                     lambda threads=threads: morvane.psnr(a, b, data_range=data_range,
                                                          num_threads=threads))
                    for threads in (1, 2)]
        for name, threads, run in methods:
            np.testing.assert_allclose(run(), expected, rtol=1e-9)  # skimage: float32 MSE
            seconds, spread = best_and_spread(run, REPEATS)
            rows.append([np.dtype(dtype).name, name, threads or 1, f"{seconds * 1e3:.1f}",
                         f"{spread:.2f}", f"{a.size / seconds / 1e6:.0f}",
                         f"{extra_peak_mib(run):.1f}"])
    print_table(headers, rows)
    compare_metrics(rng)


def metric_calls(image_true, image_test):
    """{name: call(module)} of the functions of skimage.metrics that
    morvane.metrics has, on one image pair; morvane's on one thread."""
    def call(name, **options):
        def run(module):
            threads = {"num_threads": 1} if module is morvane.metrics else {}
            return getattr(module, name)(image_true, image_test, **options, **threads)
        return run

    return {
        "mean_squared_error": call("mean_squared_error"),
        "normalized_root_mse, euclidean": call("normalized_root_mse"),
        "normalized_root_mse, min-max": call("normalized_root_mse", normalization="min-max"),
        "normalized_root_mse, mean": call("normalized_root_mse", normalization="mean"),
        "peak_signal_noise_ratio": call("peak_signal_noise_ratio", data_range=255),
    }


def compare_metrics(rng):
    load = os.getloadavg()
    print(f"morvane.metrics (1 thread) beside skimage.metrics, one pair of uint8 1080p "
          f"images; best of {METRIC_REPEATS}, in turns; load average {load[0]:.2f} "
          f"{load[1]:.2f} {load[2]:.2f}")
    headers = ["images", "function", "skimage ms", "spread", "CPU ms", "morvane ms", "spread",
               "CPU ms", "speed-up", "by CPU time"]
    rows = []
    for kind, shape in (("grey", (HEIGHT, WIDTH)), ("colour", (HEIGHT, WIDTH, 3))):
        a = rng.integers(0, 256, size=shape, dtype=np.uint8)
        b = np.clip(a + rng.integers(-8, 9, size=shape, dtype=np.int16), 0, 255).astype(np.uint8)
        for name, call in metric_calls(a, b).items():
            np.testing.assert_allclose(call(morvane.metrics), call(skimage.metrics), rtol=1e-12)
            times = timed_rounds({module: lambda module=module: call(module)
                                  for module in (skimage.metrics, morvane.metrics)},
                                 METRIC_REPEATS, cpu_clock=time.thread_time)
            theirs, ours = (times[skimage.metrics], times[morvane.metrics])
            best = [min(wall for wall, _ in runs) for runs in (theirs, ours)]
            spread = [max(wall for wall, _ in runs) / low for runs, low in zip((theirs, ours), best)]
            best_cpu = [min(cpu for _, cpu in runs) for runs in (theirs, ours)]
            rows.append([kind, name, f"{best[0] * 1e3:.2f}", f"{spread[0]:.2f}",
                         f"{best_cpu[0] * 1e3:.2f}", f"{best[1] * 1e3:.2f}", f"{spread[1]:.2f}",
                         f"{best_cpu[1] * 1e3:.2f}", f"{best[0] / best[1]:.1f}",
                         f"{best_cpu[0] / best_cpu[1]:.1f}"])
    print_table(headers, rows)


if __name__ == "__main__":
    main()
