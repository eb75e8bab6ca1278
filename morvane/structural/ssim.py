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

import collections
import math
import weakref
from typing import NamedTuple

import numpy as np

from morvane._arguments import (
    data_range_of,
    fill_docstrings,
    image_pair,
    images_as_planes,
    integer,
    kernel_call_chunks,
    kernel_samples,
    nan_warned,
    non_negative_number,
    positive_number,
    team_size,
    warn_caller,
)
from morvane._kernels import (
    ssim_plane_gradient_maps,
    ssim_plane_gradients,
    ssim_plane_maps,
    ssim_plane_means,
)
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
# The same for the gradient, which costs some eight times as much per pixel.
_GRADIENT_PIXELS_PER_THREAD = _PIXELS_PER_THREAD // 8
# A team that shares one pair of MS-SSIM on the float64 path meets after
# every step of every scale (halving, then the bands), and on a loaded
# machine each meeting waits for the thread whose core is taken: a 1080p
# pair took 2.4 times as long on two threads as on one with the other core
# busy. Pairs of fewer pixels than this (about 50 ms of one core) go one to
# a thread, which computes every scale alone.
_PIXELS_OF_A_SHARED_PAIR = 1 << 23
_NAN_CAUSES = ("pixels that are NaN or infinite, k2 = 0 on flat areas and k1 = 0 on "
               "areas of zeros (0 / 0),")
# (k L)**2 with k up to this stays a float32 (the constants of the float32
# kernel), with room to spare; a larger k changes no score of images within
# their data range anyway, its terms being 1 to the last bit already.
_LARGEST_STABILISING_FACTOR = 1e18
# The largest power of two a double holds, 2**1023.
_LARGEST_SCALE_EXPONENT = 1023
# The power-of-two scales that are normal float32 numbers.
_FLOAT32_NORMAL_MIN, _FLOAT32_MAX = 2.0**-126, float(np.finfo(np.float32).max)
# Samples of a float32-path call: about 0.1 s of one core, short enough that
# Ctrl-C is seen within a fraction of a second and long enough that a call's
# own cost (its scratch, 20 bytes per pixel of a plane) does not show.
_FLOAT32_CALL_PIXELS = 2**24
# The float32 path's largest error on data within its range (6e-4 on
# constant pairs), rounded up.
_FLOAT32_ERROR = 1e-3
# Samples further than this many times the data range from zero make the
# float32 path's scores meaningless (off by 3e-3 at 4 times the range).
_FLOAT32_LARGEST_OFFSET = 4

_COMMON_PARAMETERS = """    data_range : float, optional
        Span L of the values the images can take. None takes it from the
        dtype: 255 for uint8, 1 for bool, the type's span for other 8- and
        16-bit integers (with a warning); floats and wider integers need it.
    win_size : int, optional
        Odd number of taps of the window along each axis; None (the default)
        takes 11 for the Gaussian window and 7 for the uniform one.
    gaussian_weights : bool, optional
        True (the default) weights each window by a Gaussian of standard
        deviation `sigma` whose taps sum to 1; False by a uniform window of
        ``win_size x win_size`` pixels.
    sigma : float, optional
        Standard deviation of the Gaussian window, in pixels.
    use_sample_covariance : bool, optional
        False (the default) takes the local variances and covariance as the
        window's weighted means of squared deviations; True scales them by
        ``n / (n - 1)``, ``n = win_size**2`` (the sample estimates, the
        convention of scikit-image's default), which is contrast-structure
        with ``c2 (n - 1) / n`` in place of ``c2``.
    k1, k2 : float, optional
        Stabilising constants, ``c1 = (k1 L)**2`` and ``c2 = (k2 L)**2``,
        from 0 to 1e18.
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


def ssim(a, b, *, data_range=None, win_size=None, gaussian_weights=True, sigma=1.5,
         use_sample_covariance=False, k1=0.01, k2=0.03, channel_axis=None,
         precision="float64", full=False, num_threads=None):
    """Structural similarity of two images, or of two aligned batches.

    Each image pair scores the mean, over the "valid" part of the SSIM map
    (where the window lies inside the image), of luminance x
    contrast-structure, the local means, variances and covariance being
    weighted by a Gaussian window whose taps sum to 1 (or a uniform one).

    Parameters
    ----------
    a, b : array_like
        Images of one shape ``(..., H, W)``, or with one more axis of channels
        at `channel_axis`; leading axes form a batch.
{parameters}
    full : bool, optional
        Return ``(score, ssim_map)`` (``precision="float64"`` only): the
        float64 SSIM map over the valid window positions, of shape
        ``(..., H - win_size + 1, W - win_size + 1)`` with the channel axis
        where the images have it. Each value is computed as the score's
        terms are, with the same accuracy; the score is the map's mean
        (per channel, then averaged), up to the order of the additions.

