"""Every public function on generated inputs: sample types, batch and
channel layouts, strides, unaligned memory, NaN and infinite pixels, data
ranges from 1e-310 to 1e300, data offset from zero, stabilising constants,
thread counts, and one bad argument at a time.

Each example gives a result within 1e-6 of a float64 model (SSIM never above
1), or a ValueError or TypeError whose message names the argument at fault.
The normal run takes a few hundred examples; CI runs many thousands with a
fixed seed (.ci/property_tests.sh, the "thorough" profile of conftest.py).
"""

import math
import warnings

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import morvane
import ssim_reference as reference
from conftest import at_byte_offset, brute_force_nearest

SSIM_TOLERANCE = 1e-6
PSNR_TOLERANCE = 1e-9  # dB
# The float32 path's largest error on data within its range, where it does
# not warn (6e-4 on constant pairs).
FLOAT32_TOLERANCE = 1e-3

if np.finfo(np.longdouble).maxexp <= np.finfo(np.float64).maxexp:
    pytest.skip("the PSNR model squares float64 differences in a wider long double",
                allow_module_level=True)

SAMPLE_TYPES = ["uint8", "int8", "uint16", "int16", "int32", "uint64", "float32", "float64",
                ">f8", "bool"]
# One bad value per argument, and the error it must raise.
BAD_VALUES = {
    "data_range": [(0, ValueError), (-1.0, ValueError), (math.inf, ValueError),
                   (math.nan, ValueError), ("255", TypeError)],
    "k1": [(-0.01, ValueError), (1e19, ValueError), (math.nan, ValueError), ("0", TypeError)],
    "k2": [(1e155, ValueError), (-1, ValueError), (None, TypeError)],
    "win_size": [(4, ValueError), (-3, ValueError), (3.0, TypeError), (True, TypeError)],
    "num_threads": [(0, ValueError), (2**31, ValueError), (1.5, TypeError), (True, TypeError)],
    "channel_axis": [(9, ValueError), (-9, ValueError), (1.0, TypeError), (True, TypeError)],
    "k": [(0, ValueError), (10**6, ValueError), (1.0, TypeError), (True, TypeError)],
    "tile_size": [(0, ValueError), (2.0, TypeError), (False, TypeError)],
}


def bad_argument(names):
    """None, or (name, value, error) of one bad argument among `names`."""
    return st.one_of(st.none(), st.sampled_from(names).flatmap(
        lambda name: st.sampled_from(BAD_VALUES[name]).map(lambda bad: (name, *bad))))


