"""morvane.dask on a local cluster against the in-memory functions.

Run after ``pip install '.[dask]'``:

    python benchmarks/bench_dask.py

Three tables: the throughput of morvane.dask.ssim and of the nearest-match
search on LocalClusters of 1 and 2 single-threaded worker processes beside the
in-memory functions on 1 and 2 threads (best of a few runs, with the spread);
and the peak memory of the workers searching a collection larger than their
memory limit. The load average is printed before and after: the figures mean
little on a busy machine.
"""

import os
import time

import dask
import dask.array as da
import numpy as np
from _timing import print_table, wall_times
from distributed import Client, LocalCluster

import morvane
import morvane.dask

REPEATS = 3
WORKER_COUNTS = (1, 2)


def timings(run):
    """Wall times of REPEATS calls of run()."""
    return wall_times(run, REPEATS)


def rate(count, seconds, unit):
    """'best rate (spread)': best-of-N throughput and the range of the runs in %."""
    best = min(seconds)
    spread = (max(seconds) - best) / best * 100
    return f"{count / best / unit:.3g} (+{spread:.0f}%)"


def peak_resident_bytes():
    """The peak resident memory of this process (getrusage's maximum survives
    the exec of a spawned worker, and would report its parent's peak)."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def local_cluster(workers, memory_limit="2GB"):
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        memory_limit=memory_limit, dashboard_address=None)


def bench_throughput():
    rng = np.random.default_rng(0)
    pairs = rng.integers(0, 256, size=(2, 512, 256, 256), dtype=np.uint8)
    collection = rng.integers(0, 256, size=(10000, 32, 32), dtype=np.uint8)
    ssim_images = len(pairs[0])
    search_pairs = len(collection) ** 2

    rows = []
    for threads in (1, 2):
        rows.append((f"in memory, {threads} thread(s)",
                     rate(ssim_images, timings(lambda: morvane.ssim(*pairs, num_threads=threads)), 1),
                     rate(search_pairs, timings(lambda: morvane.psnr_nearest(
                         collection, k=5, num_threads=threads)), 1e6)))
    # The threaded scheduler on this process: it scales only as far as the
    # kernels release the interpreter lock.
    a, b = (da.from_array(images, chunks=(32, 256, 256)) for images in pairs)
    lazy_collection = da.from_array(collection, chunks=(1000, 32, 32))
    with dask.config.set(scheduler="threads", num_workers=2):
        rows.append(("Dask, threaded scheduler x 2",
                     rate(ssim_images, timings(lambda: morvane.dask.ssim(a, b).compute()), 1),
                     rate(search_pairs, timings(lambda: dask.compute(
                         *morvane.dask.psnr_nearest(lazy_collection, k=5))), 1e6)))
    for workers in WORKER_COUNTS:
        with local_cluster(workers) as cluster, Client(cluster):
            # Blocks scattered once, as a loaded collection would be.
            a, b = (da.from_array(images, chunks=(32, 256, 256)).persist() for images in pairs)
            lazy_collection = da.from_array(collection, chunks=(1000, 32, 32)).persist()
            rows.append((f"Dask, {workers} worker(s) x 1 thread",
                         rate(ssim_images, timings(lambda: morvane.dask.ssim(a, b).compute()), 1),
                         rate(search_pairs, timings(lambda: dask.compute(
                             *morvane.dask.psnr_nearest(lazy_collection, k=5))), 1e6)))
    print(f"SSIM of {ssim_images} pairs of 256x256 uint8 images (chunks of 32); nearest-match "
          f"search, k=5, within {len(collection)} images of 32x32 (chunks of 1000)")
    print_table(["", "ssim images/s", "psnr_nearest Mpairs/s"], rows)
    print(f"Best of {REPEATS} runs (+ spread of the runs); pairs = N * N.")
    print()


def bench_peak_memory():
    images, side, chunk = 120, 2048, 5
    memory_limit = 250 * 10**6
    collection_bytes = images * side * side
    with local_cluster(2, memory_limit) as cluster, Client(cluster) as client:
        # Generated block by block on the workers, never whole anywhere.
        collection = da.random.default_rng(1).integers(
            0, 256, size=(images, side, side), chunks=(chunk, side, side), dtype=np.uint8)
        start = time.perf_counter()
        dask.compute(*morvane.dask.psnr_nearest(collection, k=5))
        seconds = time.perf_counter() - start
        peaks = client.run(peak_resident_bytes)
    print(f"Peak memory of 2 workers (1 thread each, memory limit {memory_limit / 1e6:.0f} MB) "
          f"searching {images} images of {side}x{side} ({collection_bytes / 1e6:.0f} MB, "
          f"chunks of {chunk}), k=5")
    print_table(["worker", "peak RSS MB"],
                [(address, f"{peak / 1e6:.0f}") for address, peak in sorted(peaks.items())])
    print(f"{seconds:.1f} s; the collection is {collection_bytes / memory_limit:.1f} times "
          "a worker's memory limit.")
    print()


def main():
    print(f"{len(os.sched_getaffinity(0))} cores; load average {os.getloadavg()[0]:.1f}")
    print()
    bench_throughput()
    bench_peak_memory()
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
