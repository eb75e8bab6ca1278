"""Time `morvane compare` on a pair of 1080p videos it encodes itself, beside
decoding alone and FFmpeg's psnr and ssim filters; then per-frame metric
calls on 2 threads against 1, with the other core kept busy.

    python benchmarks/bench_video.py [--frames 150] [--repeats 3] [--threads N]
                                     [--all-planes] [--calls 30]

FFmpeg's filters need the ffmpeg program (scripts/bench_video.sh installs
Debian's where it is missing); without it their lines are left out.

A synthetic clip (a textured scene panning and brightening) is encoded
twice with libx264, nearly losslessly as the reference and at a high CRF as
the distorted copy. Each line of the first table times one whole run
(decoding both files, pairing and scoring every frame pair); the cases run
in turn, once per round, so that a change of load falls on all of them, and
the table gives the best wall time, the worst over the best, the frame pairs
per second of the best run, the processor time of that run (every thread,
FFmpeg's included) and the rate against decoding alone. The OpenMP wait
policy is passive, as the command sets it. The machine's load average is
printed before and after: on a shared machine, compare lines of one run only.
"""

import argparse
import contextlib
import io
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# As the command runs: set before the OpenMP runtime loads with the kernels.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import av  # noqa: E402
import numpy as np  # noqa: E402
from _timing import timed_rounds  # noqa: E402

import morvane  # noqa: E402
from morvane.cli import main  # noqa: E402
from morvane.cli.inputs import open_comparison  # noqa: E402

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
    """Decodes and pairs both files as the command does, without scoring."""
    comparison = open_comparison(*paths)
    for _ in comparison.items:
        pass


def run_command(*arguments):
    with contextlib.redirect_stdout(io.StringIO()):
        status = main([str(argument) for argument in arguments])
    assert status == 0, status


def run_ffmpeg(paths, filter_name, threads):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", str(threads),
                    "-i", str(paths[1]), "-threads", str(threads), "-i", str(paths[0]),
                    "-filter_threads", str(threads), "-lavfi", f"[0:v][1:v]{filter_name}",
                    "-f", "null", "-"], check=True)


def agreement_with_ffmpeg(paths):
    """Prints the summary PSNR of FFmpeg's psnr filter (that of the mean
    squared error over all frames; per plane and weighted by samples) beside
    the overall PSNR of `morvane compare --planes all`."""
    completed = subprocess.run(
        ["ffmpeg", "-nostdin", "-i", str(paths[1]), "-i", str(paths[0]),
         "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"], capture_output=True, text=True,
        check=True)
    summary = next(line for line in completed.stderr.splitlines() if "PSNR y:" in line)
    ffmpeg = dict(re.findall(r"\b(y|u|v|average):([\d.]+|inf)", summary))
    with contextlib.redirect_stdout(io.StringIO()) as out:
        assert main([str(paths[0]), str(paths[1]), "--planes", "all", "--metrics", "psnr",
                     "--json"]) == 0
    overall = json.loads(out.getvalue())["overall"]
    keys = {"y": "psnr_y", "u": "psnr_u", "v": "psnr_v", "average": "psnr"}
    print("overall PSNR, FFmpeg's psnr filter vs morvane: " + ", ".join(
        f"{name} {ffmpeg[name]} vs {overall[key]:.6f}" for name, key in keys.items()))


def skimage_luma_ssim(paths):
    from skimage.metrics import structural_similarity

    comparison = open_comparison(*paths)
    for index, item in enumerate(comparison.items):
        if index == SKIMAGE_FRAMES:
            break
        structural_similarity(item.reference.parts[0], item.distorted.parts[0], data_range=255,
                              gaussian_weights=True, sigma=1.5, use_sample_covariance=False)
    comparison.items.close()


