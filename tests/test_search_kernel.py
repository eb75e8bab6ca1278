"""nearest_candidates and nearest_candidates_within: the compiled top-k search
against the full SSD matrix in NumPy integers, on every SIMD path and team
size, and their argument errors (test_own_functions.py runs the checks every
function of morvane._kernels takes alike)."""

import numpy as np
import pytest

from conftest import KERNELS, SIMD_PATHS, assert_failing_step, results_on_simd_path

SOURCE = "morvane/pixelwise/_kernel/nearest_candidates.cpp"
EMPTY = np.iinfo(np.int64).max  # an unfilled slot, in both arrays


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


def candidates_model(rows1, rows2, k, both_sides):
    """What nearest_candidates(rows1, rows2, k, both_sides, ...) returns."""
    other_side = model(rows2, rows1, k) if both_sides else (None, None)
    return (*model(rows1, rows2, k), *other_side)


def assert_same_candidates(result, expected):
    """The same tuple of candidate arrays (or Nones) as the model's."""
    assert len(result) == len(expected)
    for part, expected_part in zip(result, expected):
        if expected_part is None:
            assert part is None
        else:
            np.testing.assert_array_equal(part, expected_part)


def few_levels(seed, count, pixels, levels=2):
    """Images of so few values that equal SSDs are common, in lists merged
    across threads too."""
    return np.random.default_rng(seed).integers(0, levels, (count, pixels), dtype=np.uint8)


# Pixel values 0..2 only (equal SSDs and duplicate rows are common, so the
# ties are exercised) and 0..255; lengths around the 64-pixel step and the
# 32768-pixel block; batches around the tile sides (2 x 3, 4 x 4); k from 1
# to more than there are candidates.
SIMD_RUN = """
    import json
    import numpy as np
    import morvane._kernels as module
    from test_search_kernel import search_cases

    results = []
    for flat1, flat2, k in search_cases():
        for both_sides in (False, True):
            results.append([None if part is None else part.tolist()
                            for part in module.nearest_candidates(flat1, flat2, k, both_sides, 3)])
        results.append([part.tolist() for part in module.nearest_candidates_within(flat1, k, 3)])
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
        expected += [candidates_model(flat1, flat2, k, False), candidates_model(flat1, flat2, k, True),
                     model(flat1, flat1, k, self_search=True)]
    return expected


@pytest.mark.parametrize("path", SIMD_PATHS)
def test_every_simd_path_ranks_like_the_full_matrix(path):
    results = results_on_simd_path(path, SIMD_RUN)
    for result, expected in zip(results, expected_results(), strict=True):
        assert_same_candidates(result, expected)


def test_empty_batches_leave_every_slot_empty(kernels_module):
    flat = np.zeros((3, 5), np.uint8)
    ssd1, index1, ssd2, index2 = kernels_module.nearest_candidates(flat, flat[:0], 2, True, 2)
    assert (ssd1 == EMPTY).all() and (index1 == EMPTY).all() and ssd1.shape == (3, 2)
    assert ssd2.shape == index2.shape == (0, 2)
    ssd, index = kernels_module.nearest_candidates_within(flat[:1], 2, 2)
    assert (ssd == EMPTY).all() and (index == EMPTY).all()


def test_images_of_no_pixels_are_all_equal(kernels_module):
    flat = np.zeros((4, 0), np.uint8)
    ssd, index = kernels_module.nearest_candidates_within(flat, 2, 1)
    np.testing.assert_array_equal(ssd, 0)
    np.testing.assert_array_equal(index, [[1, 2], [0, 2], [0, 1], [0, 1]])


U8 = np.zeros((2, 5), np.uint8)


@pytest.mark.parametrize("function, arguments, error, message, failing_step", [
    ("nearest_candidates", (U8, np.zeros((3, 4), np.uint8), 1, False, 1), ValueError,
     "share the pixel count, got 5 and 4", "rows1.shape[1] != rows2.shape[1]"),
    ("nearest_candidates", (U8, U8, 0, False, 1), ValueError, "k must be at least 1, got 0",
     "request.k < 1"),
    ("nearest_candidates_within", (U8, -3, 1), ValueError, "k must be at least 1, got -3",
     "request.k < 1"),
    ("nearest_candidates", (U8.astype(np.int8), U8, 1, False, 1), ValueError,
     "expected 'const unsigned char'", 'typed_view_parameter("rows1"'),
    ("nearest_candidates", (U8, U8[0], 1, False, 1), ValueError, "dimensions",
     'typed_view_parameter("rows2"'),
    ("nearest_candidates_within", (U8[:, ::2], 1, 1), ValueError, "not C-contiguous",
     'typed_view_parameter("rows"'),
    ("nearest_candidates", (U8, U8, 2**31, False, 1), OverflowError, "too large",
     'scalar_parameter("k"'),
])
def test_bad_arguments_name_the_failing_step(kernels_module, function, arguments, error,
                                             message, failing_step):
    with pytest.raises(error, match=message) as info:
        getattr(kernels_module, function)(*arguments)
    assert_failing_step(info.value, f"{KERNELS}.{function}", SOURCE, failing_step)
