"""scikit-image's full-reference metrics (``skimage.metrics``) with their
signatures, defaults and conventions, computed by morvane's compiled code.

Replacing ``from skimage.metrics import peak_signal_noise_ratio`` by
``from morvane.metrics import peak_signal_noise_ratio`` gives the same
numbers, faster and where they differ more accurately: scikit-image works in
float32 for float32 images and rounds 32- and 64-bit integer squares,
where these functions sum integer squares exactly and float ones in float64.
As in scikit-image, each function takes the two arrays whole, of any number
of axes, as one image. Beyond scikit-image, each takes ``num_threads``.

Where these depart from scikit-image, they raise rather than return a
number that means nothing: for images of no pixels, dtypes other than real
numbers, and a `data_range` that is not a positive number.
"""

import math

import numpy as np

from morvane._arguments import (
    fill_docstrings,
    image_pair,
    images_as_rows,
    positive_number,
    warn_caller,
)
from morvane.pixelwise.psnr import decibels
from morvane.pixelwise.squared_errors import scaled_error_sums, scaled_quotient
from morvane.structural.ssim import (
    ssim,
    ssim_with_gradient,
    stabilising_factor,
    window_taps,
)

__all__ = ["mean_squared_error", "normalized_root_mse", "peak_signal_noise_ratio",
           "structural_similarity"]

_NORMALIZATIONS = ("euclidean", "min-max", "mean")
# Longest row of zeros the sum of squares reads; rows that are longer and
# cannot be cut into rows this short read one zero again and again, slower.
_ZERO_ROW_SAMPLES = 4096
# Rows shorter than this cost more in per-row work than the zeros save.
_SHORTEST_CUT_ROW = 256
# Integer images this narrow sum exactly in 64 bits for fewer than 2^31 samples.
_EXACT_SUM_BYTES = 4

# The arguments of the functions that compare a test image with a ground truth.
_TRUE_AND_TEST_PARAMETERS = """\
    image_true : array_like
        Ground-truth image of any number of axes and any real dtype.
    image_test : array_like
        Test image of the same shape."""


def mean_squared_error(image0, image1, *, num_threads=None):
    """Mean squared error of two images.

    Parameters
    ----------
    image0, image1 : array_like
        Images of any number of axes, of one shape and any real dtype.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process.

    Returns
    -------
    mse : numpy.float64
        The mean of the squared differences over every sample.

    Notes
    -----
    For integer images of up to 32 bits the squares are summed exactly and
    the mean rounded to float64 once (to within one unit in the last place
    when the sum exceeds 2^53); scikit-image rounds squares above 2^53,
    which 32-bit images reach. Floats are differenced and squared in
    float64, also for float32 images, which scikit-image computes in float32
    (a relative error of about 1e-7). See `morvane.mse` for batches.
    """
    total, exponent, samples = _squared_error_total(image0, image1, num_threads)
    return scaled_quotient(total, samples, exponent)


