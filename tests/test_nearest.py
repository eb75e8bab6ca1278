"""morvane.psnr_nearest against a brute-force NumPy ranking of the full matrix."""

import numpy as np
import pytest

import morvane
from conftest import brute_force_nearest


def few_levels(rng, shape):
    """uint8 images of pixels 0..2 only: with so few values, equal SSDs and
    duplicate images are common, so the tie-breaking is exercised."""
    return rng.integers(0, 3, size=shape, dtype=np.uint8)


# (query shape, reference shape or None to search the query itself, k, tile_size)
SEARCH_CASES = {
    "self, one tile": ((40, 2, 3), None, 3, None),
    "self, tiles of 1": ((17, 2, 2), None, 4, 1),
    "self, ragged tiles": ((53, 3, 1), None, 5, 7),
    "self, k = N - 1": ((12, 1, 2), None, 11, 5),
    "cross, ragged tiles": ((31, 2, 2), (45, 2, 2), 6, 8),
    "cross, k = M": ((9, 4), (6, 4), 6, 4),
    "cross, tile wider than both": ((5, 3, 3, 2), (8, 3, 3, 2), 2, 100),
    "cross, empty query": ((0, 5), (3, 5), 2, None),
}


@pytest.mark.parametrize("case", SEARCH_CASES.values(), ids=SEARCH_CASES.keys())
def test_ranks_like_the_full_matrix(rng, case):
    query_shape, reference_shape, k, tile_size = case
    query = few_levels(rng, query_shape)
    reference = None if reference_shape is None else few_levels(rng, reference_shape)
    indices, scores = morvane.psnr_nearest(query, reference, k=k, tile_size=tile_size,
                                           num_threads=2)
    expected = brute_force_nearest(query, reference, k)
    assert indices.dtype == np.int64 and scores.dtype == np.float64
    np.testing.assert_array_equal(indices, expected)
    # The scores are the matrix's own entries, to the bit.
    matrix = morvane.psnr_matrix(query, query if reference is None else reference)
    np.testing.assert_array_equal(scores, np.take_along_axis(matrix, expected, axis=1))


def test_self_search_skips_the_image_itself_but_not_its_duplicates():
    images = np.array([[0, 0], [9, 9], [0, 0], [1, 0]], dtype=np.uint8)
    indices, scores = morvane.psnr_nearest(images, k=2, data_range=10)
    np.testing.assert_array_equal(indices, [[2, 3], [3, 0], [0, 3], [0, 2]])
    np.testing.assert_array_equal(scores[:, 0], [
        np.inf, morvane.psnr(images[1:2], images[3:4], data_range=10),
        np.inf, morvane.psnr(images[3:4], images[0:1], data_range=10)])


def test_self_search_finds_the_farthest_image_when_it_is_the_only_other():
    # The largest possible SSD still ranks before the image itself.
    images = np.array([[0, 0, 0], [255, 255, 255]], dtype=np.uint8)
    indices, scores = morvane.psnr_nearest(images)
    np.testing.assert_array_equal(indices, [[1], [0]])
    np.testing.assert_array_equal(scores, 0.0)


def test_reads_images_of_any_layout(rng):
    images = few_levels(rng, (30, 6, 8))
    strided = images[:, ::2, ::-3]
    indices, _ = morvane.psnr_nearest(strided, k=2, tile_size=4)
    np.testing.assert_array_equal(indices, brute_force_nearest(strided, None, 2))
    from_a_list, _ = morvane.psnr_nearest(list(strided), np.ascontiguousarray(strided), k=2)
    np.testing.assert_array_equal(from_a_list, brute_force_nearest(strided, strided, 2))


IMAGES = np.zeros((4, 3, 3), dtype=np.uint8)

ERROR_CASES = {
    "k above the other images": (lambda: morvane.psnr_nearest(IMAGES, k=4), ValueError,
                                 "Pass k=3 at most"),
    "k above the reference": (lambda: morvane.psnr_nearest(IMAGES, IMAGES[:2], k=3),
                              ValueError, "Pass k=2 at most"),
    "one image, no other": (lambda: morvane.psnr_nearest(IMAGES[:1]), ValueError,
                            "Pass k=0 at most"),
    "k of 0": (lambda: morvane.psnr_nearest(IMAGES, k=0), ValueError, "at least 1"),
    "k not an integer": (lambda: morvane.psnr_nearest(IMAGES, k=1.0), TypeError, "k must"),
    "k a bool": (lambda: morvane.psnr_nearest(IMAGES, k=True), TypeError,
                 "k must be an integer, got bool"),
    "tile_size of 0": (lambda: morvane.psnr_nearest(IMAGES, tile_size=0), ValueError,
                       "tile_size must"),
    "image shapes differ": (lambda: morvane.psnr_nearest(IMAGES, IMAGES[:, :2]), ValueError,
                            r"\(3, 3\) vs \(2, 3\)"),
    "not uint8": (lambda: morvane.psnr_nearest(IMAGES.astype(np.int16)), TypeError,
                  "query must be a uint8 array"),
    "no image axis": (lambda: morvane.psnr_nearest(IMAGES[:, 0, 0]), ValueError,
                      "at least one axis per image"),
    "images without pixels": (lambda: morvane.psnr_nearest(IMAGES[:, :0]), ValueError,
                              "no pixels"),
    "data_range of 0": (lambda: morvane.psnr_nearest(IMAGES, data_range=0), ValueError,
                        "data_range"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_arguments_raise(case):
    call, error, message = case
    with pytest.raises(error, match=message):
        call()
