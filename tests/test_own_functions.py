"""What the frame gives every function of morvane._kernels alike: one
num_threads rule, and a long call that Ctrl-C stops."""

import inspect
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import KERNELS, compiled_entries

TAPS = np.array([0.25, 0.5, 0.25])


def error_call(images, count=1):
    """squared_error_sums of `count` broadcast uint8 images of shape `images`."""
    ones = np.broadcast_to(np.uint8(1), (count, *images))
    return "squared_error_sums", (ones, np.broadcast_to(np.uint8(0), ones.shape), 0.5)


def means_call(side, count=1, scale_count=1):
    """ssim_plane_means of `count` broadcast uint8 planes of side x side."""
    planes = np.broadcast_to(np.uint8(1), (count, side, side))
    return "ssim_plane_means", (planes, planes, TAPS, 1e-4, 9e-4, 2.0**-8, scale_count)


def hann_taps(count):
    """A window of `count` unequal taps, whose sums every position takes
    anew: a uniform window's run from one position to the next, as fast
    whatever its width."""
    taps = np.hanning(count + 2)[1:-1]
    return taps / taps.sum()


def maps_call(side, count=1, taps=TAPS):
    """ssim_plane_maps of `count` broadcast uint8 planes of side x side,
    into maps of their own."""
    _, (planes, _, _, c1, c2, unit_scale, _) = means_call(side, count)
    maps = np.empty((count, side - len(taps) + 1, side - len(taps) + 1))
    return "ssim_plane_maps", (planes, planes, taps, c1, c2, unit_scale, maps)


def gradients_call(side, count=1, taps=TAPS):
    """ssim_plane_gradients of `count` broadcast uint8 planes of side x side."""
    _, (planes, _, _, c1, c2, unit_scale, _) = means_call(side, count)
    return "ssim_plane_gradients", (planes, planes, taps, c1, c2, 1.0, unit_scale)


def gradient_maps_call(side, count=1, taps=TAPS):
    """ssim_plane_gradient_maps of `count` broadcast uint8 planes of side x
    side, into maps of their own."""
    _, arguments = gradients_call(side, count, taps)
    return "ssim_plane_gradient_maps", (*arguments, np.empty((count, side, side)))


def result_bytes(result):
    """The bits of a function's result, an array or a tuple of arrays."""
    parts = result if isinstance(result, tuple) else (result,)
    return b"".join(np.asarray(part).tobytes() for part in parts)


def search_call(count, pixels, k=3):
    """nearest_candidates of `count` images of `pixels` pixels against as
    many, on both sides (four arrays of one shape)."""
    rows = np.random.default_rng(count).integers(0, 256, (2, count, pixels), dtype=np.uint8)
    return "nearest_candidates", (rows[0], rows[1], k, True)


def search_within_call(count, pixels, k=3):
    """nearest_candidates_within of `count` images of `pixels` pixels, all
    equal, so that every candidate ties."""
    return "nearest_candidates_within", (np.zeros((count, pixels), np.uint8), k)


# Calls of every own function, small; each takes num_threads last.
SMALL_CALLS = {
    "squared_error_sums": error_call((5, 6), 2),
    "ssim_plane_means": means_call(12, 2, 2),
    "ssim_plane_maps": maps_call(12, 2),
    "ssim_plane_gradients": gradients_call(12, 2),
    "ssim_plane_gradient_maps": gradient_maps_call(12, 2),
    "nearest_candidates": search_call(9, 70),
    "nearest_candidates_within": search_within_call(11, 70),
}


@pytest.mark.parametrize("num_threads", [0, -1, -2**31])
@pytest.mark.parametrize("call", SMALL_CALLS)
def test_num_threads_below_one_is_refused_where_it_is_converted(kernels_module, call,
                                                                num_threads):
    name, arguments = SMALL_CALLS[call]
    function = getattr(kernels_module, name)
    with pytest.raises(ValueError) as info:
        function(*arguments, num_threads)
    assert str(info.value) == f"num_threads must be positive, got {num_threads}."
    [(routine, source, line)] = compiled_entries(info.value)
    assert routine == f"{KERNELS}.{name}"
    described = (Path(__file__).parents[1] / source).read_text().splitlines()[line - 1]
    assert 'parameter("num_threads", conversion::thread_count' in described


@pytest.mark.parametrize("call", SMALL_CALLS)
def test_any_positive_num_threads_gives_the_same_bits(kernels_module, call):
    name, arguments = SMALL_CALLS[call]
    function = getattr(kernels_module, name)
    results = [result_bytes(function(*arguments, threads)) for threads in (1, 2, 3, 1000)]
    for result in results[1:]:
        assert result == results[0]


