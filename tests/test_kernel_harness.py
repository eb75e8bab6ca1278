"""The checks every compiled function takes alike, run over each function they
apply to: results that do not depend on the team size, nor on concurrent
calls from Python threads, nor on the SIMD path; a rebinding of the module's
`np` seen by the next call; and the failure tables of the drivers' own
checks, which allocate nothing."""

import importlib
import threading
from typing import Callable, NamedTuple

import numpy as np
import pytest

import test_error_kernels as errors
import test_search_kernel as search
import test_ssd_matrix as ssd
import test_ssim_plane_sums as sums
from conftest import (DIFFERENCE, KERNELS, SIMD_PATHS, STRUCTURE, compiled_entries,
                      np_rebinding, results_on_simd_path)
from ssim_model import ssim_plane_sums_model


def same_bits(result, expected):
    """The same arrays (one, or a tuple of them) to the bit."""
    result, expected = np.asarray(result), np.asarray(expected)
    assert (result.dtype, result.shape) == (expected.dtype, expected.shape)
    assert result.tobytes() == expected.tobytes(), f"got {result}, expected {expected}"


class Kernel(NamedTuple):
    module: str
    function: str
    # The result a call with `arguments` (num_threads left out) must give.
    expected: Callable
    # Asserts that a result is the expected one.
    check: Callable


def single_threaded(kernel_name):
    """For the package's own functions: the result of one thread, which
    their own tests check against their models."""
    def expected(*arguments):
        module = importlib.import_module(KERNELS)
        return getattr(module, kernel_name)(*arguments, 1)
    return expected


SSD_MATRIX = Kernel(DIFFERENCE, "ssd_matrix", ssd.reference, np.testing.assert_array_equal)
SSIM_PLANE_SUMS = Kernel(STRUCTURE, "ssim_plane_sums",
                         lambda *arguments: ssim_plane_sums_model(*arguments),
                         sums.assert_same_bits)
SQUARED_ERROR_SUMS = Kernel(KERNELS, "squared_error_sums",
                            single_threaded("squared_error_sums"), same_bits)
SSIM_PLANE_MEANS = Kernel(KERNELS, "ssim_plane_means", single_threaded("ssim_plane_means"),
                          same_bits)
NEAREST_CANDIDATES = Kernel(KERNELS, "nearest_candidates", search.candidates_model,
                            search.assert_same_candidates)
NEAREST_CANDIDATES_WITHIN = Kernel(
    KERNELS, "nearest_candidates_within",
    lambda rows, k: search.model(rows, rows, k, self_search=True), search.assert_same_candidates)


def call(kernel, *arguments):
    return getattr(importlib.import_module(kernel.module), kernel.function)(*arguments)


