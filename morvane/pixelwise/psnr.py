"""Peak signal-to-noise ratio of images and batches, or of every pair of two batches."""

import math

import numpy as np

from morvane._arguments import (
    data_range_of,
    image_pair,
    images_as_rows,
    kernel_samples,
    nan_warned,
    team_size,
    thread_count,
    uint8_batch_pixels,
)
from morvane._kernels import squared_error_sums
from morvane.pixelwise._kernel._difference_kernel import ssd_matrix

# The sample types the error kernel reads as they are; others are converted.
_KERNEL_DTYPES = frozenset(np.dtype(t) for t in (
    np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64,
    np.float32, np.float64))

# Samples of a call per thread of its team: about 2 ms of one core's work
# (a 1080p frame's luma is 0.26 ms).
_SAMPLES_PER_THREAD = 1 << 24


def psnr(a, b, *, data_range=None, channel_axis=None, num_threads=None):
    """Peak signal-to-noise ratio of two images, or of two aligned batches, in decibels.

    Each image pair scores ``10 log10(L^2 / MSE)``, the mean squared error
    taken over every pixel and channel of the image; +inf for identical images.

    Parameters
    ----------
    a, b : array_like
        Images of one shape and any real dtype: ``(..., H, W)``, or with one
        more axis of channels at `channel_axis`; leading axes form a batch.
    data_range : float, optional
        Span L of the values the images can take. None takes it from the
        dtype: 255 for uint8, 1 for bool, the type's span for other 8- and
        16-bit integers (with a warning); floats and wider integers need it.
    channel_axis : int, optional
        Axis of colour channels, or None for none.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process. Calls of little work run on fewer, a thread per 16 million
        samples.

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
        If the images are not real numbers or an argument is of the wrong type.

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
    rows1, rows2, batch_shape = images_as_rows(a, b, channel_axis)
    samples = rows1.shape[1] * rows1.shape[2]
    if samples == 0:
        raise ValueError(f"Images have no pixels, got shape {a.shape}.")
    threads = team_size(num_threads, rows1.size, _SAMPLES_PER_THREAD)
    # Float differences are measured in units of about L, a power of two, so
    # that their squares neither overflow nor underflow whatever L is.
    unit = 1.0 if a.dtype.kind in "biu" and b.dtype.kind in "biu" else _power_of_two_near(peak)
    sums = squared_error_sums(*kernel_samples(rows1, rows2, _KERNEL_DTYPES), 1 / unit, threads)
    scores = decibels(peak / unit, sums, samples).reshape(batch_shape)
    return nan_warned(float(scores) if scores.ndim == 0 else scores, "PSNR")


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
    ssd = ssd_matrix(uint8_rows(batch1, pixels), uint8_rows(batch2, pixels),
                     thread_count(num_threads))
    return decibels(peak, ssd, pixels)


def _power_of_two_near(value):
    """The power of two in (value / 2, value], kept within the normal floats."""
    exponent = math.frexp(value)[1] - 1
    return math.ldexp(1.0, min(max(exponent, -1022), 1022))


def uint8_rows(batch, pixels):
    """The batch as the C-contiguous (N, P) rows the kernel reads; a copy only
    when the images cannot be viewed that way."""
    return np.ascontiguousarray(batch.reshape(len(batch), pixels))


def decibels(peak, error_sums, samples):
    """10 log10(L^2 / MSE) with MSE = sums / samples, +inf where a sum is 0.

    Taken in logarithms: L^2 alone overflows for L above 1e154 and the mean
    underflows long before the score is out of range.
    """
    with np.errstate(divide="ignore"):
        return (20 * math.log10(peak) + 10 * math.log10(samples)
                - 10 * np.log10(error_sums))
