"""Peak signal-to-noise ratio of images and batches, or of every pair of two batches."""

import math

import numpy as np

from morvane._arguments import (
    data_range_of,
    fill_docstrings,
    image_pair,
    nan_warned,
    result_array,
    thread_count,
    uint8_batch_pixels,
)
from morvane.pixelwise._kernel._difference_kernel import ssd_matrix
from morvane.pixelwise.squared_errors import DOCSTRING_PARTS, image_rows, scaled_error_sums

# Pixel pairs and entries of one SSD kernel call: each at most 50 ms of one
# core, short enough that Ctrl-C is seen within a fraction of a second, long
# enough that a call's own cost does not show; 2 MiB of sums.
_SSD_CALL_PAIR_PIXELS = 2**30
_SSD_CALL_ENTRIES = 2**18
# A unit of 2**e scales the mean squared error by 4**e: 20 log10(2) dB per e.
_DECIBELS_PER_UNIT_EXPONENT = 20 * math.log10(2)


def psnr(a, b, *, data_range=None, channel_axis=None, num_threads=None):
    """Peak signal-to-noise ratio of two images, or of two aligned batches, in decibels.

    Each image pair scores ``10 log10(L^2 / MSE)``, the mean squared error
    taken over every pixel and channel of the image; +inf for identical images.

    Parameters
    ----------
{images}
    data_range : float, optional
        Span L of the values the images can take. None takes it from the
        dtype: 255 for uint8, 1 for bool, the type's span for other 8- and
        16-bit integers (with a warning); floats and wider integers need it.
{options}

{result}

    Notes
    -----
    The squared errors are summed by compiled code that reads the images
    where they lie, whatever their strides, and needs no memory beyond the
    result: exactly for integer images of up to 32 bits (the score is then
    within 1e-13 dB of the exact one), in float64 for floats and 64-bit
    integers (within 1e-11 dB). The score is the same for every thread count.
    """
    a, b = image_pair(a, b)
    peak = data_range_of(data_range, a, b)
    rows1, rows2, batch_shape, samples = image_rows(a, b, channel_axis)
    # Float differences in units of about L, so that those of images within
    # their data range square to normal floats whatever L is.
    sums, unit_exponents = scaled_error_sums(rows1, rows2, math.frexp(peak)[1] - 1,
                                             num_threads)
    scores = decibels(peak, sums, samples, unit_exponents).reshape(batch_shape)
    return nan_warned(float(scores) if scores.ndim == 0 else scores, "PSNR")


fill_docstrings((psnr,), **DOCSTRING_PARTS)


def psnr_matrix(batch1, batch2, *, data_range=None, num_threads=None):
    """PSNR, in decibels, of every image of one uint8 batch against every
    image of another.

    Parameters
    ----------
    batch1 : array_like
        ``(N, ...)`` uint8 array of N images.
    batch2 : array_like
        ``(M, ...)`` uint8 array of M images shaped like those of `batch1`.
    data_range : float, optional
        Span L of the pixel values; None means 255, as for `psnr`.
    num_threads : int, optional
        Threads to compute with; None uses every core available to the process.

    Returns
    -------
    numpy.ndarray
        The ``(N, M)`` float64 matrix; entry ``[i, j]`` compares image i of
        `batch1` with image j of `batch2` and is +inf where they are equal.
    """
    batch1, batch2 = np.asarray(batch1), np.asarray(batch2)
    pixels = uint8_batch_pixels(batch1, batch2, "batch1", "batch2")
    peak = data_range_of(data_range, batch1, batch2)
    threads = thread_count(num_threads)
    count1, count2 = len(batch1), len(batch2)
    scores = result_array(
        (count1, count2), np.float64,
        f"The {count1} x {count2} matrix of psnr_matrix",
        "compare fewer images at once, or find the best matches with psnr_nearest")
    rows2 = uint8_rows(batch2, pixels)
    for tile1, tile2 in ssd_call_tiles(count1, count2, pixels):
        ssd = ssd_matrix(uint8_rows(batch1[tile1], pixels), rows2[tile2], threads)
        scores[tile1, tile2] = decibels(peak, ssd, pixels)
    return scores


def ssd_matrix_in_calls(rows1, rows2, num_threads):
    """`ssd_matrix` of two C-contiguous (n, P) uint8 row arrays, computed a
    tile of `ssd_call_tiles` per kernel call."""
    ssd = np.empty((len(rows1), len(rows2)), np.int64)
    for tile1, tile2 in ssd_call_tiles(len(rows1), len(rows2), rows1.shape[1]):
        ssd[tile1, tile2] = ssd_matrix(rows1[tile1], rows2[tile2], num_threads)
    return ssd


def ssd_call_tiles(count1, count2, pixels):
    """(slice of batch1, slice of batch2) tiles of the SSD matrix of two
    batches of `count1` and `count2` images of `pixels` pixels, one call of
    the SSD kernel each: rows of the batches (each entry is computed by
    itself), so that a call, and its matrix and partial sums, stay short and
    small."""
    side2 = max(1, min(count2, _SSD_CALL_PAIR_PIXELS // pixels, _SSD_CALL_ENTRIES))
    side1 = max(1, min(_SSD_CALL_PAIR_PIXELS // (side2 * pixels), _SSD_CALL_ENTRIES // side2))
    return [(slice(start1, start1 + side1), slice(start2, start2 + side2))
            for start1 in range(0, count1, side1) for start2 in range(0, count2, side2)]


def uint8_rows(batch, pixels):
    """The batch as the C-contiguous (N, P) rows the kernel reads; a copy only
    when the images cannot be viewed that way."""
    return np.ascontiguousarray(batch.reshape(len(batch), pixels))


def decibels(peak, error_sums, samples, unit_exponents=0):
    """10 log10(L^2 / MSE) with MSE = sums / samples, +inf where a sum is 0;
    the differences summed in units of 2**unit_exponents.

    Taken in logarithms: L^2 alone overflows for L above 1e154 and the mean
    underflows long before the score is out of range.
    """
    with np.errstate(divide="ignore"):
        return (20 * math.log10(peak) + 10 * math.log10(samples)
                - _DECIBELS_PER_UNIT_EXPONENT * np.asarray(unit_exponents)
                - 10 * np.log10(error_sums))
