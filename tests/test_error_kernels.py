"""squared_error_sums end to end: exact integer sums, float64 sums, the
layouts it reads in place and its argument errors (test_kernel_harness.py
runs the checks all kernels share)."""

import math

import numpy as np
import pytest
from _testbuffer import ND_PIL, ndarray

from conftest import KERNELS, assert_failing_step, at_byte_offset

BLOCK = 65536  # samples per work item
ROUTINE = KERNELS + ".squared_error_sums"
SOURCE = "morvane/pixelwise/_kernel/squared_error_sums.cpp"

INTEGER_TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32]
WIDE_TYPES = [np.uint64, np.int64, np.float32, np.float64]
# (rows, columns) around vector widths, the 32-bit chunk of 8-bit sums
# (65536 samples) and the block, with rows shorter and longer than a block.
SHAPES = [(0, 5), (3, 0), (1, 1), (1, 7), (2, 15), (3, 33), (1, BLOCK - 1), (1, BLOCK + 1),
          (7, 20000), (3, 3 * BLOCK + 17)]


def exact_sums(images1, images2):
    """Per image, the sum of squared differences in Python integers, rounded
    once to a float."""
    differences = images1.astype(object) - images2.astype(object)
    return [float((image * image).sum()) for image in differences]


def random_images(rng, dtype, shape):
    """Two batches of 2 images spanning `dtype` (floats in [-1e3, 1e3])."""
    if np.dtype(dtype).kind == "f":
        return tuple(rng.uniform(-1e3, 1e3, size=(2, *shape)).astype(dtype) for _ in range(2))
    limits = np.iinfo(dtype)
    return tuple(rng.integers(limits.min, limits.max, size=(2, *shape), dtype=dtype,
                              endpoint=True) for _ in range(2))


def extreme_images(dtype, shape):
    """Image 0 all at the type's minimum against all at its maximum, and the
    other way round for image 1: the largest square at every sample."""
    limits = np.iinfo(dtype)
    low, high = np.full(shape, limits.min, dtype), np.full(shape, limits.max, dtype)
    return np.stack([low, high]), np.stack([high, low])


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", INTEGER_TYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_integer_sums_are_exact(kernels_module, rng, dtype, shape):
    images1, images2 = random_images(rng, dtype, shape)
    result = kernels_module.squared_error_sums(images1, images2, 1.0, 2)
    assert result.dtype == np.float64 and result.shape == (2,)
    # Below 2^53 every sum is a double: the comparison is exact.
    if np.dtype(dtype).itemsize <= 2:
        expected = ((images1.astype(np.int64) - images2) ** 2).sum(axis=(1, 2))
        np.testing.assert_array_equal(result, expected)
    else:
        np.testing.assert_allclose(result, exact_sums(images1, images2), rtol=2**-52)


@pytest.mark.parametrize("dtype", INTEGER_TYPES + [np.uint64, np.int64],
                         ids=lambda dtype: np.dtype(dtype).name)
def test_extreme_integers_overflow_no_sum(kernels_module, dtype):
    # 8 bits: a 32-bit running sum would overflow past 66051 samples; 16 bits:
    # past 1 sample; 32 bits: a 64-bit one past 1; 64 bits: every square
    # leaves 64 bits.
    images1, images2 = extreme_images(dtype, (3, BLOCK + 100))
    result = kernels_module.squared_error_sums(images1, images2, 1.0, 2)
    span = int(np.iinfo(dtype).max) - int(np.iinfo(dtype).min)
    np.testing.assert_allclose(result, [float(span**2 * images1[0].size)] * 2, rtol=2**-52)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", WIDE_TYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_float64_sums_match_an_exact_sum(kernels_module, rng, dtype, shape):
    images1, images2 = random_images(rng, dtype, shape)
    result = kernels_module.squared_error_sums(images1, images2, 1.0, 2)
    expected = [math.fsum(x * x for x in (a.astype(np.float64) - b).ravel().tolist())
                for a, b in zip(images1, images2)]
    if np.dtype(dtype).kind != "f":
        expected = exact_sums(images1, images2)
    # Summed in 8 lanes per run and then by runs and blocks: far below 1e-12.
    np.testing.assert_allclose(result, expected, rtol=1e-12)


@pytest.mark.parametrize("dtype, scale", [
    (np.float64, 2.0**-1000), (np.float64, 2.0**1000), (np.float32, 2.0**-600),
    (np.uint8, 0.5), (np.int32, 2.0**-40),
])
def test_scale_multiplies_each_difference(kernels_module, rng, dtype, scale):
    images1, images2 = random_images(rng, dtype, (5, 40))
    if np.dtype(dtype).kind == "f":
        # Values whose squares, unscaled, leave the doubles one way or the other.
        images1, images2 = (images / scale if dtype == np.float64 else images
                            for images in (images1, images2))
    result = kernels_module.squared_error_sums(images1, images2, scale, 1)
    expected = [math.fsum((x * scale) ** 2 for x in (a.astype(np.float64) - b).ravel().tolist())
                for a, b in zip(images1, images2)]
    np.testing.assert_allclose(result, expected, rtol=1e-13)