def error_images(dtype, shape, count=9):
    images = errors.random_images(np.random.default_rng(20240611), dtype, shape)
    return tuple(np.concatenate([batch] * (count // 2 + 1))[:count] for batch in images)


def means_planes(count, height, width):
    rng = np.random.default_rng(5)
    planes = rng.integers(0, 256, (2, count, height, width)).astype(np.uint8)
    return planes[0], planes[1]


# --- the team size --------------------------------------------------------------

def ssd_threads(shape1, shape2):
    """1 to a million threads, and five more than the work items."""
    work_count = shape1[0] * shape2[0] * -(-shape1[1] // ssd.BLOCK)
    return [1, 2, 3, work_count + 5, 1000000]


def ssim_threads(height, k, most_threads):
    """0 (the runtime's default), more than the output rows, and very many:
    each thread count asks for its own rows of per-thread scratch, a million
    of them a few GB of untouched address space for narrow planes only."""
    return [1, 2, 3, 0, height - k + 2, height + 1, most_threads]


TEAM_CASES = {
    "ssd_matrix, pairs only": (
        SSD_MATRIX, lambda: (ssd.batch(1, 5, 4), ssd.batch(2, 4, 4)),
        ssd_threads((5, 4), (4, 4))),
    "ssd_matrix, pairs and blocks": (
        SSD_MATRIX, lambda: (ssd.batch(1, 5, ssd.BLOCK + 100), ssd.batch(2, 4, ssd.BLOCK + 100)),
        ssd_threads((5, ssd.BLOCK + 100), (4, ssd.BLOCK + 100))),
    "ssd_matrix, one pair of many blocks": (
        SSD_MATRIX,
        lambda: (ssd.batch(1, 1, 10 * ssd.BLOCK + 7), ssd.batch(2, 1, 10 * ssd.BLOCK + 7)),
        ssd_threads((1, 10 * ssd.BLOCK + 7), (1, 10 * ssd.BLOCK + 7))),
    "ssim_plane_sums, one band": (
        SSIM_PLANE_SUMS, lambda: (*sums.pair(13, 2, 33, 65), sums.taps(13, 7), sums.C1, sums.C2),
        ssim_threads(33, 7, 1000000)),
    "ssim_plane_sums, bands": (
        SSIM_PLANE_SUMS,
        lambda: (*sums.pair(13, 2, 300, 1100), sums.taps(13, 11), sums.C1, sums.C2),
        ssim_threads(300, 11, 1000)),
    "squared_error_sums, uint8": (
        SQUARED_ERROR_SUMS,
        lambda: (*error_images(np.uint8, (9, 3 * errors.BLOCK // 4 + 3)), 1.0),
        [1, 2, 3, 7, 64]),
    "squared_error_sums, float32": (
        SQUARED_ERROR_SUMS,
        lambda: (*error_images(np.float32, (9, 3 * errors.BLOCK // 4 + 3)), 1.0),
        [1, 2, 3, 7, 64]),
    # Five pairs: on 2 or 3 threads some pairs go to one thread each and the
    # team shares the last ones; on 5 each has its own; on 64 all are shared.
    "ssim_plane_means, three scales": (
        SSIM_PLANE_MEANS,
        lambda: (*means_planes(5, 70, 61), sums.gaussian(7).astype(np.float64), 1e-4, 9e-4,
                 2.0**-8, 3),
        [1, 2, 3, 5, 64]),
    "ssim_plane_means, one scale": (
        SSIM_PLANE_MEANS,
        lambda: (*means_planes(3, 140, 61), sums.gaussian(7).astype(np.float64), 1e-4, 9e-4,
                 2.0**-8, 1),
        [1, 2, 3, 5, 64]),
    # Each thread keeps lists for the other side's rows, merged at the end.
    "nearest_candidates, both sides": (
        NEAREST_CANDIDATES,
        lambda: (search.few_levels(1, 11, 70), search.few_levels(2, 13, 70), 4, True),
        [1, 2, 3, 7, 64]),
    "nearest_candidates_within, two blocks": (
        NEAREST_CANDIDATES_WITHIN, lambda: (search.few_levels(3, 14, ssd.BLOCK + 100), 5),
        [1, 2, 3, 7, 64]),
}


@pytest.mark.parametrize("case", TEAM_CASES)
def test_result_does_not_depend_on_team_size(case):
    kernel, make_arguments, thread_counts = TEAM_CASES[case]
    arguments = make_arguments()
    expected = kernel.expected(*arguments)
    for num_threads in thread_counts:
        try:
            kernel.check(call(kernel, *arguments, num_threads), expected)
        except AssertionError as error:
            raise AssertionError(f"num_threads={num_threads}") from error


# --- calls from several Python threads at once ----------------------------------

CONCURRENT_CASES = {
    "ssd_matrix": (SSD_MATRIX, lambda: (ssd.batch(3, 3, 2 * ssd.BLOCK),
                                        ssd.batch(4, 3, 2 * ssd.BLOCK))),
    "ssim_plane_sums": (SSIM_PLANE_SUMS, lambda: (*sums.pair(14, 2, 64, 96), sums.gaussian(),
                                                  sums.C1, sums.C2)),
    "squared_error_sums": (SQUARED_ERROR_SUMS,
                           lambda: (*error_images(np.float32, (100, 700), 4), 1.0)),
    "ssim_plane_means": (SSIM_PLANE_MEANS,
                         lambda: (*means_planes(3, 64, 96), sums.gaussian().astype(np.float64),
                                  1e-4, 9e-4, 2.0**-8, 2)),
    "nearest_candidates": (NEAREST_CANDIDATES, lambda: (ssd.batch(3, 30, 700),
                                                        ssd.batch(4, 20, 700), 3, True)),
    "nearest_candidates_within": (NEAREST_CANDIDATES_WITHIN,
                                  lambda: (search.few_levels(5, 40, 700, levels=3), 6)),
}


@pytest.mark.parametrize("case", CONCURRENT_CASES)
def test_concurrent_calls_from_python_threads(case):
    kernel, make_arguments = CONCURRENT_CASES[case]
    arguments = make_arguments()
    expected = kernel.expected(*arguments)
    results = [None] * 4

    def compute(slot):
        results[slot] = call(kernel, *arguments, 2)

    threads = [threading.Thread(target=compute, args=(slot,)) for slot in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        kernel.check(result, expected)


# --- every SIMD path --------------------------------------------------------------

def error_simd_cases():
    """Every sample type over run lengths around each vector width (16, 32
    and 64 bytes, and the eight float lanes), contiguous and stepped."""
    rng = np.random.default_rng(8)
    cases = []
    for dtype in ("u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f4", "f8"):
        for length in (0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 127, 129, 1000):
            for step in (1, 3):
                pair = rng.integers(0, 256, size=(2, 2, 3, length * step)).astype(dtype)
                images1, images2 = pair[..., ::step]
                cases.append((images1, images2, 0.75))
    return cases


def check_ssd(case, result):
    flat1, flat2 = case
    np.testing.assert_array_equal(result, ssd.reference(flat1, flat2),
                                  err_msg=f"{flat1.shape[1]} pixels")


def check_ssim(case, result):
    name, planes1, planes2, kernel, c1, c2, nan_expected = case
    try:
        sums.assert_same_bits(tuple(result), ssim_plane_sums_model(planes1, planes2, kernel,
                                                                   c1, c2), nan_expected)
    except AssertionError as error:
        raise AssertionError(name) from error


def check_errors(case, result):
    same_bits(result, SQUARED_ERROR_SUMS.expected(*case))


# Per function: (the kernel, its cases, how a case leads to its call's
# arguments, how a result is checked).
SIMD_CASES = {
    "ssd_matrix": (SSD_MATRIX, ssd.simd_cases, lambda case: case, check_ssd),
    "ssim_plane_sums": (SSIM_PLANE_SUMS, lambda: sums.EXACT_CASES, lambda case: case[1:6],
                        check_ssim),
    "squared_error_sums": (SQUARED_ERROR_SUMS, error_simd_cases, lambda case: case,
                           check_errors),
}

SIMD_RUN = """
    import importlib, json
    import numpy as np
    import test_kernel_harness as harness

    kernel, cases, arguments_of, _ = harness.SIMD_CASES[{name!r}]
    module = importlib.import_module(kernel.module)
    function = getattr(module, kernel.function)
    results = []
    for case in cases():
        result = np.asarray(function(*arguments_of(case), 3))
        results.append([result.dtype.str, result.shape, result.tobytes().hex()])
    print(json.dumps({{"path": module.__simd_path__, "results": results}}))
"""


@pytest.mark.parametrize("path", SIMD_PATHS)
@pytest.mark.parametrize("name", SIMD_CASES)
def test_every_simd_path_gives_the_expected_bits(name, path):
    _, cases, _, check = SIMD_CASES[name]
    results = results_on_simd_path(path, SIMD_RUN.format(name=name))
    for case, (dtype, shape, data) in zip(cases(), results, strict=True):
        result = np.frombuffer(bytes.fromhex(data), dtype=dtype).reshape(shape)
        try:
            check(case, result)
        except AssertionError as error:
            raise AssertionError(path) from error


# --- NumPy reached through the module global `np` ---------------------------------

class Rebinding(NamedTuple):
    kernel: Kernel
    stand_in: type  # records the module's NumPy calls
    calls_of: Callable  # the calls a stand-in recorded, by name
    arguments: Callable  # () -> the arguments of the first call, and a list of the next
    first: list  # the calls the first call makes
    next: list  # the calls the next ones make


def empty_calls(numpy):
    return ["empty"] * len(numpy.empty_calls)


U8 = ssd.u8(2, 3)
PLANES = sums.pair(17, 1, 8, 8)[0]
SUMS_ARGUMENTS = (PLANES, PLANES, sums.taps(17, 3), sums.C1, sums.C2, 1)
MEANS_ARGUMENTS = (*means_planes(2, 12, 13), sums.gaussian(3).astype(np.float64), 1e-4, 9e-4,
                   1.0, 2, 1)
REBINDINGS = {
    "ssd_matrix": Rebinding(
        SSD_MATRIX, ssd.RecordingNumpy, lambda numpy: [c[0] for c in numpy.calls],
        lambda: ((U8, U8, 1), [(U8, U8, 1), (U8[:0], U8, 1)]),
        ["empty", "sum", "reshape"], ["empty", "sum", "reshape", "zeros"]),
    "ssim_plane_sums": Rebinding(
        SSIM_PLANE_SUMS, sums.RecordingNumpy, empty_calls,
        lambda: (SUMS_ARGUMENTS, [SUMS_ARGUMENTS] * 2), ["empty"] * 7, ["empty"] * 14),
    "squared_error_sums": Rebinding(
        SQUARED_ERROR_SUMS, sums.RecordingNumpy, empty_calls,
        lambda: ((*error_images(np.uint8, (3, 4), 2), 1.0, 1),
                 [(*error_images(np.uint8, (3, 4), 2), 1.0, 1)] * 2),
        ["empty"] * 2, ["empty"] * 4),
    "ssim_plane_means": Rebinding(
        SSIM_PLANE_MEANS, sums.RecordingNumpy, empty_calls,
        lambda: (MEANS_ARGUMENTS, [MEANS_ARGUMENTS] * 2), ["empty"] * 5, ["empty"] * 10),
}


@pytest.mark.parametrize("name", REBINDINGS)
def test_a_rebinding_is_seen_by_the_next_call(name):
    rebinding = REBINDINGS[name]
    first_arguments, next_arguments = rebinding.arguments()
    module = importlib.import_module(rebinding.kernel.module)
    with np_rebinding(module) as rebind:
        first = rebind(rebinding.stand_in())
        call(rebinding.kernel, *first_arguments)
        second = rebind(rebinding.stand_in())
        for arguments in next_arguments:
            call(rebinding.kernel, *arguments)
    assert rebinding.calls_of(first) == rebinding.first
    assert rebinding.calls_of(second) == rebinding.next


# --- failures: the drivers' own checks, which allocate nothing --------------------

F32 = sums.f32
U8S = ssd.u8
FAILURES = {
    "ssd_matrix: binding": (
        SSD_MATRIX, (U8S(2, 3), U8S(2, 3)), TypeError,
        "ssd_matrix() takes exactly 3 positional arguments (2 given)", 22),
    "ssd_matrix: flat1 view": (
        SSD_MATRIX, (U8S(3, 5).view(np.int8), U8S(0, 4), 0), ValueError,
        "Buffer dtype mismatch, expected 'const unsigned char' but got 'signed char'", 23),
    "ssd_matrix: flat2 view": (
        SSD_MATRIX, (U8S(3, 5), U8S(0, 4).view(np.int8), 0), ValueError,
        "Buffer dtype mismatch, expected 'const unsigned char' but got 'signed char'", 24),
    "ssd_matrix: num_threads conversion": (
        SSD_MATRIX, (U8S(3, 5), U8S(0, 4), None), TypeError, "an integer is required", 25),
    "ssd_matrix: pixel count": (
        SSD_MATRIX, (U8S(3, 5), U8S(0, 4), 0), ValueError,
        "Batches must share the pixel count, got 5 and 4.", 44),
    "ssd_matrix: pixel count against None": (
        SSD_MATRIX, (None, U8S(2, 3), 1), ValueError,
        "Batches must share the pixel count, got 0 and 3.", 44),
    "ssd_matrix: zero threads on an empty problem": (
        SSD_MATRIX, (U8S(0, 4), U8S(0, 4), 0), ValueError,
        "num_threads must be positive, got 0.", 49),
    "ssd_matrix: negative threads": (
        SSD_MATRIX, (None, None, -7), ValueError, "num_threads must be positive, got -7.", 49),
    "ssd_matrix: most negative threads": (
        SSD_MATRIX, (U8S(2, 4), U8S(3, 4), -2**31), ValueError,
        "num_threads must be positive, got -2147483648.", 49),
}
SUMS_FAILURES = [
    ("width", F32(2, 8, 8), F32(2, 8, 9), F32(3),
     "planes1 and planes2 must have the same shape, got (2, 8, 8) vs (2, 8, 9).", 53),
    ("width before a longer kernel", F32(2, 8, 8), F32(2, 8, 9), F32(20),
     "planes1 and planes2 must have the same shape, got (2, 8, 8) vs (2, 8, 9).", 53),
    ("count", F32(3, 8, 8), F32(2, 8, 8), F32(3),
     "planes1 and planes2 must have the same shape, got (3, 8, 8) vs (2, 8, 8).", 53),
    ("height", F32(2, 9, 8), F32(2, 8, 8), F32(3),
     "planes1 and planes2 must have the same shape, got (2, 9, 8) vs (2, 8, 8).", 53),
    ("planes1 None", None, F32(2, 8, 8), F32(3),
     "planes1 and planes2 must have the same shape, got (0, 0, 0) vs (2, 8, 8).", 53),
    ("planes2 None", F32(2, 8, 8), None, None,
     "planes1 and planes2 must have the same shape, got (2, 8, 8) vs (0, 0, 0).", 53),
    ("window taller", F32(2, 4, 10), F32(2, 4, 10), F32(5),
     "Planes of size 4x10 are smaller than the 5x5 window.", 59),
    ("window wider", F32(2, 10, 4), F32(2, 10, 4), F32(5),
     "Planes of size 10x4 are smaller than the 5x5 window.", 59),
    ("window check without planes", F32(0, 4, 10), F32(0, 4, 10), F32(5),
     "Planes of size 4x10 are smaller than the 5x5 window.", 59),
    ("no taps", F32(1, 8, 8), F32(1, 8, 8), F32(0),
     "Planes of size 8x8 are smaller than the 0x0 window.", 59),
    ("kernel None", F32(1, 8, 8), F32(1, 8, 8), None,
     "Planes of size 8x8 are smaller than the 0x0 window.", 59),
    ("planes None", None, None, F32(5), "Planes of size 0x0 are smaller than the 5x5 window.", 59),
    ("all None", None, None, None, "Planes of size 0x0 are smaller than the 0x0 window.", 59),
]
FAILURES.update({
    f"ssim_plane_sums: {name}": (SSIM_PLANE_SUMS, (planes1, planes2, kernel, sums.C1, sums.C2, 1),
                                 ValueError, message, line)
    for name, planes1, planes2, kernel, message, line in SUMS_FAILURES})


@pytest.mark.parametrize("case", FAILURES)
def test_failure_table(case):
    kernel, arguments, error, message, line = FAILURES[case]
    module = importlib.import_module(kernel.module)
    with np_rebinding(module) as rebind:
        numpy = rebind(ssd.RecordingNumpy())
        with pytest.raises(error) as info:
            call(kernel, *arguments)
    assert type(info.value) is error
    assert str(info.value) == message
    source = {SSD_MATRIX: ssd.SOURCE, SSIM_PLANE_SUMS: sums.SOURCE}[kernel]
    assert compiled_entries(info.value) == [(f"{kernel.module}.{kernel.function}", source, line)]
    assert numpy.calls == []
