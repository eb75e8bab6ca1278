"""psnr of images and batches, and psnr_matrix, against a NumPy float64
computation and scikit-image."""

import math
import warnings

import numpy as np
import pytest
from skimage.metrics import peak_signal_noise_ratio

import morvane
from conftest import at_byte_offset, psnr_float64

PSNR_TOLERANCE = 1e-9  # dB


def distorted_pair(rng, shape, dtype, data_range):
    """An image of `dtype` in [0, data_range] and a noisy copy."""
    image = rng.uniform(0, data_range, size=shape)
    noisy = np.clip(image + rng.normal(0, 0.05 * data_range, size=shape), 0, data_range)
    if np.dtype(dtype).kind != "f":
        image, noisy = np.round(image), np.round(noisy)
    return image.astype(dtype), noisy.astype(dtype)


# (shape, channel_axis)
LAYOUTS = [
    ((13, 17), None),
    ((3, 13, 17), None),
    ((2, 2, 13, 17), None),
    ((13, 17, 3), -1),
    ((2, 13, 17, 4), 3),
    ((2, 3, 13, 17), 1),
    ((3, 2, 13, 17), 0),
    ((2, 13, 3, 17), -2),
]
# dtype -> data_range given
DTYPES = {np.uint8: 255, np.int16: 4095, np.uint32: 70000, np.float32: 1.0, np.float64: 2.5}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@pytest.mark.parametrize("shape, channel_axis", LAYOUTS)
def test_psnr_scores_each_image(rng, shape, channel_axis, dtype):
    data_range = DTYPES[dtype]
    a, b = distorted_pair(rng, shape, dtype, data_range)
    expected = psnr_float64(a, b, data_range, channel_axis)

    result = morvane.psnr(a, b, data_range=data_range, channel_axis=channel_axis)

    if expected.ndim:
        assert isinstance(result, np.ndarray) and result.shape == expected.shape
    else:
        assert isinstance(result, float)
    np.testing.assert_allclose(result, expected, rtol=0, atol=PSNR_TOLERANCE)


@pytest.mark.parametrize("make_views", [
    lambda a, b: (a[:, 2:9, 1:14], b[:, 2:9, 1:14]),
    lambda a, b: (a[::2, ::-1, ::3], b[::2, ::-1, ::3]),
    lambda a, b: (a.transpose(0, 2, 1, 3), b.transpose(0, 2, 1, 3)),
    lambda a, b: (a, np.broadcast_to(b[:1], b.shape)),
    lambda a, b: (a, np.asfortranarray(b)),
], ids=["crop", "strided and mirrored", "transposed", "broadcast", "other layout"])
@pytest.mark.parametrize("dtype", [np.uint8, np.float64], ids=["uint8", "float64"])
def test_psnr_reads_images_of_any_layout(rng, make_views, dtype):
    a, b = make_views(*distorted_pair(rng, (4, 11, 16, 3), dtype, 255))
    expected = psnr_float64(a, b, 255, channel_axis=-1)
    result = morvane.psnr(a, b, data_range=255, channel_axis=-1)
    np.testing.assert_allclose(result, expected, rtol=0, atol=PSNR_TOLERANCE)


@pytest.mark.parametrize("convert", [
    lambda a, b: (a.astype(np.float16), b.astype(np.float16)),
    lambda a, b: (a.astype(np.longdouble), b.astype(np.longdouble)),
    lambda a, b: (a.astype(">f8"), b.astype(">f8")),
    lambda a, b: (a.astype(">u2"), b.astype(np.uint16)),
    lambda a, b: (a, b.astype(np.float64)),
    lambda a, b: (a.astype(np.int8), b.astype(np.uint8)),
    lambda a, b: (at_byte_offset(a.astype(np.float64)), b.astype(np.float64)),
], ids=["float16", "longdouble", "big-endian", "big- and little-endian", "uint8 and float64",
        "int8 and uint8", "unaligned"])