def normalized_root_mse(image_true, image_test, *, normalization="euclidean",
                        num_threads=None):
    """Root mean squared error of `image_test` against `image_true`, over a
    normalization taken from `image_true`.

    Parameters
    ----------
{images}
    normalization : {'euclidean', 'min-max', 'mean'}, optional
        The denominator, from `image_true` (case does not matter):

        - 'euclidean': its root mean square, so that
          ``NRMSE = ||image_true - image_test|| / ||image_true||``;
        - 'min-max': its largest value minus its smallest;
        - 'mean': its mean (negative for images of negative mean).
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process.

    Returns
    -------
    nrmse : numpy.float64
        The normalized root mean squared error; inf (nan for identical
        images) with a RuntimeWarning when the denominator is 0.

    Notes
    -----
    'euclidean' is the square root of the ratio of two sums of squares, each
    summed as in `mean_squared_error`: exact for integer images of up to 32
    bits. 'mean' sums integer images of up to 32 bits exactly and floats in
    float64 (scikit-image sums float32 images in float32); 'min-max' takes
    the difference of the extremes exactly for integers and in float64 for
    floats.
    """
    if not isinstance(normalization, str):
        raise TypeError(f"normalization must be a string, got {type(normalization).__name__}.")
    normalization = normalization.lower()
    if normalization not in _NORMALIZATIONS:
        raise ValueError(f"Unsupported norm_type {normalization!r}: normalization must be "
                         "'euclidean', 'min-max' or 'mean'.")
    error, error_exponent, samples = _squared_error_total(image_true, image_test, num_threads)
    image_true = np.asarray(image_true)
    if normalization == "euclidean":
        norm, norm_exponent = _sum_of_squares(image_true, num_threads)
        if norm == 0:
            return np.float64(_undefined_ratio(error, normalization))
        return np.sqrt(scaled_quotient(error, norm, error_exponent - norm_exponent))
    denominator, denominator_exponent = (_span(image_true) if normalization == "min-max"
                                         else _mean(image_true))
    if denominator == 0:
        return np.float64(_undefined_ratio(error, normalization))
    # The root of a sum of 4**exponent times `error` is 2**exponent times its
    # root, applied after the division: the root mean may lie beyond the floats.
    with np.errstate(over="ignore"):
        return np.ldexp(np.sqrt(error / samples) / np.float64(denominator),
                        error_exponent - denominator_exponent)


def peak_signal_noise_ratio(image_true, image_test, *, data_range=None, num_threads=None):
    """Peak signal-to-noise ratio of `image_test` against `image_true`, in decibels.

    Parameters
    ----------
{images}
    data_range : float, optional
        Span L of the values the images can take, a positive number. None
        takes it from the dtype of `image_true` as scikit-image does: its
        largest value when the image has no negative values (255 for
        uint8, 1 for floats and bool), else its full span (2 for floats),
        with a warning when the two images' dtypes differ; an image with
        values outside its dtype's range (floats outside [-1, 1]) needs it.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process.

    Returns
    -------
    psnr : numpy.float64
        ``10 log10(L^2 / MSE)``; inf for identical images.

    Notes
    -----
    The mean squared error is that of `mean_squared_error`, and the score is
    taken in logarithms: it is within 1e-13 dB of the exact one for integer
    images, and finite for any `data_range` where scikit-image's ``L^2``
    overflows (L above 1e154).
    """
    image_true, image_test = image_pair(image_true, image_test)
    if data_range is None:
        data_range = _implied_data_range(image_true, image_test)
    peak = positive_number("data_range", data_range)
    total, exponent, samples = _squared_error_total(image_true, image_test, num_threads)
    return np.float64(decibels(peak, total, samples, exponent))


