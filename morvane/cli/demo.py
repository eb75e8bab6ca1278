"""The built-in example: a synthetic image scored against a distorted copy,
then the throughput of the default SSIM path and of the SSD kernel, beside
the machine's load."""

import math
import os
import sys
import time

import numpy as np

import morvane
from morvane import _kernels
from morvane._arguments import thread_count
from morvane.cli.images import Frame
from morvane.cli.inputs import Item
from morvane.cli.reports import Report, write_text
from morvane.cli.scoring import METRICS, Scoring, columns, score_batch
from morvane.pixelwise._kernel import _difference_kernel

DEMO_SIZE = 512
TIMING_REPEATS = 3


def run_demo():
    """Scores the built-in pair, then prints each kernel's throughput."""
    reference, distorted = demo_pair()
    print(f"morvane {morvane.__version__}: a {DEMO_SIZE}x{DEMO_SIZE} test pattern "
          "against a blurred, noisy copy")
    scoring = Scoring(tuple(metric.key for metric in METRICS))
    item = Item("demo", 0, Frame((reference,), 255.0, None), Frame((distorted,), 255.0, None),
                255.0)
    scores, = score_batch([item], scoring, notes=set())
    write_text(Report(columns(scoring.metrics), [(item.name, 0, scores)], scores, {}, [], []),
               sys.stdout)
    threads = thread_count(None)
    print(f"\nThroughput with num_threads={threads}, load average "
          f"{os.getloadavg()[0]:.2f} (other processes share the cores):")
    time_ssim(reference, distorted, threads)
    time_difference_kernel(np.random.default_rng(11), threads)


def demo_pair():
    """The built-in example: a structured uint8 image and a distorted copy,
    the same on every run."""
    reference = structured_image(DEMO_SIZE)
    return reference, distort(reference, np.random.default_rng(7))


def structured_image(size):
    """A deterministic uint8 image with smooth ramps, rings of rising frequency
    and sharp edges: structure at every scale SSIM looks at."""
    y, x = np.mgrid[0:size, 0:size] / size
    ramps = 0.45 * x + 0.25 * y
    radius = np.hypot(x - 0.5, y - 0.5)
    rings = 0.2 * np.cos(2 * np.pi * 60 * radius**2) * (radius < 0.45)
    checkers = 0.25 * (((x * 16).astype(int) + (y * 16).astype(int)) % 2) * (x > 0.75) * (y < 0.25)
    bar = 0.3 * ((np.abs(x - 0.2) < 0.04) & (y > 0.6))
    pixels = np.clip(ramps + rings + checkers + bar, 0.0, 1.0) * 255
    return np.round(pixels).astype(np.uint8)


def distort(image, rng):
    """`image` blurred by a 5 x 5 binomial filter, plus Gaussian noise of
    standard deviation 6, back in uint8."""
    blurred = blur_columns(blur_columns(image.astype(np.float64)).T).T
    noisy = blurred + rng.normal(0.0, 6.0, size=image.shape)
    return np.clip(np.round(noisy), 0, 255).astype(np.uint8)


def blur_columns(image):
    """Every column of a 2-D image filtered by the taps 1 4 6 4 1 / 16, the
    edge samples repeated beyond the border."""
    padded = np.pad(image, ((2, 2), (0, 0)), mode="edge")
    height = len(image)
    return sum(tap / 16 * padded[shift:shift + height]
               for shift, tap in enumerate((1, 4, 6, 4, 1)))


def best_seconds(run):
    """The shortest wall time of a few calls of run(), after a warm-up call."""
    run()
    best = math.inf
    for _ in range(TIMING_REPEATS):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def time_ssim(reference, distorted, threads):
    """Prints the input pixels per second of `morvane.ssim`, its default
    float64 path, on 8 copies of the demo pair."""
    planes = 8
    batch1 = np.ascontiguousarray(np.broadcast_to(reference, (planes, *reference.shape)))
    batch2 = np.ascontiguousarray(np.broadcast_to(distorted, batch1.shape))
    seconds = best_seconds(lambda: morvane.ssim(batch1, batch2, num_threads=threads))
    height, width = reference.shape
    print(f"  ssim (float64)   {_kernels.__simd_path__:<10} "
          f"{batch1.size / seconds / 1e6:8.1f} Mpix/s    "
          f"image pixels, {planes} pairs of {height}x{width}")


def time_difference_kernel(rng, threads):
    """Prints the pixel pairs per second of `ssd_matrix` on two batches of
    32 random 256 x 256 uint8 images."""
    count, pixels = 32, 256 * 256
    flat1 = rng.integers(0, 256, size=(count, pixels), dtype=np.uint8)
    flat2 = rng.integers(0, 256, size=(count, pixels), dtype=np.uint8)
    seconds = best_seconds(lambda: _difference_kernel.ssd_matrix(flat1, flat2, threads))
    print(f"  ssd_matrix       {_difference_kernel.__simd_path__:<10} "
          f"{count * count * pixels / seconds / 1e9:8.2f} Gpairs/s  "
          f"pixel pairs, {count} x {count} images of 256x256")
