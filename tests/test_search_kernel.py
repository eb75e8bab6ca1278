"""nearest_candidates: the compiled top-k search against the full SSD matrix in
NumPy integers, on every SIMD path and team size, and its argument errors."""

import numpy as np
import pytest

from conftest import SEARCH, SIMD_PATHS, assert_failing_step, results_on_simd_path

ROUTINE = SEARCH + ".nearest_candidates"
SOURCE = "morvane/pixelwise/_kernel/_search_kernel.cpp"
EMPTY = np.iinfo(np.int64).max  # an unfilled slot, in both arrays


@pytest.fixture(scope="module")
def search_module():
    import morvane.pixelwise._kernel._search_kernel as module

    return module


def model(flat1, flat2, k, self_search=False):
    """The (N, k) SSDs and indices of each row's k best candidates among the
    rows of flat2, ranked over the full matrix: SSD, then index; unfilled
    slots EMPTY; in a self search no row is its own candidate."""
    ssd = ((flat1.astype(np.int64)[:, None] - flat2.astype(np.int64)[None]) ** 2).sum(axis=2)
    columns = np.broadcast_to(np.arange(ssd.shape[1]), ssd.shape)
    if self_search:
        keep = columns != np.arange(ssd.shape[0])[:, None]
        ssd = ssd[keep].reshape(len(ssd), -1)
        columns = columns[keep].reshape(len(ssd), -1)
    order = np.lexsort((columns, ssd), axis=1)[:, :k]
    ssd_kept = np.full((len(ssd), k), EMPTY)
    index_kept = np.full((len(ssd), k), EMPTY)
    width = order.shape[1]
    ssd_kept[:, :width] = np.take_along_axis(ssd, order, axis=1)
    index_kept[:, :width] = np.take_along_axis(columns, order, axis=1)
    return ssd_kept, index_kept


# Pixel values 0..2 only (equal SSDs and duplicate rows are common, so the
# ties are exercised) and 0..255; lengths around the 64-pixel step and the
# 32768-pixel block; batches around the tile sides (2 x 3, 4 x 4); k from 1
# to more than there are candidates.
SIMD_RUN = """
    import json
    import numpy as np
    import morvane.pixelwise._kernel._search_kernel as module
    from test_search_kernel import search_cases

    results = []
    for flat1, flat2, k in search_cases():
        for both_sides in (False, True):
            results.append([None if part is None else part.tolist()
                            for part in module.nearest_candidates(flat1, flat2, k, both_sides, 3)])
        results.append([part.tolist() for part in module.nearest_candidates(flat1, None, k, False, 3)[:2]])
    print(json.dumps({"path": module.__simd_path__, "results": results}))
"""


def search_cases():
    rng = np.random.default_rng(5)
    cases = []
    for pixels in (1, 63, 65, 32769):
        levels = 3 if pixels != 63 else 256
        for count1, count2 in ((1, 1), (5, 4), (9, 7)):
            flat1 = rng.integers(0, levels, (count1, pixels), dtype=np.uint8)
            flat2 = rng.integers(0, levels, (count2, pixels), dtype=np.uint8)
            cases += [(flat1, flat2, k) for k in (1, 3, 8)]
    return cases


def expected_results():
    expected = []
    for flat1, flat2, k in search_cases():
        one_side = [*model(flat1, flat2, k), None, None]
        expected += [one_side, [*model(flat1, flat2, k), *model(flat2, flat1, k)],
                     list(model(flat1, flat1, k, self_search=True))]
    return expected


@pytest.mark.parametrize("path", SIMD_PATHS)
def test_every_simd_path_ranks_like_the_full_matrix(path):
    results = results_on_simd_path(path, SIMD_RUN)
    for result, expected in zip(results, expected_results(), strict=True):
        for part, expected_part in zip(result, expected, strict=True):
            if expected_part is None:
                assert part is None
            else:
                np.testing.assert_array_equal(part, expected_part)


@pytest.mark.parametrize("count", [1, 2, 11, 40])
def test_result_does_not_depend_on_the_team(search_module, count):
    # Few levels, so that equal SSDs meet in the lists merged across threads.
    rng = np.random.default_rng(count)
    flat = rng.integers(0, 2, (count, 70), dtype=np.uint8)
    other = rng.integers(0, 2, (13, 70), dtype=np.uint8)
    for arguments in ((flat, None, 4, False), (flat, other, 4, True), (other, flat, 4, True)):
        results = [search_module.nearest_candidates(*arguments, threads) for threads in (1, 2, 3, 8)]
        for result in results[1:]:
            for part, first in zip(result, results[0]):
                np.testing.assert_array_equal(part, first)


def test_empty_batches_leave_every_slot_empty(search_module):
    flat = np.zeros((3, 5), np.uint8)
    ssd1, index1, ssd2, index2 = search_module.nearest_candidates(flat, flat[:0], 2, True, 2)
    assert (ssd1 == EMPTY).all() and (index1 == EMPTY).all() and ssd1.shape == (3, 2)
    assert ssd2.shape == index2.shape == (0, 2)
    ssd, index, _, _ = search_module.nearest_candidates(flat[:1], None, 2, False, 2)
    assert (ssd == EMPTY).all() and (index == EMPTY).all()


def test_images_of_no_pixels_are_all_equal(search_module):
    flat = np.zeros((4, 0), np.uint8)
    ssd, index, _, _ = search_module.nearest_candidates(flat, None, 2, False, 1)
    np.testing.assert_array_equal(ssd, 0)
    np.testing.assert_array_equal(index, [[1, 2], [0, 2], [0, 1], [0, 1]])


U8 = np.zeros((2, 5), np.uint8)


@pytest.mark.parametrize("arguments, error, message, failing_step", [
    ((U8, np.zeros((3, 4), np.uint8), 1, False, 1), ValueError, "share the pixel count, got 5 and 4",
     "rows1.shape[1] != rows2.shape[1]"),
    ((U8, None, 0, False, 1), ValueError, "k must be at least 1, got 0", "arguments.k < 1"),
    ((U8, U8, 1, True, 0), ValueError, "num_threads must be positive, got 0", "num_threads < 1"),
    ((None, U8, 1, False, 1), TypeError, "rows1 must be a", "rows1.acquire"),
    ((U8.astype(np.int8), U8, 1, False, 1), ValueError, "expected 'const unsigned char'",
     "rows1.acquire"),
    ((U8, U8[0], 1, False, 1), ValueError, "dimensions", "rows2.acquire"),
    ((U8, U8, 2**31, False, 1), OverflowError, "too large", "convert_int32(bound[2]"),
])
def test_bad_arguments_name_the_failing_step(search_module, arguments, error, message,
                                             failing_step):
    with pytest.raises(error, match=message) as info:
        search_module.nearest_candidates(*arguments)
    assert_failing_step(info.value, ROUTINE, SOURCE, failing_step)
