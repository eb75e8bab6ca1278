"""morvane.mse against exact rational arithmetic, and its contracts."""

import numpy as np
import pytest

import morvane
from conftest import exact_mse, no_warnings
from morvane.pixelwise import squared_errors


def extremes(dtype, shape, rng):
    """Samples at the two ends of an integer dtype, where squares are largest."""
    limits = np.iinfo(dtype)
    return rng.choice(np.array([limits.min, limits.max, limits.max - 1], dtype=dtype), shape)


# (images from rng, channel_axis): each image is checked against exact arithmetic.
CASES = {
    "uint8 batch, channels last": (
        lambda rng: tuple(rng.integers(0, 256, (3, 9, 7, 3), dtype=np.uint8) for _ in "ab"), -1),
    "uint32 extremes, squares beyond 2^53": (
        lambda rng: tuple(extremes(np.uint32, (2, 6, 5), rng) for _ in "ab"), None),
    "int64 extremes, differences beyond 64 bits": (
        lambda rng: tuple(extremes(np.int64, (5, 4), rng) for _ in "ab"), None),
    "int16 and uint8 mixed": (
        lambda rng: (rng.integers(-2**15, 2**15, (4, 6), dtype=np.int16),
                     rng.integers(0, 256, (4, 6), dtype=np.uint8)), None),
    "bool": (lambda rng: tuple(rng.random((2, 5, 6)) < 0.5 for _ in "ab"), None),
    "float32, channels first": (
        lambda rng: tuple(rng.random((2, 3, 6, 5), dtype=np.float32) for _ in "ab"), 1),
    "float64, transposed and reversed views": (
        lambda rng: tuple(rng.normal(size=(10, 6, 5)).transpose(2, 1, 0)[::-1, :, ::-2]
                          for _ in "ab"), None),
    "float64, squares beyond the floats": (
        lambda rng: tuple(rng.normal(size=(2, 5, 6)) * 1e154 for _ in "ab"), None),
    "float64, squares below the normal floats": (
        lambda rng: tuple(rng.normal(size=(2, 5, 6)) * 1e-158 for _ in "ab"), None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_mse_is_the_exact_mean_within_one_rounding(rng, case):
    make_images, channel_axis = case
    a, b = make_images(rng)
    if channel_axis is not None:
        a, b = np.moveaxis(a, channel_axis, -1), np.moveaxis(b, channel_axis, -1)
    result = np.asarray(morvane.mse(a, b, channel_axis=None if channel_axis is None else -1))
    batch_shape = a.shape[:-3] if channel_axis is not None else a.shape[:-2]
    assert result.shape == batch_shape
    for index in np.ndindex(batch_shape):
        expected = exact_mse(a[index], b[index])
        assert abs(result[index] - expected) <= np.spacing(expected), (index, expected)


def test_mse_of_one_pair_is_a_float_and_of_identical_images_zero(rng):
    a = rng.normal(size=(7, 9))
    with no_warnings():
        assert morvane.mse(a, a.copy()) == 0.0
    assert type(morvane.mse(a, a + 1)) is float


def test_mse_is_the_same_for_every_thread_count(monkeypatch, rng):
    monkeypatch.setattr(squared_errors, "SAMPLES_PER_THREAD", 1)
    a = rng.normal(size=(3, 130, 70))
    b = rng.normal(size=(3, 130, 70))
    results = [morvane.mse(a, b, num_threads=threads) for threads in (1, 2, 3)]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])


def test_mse_of_nan_pixels_warns():
    a = np.zeros((2, 5, 5))
    a[1, 2, 2] = np.nan
    with pytest.warns(RuntimeWarning, match="MSE is nan for 1 of 2"):
        result = morvane.mse(a, np.zeros_like(a))
    assert result[0] == 0 and np.isnan(result[1])


ERROR_CASES = {
    "shapes differ": (np.zeros((4, 4)), np.zeros((4, 5)), {}, ValueError, "same shape"),
    "no pixels": (np.zeros((3, 0, 5)), np.zeros((3, 0, 5)), {}, ValueError, "no pixels"),
    "complex": (np.zeros((4, 4), complex), np.zeros((4, 4)), {}, TypeError, "real dtype"),
    "colour without channel_axis": (np.zeros((4, 4, 3)), np.zeros((4, 4, 3)), {}, ValueError,
                                    "channel_axis=-1"),
    "no data range to give": (np.zeros((4, 4)), np.zeros((4, 4)), {"data_range": 1},
                              TypeError, "data_range"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_mse_refuses_bad_arguments(case):
    a, b, options, error, message = case
    with pytest.raises(error, match=message):
        morvane.mse(a, b, **options)