def test_psnr_reads_every_dtype(rng, convert):
    a, b = convert(*distorted_pair(rng, (3, 12, 15), np.uint8, 100))
    expected = psnr_float64(a, b, 100)
    np.testing.assert_allclose(morvane.psnr(a, b, data_range=100), expected, rtol=0,
                               atol=PSNR_TOLERANCE)


@pytest.mark.parametrize("dtype, data_range, channel_axis", [
    (np.uint8, None, None),
    (np.uint16, None, None),
    (np.uint8, None, -1),
    (np.uint8, 100, None),
    (np.float64, 1.0, -1),
    (np.float32, 2.5, None),
])
def test_psnr_of_a_pair_matches_skimage(rng, dtype, data_range, channel_axis):
    shape = (37, 41) if channel_axis is None else (37, 41, 3)
    a, b = distorted_pair(rng, shape, dtype, data_range or np.iinfo(dtype).max)
    # skimage keeps float32 in float32; morvane computes in float64.
    expected = peak_signal_noise_ratio(a.astype(np.float64) if dtype == np.float32 else a,
                                       b.astype(np.float64) if dtype == np.float32 else b,
                                       data_range=data_range)
    with pytest.warns(UserWarning) if dtype == np.uint16 else np.errstate():
        result = morvane.psnr(a, b, data_range=data_range, channel_axis=channel_axis)
    assert result == pytest.approx(expected, abs=PSNR_TOLERANCE)


def test_identical_images_score_infinity_and_an_empty_batch_nothing(rng):
    a, b = distorted_pair(rng, (3, 12, 15), np.uint8, 255)
    a[1] = b[1]
    np.testing.assert_array_equal(np.isinf(morvane.psnr(a, b)), [False, True, False])
    empty = morvane.psnr(a[:0], b[:0])
    assert isinstance(empty, np.ndarray) and empty.shape == (0,)


@pytest.mark.parametrize("data_range", [1e308, np.finfo(np.float64).max, 1e154, 1e-300,
                                        np.finfo(np.float64).tiny])
def test_extreme_data_ranges_give_the_scores_of_the_unit_range(rng, data_range):
    # Squares of such differences, or of such a range, leave the floats.
    a, b = distorted_pair(rng, (2, 16, 16), np.float64, 1.0)
    expected = psnr_float64(a, b, 1.0)
    result = morvane.psnr(a * data_range, b * data_range, data_range=data_range)
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-9)


def one_pixel_apart(first, second, shape=(8, 8), dtype=np.float64):
    """Two images of zeros but for one pixel, `first` in one and `second`
    in the other."""
    a, b = np.zeros(shape, dtype), np.zeros(shape, dtype)
    a.flat[0], b.flat[0] = first, second
    return a, b


def one_pixel_psnr(log10_difference, data_range, pixels=64):
    """The PSNR of images apart at one of `pixels` pixels, by a difference
    given by its logarithm, which no square can underflow or overflow."""
    return 20 * (math.log10(data_range) - log10_difference) + 10 * math.log10(pixels)


LARGEST = float(np.finfo(np.float64).max)
# Differences whose squares in units of the data range leave the floats,
# once +inf ("identical") or -inf: (first, second, data_range, dtype,
# log10 of the difference).
BEYOND_THE_SQUARES = {
    "1 at a range of 1e300": (0.0, 1.0, 1e300, np.float64, 0.0),
    "1e-170 at a range of 1": (0.0, 1e-170, 1.0, np.float64, math.log10(1e-170)),
    "the smallest float at a range of 1": (0.0, 5e-324, 1.0, np.float64, math.log10(5e-324)),
    "the smallest float32 at a range of 1e38": (0.0, 1e-45, 1e38, np.float32,
                                                math.log10(np.float32(1e-45))),
    "-1e308 and 1e308 at a range of 1": (-1e308, 1e308, 1.0, np.float64,
                                         math.log10(2) + 308),
    "the largest floats at a range of 1": (-LARGEST, LARGEST, 1.0, np.float64,
                                           math.log10(2) + math.log10(LARGEST)),
    "1 at a subnormal range": (0.0, 1.0, 1e-310, np.float64, 0.0),
}