@st.composite
def sample_pairs(draw, shape, dtype):
    """Two random arrays of `shape` and `dtype` and their data range (None
    where the dtype implies it). Floats span a range from 1e-310 to 1e300,
    maybe offset from zero by up to 1e6 times it, with a NaN or infinite
    pixel now and then."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.random(shape) < 0.5, rng.random(shape) < 0.5, draw(
            st.sampled_from([None, 1.0]))
    if dtype.kind in "iu":
        limits = np.iinfo(dtype)
        span = min(draw(st.sampled_from([1, 255, 4095, 65535, 2**31])),
                   int(limits.max) - int(limits.min))
        low = draw(st.integers(int(limits.min), int(limits.max) - span))
        a, b = (rng.integers(low, low + span, shape, dtype=dtype, endpoint=True) for _ in "ab")
        implied = dtype.itemsize <= 2 and draw(st.booleans())
        return a, b, None if implied else float(span)
    data_range = draw(st.sampled_from([1e-310, 1.0, 255.0]) | st.floats(-300, 300).map(
        lambda exponent: 10.0**exponent))
    if dtype.itemsize == 4:
        data_range = min(max(data_range, 1e-30), 1e30)
    offset = draw(st.sampled_from([0.0, 0.0, -0.5, 100.0, 1e6]))
    a, b = (((offset + rng.random(shape)) * data_range).astype(dtype) for _ in "ab")
    special = draw(st.sampled_from([None] * 6 + [np.nan, np.inf, -np.inf]))
    if special is not None and a.size:
        a.flat[rng.integers(a.size)] = special
    return a, b, data_range


@st.composite
def image_pairs(draw, smallest_side):
    """(a, b, data_range, channel_axis): two images or batches of images,
    laid out in memory in one of several ways."""
    dtype = draw(st.sampled_from(SAMPLE_TYPES))
    batch = tuple(draw(st.lists(st.integers(0, 2), max_size=2)))
    height = draw(st.integers(smallest_side, smallest_side + 6))
    # Without a channel_axis, a last axis of 3 or 4 looks like colour channels.
    width = draw(st.integers(max(smallest_side, 5), max(smallest_side, 5) + 6))
    channels = draw(st.sampled_from([None, 1, 3]))
    shape = (*batch, height, width)
    channel_axis = None
    if channels is not None:
        position = draw(st.integers(0, len(batch) + 2))
        shape = (*shape[:position], channels, *shape[position:])
        channel_axis = draw(st.sampled_from([position, position - len(shape)]))
    a, b, data_range = draw(sample_pairs(shape, dtype))
    layout = draw(st.sampled_from(["as is", "reversed", "strided", "unaligned"]))
    if layout == "reversed":
        a, b = a[..., ::-1], b[..., ::-1]
    elif layout == "strided":
        a, b = (np.repeat(x, 2, axis=-1)[..., ::2] for x in (a, b))
    elif layout == "unaligned" and a.dtype.itemsize > 1 and a.size:
        a = at_byte_offset(a)
    return a, b, data_range, channel_axis


def plane_sides(a, channel_axis):
    """The height and width of the images of `a`."""
    if channel_axis is not None:
        a = np.moveaxis(a, channel_axis, -3)
    return a.shape[-2:]


def check_error(call, bad):
    """Calls `call`, which must raise the error `bad` says, naming its argument."""
    name, _, error = bad
    with pytest.raises((ValueError, TypeError)) as raised, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        call()
    assert raised.type is error and name in str(raised.value), raised.value


def quietly(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(warning.message) for warning in caught]


def model_input(x, data_range):
    """Samples as float64 in units of the data range, which keeps the model's
    squares within the floats whatever the range."""
    return np.asarray(x, dtype=np.float64) / (data_range or 1.0)


def implied_range(x, data_range):
    return data_range if data_range is not None else (
        1.0 if x.dtype == np.bool_ else float(np.iinfo(x.dtype).max - np.iinfo(x.dtype).min))


def assert_scores(result, expected, tolerance, zero_by_zero=False):
    """Scores within `tolerance` of the model's, nan where it is nan; with
    `zero_by_zero` (a constant of 0, whose flat windows make 0 / 0) only
    where both are numbers: whether the model's moments of a flat window
    are exactly 0 hangs on the rounding of its taps' sum."""
    result, expected = np.asarray(result, dtype=np.float64), np.asarray(expected)
    assert result.shape == expected.shape
    if not zero_by_zero:
        np.testing.assert_array_equal(np.isnan(result), np.isnan(expected))
    finite = ~np.isnan(expected) & ~np.isnan(result)
    assert np.all(np.abs(result[finite] - expected[finite]) <= tolerance)


@given(pair=image_pairs(smallest_side=3), multiscale=st.booleans(),
       win_size=st.sampled_from([1, 3]), sigma=st.floats(0.3, 3.0),
       k1=st.sampled_from([0.0, 0.01, 1.0, 1e18]), k2=st.sampled_from([0.0, 0.03, 1e9]),
       precision=st.sampled_from(["float64", "float64", "float32"]),
       num_threads=st.sampled_from([None, 1, 3]),
       bad=bad_argument(["data_range", "k1", "k2", "win_size", "num_threads", "channel_axis"]))
def test_ssim_and_ms_ssim_agree_with_the_model_or_name_the_argument_at_fault(
        pair, multiscale, win_size, sigma, k1, k2, precision, num_threads, bad):
    a, b, data_range, channel_axis = pair
    keywords = dict(data_range=data_range, win_size=win_size, sigma=sigma, k1=k1, k2=k2,
                    channel_axis=channel_axis, precision=precision, num_threads=num_threads)
    weights = (0.4, 0.6) if multiscale else None
    metric = (lambda **k: morvane.ms_ssim(a, b, weights=weights, **k)) if multiscale else (
        lambda **k: morvane.ssim(a, b, **k))
    assume(min(plane_sides(a, channel_axis)) >= (win_size - 1) * (2 if multiscale else 1) + 1)
    if bad is not None:
        # A bad channel_axis is refused for images without one too.
        keywords[bad[0]] = bad[1]
        return check_error(lambda: metric(**keywords), bad)
    score, messages = quietly(lambda: metric(**keywords))
    peak = implied_range(a, data_range)
    model = reference.ms_ssim if multiscale else reference.ssim
    with np.errstate(all="ignore"):
        expected = model(model_input(a, peak), model_input(b, peak), 1.0,
                         **({"weights": weights} if multiscale else {}), win_size=win_size,
                         sigma=sigma, k1=k1, k2=k2, channel_axis=channel_axis)
    zero_by_zero = k1 == 0 or k2 == 0
    if precision == "float32":
        if not any("precision='float32'" in message for message in messages):
            assert_scores(score, expected, FLOAT32_TOLERANCE, zero_by_zero)
        return
    assert_scores(score, expected, SSIM_TOLERANCE, zero_by_zero)
    assert np.all(np.nan_to_num(np.asarray(score)) <= 1.0)
    assert any("is nan" in message for message in messages) == bool(np.any(np.isnan(score)))


