"""Speed of morvane.metrics.structural_similarity beside scikit-image's
function of the same name, on one thread.

Run after ``pip install .``:

    python benchmarks/bench_structural_similarity.py

Each case scores one pair of uint8 1080p images, grey or colour: the score
alone with scikit-image's default window (uniform 7 x 7, sample covariance)
and with the Gaussian one, the score with the map at the image's shape
(``full=True``), with the gradient (``gradient=True``) and with both. scikit-image's call and ours take turns, so that a change
of the machine's load falls on both; times are the best of several calls,
with the spread (worst / best) beside them, and the best per-thread CPU
time, steadier than wall time on a loaded machine.
"""

import os
import time

import numpy as np
import skimage.metrics
from _timing import print_table, timed_rounds

import morvane.metrics

HEIGHT, WIDTH = 1080, 1920
REPEATS = 5
CASES = {
    "score": {},
    "score, gaussian": {"gaussian_weights": True},
    "full=True": {"full": True},
    "gradient=True": {"gradient": True},
    "gradient=True, full=True": {"gradient": True, "full": True},
}


def check_agree(results):
    """Our call's score, and gradient and map where it returns them, within a
    relative 1e-10 of scikit-image's (of their largest value): both are
    float64-accurate on these images."""
    theirs, ours = (result if isinstance(result, tuple) else (result,) for result in results)
    for their_part, our_part in zip(theirs, ours, strict=True):
        assert np.abs(our_part - their_part).max() <= 1e-10 * np.abs(their_part).max()


def main():
    rng = np.random.default_rng(5)
    load = os.getloadavg()
    print(f"structural_similarity, morvane.metrics (1 thread) beside skimage.metrics, one pair "
          f"of uint8 {HEIGHT}x{WIDTH} images; best of {REPEATS}, in turns; load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    headers = ["images", "call", "skimage ms", "spread", "CPU ms", "morvane ms", "spread",
               "CPU ms", "speed-up", "by CPU time"]
    rows = []
    for kind, shape, channel_axis in (("grey", (HEIGHT, WIDTH), None),
                                      ("colour", (HEIGHT, WIDTH, 3), -1)):
        a = rng.integers(0, 256, size=shape, dtype=np.uint8)
        b = np.clip(a + rng.integers(-8, 9, size=shape, dtype=np.int16), 0, 255).astype(np.uint8)
        for name, options in CASES.items():
            calls = {
                skimage.metrics: lambda o=options: skimage.metrics.structural_similarity(
                    a, b, channel_axis=channel_axis, **o),
                morvane.metrics: lambda o=options: morvane.metrics.structural_similarity(
                    a, b, channel_axis=channel_axis, num_threads=1, **o),
            }
            check_agree([call() for call in calls.values()])
            times = timed_rounds(calls, REPEATS, cpu_clock=time.thread_time)
            theirs, ours = times[skimage.metrics], times[morvane.metrics]
            best = [min(wall for wall, _ in runs) for runs in (theirs, ours)]
            spread = [max(wall for wall, _ in runs) / low for runs, low in zip((theirs, ours), best)]
            best_cpu = [min(cpu for _, cpu in runs) for runs in (theirs, ours)]
            rows.append([kind, name, f"{best[0] * 1e3:.1f}", f"{spread[0]:.2f}",
                         f"{best_cpu[0] * 1e3:.1f}", f"{best[1] * 1e3:.1f}", f"{spread[1]:.2f}",
                         f"{best_cpu[1] * 1e3:.1f}", f"{best[0] / best[1]:.1f}",
                         f"{best_cpu[0] / best_cpu[1]:.1f}"])
    print_table(headers, rows)


if __name__ == "__main__":
    main()
