"""Time `morvane compare` on a pair of 1080p videos it encodes itself.

    python benchmarks/bench_video.py [--frames 300] [--repeats 3] [--threads N] [--all-planes]

A synthetic clip (a textured scene panning and brightening) is encoded
twice with libx264, nearly losslessly as the reference and at a high CRF as
the distorted copy. Each line of the table times one whole command run
(decoding both files, scoring every frame pair), best of the repeats, with
the worst over the best; the first line decodes without scoring, the floor
every run stands on, and the last scores a few frames' luma with
scikit-image for scale. The machine's load average is printed alongside:
on a shared machine, compare lines of one run only.
"""

import argparse
import contextlib
import io
import os
import tempfile
import time
from pathlib import Path

import av
import numpy as np
from _timing import best_and_spread

from morvane.cli import main
from morvane.cli.video import VideoReader

WIDTH, HEIGHT, RATE = 1920, 1080, 25
QUALITIES = {"reference.mp4": 4, "distorted.mp4": 32}  # x264 CRF of each file
SKIMAGE_FRAMES = 10


def synthetic_frames(count, seed=1):
    """Frames of a panning, slowly brightening texture of shapes at many scales."""
    rng = np.random.default_rng(seed)
    texture = np.zeros((HEIGHT + 64, WIDTH + 4 * count), np.float32)
    for size in (3, 9, 27, 81):
        blocks = rng.normal(0, 40 / size**0.3, (texture.shape[0] // size + 1,
                                                texture.shape[1] // size + 1))
        texture += np.kron(blocks, np.ones((size, size), np.float32))[:texture.shape[0],
                                                                       :texture.shape[1]]
    for index in range(count):
        window = texture[index % 64:index % 64 + HEIGHT, 4 * index:4 * index + WIDTH]
        grey = np.clip(110 + 0.1 * index + window, 0, 255).astype(np.uint8)
        yield np.dstack([grey, np.roll(grey, 7, axis=1), np.roll(grey, 7, axis=0)])


def encode(path, count, crf):
    with av.open(str(path), "w") as container:
        stream = container.add_stream("libx264", rate=RATE,
                                      options={"crf": str(crf), "preset": "ultrafast"})
        stream.width, stream.height, stream.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        for pixels in synthetic_frames(count):
            container.mux(stream.encode(av.VideoFrame.from_ndarray(pixels, format="rgb24")))
        container.mux(stream.encode())


def decode_only(paths):
    for path in paths:
        reader = VideoReader(path, all_planes=False)
        try:
            for _ in reader.frames():
                pass
        finally:
            reader.close()


def run_command(*arguments):
    with contextlib.redirect_stdout(io.StringIO()):
        status = main([str(argument) for argument in arguments])
    assert status == 0, status


def skimage_luma_ssim(paths):
    from skimage.metrics import structural_similarity

    readers = [VideoReader(path, all_planes=False) for path in paths]
    try:
        for index, (first, second) in enumerate(zip(*(reader.frames() for reader in readers))):
            if index == SKIMAGE_FRAMES:
                break
            structural_similarity(first.parts[0], second.parts[0], data_range=255,
                                  gaussian_weights=True, sigma=1.5,
                                  use_sample_covariance=False)
    finally:
        for reader in readers:
            reader.close()


def main_benchmark():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--all-planes", action="store_true",
                        help="also time scoring every plane")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        paths = [Path(folder) / name for name in QUALITIES]
        start = time.perf_counter()
        for path, crf in zip(paths, QUALITIES.values()):
            encode(path, options.frames, crf)
        print(f"encoded 2 x {options.frames} frames of {WIDTH}x{HEIGHT} in "
              f"{time.perf_counter() - start:.1f} s; load average {os.getloadavg()[0]:.2f}, "
              f"{options.threads} threads")
        threads = ("--threads", options.threads)
        cases = {
            "decode only": lambda: decode_only(paths),
            "compare --metrics psnr": lambda: run_command(*paths, "--metrics", "psnr", *threads),
            "compare --metrics ssim": lambda: run_command(*paths, "--metrics", "ssim", *threads),
            "compare (ssim, ms-ssim, psnr)": lambda: run_command(*paths, *threads),
        }
        if options.all_planes:
            cases["compare --planes all"] = lambda: run_command(*paths, "--planes", "all",
                                                                *threads)
        print(f"{'':32}{'best s':>8}{'worst/best':>11}{'frames/s':>10}")
        for name, run in cases.items():
            best, spread = best_and_spread(run, options.repeats)
            print(f"{name:32}{best:8.2f}{spread:11.2f}{options.frames / best:10.1f}")
        frames = min(SKIMAGE_FRAMES, options.frames)
        best, spread = best_and_spread(lambda: skimage_luma_ssim(paths), options.repeats)
        print(f"{f'scikit-image SSIM, {frames} frames':32}{best:8.2f}{spread:11.2f}"
              f"{frames / best:10.1f}")
        print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main_benchmark()