@pytest.mark.parametrize("case", BEYOND_THE_SQUARES.values(), ids=BEYOND_THE_SQUARES.keys())
def test_differences_beyond_the_squares_of_the_floats_score_their_psnr(case):
    first, second, data_range, dtype, log10_difference = case
    a, b = one_pixel_apart(first, second, dtype=dtype)
    assert morvane.psnr(a, b, data_range=data_range) == pytest.approx(
        one_pixel_psnr(log10_difference, data_range), abs=1e-9)


def test_each_pair_of_a_batch_gets_its_own_units():
    # Pairs apart by 1e-170, by 1 and not at all, in one call.
    a, b = zip(one_pixel_apart(0.0, 1e-170), one_pixel_apart(0.0, 1.0), one_pixel_apart(0.0, -0.0))
    scores = morvane.psnr(np.stack(a), np.stack(b), data_range=1.0)
    np.testing.assert_allclose(scores, [one_pixel_psnr(-170, 1.0), one_pixel_psnr(0, 1.0),
                                        np.inf], rtol=0, atol=1e-9)


@pytest.mark.parametrize("first, second, expected", [
    (np.nan, 0.0, np.nan), (np.inf, 0.0, -np.inf), (np.inf, np.inf, np.nan)])
def test_non_finite_pixels_give_non_finite_scores(first, second, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        score = morvane.psnr(*one_pixel_apart(first, second), data_range=1.0)
    np.testing.assert_array_equal(score, expected)


@pytest.mark.parametrize("data_range", [1e308, 1e-300])
def test_extreme_data_ranges_of_integer_images_follow_the_formula(rng, data_range):
    a, b = distorted_pair(rng, (2, 16, 16), np.uint8, 255)
    errors = a.astype(np.float64) - b.astype(np.float64)
    expected = 20 * math.log10(data_range) - 10 * np.log10(np.mean(errors**2, axis=(1, 2)))
    np.testing.assert_allclose(morvane.psnr(a, b, data_range=data_range), expected,
                               rtol=1e-14)
    np.testing.assert_allclose(morvane.psnr_matrix(a, b, data_range=data_range).diagonal(),
                               expected, rtol=1e-14)


# ------------------------------------------------------------ psnr_matrix --

@pytest.mark.parametrize("make_batches", [
    lambda images: (images[:3], images[3:]),
    lambda images: (images[:3].transpose(0, 2, 1, 3), images[3:].transpose(0, 2, 1, 3)),
    lambda images: (images[::2, ::2], images[1::2, ::2]),
    lambda images: (images[:3, ..., 0], images[3:, ..., 0]),
], ids=["contiguous", "transposed", "strided", "one channel"])
def test_psnr_matrix_holds_the_psnr_of_every_pair(rng, make_batches):
    images = rng.integers(0, 256, size=(7, 12, 10, 3), dtype=np.uint8)
    images[5] = images[1]
    batch1, batch2 = make_batches(images)
    channel_axis = -1 if batch1.ndim == 4 else None
    result = morvane.psnr_matrix(batch1, batch2, data_range=200)
    assert result.shape == (len(batch1), len(batch2)) and result.dtype == np.float64
    for i, j in np.ndindex(result.shape):
        expected = morvane.psnr(batch1[i], batch2[j], data_range=200, channel_axis=channel_axis)
        assert result[i, j] == pytest.approx(expected, abs=PSNR_TOLERANCE)


def test_psnr_matrix_shares_the_default_data_range_of_psnr(rng):
    a, b = distorted_pair(rng, (2, 12, 10), np.uint8, 255)
    np.testing.assert_array_equal(morvane.psnr_matrix(a, b).diagonal(), morvane.psnr(a, b))


def test_psnr_matrix_of_an_empty_batch_is_empty(rng):
    images = rng.integers(0, 256, size=(4, 8, 8), dtype=np.uint8)
    assert morvane.psnr_matrix(images[:0], images).shape == (0, 4)
    assert morvane.psnr_matrix(images, images[:0]).shape == (4, 0)