def psnr_model(a, b, data_range, channel_axis):
    """Per image, 10 log10(L^2 / MSE) with the squares in long double, whose
    range holds the square of any float64 difference."""
    if channel_axis is None:
        a, b = a[..., None, :, :], b[..., None, :, :]
    else:
        a, b = np.moveaxis(a, channel_axis, -3), np.moveaxis(b, channel_axis, -3)
    errors = a.astype(np.longdouble) - b.astype(np.longdouble)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        mse = np.mean(errors * errors, axis=(-3, -2, -1))
        return np.asarray(20 * np.log10(np.longdouble(data_range)) - 10 * np.log10(mse),
                          dtype=np.float64)


@given(pair=image_pairs(smallest_side=1), num_threads=st.sampled_from([None, 1, 3]),
       bad=bad_argument(["data_range", "num_threads", "channel_axis"]))
def test_psnr_agrees_with_the_model_or_names_the_argument_at_fault(pair, num_threads, bad):
    a, b, data_range, channel_axis = pair
    keywords = dict(data_range=data_range, channel_axis=channel_axis, num_threads=num_threads)
    if bad is not None:
        keywords[bad[0]] = bad[1]
        return check_error(lambda: morvane.psnr(a, b, **keywords), bad)
    score, _ = quietly(lambda: morvane.psnr(a, b, **keywords))
    expected = psnr_model(a, b, implied_range(a, data_range), channel_axis)
    np.testing.assert_array_equal(np.isinf(score), np.isinf(expected))
    assert_scores(np.where(np.isinf(score), 0, score), np.where(np.isinf(expected), 0, expected),
                  PSNR_TOLERANCE)


@st.composite
def uint8_batches(draw):
    """Two uint8 batches of one image shape, few pixel values so that equal
    scores and duplicate images are common."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    image_shape = tuple(draw(st.lists(st.integers(1, 5), min_size=1, max_size=3)))
    levels = draw(st.sampled_from([2, 3, 256]))
    first, second = (rng.integers(0, levels, (draw(st.integers(0, 9)), *image_shape),
                                  dtype=np.uint8) for _ in "ab")
    if draw(st.booleans()):
        first = first[..., ::-1]
    return first, second


@given(batches=uint8_batches(), data_range=st.sampled_from([None, 1.0, 1e300]),
       nearest=st.booleans(), self_search=st.booleans(), k=st.integers(1, 4),
       tile_size=st.sampled_from([None, 1, 3]), num_threads=st.sampled_from([None, 1, 3]),
       bad=bad_argument(["data_range", "num_threads", "k", "tile_size"]))
def test_psnr_matrix_and_nearest_agree_with_the_model_or_name_the_argument_at_fault(
        batches, data_range, nearest, self_search, k, tile_size, num_threads, bad):
    first, second = batches
    reference_batch = None if self_search else second
    keywords = dict(data_range=data_range, num_threads=num_threads)
    if nearest:
        keywords.update(k=k, tile_size=tile_size)
        candidates = len(first) - 1 if self_search else len(second)
        assume(k <= candidates or (bad is not None and bad[0] == "k"))
        call = lambda: morvane.psnr_nearest(first, reference_batch, **keywords)  # noqa: E731
    else:
        assume(bad is None or bad[0] not in ("k", "tile_size"))
        call = lambda: morvane.psnr_matrix(first, second, **keywords)  # noqa: E731
    if bad is not None:
        assume(bad[0] in keywords)
        keywords[bad[0]] = bad[1]
        return check_error(call, bad)
    peak = 255.0 if data_range is None else data_range
    searched = first if self_search and nearest else second
    pixels = math.prod(first.shape[1:])
    matrix = psnr_model(first.reshape(len(first), 1, 1, pixels),
                        searched.reshape(1, len(searched), 1, pixels), peak, None)
    if not nearest:
        result = call()
        assert result.shape == matrix.shape
        np.testing.assert_array_equal(np.isinf(result), np.isinf(matrix))
        assert_scores(np.where(np.isinf(result), 0, result),
                      np.where(np.isinf(matrix), 0, matrix), PSNR_TOLERANCE)
        return
    indices, scores = call()
    expected = brute_force_nearest(first, reference_batch, k)
    np.testing.assert_array_equal(indices, expected)
    np.testing.assert_array_equal(scores, morvane.psnr_matrix(first, searched,
                                                              data_range=data_range)
                                  [np.arange(len(first))[:, None], expected])