def structural_similarity(im1, im2, *, win_size=None, gradient=False, data_range=None,
                          channel_axis=None, gaussian_weights=False, full=False,
                          num_threads=None, **kwargs):
    """Mean structural similarity of two 2-D images, as scikit-image computes it.

    Parameters
    ----------
    im1, im2 : array_like
        Images of one shape ``(H, W)``, or ``(H, W, C)`` and the like with
        `channel_axis`, of any real dtype.
    win_size : int, optional
        Odd side of the window, which fits in the images; None takes 7 for
        the uniform window and the Gaussian filter's side
        ``2 int(3.5 sigma + 0.5) + 1`` (11) for the Gaussian one, the only
        side it takes.
    gradient : bool, optional
        Also return scikit-image's gradient of the mean SSIM with respect to
        `im2`.
    data_range : float, optional
        Span L of the values the images can take, a positive number. None
        takes it from the dtype of `im1` as scikit-image does, its full span
        (255 for uint8, 65535 for uint16 and int16, with a warning for
        integers other than uint8, and when the dtypes differ); floats need it.
    channel_axis : int, optional
        Axis of colour channels, or None for a grey image. Channels are
        scored apart and their scores averaged.
    gaussian_weights : bool, optional
        False (the default) weighs each window uniformly; True by a Gaussian
        of standard deviation `sigma` truncated at 3.5 `sigma`.
    full : bool, optional
        Also return the SSIM map at the images' shape.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process.

    Other Parameters
    ----------------
    use_sample_covariance : bool
        True (the default) scales the local variances and covariance by
        ``n / (n - 1)``, ``n = win_size**2``; False takes the window's means.
    K1, K2 : float
        Stabilising constants, ``c1 = (K1 L)**2`` and ``c2 = (K2 L)**2``;
        0.01 and 0.03 by default.
    sigma : float
        Standard deviation of the Gaussian window; 1.5 by default.

    Returns
    -------
    mssim : numpy.float64
        The mean of the SSIM map over the pixels whose window lies inside
        the image (per channel, then averaged over channels). With
        `gradient` it comes from the gradient's pass, the same value up to
        rounding (within 1e-14 in the tests).
    grad : numpy.ndarray
        The float64 gradient at the images' shape, only when `gradient` is
        True: per channel, that of the mean of the channel's map over every
        pixel (the border band included) with respect to `im2`, as
        scikit-image defines it (see Notes).
    S : numpy.ndarray
        The float64 SSIM map at the images' shape, only when `full` is True;
        with `gradient` from the gradient's pass, the same values up to
        rounding (within 1e-12 in the tests).

    Raises
    ------
    ValueError
        If the images differ in shape, are not 2-D (besides the channel
        axis), are smaller than the window, or an argument is out of range.
    TypeError
        If an argument is of the wrong type or its keyword is unknown.

    Notes
    -----
    The score and the map within ``(win_size - 1) // 2`` pixels of no edge
    are those of `morvane.ssim`, float64 from local moments centred on each
    image's own offset: within 1e-6 of a float64 evaluation of the
    definition on any finite input in its data range. scikit-image forms
    its variances as ``E[x^2] - E[x]^2``, which cancels where the local
    mean is large next to the local spread (bright, flat or offset areas,
    16-bit data): there these values are the accurate ones, elsewhere they
    agree with it to within 1e-10. The map's border band, where the window
    reaches past the edge, is scikit-image's: windows over the image
    mirrored about its edge, computed in float64 NumPy on moments centred
    on the mean of each strip of the band. Results are float64 for every
    dtype (scikit-image computes float32 and float16 images in float32).

    The gradient is scikit-image's: with the local moments of the images
    mirrored about their edges at every pixel, ``A1 = 2 ux uy + C1``,
    ``A2 = 2 vxy + C2``, ``B1 = ux^2 + uy^2 + C1``, ``B2 = vx + vy + C2``,
    ``D = B1 B2`` and ``S = A1 A2 / D``, it is
    ``(2 / (H W)) [W(A1 / D) im1 + W(-S / B2) im2 + W((ux (A2 - A1) - uy (B2 - B1) S) / D)]``
    with W the same window over the mirrored terms (exactly the gradient
    for population covariance; with sample covariance scikit-image leaves
    out the factor ``n / (n - 1)`` of the variances' derivatives, and so
    does this). It is computed by a compiled float64 pass from samples
    centred on an offset of each plane, in a rearrangement whose terms do
    not cancel: within a relative 1e-12 of a float64 evaluation where that
    is itself accurate, and where scikit-image's moments and terms cancel
    (bright or offset areas, 16-bit data) the accurate one. The same pass
    gives the score and the map, from its moments at every pixel (the map's
    border band is the same mirrored windows'), so that with the gradient
    they cost no pass of their own.

    Unlike scikit-image, unknown keywords, images of other than 2 axes
    (besides the channel axis; use `morvane.ssim` for batches of images)
    and a Gaussian window whose `win_size` differs from the filter's side
    (scikit-image would crop by one and weigh by the other) raise.
    """
    k1 = stabilising_factor("K1", kwargs.pop("K1", 0.01))
    k2 = stabilising_factor("K2", kwargs.pop("K2", 0.03))
    sigma = positive_number("sigma", kwargs.pop("sigma", 1.5))
    use_sample_covariance = kwargs.pop("use_sample_covariance", True)
    if kwargs:
        raise TypeError("structural_similarity() got unexpected keyword arguments: "
                        f"{', '.join(map(repr, kwargs))}.")
    im1, im2 = image_pair(im1, im2)
    if im1.ndim != 2 + (channel_axis is not None):
        raise ValueError(
            f"structural_similarity takes 2-D images, with channel_axis for a third axis of "
            f"channels, got shape {im1.shape} and channel_axis={channel_axis}; use "
            "morvane.ssim for batches of images.")
    planes1, planes2 = (_channels_first(image, channel_axis) for image in (im1, im2))
    filter_side = 2 * int(_GAUSSIAN_TRUNCATE * sigma + 0.5) + 1
    if win_size is None:
        win_size = filter_side if gaussian_weights else 7
    if min(planes1.shape[1:]) < win_size:
        raise ValueError(
            "win_size exceeds image extent. Either ensure that your images are at least "
            "7x7; or pass win_size explicitly in the function call, with an odd value less "
            "than or equal to the smaller side of your images. If your images are "
            "multichannel (with color channels), set channel_axis to the axis number "
            "corresponding to the channels.")
    if gaussian_weights and win_size != filter_side:
        raise ValueError(
            f"With gaussian_weights=True the window's side is set by sigma={sigma:g}: "
            f"pass win_size=None or {filter_side}.")
    if data_range is None:
        data_range = _dtype_span(im1, im2)
    options = {"data_range": data_range, "win_size": win_size,
               "gaussian_weights": gaussian_weights, "sigma": sigma,
               "use_sample_covariance": use_sample_covariance, "k1": k1, "k2": k2,
               "channel_axis": channel_axis, "num_threads": num_threads}
    if gradient:
        # One pass gives them all: the score, and the map, from the
        # gradient's own moments.
        score, *arrays = ssim_with_gradient(im1, im2, full=full, **options)
        return np.float64(score), *arrays
    score = ssim(im1, im2, full=full, **options)
    if not full:
        return np.float64(score)
    taps = window_taps(win_size, sigma, gaussian_weights)
    pixels = win_size**2
    covariance_scale = pixels / (pixels - 1) if use_sample_covariance else 1.0
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    return np.float64(score[0]), _mirrored_ssim_map(
        im1, channel_axis, planes1, planes2, _channels_first(score[1], channel_axis), taps,
        c1, c2, covariance_scale)


