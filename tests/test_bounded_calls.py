"""Calls of the float32 SSIM and SSD kernels in chunks: Ctrl-C is seen
between them, memory stays within a chunk beyond the result, and results too
large to hold are refused before any work."""

import os
import signal
import threading
import tracemalloc

import numpy as np
import pytest

import morvane
from morvane.pixelwise import psnr as psnr_module
from morvane.structural import ssim as ssim_module


@pytest.fixture
def interrupted_kernel(monkeypatch):
    """interrupt(module, name, work_of) wraps the kernel `name` of `module`
    so that its first call sends a real SIGINT to this process from another
    thread while the kernel runs; returns the counts the wrapper keeps: calls
    started, calls started after the signal, and the work of the calls
    started (`work_of` their arguments)."""
    calls = {"started": 0, "after the signal": 0, "work": 0}
    signalled = threading.Event()

    def interrupt(module, name, work_of):
        kernel = getattr(module, name)

        def wrapped(*arguments):
            calls["started"] += 1
            calls["work"] += work_of(arguments)
            if signalled.is_set():
                calls["after the signal"] += 1
            elif calls["started"] == 1:
                threading.Thread(target=lambda: (os.kill(os.getpid(), signal.SIGINT),
                                                 signalled.set())).start()
            return kernel(*arguments)

        monkeypatch.setattr(module, name, wrapped)
        return calls

    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    return interrupt


def pairs(arguments):
    return len(arguments[0]) * len(arguments[1])


def planes(arguments):
    return len(arguments[0])


# (module, kernel, the work of a call, images of 64 x 64, a call on them,
# its whole work). psnr_nearest's search kernel stops on Ctrl-C itself
# (test_own_functions.py).
INTERRUPTED_CALLS = {
    "psnr_matrix": (psnr_module, "ssd_matrix", pairs, 2000,
                    lambda images: morvane.psnr_matrix(images, images), 2000**2),
    "ms_ssim, float32": (ssim_module, "ssim_plane_sums", planes, 6000,
                         lambda images: morvane.ms_ssim(images, images, win_size=3,
                                                        weights=(0.5, 0.5),
                                                        precision="float32"), 2 * 6000),
}


@pytest.mark.parametrize("case", INTERRUPTED_CALLS.values(), ids=INTERRUPTED_CALLS.keys())
def test_ctrl_c_stops_a_call_between_kernel_calls(interrupted_kernel, case):
    module, kernel, work_of, count, call, whole_work = case
    images = np.random.default_rng(0).integers(0, 256, (count, 64, 64), dtype=np.uint8)
    calls = interrupted_kernel(module, kernel, work_of)
    with pytest.raises(KeyboardInterrupt):
        call(images)
    # The call in progress when the signal came may finish, and one more
    # may start before the interpreter runs the handler; no other, and most
    # of the work is left undone (one call once did it all).
    assert calls["after the signal"] <= 1
    assert calls["work"] <= whole_work / 2
    # The process is left usable.
    assert morvane.psnr_matrix(images[:2], images[:2]).shape == (2, 2)


def test_psnr_matrix_takes_no_memory_beyond_its_result():
    # 1500 x 1500 pairs: a 17 MiB result, which the kernel's matrix and its
    # partial sums and the decibels' temporaries once took three times over.
    images = np.random.default_rng(0).integers(0, 256, (1500, 16), dtype=np.uint8)
    result_bytes = 1500 * 1500 * 8
    tracemalloc.start()
    morvane.psnr_matrix(images, images)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < result_bytes + 12 * 2**20


def test_the_float32_ssim_path_converts_a_chunk_of_the_batch_at_a_time():
    # 128 pairs of 512 x 512 bytes: float32 copies of the batch take 256
    # MiB, of a chunk 128 MiB.
    images = np.random.default_rng(0).integers(0, 256, (2, 128, 512, 512), dtype=np.uint8)
    tracemalloc.start()
    morvane.ssim(images[0], images[1], precision="float32")
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 160 * 2**20


def no_kernel_call(*arguments):
    raise AssertionError("the kernel ran before the size was checked")


# Results beyond any machine's memory, of batches that cost nothing to make
# (one pixel broadcast): refused at once, before a batch is copied.
ONE_PIXEL = np.zeros((1, 1), np.uint8)
HUGE_RESULTS = {
    "psnr_matrix of 3e9 x 3e9 images": (
        lambda: morvane.psnr_matrix(np.broadcast_to(ONE_PIXEL, (3 * 10**9, 1)),
                                    np.broadcast_to(ONE_PIXEL, (3 * 10**9, 1))),
        r"The 3000000000 x 3000000000 matrix of psnr_matrix takes .* GiB.*psnr_nearest"),
    "psnr_nearest with k = N - 1 of 1e7 images": (
        lambda: morvane.psnr_nearest(np.broadcast_to(ONE_PIXEL, (10**7, 1)), k=10**7 - 1),
        r"result of psnr_nearest with k=9999999 takes .* GiB.*pass a smaller k"),
}


@pytest.mark.parametrize("case", HUGE_RESULTS.values(), ids=HUGE_RESULTS.keys())
def test_results_beyond_memory_are_refused_before_any_work(monkeypatch, case):
    call, message = case
    monkeypatch.setattr(psnr_module, "ssd_matrix", no_kernel_call)
    tracemalloc.start()
    with pytest.raises(MemoryError, match=message):
        call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 2**20
