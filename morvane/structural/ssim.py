"""SSIM and multi-scale SSIM of images and batches of images.

Two compiled paths reduce aligned planes to map means. The default,
``precision="float64"``, reads the caller's samples, centres each plane on
an offset of its own and forms every local moment in float64
(`ssim_plane_means`): its scores agree with a float64 evaluation of the
definition to within 1e-6 on every finite input within its data range (to
4e-16 on the hard cases of the tests). ``precision="float32"`` is
the float32 kernel (`ssim_plane_sums`), bit for bit reproducible but
float32-accurate only: where the local mean is large next to the local
spread (bright or flat areas, offset data) its moments cancel, and its
scores can be off by 1e-5 or far more.
"""

import math
from typing import NamedTuple

import numpy as np

from morvane._arguments import (
    data_range_of,
    image_pair,
    images_as_planes,
    integer,
    kernel_samples,
    nan_warned,
    non_negative_number,
    positive_number,
    team_size,
)
from morvane._kernels import ssim_plane_means
from morvane.structural._kernel._structure_kernels import ssim_plane_sums

MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
PRECISIONS = ("float64", "float32")
# Window taps of the float32 path are whole multiples of 1 / _TAP_UNITS
# (see gaussian_window).
_TAP_UNITS = 2**24
# The sample types the float64 path reads as they are; others are converted.
_KERNEL_DTYPES = frozenset(np.dtype(t) for t in
                           (np.uint8, np.int8, np.uint16, np.int16, np.float32, np.float64))
# Image pixels of a call per thread of its team: about 3 ms of one core's
# work on the float64 path.
_PIXELS_PER_THREAD = 1 << 19
_NAN_CAUSES = "pixels that are NaN or infinite, and k1 = k2 = 0 on flat areas (0 / 0),"

_COMMON_PARAMETERS = """    data_range : float, optional
        Span L of the values the images can take. None takes it from the
        dtype: 255 for uint8, 1 for bool, the type's span for other 8- and
        16-bit integers (with a warning); floats and wider integers need it.
    win_size : int, optional
        Odd number of taps of the window along each axis.
    sigma : float, optional
        Standard deviation of the Gaussian window, in pixels.
    k1, k2 : float, optional
        Stabilising constants, ``c1 = (k1 L)**2`` and ``c2 = (k2 L)**2``.
    channel_axis : int, optional
        Axis of colour channels, or None for none. Channels are scored apart
        and averaged.
    precision : {"float64", "float32"}, optional
        "float64" (the default) centres each image on an offset of its own
        and computes in float64 from the samples as given: the scores agree
        with a float64 evaluation of the definition to within 1e-6 on every
        finite input within its data range (within 4e-16 on offset, bright,
        flat, constant and 16-bit test images), and are never above 1.
        "float32" runs the float32 kernel, reproducible bit for bit but off
        by 1e-6 to 6e-4 on bright, flat or constant images and meaningless
        on data offset from zero by 100 times its range or more. On one
        core the float64 path runs SSIM at about 1.1 times the speed of the
        float32 kernel, and 1.5 times the float32 path end to end, which
        converts the images first.
    num_threads : int, optional
        Most threads to compute with; None uses every core available to the
        process. Calls of little work run on fewer, a thread per half a
        million pixels. The scores do not depend on it."""
_RETURNS = """\
    Returns
    -------
    float or numpy.ndarray
        A float for one image pair, else a float64 array of the batch shape.

    Raises
    ------
    TypeError
        If the images are not real numbers or an argument is of the wrong
        type."""


def ssim(a, b, *, data_range=None, win_size=11, sigma=1.5, k1=0.01, k2=0.03,
         channel_axis=None, precision="float64", num_threads=None):
    """Structural similarity of two images, or of two aligned batches.

    Each image pair scores the mean, over the "valid" part of the SSIM map
    (where the window lies inside the image), of luminance x
    contrast-structure, the local means, variances and covariance being
    weighted by a Gaussian window whose taps sum to 1.

    Parameters
    ----------
    a, b : array_like
        Images of one shape ``(..., H, W)``, or with one more axis of channels
        at `channel_axis`; leading axes form a batch.
{parameters}

{returns}
    ValueError
        If the images differ in shape, are smaller than the window, or an
        argument is out of range.
    """
    images, metric = _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis,
                              precision, num_threads, scale_count=1)
    mean_ssim, _ = metric(images.first, images.second, 1)
    return nan_warned(images.per_image(mean_ssim[0]), "SSIM", _NAN_CAUSES)