def test_the_module_is_its_table_of_functions(kernels_module):
    assert sorted(kernels_module.__all__) == sorted(SMALL_CALLS)
    namespace = {}
    exec(f"from {KERNELS} import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(SMALL_CALLS)


@pytest.mark.parametrize("call", SMALL_CALLS)
def test_the_published_signature_is_the_one_that_binds(kernels_module, call):
    """The signature in the docstring and the parameter description are
    written apart: binding every argument by its published name must give
    the positional call's result."""
    name, arguments = SMALL_CALLS[call]
    function = getattr(kernels_module, name)
    assert function.__module__ == KERNELS
    names = list(inspect.signature(function).parameters)
    assert names[-1] == "num_threads"
    by_name = dict(zip(names, (*arguments, 2), strict=True))
    expected = result_bytes(function(*arguments, 2))
    assert result_bytes(function(**dict(reversed(by_name.items())))) == expected


# Calls of many seconds on any machine (broadcast arrays: no memory), and
# the small call of the same kind that must work after an interrupted one.
LONG_CALLS = {
    "squared_error_sums": (error_call((2**17, 2**16)), error_call((300, 500), 3)),
    "ssim_plane_means, one scale": (means_call(8000, 64), means_call(40, 3)),
    # Small pairs go whole to one thread each, in chunks of pairs ...
    "ssim_plane_means, pairs alone": (means_call(512, 50000, 3), means_call(64, 5, 3)),
    # ... large ones are computed by the whole team, scale by scale.
    "ssim_plane_means, pairs together": (means_call(8000, 64, 3), means_call(64, 1, 3)),
    # A wide window makes seconds of work of maps of 80 MiB.
    "ssim_plane_maps": (maps_call(3400, 1, hann_taps(201)), maps_call(40, 3)),
    # The same for the gradient: 72 MB of output.
    "ssim_plane_gradients": (gradients_call(3000, 1, np.full(101, 1 / 101)),
                             gradients_call(40, 3)),
    "ssim_plane_gradient_maps": (gradient_maps_call(3000, 1, np.full(101, 1 / 101)),
                                 gradient_maps_call(40, 3)),
    # 2 * 10**8 pairs of 4096 pixels, held in 80 MB.
    "nearest_candidates_within": (search_within_call(20000, 4096), search_within_call(9, 70)),
    "nearest_candidates": (search_call(10000, 4096), search_call(9, 70)),
}
SIGNAL_DELAY = 0.3
# Ctrl-C stops the work within about a tenth of a second of a core's work:
# the bound is on the processor time of the two threads, which does not grow
# with the load of the machine as wall time does. Builds that run slower
# (sanitizers, debug) stretch every chunk alike, so the bound is the larger of
# WORK_BOUND and a multiple of a reference call's work on the build under
# test: a call of about 35 to 65 ms of one core on a release build.
WORK_BOUND = 0.5
REFERENCE_MULTIPLE = 8
REFERENCE_CALLS = {
    "squared_error_sums": error_call((2**13, 2**13)),
    "ssim_plane_means": means_call(1024, 16),
    "ssim_plane_maps": maps_call(1024, 1, hann_taps(101)),
    "ssim_plane_gradients": gradients_call(1024, 1, np.full(11, 1 / 11)),
    "ssim_plane_gradient_maps": gradient_maps_call(1024, 1, np.full(11, 1 / 11)),
    "nearest_candidates_within": search_within_call(1440, 4096),
    "nearest_candidates": search_call(1000, 4096),
}
WALL_BOUND = 10.0


def work_bound(function, name):
    """The processor time that stopping a call of `function` may take."""
    _, arguments = REFERENCE_CALLS[name]
    started = time.process_time()
    function(*arguments, 1)
    return max(WORK_BOUND, REFERENCE_MULTIPLE * (time.process_time() - started))


def interrupt_main_thread_after(delay):
    """Sends SIGINT to the main thread after `delay` seconds, from a timer
    thread; returns the list the wall and process time of sending are
    appended to."""
    sent = []

    def send():
        sent.append((time.perf_counter(), time.process_time()))
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Timer(delay, send).start()
    return sent


@pytest.mark.parametrize("case", LONG_CALLS)
def test_ctrl_c_stops_a_long_call_and_the_next_call_works(kernels_module, case):
    (name, long_arguments), (_, small_arguments) = LONG_CALLS[case]
    function = getattr(kernels_module, name)
    expected = function(*small_arguments, 1)
    bound = work_bound(function, name)
    sent = interrupt_main_thread_after(SIGNAL_DELAY)
    with pytest.raises(KeyboardInterrupt) as info:
        function(*long_arguments, 2)
    wall, work = time.perf_counter() - sent[0][0], time.process_time() - sent[0][1]
    assert work < bound and wall < WALL_BOUND, (
        f"stopped after {work:.3f} s of work (bound {bound:.3f} s), {wall:.3f} s after the signal")
    [(routine, _, _)] = compiled_entries(info.value)
    assert routine == f"{KERNELS}.{name}"
    assert result_bytes(function(*small_arguments, 2)) == result_bytes(expected)


class Stop(Exception):
    pass


@pytest.fixture
def sigint_handler():
    """install(handler) makes `handler` the SIGINT handler until the test ends."""
    original = signal.getsignal(signal.SIGINT)
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, original)


def test_the_users_own_sigint_handler_runs_during_a_call(kernels_module, sigint_handler):
    """A handler that raises stops the call with its exception; one that does
    not lets the call finish with its full result."""
    name, arguments = LONG_CALLS["ssim_plane_means, one scale"][0]
    function = getattr(kernels_module, name)

    def raise_stop(signum, frame):
        raise Stop

    sigint_handler(raise_stop)
    interrupt_main_thread_after(SIGNAL_DELAY)
    with pytest.raises(Stop):
        function(*arguments, 2)

    # A call of about a second on a quiet machine, so that the signal comes
    # well before its end.
    calls = []
    sigint_handler(lambda signum, frame: calls.append(signum))
    name, arguments = error_call((2**14, 2**16), 3)
    sent = interrupt_main_thread_after(0.05)
    result = getattr(kernels_module, name)(*arguments, 2)
    assert sent and calls == [signal.SIGINT]
    np.testing.assert_array_equal(result, [2**30 / 4] * 3)

