"""The argument rules every metric shares: the data range implied by a dtype,
warnings for nan scores, and the layout of images into planes and rows."""

import math
import os
import warnings

import numpy as np
import pytest

import morvane
from conftest import no_warnings
from morvane._arguments import images_as_planes, images_as_rows, usable_cores

METRICS = {
    "psnr": morvane.psnr,
    "ssim": morvane.ssim,
    "ms_ssim": lambda a, b, **options: morvane.ms_ssim(a, b, weights=(0.5, 0.5), **options),
}

IMPLIED = "implied"
WARNS = "warns"
RAISES = "raises"

# dtype -> (what data_range=None does, the span it implies)
DTYPE_RANGES = {
    np.uint8: (IMPLIED, 255),
    np.bool_: (IMPLIED, 1),
    np.int8: (WARNS, 255),
    np.uint16: (WARNS, 65535),
    np.int16: (WARNS, 65535),
    np.uint32: (RAISES, None),
    np.int32: (RAISES, None),
    np.uint64: (RAISES, None),
    np.int64: (RAISES, None),
    np.float16: (RAISES, None),
    np.float32: (RAISES, None),
    np.float64: (RAISES, None),
}


def pair_of(dtype, rng, shape=(2, 24, 26)):
    """Two random images spanning `dtype` (or [0, 1) for floats)."""
    if dtype is np.bool_:
        return rng.random(shape) < 0.5, rng.random(shape) < 0.5
    if np.dtype(dtype).kind == "f":
        return rng.random(shape).astype(dtype), rng.random(shape).astype(dtype)
    limits = np.iinfo(dtype)
    low, high = max(limits.min, -1000), min(limits.max, 1000)
    return tuple(rng.integers(low, high, size=shape, endpoint=True).astype(dtype)
                 for _ in range(2))


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dtype", DTYPE_RANGES, ids=lambda dtype: np.dtype(dtype).name)
def test_data_range_implied_by_each_dtype(rng, metric, dtype):
    behaviour, span = DTYPE_RANGES[dtype]
    a, b = pair_of(dtype, rng)
    score = METRICS[metric]
    if behaviour == RAISES:
        with pytest.raises(ValueError, match="you must specify data_range"):
            score(a, b)
        return
    as_floats = score(a.astype(np.float64), b.astype(np.float64), data_range=span)
    if behaviour == IMPLIED:
        with no_warnings():
            implied = score(a, b)
    else:
        with pytest.warns(UserWarning, match=f"data_range.*{span}") as record:
            implied = score(a, b)
        # The warning names the line of the caller, not of the package.
        assert [warning.filename for warning in record] == [__file__]
    # Integer and float images take different roundings on the way.
    np.testing.assert_allclose(implied, as_floats, rtol=1e-13, atol=0)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("make_images", [
    lambda image: image.tolist(),
    lambda image: tuple(map(tuple, (image / 255).tolist())),
    lambda image: image.astype(np.int64),
], ids=["list of ints", "tuple of floats", "int64"])
def test_sequences_and_wide_integers_need_a_data_range_and_then_score(rng, metric, make_images):
    a, b = (rng.integers(0, 256, size=(24, 26)) for _ in range(2))
    with pytest.raises(ValueError, match="you must specify data_range"):
        METRICS[metric](make_images(a), make_images(b))
    given = METRICS[metric](make_images(a), make_images(b), data_range=255)
    expected = METRICS[metric](np.asarray(make_images(a), dtype=np.float64),
                               np.asarray(make_images(b), dtype=np.float64), data_range=255)
    assert given == pytest.approx(expected, rel=1e-13)


def test_an_explicit_data_range_silences_the_warning(rng):
    a, b = pair_of(np.uint16, rng)
    with no_warnings():
        morvane.psnr(a, b, data_range=4095)
        morvane.ssim(a, b, data_range=4095)


@pytest.mark.parametrize("metric", METRICS)
def test_images_of_two_dtypes_need_a_data_range(rng, metric):
    a, b = pair_of(np.uint8, rng)
    with pytest.raises(ValueError, match="different dtypes"):
        METRICS[metric](a, b.astype(np.uint16))


@pytest.mark.parametrize("data_range", [10**400, math.inf, math.nan, 0, -1.0, -(10**400)])
def test_data_ranges_beyond_the_floats_are_a_value_error(rng, data_range):
    a, b = pair_of(np.uint8, rng)
    with pytest.raises(ValueError, match="data_range must be a finite number above 0"):
        morvane.psnr(a, b, data_range=data_range)


