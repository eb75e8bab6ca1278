"""Checks and conversions of the arguments that every metric shares.

Each function either returns the argument in the form the metrics compute
with or raises a TypeError (wrong kind of object) or a ValueError (right kind,
unusable value) whose message names the argument and what was given.
"""

import math
import numbers
import operator
import os
import sys
import warnings

import numpy as np

# Boolean, signed and unsigned integer, and floating-point dtypes.
_REAL_DTYPE_KINDS = "biuf"
# Integers this narrow are assumed to span their type when no data_range is
# given, with a warning; wider ones rarely do (and Python lists of integers
# become int64), so they need a data_range like floats.
_WIDEST_IMPLIED_RANGE_BYTES = 2
# The kernels take their team size as a C int.
MOST_THREADS = 2**31 - 1
_PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
_PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__)) + os.sep


def image_pair(a, b):
    """Both images as NumPy arrays of a real dtype and one shape."""
    a = np.asarray(a)
    b = np.asarray(b)
    for image in (a, b):
        if image.dtype.kind not in _REAL_DTYPE_KINDS:
            raise TypeError(f"Images must have a real dtype, got {image.dtype}.")
    if a.shape != b.shape:
        raise ValueError(f"Images must have the same shape, got {a.shape} vs {b.shape}.")
    return a, b


def uint8_batch_pixels(batch1, batch2, name1, name2):
    """Pixels per image of two uint8 batches of equally shaped images (NumPy
    or Dask arrays); raises TypeError or ValueError naming the batch at fault."""
    for name, batch in ((name1, batch1), (name2, batch2)):
        if batch.dtype != np.uint8:
            raise TypeError(f"{name} must be a uint8 array, got dtype {batch.dtype}.")
        if batch.ndim < 2:
            raise ValueError(f"{name} must have shape (N, ...) with at least one axis "
                             f"per image, got shape {batch.shape}.")
    image_shape = tuple(batch1.shape[1:])
    if image_shape != tuple(batch2.shape[1:]):
        raise ValueError(f"Images of {name1} and {name2} must have the same shape, "
                         f"got {image_shape} vs {tuple(batch2.shape[1:])}.")
    pixels = math.prod(image_shape)
    if pixels == 0:
        raise ValueError(f"Images have no pixels, got shape {image_shape}.")
    return pixels


def data_range_of(data_range, a, b):
    """The data range L (largest minus smallest possible value) as a float.

    None takes it from the images' dtype where that says it: 255 for uint8,
    1 for bool, and the full span of the other 8- and 16-bit integers with a
    UserWarning, since such images often hold less (12-bit data in uint16).
    Wider integers and floats say nothing of it, so it must be given, and two
    dtypes would imply two spans.
    """
    if data_range is not None:
        return positive_number("data_range", data_range)
    if a.dtype != b.dtype:
        raise ValueError(
            f"Images of different dtypes ({a.dtype} and {b.dtype}) imply different "
            "data ranges; pass data_range."
        )
    dtype = a.dtype
    span = implied_data_range(dtype)
    if span is None:
        kind = "floating point" if dtype.kind == "f" else f"a {8 * dtype.itemsize}-bit integer"
        raise ValueError(
            f"Since the image dtype is {kind} ({dtype}), you must specify data_range: "
            "the difference between the largest and the smallest value the images "
            "can take, e.g. data_range=1.0 for images in [0, 1] or data_range=4095 "
            "for 12-bit samples. Python lists and tuples become int64 or float64 "
            "arrays and need it too."
        )
    if dtype not in (np.uint8, np.bool_):
        warn_caller(
            f"data_range was not given: using the full span of {dtype}, {span:g}. "
            f"Pass data_range if the images hold less, e.g. data_range=4095 for "
            "12-bit samples stored in uint16.",
            UserWarning,
        )
    return span


def implied_data_range(dtype):
    """The data range a sample dtype says, as a float: 1 for bool and the
    span of the 8- and 16-bit integer types; None for floats and wider
    integers, which say nothing of it."""
    if dtype == np.bool_:
        return 1.0
    if dtype.kind not in "iu" or dtype.itemsize > _WIDEST_IMPLIED_RANGE_BYTES:
        return None
    limits = np.iinfo(dtype)
    return float(limits.max - limits.min)


def nan_warned(scores, metric, causes="pixels that are NaN or infinite"):
    """`scores` as given, after a RuntimeWarning if any is nan, naming the
    metric and what can make it so."""
    nans = int(np.count_nonzero(np.isnan(scores)))
    if nans:
        total = np.size(scores)
        warn_caller(f"{metric} is nan for {nans} of {total} image pair{'s' * (total > 1)}; "
                    f"{causes} give nan.", RuntimeWarning)
    return scores