{returns}
    ValueError
        If the images differ in shape, are smaller than the window, or an
        argument is out of range.
    """
    images, metric = _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis,
                              precision, num_threads, scale_count=1,
                              gaussian_weights=gaussian_weights,
                              use_sample_covariance=use_sample_covariance)
    if not _flag("full", full):
        mean_ssim, _ = metric(images.first, images.second, 1)
        return nan_warned(images.per_image(mean_ssim[0]), "SSIM", _NAN_CAUSES)
    if precision != "float64":
        raise ValueError("full=True needs precision='float64': the float32 path computes no "
                         "map.")
    mean_ssim, maps = metric.maps(images.first, images.second)
    return (nan_warned(images.per_image(mean_ssim), "SSIM", _NAN_CAUSES),
            images.as_images(maps, channel_axis))


def ms_ssim(a, b, *, data_range=None, weights=MS_SSIM_WEIGHTS, win_size=None,
            gaussian_weights=True, sigma=1.5, use_sample_covariance=False, k1=0.01, k2=0.03,
            channel_axis=None, precision="float64", num_threads=None):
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
                              precision, num_threads, scale_count=len(exponents),
                              gaussian_weights=gaussian_weights,
                              use_sample_covariance=use_sample_covariance)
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
    window = {name: ssim.__kwdefaults__[name] for name in ("win_size", "sigma", "k1", "k2")}
    images, metric = _prepare(a, b, data_range, **window, channel_axis=channel_axis,
                              precision=precision, num_threads=num_threads,
                              scale_count=len(exponents))
    mean_ssim, mean_cs = metric(images.first, images.second, len(exponents))
    return (nan_warned(images.per_image(mean_ssim[0]), "SSIM", _NAN_CAUSES),
            nan_warned(images.per_image(_ms_ssim_product(mean_ssim, mean_cs, exponents)),
                       "MS-SSIM", _NAN_CAUSES))


def _ms_ssim_product(mean_ssim, mean_cs, exponents):
    """Per plane, the product over the scales of the mean contrast-structure
    (the mean SSIM at the last scale), each clamped at 0 and raised to its
    scale's exponent."""
    factors = np.concatenate([mean_cs[:-1], mean_ssim[-1:]])
    # A negative similarity has no real fractional power: it counts as 0. A
    # nan stays nan whatever its weight, where nan**0 would be 1.
    powers = np.where(np.isnan(factors), np.nan,
                      np.maximum(factors, 0.0) ** exponents[:, np.newaxis])
    return np.prod(powers, axis=0)


fill_docstrings((ssim, ms_ssim), parameters=_COMMON_PARAMETERS, returns=_RETURNS)


def gaussian_window(win_size, sigma):
    """The one-dimensional SSIM window: `win_size` float32 taps of a Gaussian
    of standard deviation `sigma` that sum to exactly 1.

    A window whose taps sum to 1 + e estimates every variance about
    2e mean^2 too low; with e at float32's rounding error that alone shifts
    the scores of bright, smooth images by several 1e-6. So the taps are
    rounded to multiples of 2**-24, exact in float32, and the centre tap
    takes up the remainder.
    """
    return _float32_taps(gaussian_taps(win_size, sigma))