# ------------------------------------------------------------- nan scores --

def test_nan_pixels_make_nan_scores_with_a_warning(rng):
    a, b = pair_of(np.float64, rng, shape=(3, 24, 26))
    a[1, 5, 7] = np.nan
    for metric in ("psnr", "ssim"):
        with pytest.warns(RuntimeWarning, match="is nan for 1 of 3 image pairs") as record:
            scores = METRICS[metric](a, b, data_range=1.0)
        assert [warning.filename for warning in record] == [__file__]
        np.testing.assert_array_equal(np.isnan(scores), [False, True, False])
    with no_warnings():
        METRICS["psnr"](a[0], b[0], data_range=1.0)


# (k1, k2, the value of a flat image pair, the cause the warning names or None
# for a score of 1)
FLAT_PAIRS = [
    (0.01, 0, 0.5, "k2 = 0 on flat areas"),
    (0, 0.03, 0.0, "k1 = 0 on areas of zeros"),
    (0, 0, 0.5, "k2 = 0 on flat areas"),
    (0, 0.03, 0.5, None),
]


@pytest.mark.parametrize("k1, k2, value, cause", FLAT_PAIRS)
def test_flat_images_without_stabilising_constants_score_nan_with_a_warning(k1, k2, value, cause):
    flat = np.full((16, 16), value)
    if cause is None:
        with no_warnings():
            assert morvane.ssim(flat, flat, data_range=1.0, k1=k1, k2=k2) == 1.0
        return
    with pytest.warns(RuntimeWarning, match=f"SSIM is nan for 1 of 1 image pair;.*{cause}"):
        assert math.isnan(morvane.ssim(flat, flat, data_range=1.0, k1=k1, k2=k2))


def test_a_nan_ms_ssim_factor_stays_nan_at_a_weight_of_0(rng):
    # nan ** 0 is 1: weights of 0 once hid NaN pixels behind a score of 1.
    a, b = pair_of(np.float64, rng, shape=(2, 24, 26))
    a[0, 3, 3] = np.nan
    with pytest.warns(RuntimeWarning, match="MS-SSIM is nan for 1 of 2 image pairs"):
        scores = morvane.ms_ssim(a, b, data_range=1.0, win_size=3, weights=(0, 0))
    np.testing.assert_array_equal(scores, [np.nan, 1.0])


# ----------------------------------------------------------------- layout --

@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("shape", [(64, 64, 3), (2, 64, 64, 4)])
def test_channels_last_without_channel_axis_suggests_it(metric, shape):
    image = np.zeros(shape, np.uint8)
    with pytest.raises(ValueError, match=r"look like colour images .* pass channel_axis=-1"):
        METRICS[metric](image, image)
    # The way out the message offers when the last axis is the width.
    METRICS["psnr"](image[..., None], image[..., None], channel_axis=-1)


# (shape, channel_axis, batch shape, planes' (N, H, W))
LAYOUTS = [
    ((5, 7), None, (), (1, 5, 7)),
    ((2, 3, 5, 7), None, (2, 3), (6, 5, 7)),
    ((5, 7, 3), -1, (), (3, 5, 7)),
    ((2, 5, 7, 4), 3, (2,), (8, 5, 7)),
    ((2, 3, 5, 7), 1, (2,), (6, 5, 7)),
    ((3, 2, 5, 7), 0, (2,), (6, 5, 7)),
    ((2, 5, 3, 7), -2, (2,), (6, 5, 7)),
]


@pytest.mark.parametrize("shape, channel_axis, batch_shape, plane_shape", LAYOUTS)
def test_planes_and_rows_hold_each_image(rng, shape, channel_axis, batch_shape, plane_shape):
    a = rng.integers(0, 256, size=shape, dtype=np.uint8)
    b = a[..., ::-1]  # another layout: reversed columns
    images = (a, b) if channel_axis is None else tuple(
        np.moveaxis(x, channel_axis, -3) for x in (a, b))
    channels = plane_shape[0] // math.prod(batch_shape)

    planes1, planes2, plane_grid = images_as_planes(a, b, channel_axis)
    assert plane_grid == (*batch_shape, channels)
    for planes, image in zip((planes1, planes2), images):
        assert planes.dtype == np.uint8
        np.testing.assert_array_equal(planes, image.reshape(plane_shape))

    rows1, rows2, rows_batch_shape = images_as_rows(a, b, channel_axis)
    assert rows_batch_shape == batch_shape
    for rows, image in zip((rows1, rows2), images):
        # Every image's samples, in some order: compare sorted.
        flat_images = image.reshape(math.prod(batch_shape), -1)
        np.testing.assert_array_equal(np.sort(rows.reshape(len(rows), -1)),
                                      np.sort(flat_images))