fill_docstrings((normalized_root_mse, peak_signal_noise_ratio), images=_TRUE_AND_TEST_PARAMETERS)

# scikit-image's Gaussian window ends 3.5 standard deviations from its centre.
_GAUSSIAN_TRUNCATE = 3.5


def _channels_first(image, channel_axis):
    """A 2-D image, or one with a channel axis, as (C, H, W) planes (a view)."""
    if channel_axis is None:
        return image[np.newaxis]
    return np.moveaxis(image, channel_axis, 0)


def _dtype_span(im1, im2):
    """scikit-image's SSIM data range: the span of `im1`'s integer dtype."""
    if im1.dtype.kind == "f" or im2.dtype.kind == "f":
        raise ValueError(
            "Since image dtype is floating point, you must specify the data_range "
            "parameter. Please read the documentation carefully (including the note). "
            "It is recommended that you always specify the data_range anyway.")
    if im1.dtype != im2.dtype:
        warn_caller("Inputs have mismatched dtypes. Setting data_range based on im1.dtype.",
                    UserWarning)
    if im1.dtype.kind == "b":
        return 1
    limits = np.iinfo(im1.dtype)
    span = int(limits.max) - int(limits.min)
    if im1.dtype != np.uint8:
        warn_caller(f"Setting data_range based on im1.dtype. data_range = {span:.0f}. "
                    "Please specify data_range explicitly to avoid mistakes.", UserWarning)
    return span