@pytest.mark.parametrize("make_views", [
    lambda x: x[:, 3:-2, 5:-1],
    lambda x: x[::-1, ::-2, ::3],
    lambda x: x.transpose(0, 2, 1),
    lambda x: np.broadcast_to(x[:1, :1], x.shape),
    lambda x: x[:, :1].repeat(1, axis=1)[:, :, ::-1],
], ids=["crop", "reversed and stepped", "transposed", "broadcast", "reversed columns"])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float64], ids=["uint8", "int16", "float64"])
def test_layouts_are_read_in_place(kernels_module, rng, make_views, dtype):
    images1, images2 = (make_views(images) for images in random_images(rng, dtype, (40, 90)))
    result = kernels_module.squared_error_sums(images1, images2, 1.0, 2)
    contiguous = kernels_module.squared_error_sums(np.ascontiguousarray(images1),
                                                 np.ascontiguousarray(images2), 1.0, 2)
    np.testing.assert_allclose(result, contiguous, rtol=1e-14)


def test_bool_images_are_read_as_bytes(kernels_module, rng):
    images1, images2 = (rng.random((2, 30, 30)) < 0.5 for _ in range(2))
    result = kernels_module.squared_error_sums(images1, images2, 1.0, 1)
    np.testing.assert_array_equal(result, (images1 != images2).sum(axis=(1, 2)))


def test_an_empty_batch_gives_an_empty_result(kernels_module):
    result = kernels_module.squared_error_sums(np.zeros((0, 4, 4)), np.zeros((0, 4, 4)), 1.0, 1)
    assert result.shape == (0,) and result.dtype == np.float64


# ----------------------------------------------------------------- errors --

F64 = np.zeros((2, 3, 4))


@pytest.mark.parametrize("arguments, error, message, failing_step", [
    ((F64, F64[:, :2], 1.0, 1), ValueError,
     r"one shape, got \(2, 3, 4\) and \(2, 2, 4\)", "raise_shape_mismatch"),
    ((F64, F64.astype(np.float32), 1.0, 1), ValueError,
     "one sample type, got 'const double' and 'const float'", "type1 != type2"),
    ((F64, F64, 1.0, 0), ValueError, "num_threads must be positive, got 0",
     'scalar_parameter("num_threads"'),
    ((F64[0], F64, 1.0, 1), ValueError, r"wrong number of dimensions \(expected 3, got 2\)",
     'strided_view_parameter("images1"'),
    ((F64, F64.astype(np.float16), 1.0, 1), ValueError,
     r"expected one of 'const unsigned char', .*'const double' but got format b'e'",
     'strided_view_parameter("images2"'),
    ((F64, F64.astype(np.complex64), 1.0, 1), ValueError, "but got format b'Zf'",
     'strided_view_parameter("images2"'),
    ((at_byte_offset(np.zeros((2, 3, 4))), F64, 1.0, 1), ValueError,
     "not aligned to their size; pass a copy", 'strided_view_parameter("images1"'),
    ((F64, np.ndarray((2, 3, 4), np.float64, bytes(200), strides=(64, 20, 4)), 1.0, 1),
     ValueError, "not aligned to their size", 'strided_view_parameter("images2"'),
    ((F64, ndarray([0.0] * 24, shape=[2, 3, 4], format="d", flags=ND_PIL), 1.0, 1),
     BufferError, "without suboffsets", 'strided_view_parameter("images2"'),
    ((F64, [[[0.0]]], 1.0, 1), TypeError, "bytes-like object is required, not 'list'",
     'strided_view_parameter("images2"'),
    ((F64, F64, "1", 1), TypeError, "must be real number", 'scalar_parameter("unit_scale"'),
    ((F64, F64, 1.0, 2**31), OverflowError, "too large", 'scalar_parameter("num_threads"'),
])
def test_bad_arguments_name_the_failing_step(kernels_module, arguments, error, message,
                                             failing_step):
    with pytest.raises(error, match=message) as info:
        kernels_module.squared_error_sums(*arguments)
    assert_failing_step(info.value, ROUTINE, SOURCE, failing_step)


def test_arguments_bind_by_keyword(kernels_module):
    images = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    result = kernels_module.squared_error_sums(num_threads=1, unit_scale=1.0, images2=images * 0,
                                             images1=images)
    np.testing.assert_array_equal(result, (images.astype(np.int64) ** 2).sum(axis=(1, 2)))
    with pytest.raises(TypeError, match="takes exactly 4 positional arguments"):
        kernels_module.squared_error_sums(images, unit_scale=1.0, num_threads=1)