def warn_caller(message, category):
    """Issues a warning attributed to the first caller outside this package,
    so that it names the line of the user's code that made the call."""
    frame, level = sys._getframe(1), 2
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIRECTORY):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, category, stacklevel=level)


def fill_docstrings(functions, **parts):
    """Writes the text of each of `parts` where its name stands in braces in
    the docstrings of `functions`, so that functions that share parameters
    describe them once; does nothing under ``python -OO``, which drops them."""
    for function in functions:
        if function.__doc__ is not None:
            for name, text in parts.items():
                function.__doc__ = function.__doc__.replace("{" + name + "}", text)


def images_as_planes(a, b, channel_axis):
    """Two same-shaped images, or batches of them, as aligned planes.

    Images have shape ``(..., H, W)``, with one more axis of channels at
    `channel_axis` (None for none). The planes are ``(N, H, W)`` arrays in the
    images' own dtype, one plane per channel of each image, the channels moved
    next to the rows; they are views of the images where NumPy can express
    them so, copies otherwise. The plane grid is the leading (batch) shape
    followed by the channel count (1 without channels): plane values reshaped
    to it and reduced over its last axis give one value per image.
    """
    a, b = _channels_next_to_rows(a, b, channel_axis)
    plane_grid = a.shape[:-2]
    plane_shape = (math.prod(plane_grid), *a.shape[-2:])
    return a.reshape(plane_shape), b.reshape(plane_shape), plane_grid


def images_as_rows(a, b, channel_axis):
    """Two same-shaped images, or batches of them, each image as one array
    of rows holding all its pixels and channels, for metrics that pool them.

    The layout rules are those of `images_as_planes`. Returns ``(rows1, rows2,
    batch_shape)``: ``(N, R, C)`` arrays of the N images, each image's samples
    in the order `a` holds them in memory, so that the rows are as long and as
    contiguous as its layout allows: a whole contiguous image is one row, a
    crop one row per image row. They are views of the images unless the batch
    axes, or the image axes outside the rows, cannot be merged into one.
    """
    a, b = _channels_next_to_rows(a, b, channel_axis)
    batch_shape = a.shape[:-3]
    # The order of an image's samples does not matter here: walk each image
    # axis forwards in `a`'s memory, outermost first. An axis of extent 1 is
    # never stepped along, whatever its stride says.
    reversed_axes = tuple(slice(None, None, -1 if stride < 0 else None)
                          for stride in a.strides[-3:])
    a, b = a[(..., *reversed_axes)], b[(..., *reversed_axes)]
    order = sorted((-3, -2, -1), key=lambda axis: (a.shape[axis] > 1, -a.strides[axis]))
    a, b = np.moveaxis(a, order, (-3, -2, -1)), np.moveaxis(b, order, (-3, -2, -1))
    # Inner axes that lie one after the other in both images form one row.
    row_axes = 1
    while row_axes < 3 and all(_follows(image, -row_axes - 1) for image in (a, b)):
        row_axes += 1
    rows = (math.prod(a.shape[-3:-row_axes]), math.prod(a.shape[-row_axes:]))
    count = math.prod(batch_shape)
    return a.reshape(count, *rows), b.reshape(count, *rows), batch_shape


def _follows(image, axis):
    """Whether stepping along `axis` of `image` continues where a walk over
    all the axes after it ends."""
    inner = image.shape[axis + 1:]
    return image.shape[axis] == 1 or image.strides[axis] == math.prod(inner) * image.strides[-1]


def _channels_next_to_rows(a, b, channel_axis):
    """Two same-shaped arrays with their channel axis, one of extent 1 for
    none, moved just before the rows: ``(..., C, H, W)`` views."""
    if channel_axis is None:
        if a.ndim < 2:
            raise ValueError(f"Images must have at least 2 axes (height, width), "
                             f"got shape {a.shape}.")
        if a.ndim >= 3 and a.shape[-1] in (3, 4):
            raise ValueError(
                f"Images of shape {a.shape} look like colour images with the channels "
                f"last: pass channel_axis=-1. If the last axis really is the width, "
                f"pass the images with a trailing axis of one channel (image[..., None]) "
                f"and channel_axis=-1."
            )
        return a[..., np.newaxis, :, :], b[..., np.newaxis, :, :]
    axis = channel_axis_index(channel_axis, a.shape)
    if a.shape[axis] == 0:
        raise ValueError(f"Images have no channels along axis {channel_axis}, "
                         f"got shape {a.shape}.")
    return np.moveaxis(a, axis, -3), np.moveaxis(b, axis, -3)


