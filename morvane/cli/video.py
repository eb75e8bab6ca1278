"""Video files decoded by PyAV one frame at a time.

A frame is scored on its luma plane, or on each of its planes at its coded
resolution (chroma is never resampled); planes keep the depth they were
coded at (8 bits as uint8, 9 to 16 bits as uint16) and the data range is
that of the depth, 1023 for 10-bit video. Each frame comes with its
presentation time, which pairs it with the frame of the other video.
"""

from fractions import Fraction

import numpy as np

from morvane.cli.errors import InputError
from morvane.cli.images import Frame
from morvane.cli.pairing import TimedFrame

VIDEO_SUFFIXES = frozenset({
    ".264", ".265", ".avi", ".flv", ".h264", ".h265", ".hevc", ".ivf", ".m2ts", ".m4v",
    ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".mts", ".mxf", ".nut", ".ogv", ".ts",
    ".webm", ".y4m",
})
# Pixel formats whose first plane is the luma plane as coded.
LUMA_FIRST_FORMATS = ("yuv", "yuvj", "gray", "nv")
# The frame rate assumed for a stream that has neither timestamps nor a rate.
FALLBACK_RATE = 25


class VideoReader:
    """The frames of a video file's first video stream, decoded one by one
    by FFmpeg's frame and slice threads, `threads` of them."""

    def __init__(self, path, all_planes, threads):
        self.path = path
        self.all_planes = all_planes
        try:
            self._container = _av().open(str(path))
        except Exception as error:  # no PyAV, and FFmpeg's: missing file, unknown format, ...
            raise InputError(f"{path}: {error}") from None
        if not self._container.streams.video:
            self._container.close()
            raise InputError(f"{path}: the file has no video stream")
        self._stream = self._container.streams.video[0]
        self._stream.thread_type = "AUTO"
        # FFmpeg's own choice is one thread more than the machine has cores,
        # per decoder: two videos on two cores would run six threads beside
        # the scoring's.
        self._stream.codec_context.thread_count = threads
        self.frame_rate = self._stream.average_rate
        self.frame_count = self._stream.frames or None  # 0 when the container does not say
        # Whether a frame came without a timestamp and was timed from the
        # one before it and the frame rate.
        self.timed_from_rate = False

    def frames(self):
        """Yields a `TimedFrame` of a `Frame` per decoded frame, in
        presentation order.

        A frame without a timestamp (raw streams have none) is shown one
        frame duration (its own, else that of the stream's rate) after the
        frame before it, the first at 0.
        """
        time = None
        nominal = 1 / Fraction(self._stream.guessed_rate or FALLBACK_RATE)
        try:
            for index, frame in enumerate(self._container.decode(self._stream)):
                if frame.pts is not None:
                    time = frame.pts * frame.time_base
                else:
                    self.timed_from_rate = True
                    duration = (frame.duration * frame.time_base
                                if frame.duration and frame.time_base else nominal)
                    time = Fraction(0) if time is None else time + duration
                yield TimedFrame(index, time, self._frame(frame))
        except Exception as error:  # a damaged stream
            raise InputError(f"{self.path}: {error}") from None

    def close(self):
        self._container.close()

    def _frame(self, frame):
        if self.all_planes:
            if len(frame.planes) != len(frame.format.components):
                # Planes shared by several components (NV12's chroma, packed
                # RGB): split them by converting to planar 4:4:4.
                frame = frame.reformat(format="yuv444p" if _bits(frame) <= 8 else "yuv444p16le")
            planes = frame.planes
            names = _plane_names(frame.format.name, len(planes))
        else:
            if not frame.format.name.startswith(LUMA_FIRST_FORMATS):
                frame = frame.reformat(format="gray" if _bits(frame) <= 8 else "gray16le")
            planes = frame.planes[:1]
            names = ()
        bits = _bits(frame)
        return Frame(tuple(_plane_pixels(plane, frame.format.name, bits) for plane in planes),
                     float(2**bits - 1), None, names)


def _plane_names(format_name, count):
    """The names of the planes of a planar pixel format: y, u, v (and a)
    for YUV, g, b, r (and a) for planar RGB, else their numbers."""
    if format_name.startswith(("yuv", "nv")):
        names = ("y", "u", "v", "a")
    elif format_name.startswith("gbr"):
        names = ("g", "b", "r", "a")
    elif format_name.startswith(("gray", "ya")):
        names = ("y", "a")
    else:
        names = tuple(map(str, range(count)))
    return names[:count] if count > 1 else ()


def _bits(frame):
    """The bits per sample of a frame's first component."""
    return frame.format.components[0].bits


def _plane_pixels(plane, format_name, bits):
    """A plane's samples as an (H, W) array in native byte order: a view of
    the decoded frame's buffer (which it keeps alive) where the samples
    are in that order, else a copy. The scoring stacks the frames of a
    batch into one array, the one copy a frame needs."""
    if bits <= 8:
        dtype = np.dtype(np.uint8)
    else:
        dtype = np.dtype(">u2" if format_name.endswith("be") else "<u2")
    rows = np.frombuffer(plane, dtype=dtype).reshape(plane.height, -1)[:, :plane.width]
    return rows if dtype.isnative else rows.astype(dtype.newbyteorder("="))


def _av():
    try:
        import av
    except ImportError:
        raise ImportError("reading video files needs PyAV; install it with "
                          "pip install 'morvane[video]'") from None
    return av