@pytest.mark.parametrize("make_image, rows_shape", [
    (lambda x: x, (4, 1, 6 * 10 * 3)),                 # channels last: one row per image
    (lambda x: x.transpose(0, 3, 1, 2).copy().transpose(0, 2, 3, 1), (4, 1, 180)),  # planar
    (lambda x: x[:, 1:5, 2:9], (4, 4, 7 * 3)),         # a crop: rows of a row each
    (lambda x: x[::2, :, ::-1], (2, 1, 180)),          # every other image, mirrored
    (lambda x: np.broadcast_to(x[:1], x.shape), (4, 1, 180)),  # one image repeated
], ids=["contiguous", "planar", "crop", "mirrored", "broadcast"])
def test_rows_are_views_in_memory_order(rng, make_image, rows_shape):
    image = make_image(rng.integers(0, 256, size=(4, 6, 10, 3), dtype=np.uint8))
    rows, _, _ = images_as_rows(image, image, channel_axis=-1)
    assert rows.shape == rows_shape
    assert np.shares_memory(rows, image)
    assert rows.strides[2] == 1


@pytest.mark.parametrize("num_threads, work, expected", [
    (None, 10, 1),  # less than a share for one thread still runs on one
    (None, 250, 2),
    (None, 10_000, 4),  # every core the process may run on
    (8, 10_000, 8),
    (3, 250, 2),
])
def test_team_size_is_cut_to_the_work(monkeypatch, num_threads, work, expected):
    from morvane._arguments import team_size

    monkeypatch.setattr("morvane._arguments.usable_cores", lambda: 4)
    assert team_size(num_threads, work, work_per_thread=100) == expected


@pytest.mark.parametrize("metric, module, kernel, small, large", [
    (morvane.psnr, "morvane.pixelwise.squared_errors", "squared_error_sums", (64, 64), (2, 4096, 4096)),
    (morvane.ssim, "morvane.structural.ssim", "ssim_plane_means", (64, 64), (4, 512, 512)),
    (morvane.ms_ssim, "morvane.structural.ssim", "ssim_plane_means", (200, 200), (4, 512, 512)),
], ids=["psnr", "ssim", "ms_ssim"])
def test_calls_of_little_work_pass_the_kernels_fewer_threads(monkeypatch, metric, module, kernel,
                                                             small, large):
    import importlib

    teams = []
    original = getattr(importlib.import_module(module), kernel)
    monkeypatch.setattr(f"{module}.{kernel}",
                        lambda *arguments: teams.append(arguments[-1]) or original(*arguments))
    scores = [metric(np.zeros(shape, np.uint8), np.ones(shape, np.uint8), num_threads=2)
              for shape in (small, large)]

    assert teams == [1, 2]
    assert np.all(np.isfinite(scores[1]))


# What the system offers -> the cores `usable_cores` counts.
CORE_SOURCES = {
    "3.13 on Linux": ({"process_cpu_count": lambda: 5, "sched_getaffinity": lambda pid: {0, 1},
                       "cpu_count": lambda: 8}, 5),
    "Linux before 3.13": ({"sched_getaffinity": lambda pid: {0, 3, 5},
                           "cpu_count": lambda: 8}, 3),
    "macOS before 3.13": ({"cpu_count": lambda: 8}, 8),
    "count unknown": ({"cpu_count": lambda: None}, 1),
}


@pytest.mark.parametrize("offered, cores", CORE_SOURCES.values(), ids=CORE_SOURCES)
def test_usable_cores_from_what_the_system_offers(monkeypatch, offered, cores):
    for name in ("process_cpu_count", "sched_getaffinity", "cpu_count"):
        monkeypatch.delattr(os, name, raising=False)
    for name, function in offered.items():
        monkeypatch.setattr(os, name, function, raising=False)
    assert usable_cores() == cores
    assert morvane.psnr(np.zeros((2, 2), np.uint8), np.ones((2, 2), np.uint8)) > 0