def ms_ssim(a, b, *, data_range=None, weights=MS_SSIM_WEIGHTS, win_size=11, sigma=1.5,
            k1=0.01, k2=0.03, channel_axis=None, precision="float64", num_threads=None):
    """Multi-scale structural similarity of two images, or of two aligned batches.

    Scale 1 is the images themselves and each further scale halves them by
    2 x 2 means (an odd last row or column is paired with itself). The score
    is the product over the scales of the mean contrast-structure, and at the
    last scale of the mean SSIM, each clamped at 0 and raised to the scale's
    weight. With ``precision="float64"`` the halving is done in float64 too.

    Parameters
    ----------
    a, b : array_like
        Images of one shape ``(..., H, W)``, or with one more axis of channels
        at `channel_axis`; leading axes form a batch.
    weights : sequence of float, optional
        One exponent per scale; their number sets the scales.
{parameters}

{returns}
    ValueError
        Where `ssim` does, and if a side of the images is too short for the
        window at the last scale; the message names the shortest side
        allowed.
    """
    exponents = _scale_weights(weights)
    images, metric = _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis,
                              precision, num_threads, scale_count=len(exponents))
    mean_ssim, mean_cs = metric(images.first, images.second, len(exponents))
    return nan_warned(images.per_image(_ms_ssim_product(mean_ssim, mean_cs, exponents)),
                      "MS-SSIM", _NAN_CAUSES)


def _ssim_and_ms_ssim(a, b, *, data_range=None, channel_axis=None, precision="float64",
                      num_threads=None):
    """`ssim` and `ms_ssim` of the same images with their default window
    and weights, from one kernel pass: the first scale of MS-SSIM is SSIM,
    and its scores are those `ssim` gives bit for bit.

    Raises the ValueError of `ms_ssim` for images too small for its scales.
    """
    exponents = np.asarray(MS_SSIM_WEIGHTS)
    images, metric = _prepare(a, b, data_range, 11, 1.5, 0.01, 0.03, channel_axis, precision,
                              num_threads, scale_count=len(exponents))
    mean_ssim, mean_cs = metric(images.first, images.second, len(exponents))
    return (nan_warned(images.per_image(mean_ssim[0]), "SSIM", _NAN_CAUSES),
            nan_warned(images.per_image(_ms_ssim_product(mean_ssim, mean_cs, exponents)),
                       "MS-SSIM", _NAN_CAUSES))


def _ms_ssim_product(mean_ssim, mean_cs, exponents):
    """Per plane, the product over the scales of the mean contrast-structure
    (the mean SSIM at the last scale), each clamped at 0 and raised to its
    scale's exponent."""
    factors = np.concatenate([mean_cs[:-1], mean_ssim[-1:]])
    # A negative similarity has no real fractional power: it counts as 0.
    powers = np.maximum(factors, 0.0) ** exponents[:, np.newaxis]
    return np.prod(powers, axis=0)


for _metric in (ssim, ms_ssim):
    _metric.__doc__ = _metric.__doc__.format(parameters=_COMMON_PARAMETERS, returns=_RETURNS)


def gaussian_window(win_size, sigma):
    """The one-dimensional SSIM window: `win_size` float32 taps of a Gaussian
    of standard deviation `sigma` that sum to exactly 1.

    A window whose taps sum to 1 + e estimates every variance about
    2e mean^2 too low; with e at float32's rounding error that alone shifts
    the scores of bright, smooth images by several 1e-6. So the taps are
    rounded to multiples of 2**-24, exact in float32, and the centre tap
    takes up the remainder.
    """
    units = np.round(_gaussian_taps(win_size, sigma) * _TAP_UNITS)
    units[win_size // 2] += _TAP_UNITS - units.sum()
    return (units / _TAP_UNITS).astype(np.float32)


class _ImagePlanes(NamedTuple):
    """Two image batches laid out as aligned planes."""

    first: np.ndarray  # (N, H, W), the caller's dtype, any strides
    second: np.ndarray
    # The leading axes of the images followed by the channel axis (extent 1
    # without channels): one plane per element, in C order.
    plane_grid: tuple

    def per_image(self, plane_values):
        """Per-plane values averaged over channels; a float for a single image."""
        values = plane_values.reshape(self.plane_grid).mean(axis=-1)
        return float(values) if values.ndim == 0 else values


class _AccurateMetric(NamedTuple):
    """`ssim_plane_means` with every argument but the planes and the scale count."""

    taps: np.ndarray  # float64
    c1: float
    c2: float
    unit_scale: float
    num_threads: int

    def __call__(self, planes1, planes2, scale_count):
        """The (scale_count, N) map means of SSIM and of contrast-structure."""
        planes1, planes2 = kernel_samples(planes1, planes2, _KERNEL_DTYPES)
        return ssim_plane_means(planes1, planes2, self.taps, self.c1, self.c2, self.unit_scale,
                                scale_count, self.num_threads)


class _Float32Metric(NamedTuple):
    """`ssim_plane_sums` with every argument but the planes, scale by scale."""

    taps: np.ndarray  # float32
    c1: float
    c2: float
    unit_scale: float
    num_threads: int

    def __call__(self, planes1, planes2, scale_count):
        """The (scale_count, N) map means of SSIM and of contrast-structure."""
        planes1 = _float32_planes(planes1, self.unit_scale)
        planes2 = _float32_planes(planes2, self.unit_scale)
        means = []
        for scale in range(scale_count):
            if scale > 0:
                planes1, planes2 = _halve(planes1), _halve(planes2)
            height, width = planes1.shape[1:]
            sums = ssim_plane_sums(planes1, planes2, self.taps, self.c1, self.c2,
                                   self.num_threads)
            map_pixels = (height - len(self.taps) + 1) * (width - len(self.taps) + 1)
            means.append([total / map_pixels for total in sums])
        mean_ssim, mean_cs = np.moveaxis(np.array(means), 1, 0)
        return mean_ssim, mean_cs


def _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis, precision, num_threads,
             scale_count):
    """Checks the arguments shared by `ssim` and `ms_ssim` and sets up the kernel call."""
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {', '.join(map(repr, PRECISIONS))}, "
                         f"got {precision!r}.")
    a, b = image_pair(a, b)
    peak = data_range_of(data_range, a, b)
    win_size = integer("win_size", win_size)
    if win_size < 1 or win_size % 2 == 0:
        raise ValueError(f"win_size must be odd and positive, got {win_size}.")
    sigma = positive_number("sigma", sigma)
    k1 = non_negative_number("k1", k1)
    k2 = non_negative_number("k2", k2)
    images = _ImagePlanes(*images_as_planes(a, b, channel_axis))
    _check_image_size(*images.first.shape[1:], win_size, scale_count)
    # The kernels compute in units of a power of two that brings the data
    # range into [0.5, 1): a change of unit that changes no rounding, and
    # keeps squares of pixels and constants far from overflow and underflow
    # whatever data_range is.
    unit_scale = math.ldexp(1.0, -math.frexp(peak)[1])
    c1 = (k1 * (peak * unit_scale)) ** 2
    c2 = (k2 * (peak * unit_scale)) ** 2
    threads = team_size(num_threads, images.first.size, _PIXELS_PER_THREAD)
    if precision == "float32":
        return images, _Float32Metric(gaussian_window(win_size, sigma), c1, c2, unit_scale,
                                      threads)
    return images, _AccurateMetric(_gaussian_taps(win_size, sigma), c1, c2, unit_scale, threads)


