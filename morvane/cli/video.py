"""Video files decoded by PyAV one frame at a time.

A frame is scored on its luma plane, or on each of its planes; planes keep
the depth they were coded at (8 bits as uint8, 9 to 16 bits as uint16) and
the data range is that of the depth, 1023 for 10-bit video.
"""

import numpy as np

from morvane.cli.errors import InputError
from morvane.cli.images import Frame

VIDEO_SUFFIXES = frozenset({
    ".264", ".265", ".avi", ".flv", ".h264", ".h265", ".hevc", ".ivf", ".m2ts", ".m4v",
    ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".mts", ".mxf", ".nut", ".ogv", ".ts",
    ".webm", ".y4m",
})
# Pixel formats whose first plane is the luma plane as coded.
LUMA_FIRST_FORMATS = ("yuv", "yuvj", "gray", "nv")


class VideoReader:
    """The frames of a video file's first video stream, decoded one by one."""

    def __init__(self, path, all_planes):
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
        self._stream.thread_type = "AUTO"  # decode with frame and slice threads
        self.frame_rate = self._stream.average_rate
        self.frame_count = self._stream.frames or None  # 0 when the container does not say

    def frames(self):
        """Yields a `Frame` per decoded frame."""
        try:
            for frame in self._container.decode(self._stream):
                yield self._frame(frame)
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
        else:
            if not frame.format.name.startswith(LUMA_FIRST_FORMATS):
                frame = frame.reformat(format="gray" if _bits(frame) <= 8 else "gray16le")
            planes = frame.planes[:1]
        bits = _bits(frame)
        return Frame(tuple(_plane_pixels(plane, frame.format.name, bits) for plane in planes),
                     float(2**bits - 1), None)


def _bits(frame):
    """The bits per sample of a frame's first component."""
    return frame.format.components[0].bits


def _plane_pixels(plane, format_name, bits):
    """A copy of a plane's samples as an (H, W) array in native byte order."""
    if bits <= 8:
        dtype = np.dtype(np.uint8)
    else:
        dtype = np.dtype(">u2" if format_name.endswith("be") else "<u2")
    rows = np.frombuffer(plane, dtype=dtype).reshape(plane.height, -1)
    return rows[:, :plane.width].astype(dtype.newbyteorder("="))


def _av():
    try:
        import av
    except ImportError:
        raise ImportError("reading video files needs PyAV; install it with "
                          "pip install 'morvane[video]'") from None
    return av
