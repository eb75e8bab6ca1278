"""Sums of squared differences of images, the quantity every pixel-wise
metric is computed from, accurate whatever the magnitude of the samples."""

import math

import numpy as np

from morvane._arguments import images_as_rows, kernel_samples, team_size
from morvane._kernels import squared_error_sums

# The sample types the error kernel reads as they are; others are converted.
KERNEL_DTYPES = frozenset(np.dtype(t) for t in (
    np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64,
    np.float32, np.float64))
# Samples of a call per thread of its team: about 2 ms of one core's work
# (a 1080p frame's luma is 0.26 ms).
SAMPLES_PER_THREAD = 1 << 24
# Units of differences the error kernel takes: 2**e, its scale 2**-e a
# normal double.
_SMALLEST_UNIT_EXPONENT, _LARGEST_UNIT_EXPONENT = -1023, 1022
# A sum of squared differences from this size on holds each difference that
# matters to it as a normal float: below, some squares may be subnormal or 0.
_SMALLEST_ACCURATE_SUM = 2.0**-900

# The parts of the docstrings of the per-image pixel-wise functions that
# are alike (see `fill_docstrings`).
DOCSTRING_PARTS = {
    "images": """\
    a, b : array_like
        Images of one shape and any real dtype: ``(..., H, W)``, or with one
        more axis of channels at `channel_axis`; leading axes form a batch.""",
    "options": """\
    channel_axis : int, optional
        Axis of colour channels, or None for none.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process. Calls of little work run on fewer, a thread per 16 million
        samples.""",
    "result": """\
    Returns
    -------
    float or numpy.ndarray
        A float for one image pair, else a float64 array of the batch shape.

    Raises
    ------
    ValueError
        If the images differ in shape, have no pixels, or an argument is out
        of range.
    TypeError
        If the images are not real numbers or an argument is of the wrong type.""",
}


def image_rows(a, b, channel_axis):
    """Two images, or aligned batches, of one shape as ``(rows1, rows2,
    batch_shape, samples)``: the ``(N, R, C)`` rows of `images_as_rows` and
    the samples of one image, which must have some."""
    rows1, rows2, batch_shape = images_as_rows(a, b, channel_axis)
    samples = rows1.shape[1] * rows1.shape[2]
    if samples == 0:
        raise ValueError(f"Images have no pixels, got shape {a.shape}.")
    return rows1, rows2, batch_shape, samples


def scaled_error_sums(rows1, rows2, unit_exponent, num_threads):
    """Per image of two ``(N, R, C)`` batches of rows, the sum of squared
    differences as ``(sums, exponents)``: the differences measured in units
    of ``2**exponents``, so that the sum is ``sums * 4**exponents``.

    Integers are summed as they are (exponent 0): exactly up to 32 bits,
    and no 64-bit difference squares beyond the float64 range. Floats are
    measured in units of ``2**unit_exponent`` first (the caller's guess at
    their size); an image whose sum is 0, tiny or infinite may have lost
    differences to underflow or overflow (differences of 1e-170 square to
    0, samples of 1e308 overflow), and is summed again, alone, in units
    fitted to it.
    """
    threads = team_size(num_threads, rows1.size, SAMPLES_PER_THREAD)
    rows1, rows2 = kernel_samples(rows1, rows2, KERNEL_DTYPES)
    if rows1.dtype.kind != "f":
        sums = squared_error_sums(rows1, rows2, 1.0, threads)
        return sums, np.zeros(sums.shape, dtype=np.int64)
    unit_exponent = min(max(unit_exponent, _SMALLEST_UNIT_EXPONENT), _LARGEST_UNIT_EXPONENT)
    sums = squared_error_sums(rows1, rows2, math.ldexp(1.0, -unit_exponent), threads)
    exponents = np.full(sums.shape, unit_exponent, dtype=np.int64)
    smallest_difference = float(np.finfo(rows1.dtype).smallest_subnormal)
    for image in np.flatnonzero((sums < _SMALLEST_ACCURATE_SUM) | (sums == math.inf)):
        sums[image], exponents[image] = _fitted_error_sum(
            rows1[image:image + 1], rows2[image:image + 1], sums[image], unit_exponent,
            smallest_difference, threads)
    return sums, exponents


def scaled_quotient(sums, divisor, exponents):
    """``sums / divisor * 4**exponents``, inf where that is beyond the floats."""
    with np.errstate(over="ignore"):
        return np.ldexp(sums / divisor, 2 * exponents)


def _fitted_error_sum(rows1, rows2, total, exponent, smallest_difference, num_threads):
    """The sum of squared differences of one image pair, whose sum in units
    of 2**exponent is `total` (0, tiny or infinite), summed again in units
    that make it accurate; returns it and the exponent of its unit.

    Each step moves the unit towards the differences: from an infinite sum
    to larger units, from a tiny one by the square root of its size, from 0
    by a step that cannot overflow, until the sum is accurate, or is 0 in a
    unit so small that any difference would show, or is infinite in the
    largest unit (infinite samples). Float64 samples whose difference
    overflows are quartered first, which changes no difference that matters.
    """
    quartered = 0
    while True:
        if total == 0:
            # A difference d squares to 0 in units of 2**e only below 2**(e - 537).
            if math.ldexp(smallest_difference, -exponent) >= 2.0**-537:
                break
            exponent = max(exponent - 1000, _SMALLEST_UNIT_EXPONENT)
        elif total == math.inf:
            if exponent < _LARGEST_UNIT_EXPONENT:
                exponent = min(exponent + 1000, _LARGEST_UNIT_EXPONENT)
            elif rows1.dtype == np.float64 and not quartered:
                rows1, rows2, quartered = rows1 * 0.25, rows2 * 0.25, 2
            else:
                break
        elif total < _SMALLEST_ACCURATE_SUM and exponent > _SMALLEST_UNIT_EXPONENT:
            exponent = max(exponent - (-math.frexp(total)[1]) // 2, _SMALLEST_UNIT_EXPONENT)
        else:
            break
        total = squared_error_sums(rows1, rows2, math.ldexp(1.0, -exponent), num_threads)[0]
    return total, exponent + quartered
