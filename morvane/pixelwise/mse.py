"""Mean squared error of images and batches, and the sums of squared errors
that the pixel-wise metrics are computed from."""

import math

import numpy as np

from morvane._arguments import (
    image_pair,
    images_as_rows,
    kernel_samples,
    nan_warned,
    team_size,
)
from morvane._kernels import squared_error_sums
from morvane.pixelwise.psnr import _KERNEL_DTYPES, _SAMPLES_PER_THREAD

# Below this many times the sample count, a float64 sum of squares may have
# lost more than a few units in its last place to squares in the subnormal
# range (below 2^-1022, where each can lose up to 2^-1075).
_SMALLEST_ACCURATE_SUM_PER_SAMPLE = 2.0**-960


def mse(a, b, *, channel_axis=None, num_threads=None):
    """Mean squared error of two images, or of two aligned batches.

    Each image pair scores ``mean((a - b)**2)``, the mean taken over every
    pixel and channel of the image; 0 for identical images.

    Parameters
    ----------
    a, b : array_like
        Images of one shape and any real dtype: ``(..., H, W)``, or with one
        more axis of channels at `channel_axis`; leading axes form a batch.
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
    where they lie and needs no memory beyond the result. For integer
    images of up to 32 bits the sum is exact and rounded once to float64,
    then divided by the sample count: the result is the float64 nearest the
    exact mean whenever the sum is below 2^53 (for 8-bit images of fewer
    than 10^11 samples, 16-bit ones of fewer than 2 million), and within one
    unit in the last place otherwise. Floats and 64-bit integers are summed
    in float64 (within about 1e-15 of the exact mean, relatively), scaled
    where the squares would overflow or fall below the normal floats. The
    result is the same for every thread count.
    """
    a, b = image_pair(a, b)
    rows1, rows2, batch_shape = images_as_rows(a, b, channel_axis)
    samples = rows1.shape[1] * rows1.shape[2]
    if samples == 0:
        raise ValueError(f"Images have no pixels, got shape {a.shape}.")
    threads = team_size(num_threads, rows1.size, _SAMPLES_PER_THREAD)
    sums, exponents = scaled_squared_error_sums(rows1, rows2, threads)
    means = scaled_quotient(sums, samples, exponents).reshape(batch_shape)
    return nan_warned(float(means) if means.ndim == 0 else means, "MSE")


def scaled_quotient(sums, divisor, exponents):
    """``sums / divisor * 4**exponents``, inf where that is beyond the floats."""
    with np.errstate(over="ignore"):
        return np.ldexp(sums / divisor, 2 * exponents)


def scaled_squared_error_sums(rows1, rows2, threads):
    """Per image of two ``(N, R, C)`` batches of rows, the sum of squared
    differences as ``(sums, exponents)``: the sum is ``sums * 4**exponents``.

    Integers are summed as they are (exponents 0): exactly up to 32 bits,
    and no 64-bit difference squares beyond the float64 range. A float64
    image whose sum overflows, or is too small to be accurate, is summed
    again with its differences scaled by the power of two nearest its
    largest one; identical images and those with NaN or infinite
    differences keep their sum (0, nan or inf).
    """
    rows1, rows2 = kernel_samples(rows1, rows2, _KERNEL_DTYPES)
    sums = squared_error_sums(rows1, rows2, 1.0, threads)
    exponents = np.zeros(sums.shape, dtype=np.int64)
    if rows1.dtype != np.float64:
        # float32 squares and their sums lie well within the float64 range.
        return sums, exponents
    samples = rows1.shape[1] * rows1.shape[2]
    out_of_range = np.isinf(sums) | (sums < samples * _SMALLEST_ACCURATE_SUM_PER_SAMPLE)
    for image in np.flatnonzero(out_of_range):
        largest = np.max(np.abs(rows1[image] - rows2[image]))
        if largest == 0 or not math.isfinite(largest):
            continue
        # The scale factor 2^-exponent must be a float: subnormal
        # differences are scaled up by 2^1000 at most, which is enough.
        exponent = max(math.frexp(largest)[1], -1000)
        pair = (rows1[image:image + 1], rows2[image:image + 1])
        sums[image] = squared_error_sums(*pair, math.ldexp(1.0, -exponent), threads)[0]
        exponents[image] = exponent
    return sums, exponents