def _float32_taps(taps):
    """float64 window taps rounded to multiples of 2**-24, the centre tap
    taking up the remainder, so that they sum to exactly 1 (see
    gaussian_window). A uniform window of n taps thus differs from 1 / n by
    at most 2**-25 a tap."""
    units = np.round(taps * _TAP_UNITS)
    units[len(taps) // 2] += _TAP_UNITS - units.sum()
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

    def as_images(self, plane_maps, channel_axis):
        """(N, h, w) per-plane maps laid out as the images are: the batch
        axes, then the map's rows and columns, with the channel axis (None:
        none) where the images have it."""
        maps = plane_maps.reshape(*self.plane_grid, *plane_maps.shape[1:])
        if channel_axis is None:
            return maps[..., 0, :, :]
        return np.moveaxis(maps, -3, channel_axis % maps.ndim)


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

    def maps(self, planes1, planes2):
        """The (N,) means and (N, h, w) maps of SSIM."""
        planes1, planes2 = kernel_samples(planes1, planes2, _KERNEL_DTYPES)
        count, height, width = planes1.shape
        maps = _MAP_MEMORY.empty((count, height - len(self.taps) + 1, width - len(self.taps) + 1))
        means = ssim_plane_maps(planes1, planes2, self.taps, self.c1, self.c2, self.unit_scale,
                                maps, self.num_threads)
        return means, maps


class _ReusedMemory:
    """C-contiguous float64 arrays in memory that earlier arrays of this kind
    held.

    The system makes and zeroes a fresh array's pages at their first write,
    which for the SSIM maps costs about a quarter of the pass that fills them
    on one thread (with huge pages; twice that without). So once the last
    view of an array is gone, its memory is kept for the next array that
    fits it (filling at least half of it): one block at a time, of at most
    `largest_bytes`. A caller that lets go of each result before asking for
    the next, as a loop over batches does, writes its maps into pages that
    are in place.
    """

    def __init__(self, largest_bytes):
        self._largest_bytes = largest_bytes
        # deque.append and deque.pop are atomic: finalizers run on any thread.
        self._free = collections.deque(maxlen=1)

    def empty(self, shape):
        """An uninitialised float64 array of `shape`."""
        size = math.prod(shape) * 8
        if size == 0 or size > self._largest_bytes:
            return np.empty(shape)
        block = self._fitting_block(size)
        array = np.frombuffer(memoryview(block)[:size], np.float64)
        # Every view of the array refers, through it, to the memoryview that
        # NumPy made of the block (its base; not the one given to it): when
        # that goes, the block is free.
        weakref.finalize(array.base, self._free.append, block).atexit = False
        return array.reshape(shape)

    def _fitting_block(self, size):
        try:
            block = self._free.pop()
        except IndexError:
            block = None
        if block is None or not size <= len(block) <= 2 * size:
            block = np.empty(size, np.uint8)
        return block


# Maps of up to four pairs of 1080p images reuse their memory: a process
# that once asked for maps keeps at most this much after letting them go.
_MAP_MEMORY = _ReusedMemory(1 << 26)


class _Float32Metric(NamedTuple):
    """`ssim_plane_sums` with every argument but the planes, scale by scale."""

    taps: np.ndarray  # float32
    c1: float
    c2: float
    unit_scale: float
    data_range: float  # in the kernel's unit: times unit_scale
    num_threads: int

    def __call__(self, planes1, planes2, scale_count):
        """The (scale_count, N) map means of SSIM and of contrast-structure.

        The planes go to the kernel a few at a time, converted and halved
        chunk by chunk: the float32 copies take a chunk's memory rather than
        the batch's, and Ctrl-C is seen between chunks. Each plane's sums are
        the kernel's own, whatever the chunks.
        """
        means = np.empty((2, scale_count, len(planes1)))
        # Samples whose type keeps them near the range need no look.
        reach = max(map(_largest_possible, (planes1.dtype, planes2.dtype))) * self.unit_scale
        look = reach > _FLOAT32_LARGEST_OFFSET * self.data_range
        largest = 0.0
        for start, stop in kernel_call_chunks(len(planes1), math.prod(planes1.shape[1:]),
                                              _FLOAT32_CALL_PIXELS):
            chunk_largest = self._chunk_means(planes1[start:stop], planes2[start:stop], look,
                                              means[:, :, start:stop])
            # NaN samples, which make nan scores of their own, are left out.
            largest = np.fmax(largest, chunk_largest)
        self._warn_if_meaningless(means, largest)
        return means[0], means[1]

    def _chunk_means(self, planes1, planes2, look, means):
        """Fills the (2, scales, n) means of a chunk of planes; returns their
        largest sample in the kernel's unit if `look`, else 0 (their float32
        copies live no longer than this call)."""
        planes1 = _float32_planes(planes1, self.unit_scale)
        planes2 = _float32_planes(planes2, self.unit_scale)
        largest = max(_largest_magnitude(planes1), _largest_magnitude(planes2)) if look else 0.0
        for scale in range(means.shape[1]):
            if scale > 0:
                planes1, planes2 = _halve(planes1), _halve(planes2)
            means[:, scale] = self._map_means(planes1, planes2)
        return largest

    def _map_means(self, planes1, planes2):
        """The kernel's (2, N) means of the SSIM and contrast-structure maps."""
        height, width = planes1.shape[1:]
        sums = ssim_plane_sums(planes1, planes2, self.taps, self.c1, self.c2,
                               self.num_threads)
        map_pixels = (height - len(self.taps) + 1) * (width - len(self.taps) + 1)
        return [total / map_pixels for total in sums]

    def _warn_if_meaningless(self, means, largest_sample):
        """Warns where the float32 moments may have cancelled beyond use: a
        map mean outside [-1, 1] by more than rounding takes it on data
        within the range, or samples far from zero next to the data range
        (whose scores are off by 3e-3 at 4 times the range, 0.8 at 100)."""
        if np.any(np.abs(means) > 1 + _FLOAT32_ERROR):
            problem = "scores outside [-1, 1]"
        elif largest_sample > _FLOAT32_LARGEST_OFFSET * self.data_range:
            problem = (f"samples beyond {_FLOAT32_LARGEST_OFFSET} times data_range, whose "
                       "scores are off by 1e-3 or far more")
        else:
            return
        warn_caller(f"precision='float32' gave {problem}: its moments cancel on data far "
                    "from zero. Use precision='float64', accurate on any data.",
                    RuntimeWarning)


def _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis, precision, num_threads,
             scale_count, gaussian_weights=True, use_sample_covariance=False):
    """Checks the arguments shared by `ssim` and `ms_ssim` and sets up the kernel call."""
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {', '.join(map(repr, PRECISIONS))}, "
                         f"got {precision!r}.")
    gaussian_weights = _flag("gaussian_weights", gaussian_weights)
    use_sample_covariance = _flag("use_sample_covariance", use_sample_covariance)
    a, b = image_pair(a, b)
    peak = data_range_of(data_range, a, b)
    if win_size is None:
        win_size = 11 if gaussian_weights else 7
    win_size = integer("win_size", win_size)
    if win_size < 1 or win_size % 2 == 0:
        raise ValueError(f"win_size must be odd and positive, got {win_size}.")
    if use_sample_covariance and win_size == 1:
        raise ValueError("use_sample_covariance=True needs a window of more than one pixel, "
                         "got win_size=1.")
    sigma = positive_number("sigma", sigma)
    k1 = stabilising_factor("k1", k1)
    k2 = stabilising_factor("k2", k2)
    images = _ImagePlanes(*images_as_planes(a, b, channel_axis))
    _check_image_size(*images.first.shape[1:], win_size, scale_count)
    unit_scale = unit_scale_of(peak)
    c1 = (k1 * (peak * unit_scale)) ** 2
    c2 = (k2 * (peak * unit_scale)) ** 2
    if use_sample_covariance:
        # Contrast-structure is the only term of the variances and the
        # covariance: (2 s cov + c2) / (s (var_x + var_y) + c2) with
        # s = n / (n - 1) is (2 cov + c2 / s) / (var_x + var_y + c2 / s).
        pixels = win_size**2
        c2 = c2 * (pixels - 1) / pixels
    taps = window_taps(win_size, sigma, gaussian_weights)
    threads = team_size(num_threads, images.first.size, _PIXELS_PER_THREAD)
    if precision == "float32":
        return images, _Float32Metric(_float32_taps(taps), c1, c2, unit_scale,
                                      peak * unit_scale, threads)
    pairs, height, width = images.first.shape
    if scale_count > 1 and height * width < _PIXELS_OF_A_SHARED_PAIR:
        threads = min(threads, max(pairs, 1))  # an empty batch still takes a team of one
    return images, _AccurateMetric(taps, c1, c2, unit_scale, threads)


