"""Image files read at the depth they were stored at, one frame at a time.

Every reader yields `Frame`s: the pixels as an (H, W) or (H, W, C) array and
the data range their bit depth implies. Pillow reads most formats but cuts
16-bit colour to 8 bits without a word, so 16-bit colour TIFFs go to
tifffile and 16-bit colour PNGs to PyAV's PNG decoder; each of these
libraries is an optional extra, imported only when a file needs it.
"""

import math
from typing import NamedTuple

import numpy as np

from morvane._arguments import implied_data_range
from morvane.cli.errors import InputError

TIFF_SUFFIXES = (".tif", ".tiff")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# PNG colour types with more than a grey sample per pixel (grey + alpha,
# RGB, RGB + alpha); the palette type is 8 bits at most.
PNG_COLOUR_TYPES_BEYOND_GREY = (2, 4, 6)
# Pillow modes converted on reading to the grey or colour image they show;
# the alpha channel is dropped.
GREY_MODES = ("1", "LA", "La")
KEPT_MODES = ("L", "RGB", "I", "F")


class Frame(NamedTuple):
    """One image or video frame: its parts (one array for an image, a plane
    each for a video's planes), the data range of their samples (None when
    the file does not imply one: floating-point samples), the axis of the
    colour channels in each part, and the names of a video's planes."""

    parts: tuple
    data_range: float | None
    channel_axis: int | None
    plane_names: tuple = ()


def image_frames(path, channel_axis=None):
    """The frames of an image file, in order: one for most files, every
    frame of an animated GIF or multi-page TIFF, every image of the batch
    a NumPy .npy array holds.

    :param channel_axis: the axis of channels in a .npy array, or None if
        it has none; other files say how their channels are laid out.
    :raises InputError: naming the file, if it cannot be read.
    """
    suffix = path.suffix.lower()
    try:
        if suffix == ".npy":
            yield from _array_frames(path, channel_axis)
        elif suffix in TIFF_SUFFIXES and _tifffile() is not None:
            yield from _tiff_frames(path)
        elif _is_deep_colour_png(path):
            yield _deep_colour_png_frame(path)
        else:
            yield from _pillow_frames(path)
    except Exception as error:  # decoders raise anything on a damaged file
        raise InputError(f"{path}: {error}") from None


def frame_count(path, channel_axis=None):
    """The number of frames of an image file, or None if it cannot be told cheaply."""
    try:
        if path.suffix.lower() == ".npy":
            shape = np.load(path, mmap_mode="r").shape
            return math.prod(shape[:len(shape) - (2 if channel_axis is None else 3)])
        if path.suffix.lower() in TIFF_SUFFIXES and _tifffile() is not None:
            with _tifffile().TiffFile(path) as tiff:
                return len(tiff.pages)
        with _pillow().open(path) as image:
            return getattr(image, "n_frames", 1)
    except Exception:  # the error is reported when the frames are read
        return None


def _array_frames(path, channel_axis):
    """The images of an (..., H, W) array, with one more axis of channels at
    `channel_axis`, in C order of the leading axes."""
    array = np.load(path, mmap_mode="r", allow_pickle=False)
    if channel_axis is not None:
        array = np.moveaxis(array, channel_axis, -1)
    image_axes = 2 if channel_axis is None else 3
    if array.ndim < image_axes:
        raise ValueError(f"an array of shape {array.shape} holds no image of {image_axes} "
                         "axes (height, width and, with --channel-axis, channels)")
    data_range = implied_data_range(array.dtype)
    for index in np.ndindex(array.shape[:array.ndim - image_axes]):
        yield _frame(np.asarray(array[index]), data_range)


def _pillow_frames(path):
    image_module = _pillow()
    with image_module.open(path) as image:
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            _refuse_cut_tiff(image)
            yield _pillow_frame(image, animated=image.format == "GIF")


def _pillow_frame(image, animated):
    """The pixels of Pillow's current frame, converted to grey or RGB
    unless stored as such."""
    if image.mode.startswith("I;16"):
        # Native byte order, so that big- and little-endian files compare.
        return _frame(np.asarray(image).astype(np.uint16), 65535.0)
    if animated:
        # A GIF's frames come back as palette, grey or RGB depending on what
        # changed since the previous one: read them all as RGB.
        image = image.convert("RGB")
    elif image.mode not in KEPT_MODES:
        image = image.convert("L" if image.mode in GREY_MODES else "RGB")
    pixels = np.asarray(image)
    return _frame(pixels, 255.0 if pixels.dtype == np.uint8 else None)


def _refuse_cut_tiff(image):
    """Raises for a TIFF of more than 8 bits per colour sample, which Pillow
    would cut to 8 bits."""
    if image.format != "TIFF":
        return
    bits = image.tag_v2.get(258, (8,))  # BitsPerSample, one per sample
    if len(bits) > 1 and max(bits) > 8:
        raise ImportError(f"reading TIFF images of {max(bits)}-bit colour needs "
                          "tifffile; install it with pip install 'morvane[tiff]'")


def _tiff_frames(path):
    with _tifffile().TiffFile(path) as tiff:
        for page in tiff.pages:
            pixels = page.asarray()
            if page.axes.startswith("S"):  # planar: one plane per sample
                pixels = np.moveaxis(pixels, 0, -1)
            if page.extrasamples:  # alpha or other samples beyond the colour ones
                pixels = pixels[..., :page.samplesperpixel - len(page.extrasamples)]
                if pixels.shape[-1] == 1:
                    pixels = pixels[..., 0]
            if pixels.dtype.kind == "b":
                data_range = 1.0
            elif pixels.dtype.kind in "iu":
                data_range = float(2**page.bitspersample - 1)
            else:
                data_range = None
            yield _frame(pixels, data_range)


def _is_deep_colour_png(path):
    """Whether `path` is a PNG of 16 bits per sample with more than a grey
    sample per pixel, read from its header (signature, IHDR length and
    type, width, height, bit depth, colour type)."""
    with open(path, "rb") as file:
        header = file.read(26)
    return (len(header) == 26 and header.startswith(PNG_SIGNATURE)
            and header[24] == 16 and header[25] in PNG_COLOUR_TYPES_BEYOND_GREY)


def _deep_colour_png_frame(path):
    try:
        import av
    except ImportError:
        raise ImportError("reading PNG images of 16-bit colour needs PyAV; install "
                          "it with pip install 'morvane[video]', or save the image as "
                          "a TIFF and install 'morvane[tiff]'") from None
    with av.open(str(path)) as container:
        frame = next(container.decode(video=0))
        # The alpha channel is dropped, as for 8-bit images.
        grey = frame.format.name.startswith(("gray", "ya"))
        pixels = frame.to_ndarray(format="gray16le" if grey else "rgb48le")
    return _frame(pixels, 65535.0)


def _frame(pixels, data_range):
    return Frame((pixels,), data_range, -1 if pixels.ndim == 3 else None)


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        raise ImportError("reading image files needs Pillow; install it with "
                          "pip install 'morvane[images]'") from None
    return Image


def _tifffile():
    """The tifffile module, or None if it is not installed (Pillow then
    reads the TIFFs it can read at full depth)."""
    try:
        import tifffile
    except ImportError:
        return None
    return tifffile