def channel_axis_index(channel_axis, shape):
    """`channel_axis` as an index from 0, leaving height and width after it."""
    axis = integer("channel_axis", channel_axis)
    if len(shape) < 3:
        raise ValueError(f"Images with a channel_axis must have at least 3 axes, "
                         f"got shape {shape}.")
    if not -len(shape) <= axis < len(shape):
        raise ValueError(f"channel_axis {axis} is out of range for images of shape {shape}.")
    return axis % len(shape)


def positive_number(name, value):
    """`value` as a float, required to be finite and above 0."""
    number = _real_number(name, value)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be a finite number above 0, got {value!r}.")
    return number


def non_negative_number(name, value):
    """`value` as a float, required to be finite and at least 0."""
    number = _real_number(name, value)
    if not (math.isfinite(number) and number >= 0):
        raise ValueError(f"{name} must be a finite number of at least 0, got {value!r}.")
    return number


def integer(name, value):
    """`value` as a Python int; floats are refused rather than truncated, and
    booleans (which Python counts as integers) as the slip they always are."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}.")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}.") from None


def kernel_call_chunks(count, work_per_item, work_per_call):
    """(start, stop) ranges of `count` items, each about `work_per_call`
    units of work (at least one item), for a kernel called in chunks.

    A compiled call holds back Ctrl-C until it returns: the interpreter runs
    the signal handler between calls. Calling the kernels on a chunk at a time
    bounds that wait, and the memory of any per-call copies, by the chunk.
    """
    items = max(1, work_per_call // max(1, work_per_item))
    return [(start, min(start + items, count)) for start in range(0, count, items)]


def result_array(shape, dtype, description, advice):
    """An empty array for a result, or a MemoryError before any work where
    it cannot be had (see `check_result_size`)."""
    nbytes = math.prod(shape) * np.dtype(dtype).itemsize
    check_result_size(nbytes, description, advice)
    try:
        return np.empty(shape, dtype)
    except MemoryError:
        raise MemoryError(_result_size_message(nbytes, "can be allocated", description,
                                               advice)) from None


def check_result_size(nbytes, description, advice):
    """Raises a MemoryError, before any work, for a result of `nbytes` bytes
    beyond the machine's memory; the message says what the result is, its
    size and `advice` on what to pass instead."""
    if nbytes > _PHYSICAL_MEMORY:
        raise MemoryError(_result_size_message(nbytes, "this machine has", description,
                                               advice))


def _result_size_message(nbytes, limit, description, advice):
    return (f"{description} takes {nbytes / 2**30:.3g} GiB, more than {limit} "
            f"({_PHYSICAL_MEMORY / 2**30:.3g} GiB of memory): {advice}.")


def usable_cores():
    """The cores this process may run on, which under a CPU affinity mask
    (containers, taskset) are fewer than the machine has.

    `os.process_cpu_count` (3.13) reads the mask and honours Python's
    ``-X cpu_count`` override; before it, `os.sched_getaffinity` reads the
    mask where the system has one (not on macOS or Windows), and elsewhere
    the machine's count is all there is. `os.cpu_count` may return None.
    """
    if hasattr(os, "process_cpu_count"):
        count = os.process_cpu_count()
    elif hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count()
    return count or 1


def thread_count(num_threads):
    """The team size handed to the kernels, which always take an explicit count.

    None means every core this process may run on (`usable_cores`).
    """
    if num_threads is None:
        return usable_cores()
    count = integer("num_threads", num_threads)
    if not 1 <= count <= MOST_THREADS:
        raise ValueError(f"num_threads must be from 1 to {MOST_THREADS}, got {count}.")
    return count


def team_size(num_threads, work, work_per_thread):
    """The team size for a call of `work` units of work (samples, pixels):
    `thread_count(num_threads)`, cut to one thread per `work_per_thread`
    units, at least one.

    Waking a thread and waiting for it at the end costs microseconds on an
    idle machine, but up to a scheduler time slice, milliseconds, when the
    other cores are busy: a share smaller than that makes a call slower on
    more threads. The kernels give the same results for every team size.
    """
    return max(1, min(thread_count(num_threads), work // work_per_thread))


def _real_number(name, value):
    """`value` as a float; an integer beyond the floats is an infinity, which
    the callers reject as not finite."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}.")
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def kernel_samples(first, second, readable):
    """`first` and `second` in one sample type that a kernel reads.

    Their common type if it is among the `readable` dtypes, else float64,
    which holds every value of a real type that matters; booleans are read as
    bytes. A copy is made only of what the kernel cannot read where it lies:
    other types, foreign byte order, unaligned samples.
    """
    first, second = (a.view(np.uint8) if a.dtype == np.bool_ else a for a in (first, second))
    dtype = np.result_type(first, second).newbyteorder("=")
    if dtype not in readable:
        dtype = np.dtype(np.float64)
    return tuple(np.require(a, dtype, "A") for a in (first, second))