def _mirrored_ssim_map(image1, channel_axis, planes1, planes2, valid_map, taps, c1, c2,
                       covariance_scale):
    """The SSIM map of two images, given as (C, H, W) planes: `valid_map` where the
    window lies inside them, and about the edges the values of windows over
    the images mirrored about their edges (d c b a | a b c d), as
    scikit-image's filters take them.

    Only the border band is computed here, in float64, strip by strip from
    moments centred on the mean of the strip's windows of `planes1`. The
    map is laid out as `image1` (the planes' own array) is, with channels
    where it has them.
    """
    radius = len(taps) // 2
    height, width = planes1.shape[1:]
    ssim_map = np.empty(image1.shape)
    planes_map = _channels_first(ssim_map, channel_axis)
    planes_map[:, radius:height - radius, radius:width - radius] = valid_map
    # The band as four strips: the top and bottom rows whole, then the left
    # and right columns between them.
    strips = ((slice(0, radius), slice(0, width)),
              (slice(height - radius, height), slice(0, width)),
              (slice(radius, height - radius), slice(0, radius)),
              (slice(radius, height - radius), slice(width - radius, width)))
    for rows, columns in strips:
        x, y = (_mirrored_windows(planes, rows, columns, radius) for planes in (planes1, planes2))
        offsets = x.mean(axis=(1, 2), keepdims=True)
        x, y = x - offsets, y - offsets
        mean_x, mean_y = _window_means(x, taps), _window_means(y, taps)
        variance_x = covariance_scale * (_window_means(x * x, taps) - mean_x * mean_x)
        variance_y = covariance_scale * (_window_means(y * y, taps) - mean_y * mean_y)
        covariance = covariance_scale * (_window_means(x * y, taps) - mean_x * mean_y)
        mean_x, mean_y = mean_x + offsets, mean_y + offsets
        planes_map[:, rows, columns] = (
            (2 * mean_x * mean_y + c1) * (2 * covariance + c2)
            / ((mean_x * mean_x + mean_y * mean_y + c1) * (variance_x + variance_y + c2)))
    return ssim_map


def _mirrored_windows(planes, rows, columns, radius):
    """The float64 pixels of the windows centred on `rows` x `columns` of
    (C, H, W) planes, those beyond the edges mirrored about them.

    The windows reach at most `radius` pixels past an edge, and the planes
    have at least 2 `radius` + 1 pixels a side: mirroring the slice that
    touches the edge is mirroring the whole plane.
    """
    extents, padding = [], [(0, 0)]
    for strip, side in ((rows, planes.shape[1]), (columns, planes.shape[2])):
        start, stop = strip.start - radius, strip.stop + radius
        extents.append(slice(max(start, 0), min(stop, side)))
        padding.append((max(-start, 0), max(stop - side, 0)))
    return np.pad(planes[(slice(None), *extents)].astype(np.float64), padding, mode="symmetric")


def _window_means(planes, taps):
    """The weighted means of `planes` under every window that fits in them
    (separable `taps` along rows and columns)."""
    height, width = planes.shape[1] - len(taps) + 1, planes.shape[2] - len(taps) + 1
    rows = sum(tap * planes[:, k:k + height, :] for k, tap in enumerate(taps))
    return sum(tap * rows[:, :, k:k + width] for k, tap in enumerate(taps))


def _squared_error_total(image0, image1, num_threads):
    """The sum of squared differences of two whole arrays, as ``(total,
    exponent, samples)``: the sum is ``total * 4**exponent``."""
    image0, image1 = image_pair(image0, image1)
    if image0.size == 0:
        raise ValueError(f"Images have no pixels, got shape {image0.shape}.")
    return (*_rows_total(*_one_image_rows(image0, image1), num_threads), image0.size)


def _sum_of_squares(image, num_threads):
    """The sum of the squares of a whole array of samples, as ``(total,
    exponent)``: the sum is ``total * 4**exponent``.

    The kernel subtracts a row of zeros, which it reads fastest where it is
    contiguous: a whole contiguous array (one long row) is cut into rows of
    a power of two that divides its length, so that the zeros are short;
    where none of 256 to 4096 does, it reads one zero throughout.
    """
    rows, _ = _one_image_rows(image, image)
    row_length = math.gcd(rows.shape[2], _ZERO_ROW_SAMPLES)
    if rows.shape[1] == 1 and rows.shape[2] > _ZERO_ROW_SAMPLES \
            and row_length >= _SHORTEST_CUT_ROW:
        rows = rows.reshape(1, -1, row_length)
    zeros = (np.zeros(rows.shape[2], rows.dtype) if rows.shape[2] <= _ZERO_ROW_SAMPLES
             else np.zeros((), rows.dtype))
    return _rows_total(rows, np.broadcast_to(zeros, rows.shape), num_threads)