def compare_table(paths, options):
    threads = ("--threads", options.threads)
    cases = {
        "decode only (both files, paired)": lambda: decode_only(paths),
        "compare --metrics psnr": lambda: run_command(*paths, "--metrics", "psnr", *threads),
        "compare --metrics ssim": lambda: run_command(*paths, "--metrics", "ssim", *threads),
        "compare --metrics ms-ssim": lambda: run_command(*paths, "--metrics", "ms-ssim",
                                                         *threads),
        "compare (ssim, ms-ssim, psnr)": lambda: run_command(*paths, *threads),
    }
    if options.all_planes:
        cases["compare --planes all"] = lambda: run_command(*paths, "--planes", "all", *threads)
    if options.ffmpeg:
        cases["ffmpeg psnr filter"] = lambda: run_ffmpeg(paths, "psnr", options.threads)
        cases["ffmpeg ssim filter"] = lambda: run_ffmpeg(paths, "ssim", options.threads)
    # The first run of each case warms caches and imports; it is not counted.
    timed_rounds(cases, 1)
    times = timed_rounds(cases, options.repeats)
    decode_best = min(wall for wall, _ in times["decode only (both files, paired)"])
    print(f"{'':36}{'best s':>8}{'worst/best':>11}{'pairs/s':>9}{'CPU s':>7}{'x decode':>10}")
    for name, runs in times.items():
        best, cpu = min(runs)
        worst = max(wall for wall, _ in runs)
        print(f"{name:36}{best:8.2f}{worst / best:11.2f}{options.frames / best:9.1f}"
              f"{cpu:7.2f}{decode_best / best:10.2f}")
    frames = min(SKIMAGE_FRAMES, options.frames)
    skimage = min(wall for wall, _ in timed_rounds(
        {"skimage": lambda: skimage_luma_ssim(paths)}, options.repeats)["skimage"])
    print(f"{f'scikit-image SSIM, {frames} frames':36}{skimage:8.2f}{'':11}"
          f"{frames / skimage:9.1f}")


def per_frame_calls(options):
    """Milliseconds per call of each metric on one 1080p luma pair, on 1
    and on 2 threads, with a process spinning on a core the whole time."""
    rng = np.random.default_rng(3)
    a = rng.integers(0, 256, (HEIGHT, WIDTH), dtype=np.uint8)
    b = np.clip(a + rng.normal(0, 8, a.shape), 0, 255).astype(np.uint8)
    metrics = {"psnr": morvane.psnr, "ssim": morvane.ssim, "ms_ssim": morvane.ms_ssim}
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.5)
        print(f"\nOne call per 1080p luma pair, another process spinning on a core; "
              f"load average {os.getloadavg()[0]:.2f}")
        print(f"{'':10}{'threads':>8}{'best ms':>9}{'median ms':>11}{'worst ms':>10}"
              f"{'2 vs 1 (median)':>17}")
        for name, metric in metrics.items():
            medians = {}
            for threads in (1, 2):
                metric(a, b, num_threads=threads)
                seconds = []
                for _ in range(options.calls):
                    start = time.perf_counter()
                    metric(a, b, num_threads=threads)
                    seconds.append(time.perf_counter() - start)
                medians[threads] = statistics.median(seconds)
                ratio = f"{medians[1] / medians[2]:17.2f}" if threads == 2 else ""
                print(f"{name:10}{threads:8}{1e3 * min(seconds):9.2f}"
                      f"{1e3 * medians[threads]:11.2f}{1e3 * max(seconds):10.2f}{ratio}")
    finally:
        spinner.kill()
        spinner.wait()


def main_benchmark():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--calls", type=int, default=30,
                        help="per-frame calls timed of each metric and team size")
    parser.add_argument("--all-planes", action="store_true",
                        help="also time scoring every plane")
    options = parser.parse_args()
    options.ffmpeg = subprocess.run(["which", "ffmpeg"], capture_output=True).returncode == 0
    print(f"load average before: {os.getloadavg()[0]:.2f}; {options.threads} threads; "
          f"OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}"
          + ("" if options.ffmpeg else "; no ffmpeg program, its filters left out"))
    with tempfile.TemporaryDirectory() as folder:
        paths = [Path(folder) / name for name in QUALITIES]
        start = time.perf_counter()
        for path, crf in zip(paths, QUALITIES.values()):
            encode(path, options.frames, crf)
        print(f"encoded 2 x {options.frames} frames of {WIDTH}x{HEIGHT} H.264 in "
              f"{time.perf_counter() - start:.1f} s")
        compare_table(paths, options)
        if options.ffmpeg:
            agreement_with_ffmpeg(paths)
    per_frame_calls(options)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main_benchmark()