def _flag(name, value):
    """`value`, which must be True or False."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}.")
    return bool(value)


def stabilising_factor(name, value):
    """k1 or k2 as a float from 0 to _LARGEST_STABILISING_FACTOR."""
    factor = non_negative_number(name, value)
    if factor > _LARGEST_STABILISING_FACTOR:
        raise ValueError(f"{name} must be at most {_LARGEST_STABILISING_FACTOR:g}, "
                         f"got {value!r}.")
    return factor


def unit_scale_of(data_range):
    """The power of two that brings `data_range` into [0.5, 1): the unit the
    float64 kernels compute in, a change of unit that changes no rounding,
    and keeps squares of pixels and constants far from overflow and
    underflow whatever `data_range` is. Below 2**-1023 (a subnormal
    `data_range`) the unit would leave the floats; the largest one keeps the
    range above 2**-52, still far from underflow."""
    return math.ldexp(1.0, min(-math.frexp(data_range)[1], _LARGEST_SCALE_EXPONENT))


def ssim_with_gradient(a, b, *, data_range, win_size, gaussian_weights, sigma,
                       use_sample_covariance, k1, k2, channel_axis, full, num_threads):
    """`ssim`'s score of two images (its arguments, checked as it checks
    them) with its gradient with respect to `b`: the gradient of the mean
    SSIM map taken at every pixel under windows over the images mirrored
    about their edges, laid out as the images are (`ssim_plane_gradients`);
    with `full`, that map too, as a third result.

    The score comes from the gradient pass's moments, the same accuracy as
    `ssim`'s, its bits up to the order of the additions; the map's values
    at the valid window positions are those it adds up."""
    images, metric = _prepare(a, b, data_range, win_size, sigma, k1, k2, channel_axis,
                              "float64", num_threads, scale_count=1,
                              gaussian_weights=gaussian_weights,
                              use_sample_covariance=use_sample_covariance)
    taps = metric.taps
    pixels = len(taps) ** 2
    covariance_scale = pixels / (pixels - 1) if use_sample_covariance else 1.0
    peak = data_range_of(data_range, a, b)
    planes1, planes2 = kernel_samples(images.first, images.second, _KERNEL_DTYPES)
    threads = team_size(num_threads, planes1.size, _GRADIENT_PIXELS_PER_THREAD)
    arguments = (planes1, planes2, taps, (k1 * peak) ** 2, (k2 * peak) ** 2, covariance_scale,
                 metric.unit_scale)
    if full:
        maps = _MAP_MEMORY.empty(planes1.shape)
        means, gradients = ssim_plane_gradient_maps(*arguments, maps, threads)
    else:
        means, gradients = ssim_plane_gradients(*arguments, threads)
    results = (nan_warned(images.per_image(means), "SSIM", _NAN_CAUSES),
               images.as_images(gradients, channel_axis))
    return (*results, images.as_images(maps, channel_axis)) if full else results


def window_taps(win_size, sigma, gaussian_weights):
    """The float64 window of the accurate path: Gaussian or uniform, summing to 1."""
    return gaussian_taps(win_size, sigma) if gaussian_weights else np.full(win_size, 1 / win_size)


def gaussian_taps(win_size, sigma):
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

    Samples wider than float32, and any samples when the unit scale is not
    a normal float32 (a data_range beyond about 1e38 or below 1e-38), are
    scaled in float64 before their one rounding to float32 (NumPy does so a
    buffer at a time, without a float64 copy of the planes): float64 data
    beyond float32's range stay representable, and within it scaling first
    changes no bits.
    """
    wide = planes.dtype.kind == "f" and planes.dtype.itemsize > 4
    # Samples beyond float32 become infinite, which the caller warns of.
    with np.errstate(over="ignore"):
        if wide or not _FLOAT32_NORMAL_MIN <= unit_scale <= _FLOAT32_MAX:
            scaled = np.empty(planes.shape, dtype=np.float32)
            return np.multiply(planes, unit_scale, out=scaled, dtype=np.float64, casting="same_kind")
        # order="C": a ufunc would otherwise lay its result out like its input,
        # and the kernel reads C-contiguous planes only.
        return np.multiply(planes, np.float32(unit_scale), dtype=np.float32, order="C")


def _largest_possible(dtype):
    """The largest magnitude samples of `dtype` can have (inf for floats)."""
    if dtype.kind == "f":
        return math.inf
    if dtype == np.bool_:
        return 1
    limits = np.iinfo(dtype)
    return max(-int(limits.min), int(limits.max))


def _largest_magnitude(planes):
    """The largest absolute sample of float32 planes; nan if one is NaN."""
    return max(float(planes.max(initial=0)), -float(planes.min(initial=0)))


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
