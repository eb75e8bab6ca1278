"""Mean squared error of images and batches."""

from morvane._arguments import image_pair, nan_warned
from morvane.pixelwise.squared_errors import image_rows, scaled_error_sums, scaled_quotient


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
    rows1, rows2, batch_shape, samples = image_rows(a, b, channel_axis)
    sums, exponents = scaled_error_sums(rows1, rows2, 0, num_threads)
    means = scaled_quotient(sums, samples, exponents).reshape(batch_shape)
    return nan_warned(float(means) if means.ndim == 0 else means, "MSE")

