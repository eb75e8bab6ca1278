"""Mean squared error of images and batches."""

from morvane._arguments import fill_docstrings, image_pair, nan_warned
from morvane.pixelwise.squared_errors import (
    DOCSTRING_PARTS,
    image_rows,
    scaled_error_sums,
    scaled_quotient,
)


def mse(a, b, *, channel_axis=None, num_threads=None):
    """Mean squared error of two images, or of two aligned batches.

    Each image pair scores ``mean((a - b)**2)``, the mean taken over every
    pixel and channel of the image; 0 for identical images.

    Parameters
    ----------
{images}
{options}

{result}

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
    rows1, rows2, batch_shape, samples = image_rows(a, b, channel_axis)
    sums, exponents = scaled_error_sums(rows1, rows2, 0, num_threads)
    means = scaled_quotient(sums, samples, exponents).reshape(batch_shape)
    return nan_warned(float(means) if means.ndim == 0 else means, "MSE")



fill_docstrings((mse,), **DOCSTRING_PARTS)