def _rows_total(rows1, rows2, num_threads):
    """``(total, exponent)`` of `scaled_error_sums` for one image of rows."""
    totals, exponents = scaled_error_sums(rows1, rows2, 0, num_threads)
    return float(totals[0]), int(exponents[0])


def _one_image_rows(a, b):
    """Two arrays of one shape and any number of axes as one image of rows,
    ``(1, R, C)``; views where the arrays' layout allows."""
    if a.ndim > 3:
        # The order of the samples does not matter: merge the outer axes in
        # the order of `a`'s memory, which is a view for any whole array.
        order = np.argsort([-abs(stride) for stride in a.strides], kind="stable")
        a, b = a.transpose(order), b.transpose(order)
        a, b = (image.reshape(-1, *image.shape[-2:]) for image in (a, b))
    while a.ndim < 3:
        a, b = a[np.newaxis], b[np.newaxis]
    # As a batch of one image whose first axis is its channels.
    rows1, rows2, _ = images_as_rows(a[np.newaxis], b[np.newaxis], channel_axis=1)
    return rows1, rows2


def _implied_data_range(image_true, image_test):
    """scikit-image's data range for `image_true`: the largest value of its
    dtype when it holds no negative values, else the dtype's span."""
    if image_true.dtype != image_test.dtype:
        warn_caller("Inputs have mismatched dtype.  Setting data_range based on image_true.",
                    UserWarning)
    if image_true.dtype.kind == "f":
        smallest, largest = -1, 1
    elif image_true.dtype.kind == "b":
        smallest, largest = 0, 1
    else:
        limits = np.iinfo(image_true.dtype)
        smallest, largest = limits.min, limits.max
    true_min, true_max = np.min(image_true), np.max(image_true)
    if true_max > largest or true_min < smallest:
        raise ValueError(
            "image_true has intensity values outside the range expected for its data "
            "type. Please manually specify the data_range."
        )
    # NaN compares false: such images take the whole span, as in scikit-image.
    return largest if true_min >= 0 else largest - smallest


def _span(image):
    """Largest minus smallest value as ``(value, exponent)``, the span being
    value * 2**exponent: exactly for integers, in float64 for floats, halved
    where the span of finite floats lies beyond the largest float."""
    largest, smallest = np.max(image), np.min(image)
    if image.dtype.kind in "biu":
        return float(int(largest) - int(smallest)), 0
    span = float(largest) - float(smallest)
    if math.isinf(span) and math.isfinite(largest) and math.isfinite(smallest):
        return float(largest) / 2 - float(smallest) / 2, 1
    return span, 0


def _mean(image):
    """The mean value as ``(value, exponent)``, the mean being value *
    2**exponent: correctly rounded for integers of up to 32 bits and fewer
    than 2^31 samples; summed pairwise in float64 otherwise, in units of a
    power of two near the largest sample where the sum of finite samples
    would overflow."""
    if image.dtype.kind in "biu" and image.dtype.itemsize <= _EXACT_SUM_BYTES \
            and image.size < 2**31:
        accumulator = np.uint64 if image.dtype.kind in "bu" else np.int64
        return int(np.sum(image, dtype=accumulator)) / image.size, 0
    with np.errstate(over="ignore", invalid="ignore"):
        mean = float(np.mean(image, dtype=np.float64))
    if not math.isfinite(mean):
        largest = float(np.max(np.abs(image)))
        if math.isfinite(largest):
            exponent = math.frexp(largest)[1]
            units = np.ldexp(np.asarray(image, dtype=np.float64), -exponent)
            return float(np.mean(units)), exponent
    return mean, 0


def _undefined_ratio(error, normalization):
    """The NRMSE when its denominator is 0: inf, or nan for no error."""
    warn_caller(f"normalized_root_mse: the {normalization} normalization of image_true is 0; "
                "the result is inf, or nan for identical images.", RuntimeWarning)
    return math.inf if error else math.nan