def _gaussian_taps(win_size, sigma):
    """The float64 window of the accurate path: a Gaussian normalised to sum 1."""
    offsets = np.arange(win_size) - (win_size - 1) / 2
    weights = np.exp(-0.5 * (offsets / sigma) ** 2)
    return weights / weights.sum()


def _check_image_size(height, width, win_size, scale_count):
    """Raises unless the window fits images of height x width at the last
    of `scale_count` scales."""
    # Halving leaves ceil(side / 2) pixels, so the last scale has
    # ceil(side / 2**(scale_count - 1)), which reaches win_size from this side on.
    shortest = (win_size - 1) * 2 ** (scale_count - 1) + 1
    if min(height, width) >= shortest:
        return
    if scale_count == 1:
        raise ValueError(f"Images of size {height}x{width} are smaller than the "
                         f"{win_size}x{win_size} window.")
    raise ValueError(
        f"Images of size {height}x{width} are too small for MS-SSIM with {scale_count} "
        f"scales and the {win_size}x{win_size} window: both sides must be at least "
        f"{shortest} pixels."
    )


def _float32_planes(planes, unit_scale):
    """C-contiguous float32 planes in multiples of 1 / unit_scale.

    Float64 samples, and any samples when the unit scale is beyond float32's
    range (a data_range beyond about 1e38 or below 1e-38), are scaled in
    float64 before their one rounding to float32 (NumPy does so a buffer at a
    time, without a float64 copy of the planes): float64 data beyond
    float32's range stay representable, and within it scaling first changes
    no bits.
    """
    if planes.dtype == np.float64 or np.float32(unit_scale) != unit_scale:
        scaled = np.empty(planes.shape, dtype=np.float32)
        return np.multiply(planes, unit_scale, out=scaled, dtype=np.float64, casting="same_kind")
    # order="C": a ufunc would otherwise lay its result out like its input,
    # and the kernel reads C-contiguous planes only.
    return np.multiply(planes, np.float32(unit_scale), dtype=np.float32, order="C")


def _scale_weights(weights):
    """The MS-SSIM exponents as a float64 array of at least one scale."""
    try:
        exponents = np.asarray(weights, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"weights must be a sequence of numbers, got {weights!r}.") from None
    if exponents.ndim != 1 or exponents.size == 0:
        raise ValueError(f"weights must be a non-empty sequence of numbers, got {weights!r}.")
    if not np.all(np.isfinite(exponents) & (exponents >= 0)):
        raise ValueError(f"weights must be finite and at least 0, got {weights!r}.")
    return exponents


def _halve(planes):
    """The 2 x 2 means of (N, H, W) float32 planes.

    An odd last row or column is mirrored about the edge, i.e. paired with
    itself, so the halves have ceil(H / 2) x ceil(W / 2) pixels.
    """
    height, width = planes.shape[1:]
    padded = np.pad(planes, ((0, 0), (0, height % 2), (0, width % 2)), mode="edge")
    row_pairs = padded[:, 0::2] + padded[:, 1::2]
    quads = row_pairs[:, :, 0::2] + row_pairs[:, :, 1::2]
    return np.ascontiguousarray(quads * np.float32(0.25))
