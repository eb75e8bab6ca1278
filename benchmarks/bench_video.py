"""Time `morvane compare` on a pair of 1080p videos it encodes itself, beside
decoding alone and FFmpeg's psnr and ssim filters; where the processor time
of a frame pair goes, and the bound that puts on the rate; decoding alone
with other decoder settings; a folder of 1080p PNGs; then per-frame metric
calls on 2 threads against 1, with the other core kept busy.

    python benchmarks/bench_video.py [--frames 150] [--repeats 3] [--threads N]
                                     [--all-planes] [--calls 30] [--png-frames 32]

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

The second table gives the processor time per frame pair of each step on
one thread (the thread's own clock, steady under load): decoding each file
into arrays, stacking a batch, each metric's scoring of it. When decoding
alone keeps every core busy, a run that also scores cannot take less than
(decoding + scoring) / cores per pair, which bounds its rate against
decoding alone whatever the overlap.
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

import threading  # noqa: E402

import av  # noqa: E402
import numpy as np  # noqa: E402
from _timing import timed_rounds  # noqa: E402
from PIL import Image  # noqa: E402

import morvane  # noqa: E402
from morvane.cli import main  # noqa: E402
from morvane.cli.commands import BATCH_ITEMS, BATCH_SAMPLES, _layout  # noqa: E402
from morvane.cli.inputs import open_comparison  # noqa: E402
from morvane.cli.pipeline import batches  # noqa: E402
from morvane.cli.scoring import Scoring, score_batch  # noqa: E402
from morvane.cli.video import VideoReader  # noqa: E402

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


def decode_only(paths, threads=None):
    """Decodes and pairs both files as the command does, without scoring."""
    comparison = open_comparison(*paths, threads=threads)
    for _ in comparison.items:
        pass


def decode_with(paths, thread_type, thread_count):
    """Decodes both files, each in a thread of its own, with the given
    decoder settings (thread_count 0: FFmpeg's choice)."""
    def decode(path):
        with av.open(str(path)) as container:
            stream = container.streams.video[0]
            stream.thread_type = thread_type
            stream.codec_context.thread_count = thread_count
            for _ in container.decode(stream):
                pass

    threads = [threading.Thread(target=decode, args=(path,)) for path in paths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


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
        "compare, --precision float32": lambda: run_command(*paths, "--precision", "float32",
                                                            *threads),
    }
    if options.all_planes:
        cases["compare --planes all"] = lambda: run_command(*paths, "--planes", "all", *threads)
    if options.ffmpeg:
        cases["ffmpeg psnr filter"] = lambda: run_ffmpeg(paths, "psnr", options.threads)
        cases["ffmpeg ssim filter"] = lambda: run_ffmpeg(paths, "ssim", options.threads)
    # The first run of each case warms caches and imports; it is not counted.
    timed_rounds(cases, 1)
    times = timed_rounds(cases, options.repeats)
    print_rates(times, options.frames, "decode only (both files, paired)")
    frames = min(SKIMAGE_FRAMES, options.frames)
    skimage = min(wall for wall, _ in timed_rounds(
        {"skimage": lambda: skimage_luma_ssim(paths)}, options.repeats)["skimage"])
    print(f"{f'scikit-image SSIM, {frames} frames':36}{skimage:8.2f}{'':11}"
          f"{frames / skimage:9.1f}")
    return min(wall for wall, _ in times["decode only (both files, paired)"])


def print_rates(times, frames, baseline):
    """Prints the table of `timed_rounds` times of runs over `frames` items,
    with the rate of each against that of the case `baseline`."""
    decode_best = min(wall for wall, _ in times[baseline])
    print(f"{'':36}{'best s':>8}{'worst/best':>11}{'pairs/s':>9}{'CPU s':>7}{'x decode':>10}")
    for name, runs in times.items():
        best, cpu = min(runs)
        worst = max(wall for wall, _ in runs)
        print(f"{name:36}{best:8.2f}{worst / best:11.2f}{frames / best:9.1f}"
              f"{cpu:7.2f}{decode_best / best:10.2f}")


def processor_time_per_pair(paths, options, decode_wall):
    """Prints the processor time per frame pair of decoding each file and of
    scoring (on one thread), and the bound they put on the rate."""
    def decode(path):
        reader = VideoReader(path, False, 1)  # FFmpeg decodes in this thread
        for _ in reader.frames():
            pass
        reader.close()

    steps = {f"decode {path.name} into arrays": (lambda path=path: decode(path))
             for path in paths}
    comparison = open_comparison(*paths)
    items = [item for item, _ in zip(comparison.items, range(options.scored_pairs))]
    comparison.items.close()
    batched = list(batches(items, BATCH_ITEMS, BATCH_SAMPLES, _layout))
    steps["stack the batches' frames"] = lambda: [
        (np.stack([item.reference.parts[0] for item in batch]),
         np.stack([item.distorted.parts[0] for item in batch])) for batch in batched]
    for label, metrics in {"score psnr": ("psnr",), "score ssim": ("ssim",),
                           "score ms-ssim": ("ms_ssim",),
                           "score all three": ("ssim", "ms_ssim", "psnr")}.items():
        scoring = Scoring(metrics, num_threads=1)
        steps[f"{label} (stacking included)"] = (
            lambda scoring=scoring: [score_batch(batch, scoring, set()) for batch in batched])
    pairs = {name: options.frames if name.startswith("decode") else len(items)
             for name in steps}
    times = timed_rounds(steps, options.repeats, cpu_clock=time.thread_time)
    per_pair = {name: 1e3 * min(cpu for _, cpu in runs) / pairs[name]
                for name, runs in times.items()}
    print(f"\nProcessor time per 1080p frame pair on one thread, least of {options.repeats}; "
          f"load average {os.getloadavg()[0]:.2f}")
    for name, milliseconds in per_pair.items():
        print(f"{name:44}{milliseconds:7.2f} ms")
    decoding = sum(value for name, value in per_pair.items() if name.startswith("decode"))
    decode_rate = options.frames / decode_wall
    print(f"decoding alone ran at {decode_rate:.1f} pairs/s, "
          f"{decoding * decode_rate / 1e3:.2f} cores busy decoding")
    print("rate against decoding alone at most: where decoding alone fills every core; "
          "in this run")
    for metric in ("psnr", "ssim", "ms-ssim", "all three"):
        scoring = per_pair[f"score {metric} (stacking included)"]
        least_wall = max(1 / decode_rate, (decoding + scoring) / 1e3 / options.threads)
        print(f"{metric:10}{decoding / (decoding + scoring):6.2f}{1 / decode_rate / least_wall:6.2f}"
              f"   ({decoding:.1f} ms decoding + {scoring:.1f} ms scoring per pair)")


def decoder_settings(paths, options):
    """Decoding alone: the command's settings beside FFmpeg's other choices."""
    cases = {
        f"command's (paired; AUTO, {options.threads} threads)":
            lambda: decode_only(paths, options.threads),
        "AUTO, FFmpeg's thread count": lambda: decode_with(paths, "AUTO", 0),
        "FRAME, 1 thread per file": lambda: decode_with(paths, "FRAME", 1),
        f"FRAME, {options.threads} threads": lambda: decode_with(paths, "FRAME", options.threads),
        f"SLICE, {options.threads} threads": lambda: decode_with(paths, "SLICE", options.threads),
    }
    timed_rounds(cases, 1)
    times = timed_rounds(cases, options.repeats)
    print(f"\nDecoding both files alone, decoder settings; load average "
          f"{os.getloadavg()[0]:.2f}")
    print_rates(times, options.frames, next(iter(cases)))


def png_folders(paths, folder, options):
    """Times reading a folder of 1080p PNGs (the luma of the videos' frames)
    alone and with all three metrics: the same pipeline reads ahead."""
    folders = [folder / "png-reference", folder / "png-distorted"]
    comparison = open_comparison(*paths)
    for index, item in zip(range(options.png_frames), comparison.items):
        for path, frame in zip(folders, (item.reference, item.distorted)):
            path.mkdir(exist_ok=True)
            Image.fromarray(frame.parts[0]).save(path / f"{index:04}.png", compress_level=1)
    comparison.items.close()
    threads = ("--threads", options.threads)
    cases = {"read only (both folders, paired)": lambda: decode_only(folders),
             "compare (ssim, ms-ssim, psnr)": lambda: run_command(*folders, *threads)}
    timed_rounds(cases, 1)
    times = timed_rounds(cases, options.repeats)
    print(f"\nTwo folders of {options.png_frames} 1080p grey PNGs; load average "
          f"{os.getloadavg()[0]:.2f}")
    print_rates(times, options.png_frames, "read only (both folders, paired)")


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
            # Calls on 1 and on 2 threads take turns, so that a change of
            # load falls on both.
            seconds = {1: [], 2: []}
            for call in range(2 * options.calls + 2):
                threads = 1 + call % 2
                start = time.perf_counter()
                metric(a, b, num_threads=threads)
                if call >= 2:  # the first call of each warms up
                    seconds[threads].append(time.perf_counter() - start)
            medians = {threads: statistics.median(times) for threads, times in seconds.items()}
            for threads, times in seconds.items():
                ratio = f"{medians[1] / medians[2]:17.2f}" if threads == 2 else ""
                print(f"{name:10}{threads:8}{1e3 * min(times):9.2f}"
                      f"{1e3 * medians[threads]:11.2f}{1e3 * max(times):10.2f}{ratio}")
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
    parser.add_argument("--scored-pairs", type=int, default=48,
                        help="frame pairs scored for the processor time per pair")
    parser.add_argument("--png-frames", type=int, default=32,
                        help="frames of each PNG folder (0: no folder case)")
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
        decode_wall = compare_table(paths, options)
        if options.ffmpeg:
            agreement_with_ffmpeg(paths)
        processor_time_per_pair(paths, options, decode_wall)
        decoder_settings(paths, options)
        if options.png_frames:
            png_folders(paths, Path(folder), options)
    per_frame_calls(options)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main_benchmark()
