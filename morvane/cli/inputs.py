"""What `morvane compare REF DIST` compares: the items of two inputs of one kind.

An item is a pair of images or frames. Two image files give one item per
frame (one for most files; every frame of an animated GIF or multi-page
TIFF), two videos one per frame, two folders the items of each pair of
files at the same relative path. Frames are read as they are scored: a
video is never held in memory.
"""

import itertools
from pathlib import Path
from typing import NamedTuple

from morvane.cli.errors import InputError, UsageError
from morvane.cli.images import Frame, frame_count, image_frames
from morvane.cli.video import VIDEO_SUFFIXES, VideoReader


class Item(NamedTuple):
    """A pair of frames to score, its name in the reports and its position
    on the plot (the frame index of a video or multi-frame file)."""

    name: str
    position: int
    reference: Frame
    distorted: Frame
    data_range: float


class Comparison:
    """The items of two inputs, read as they are iterated, and what was
    skipped or noticed while reading them."""

    def __init__(self, kind, expected=None):
        self.kind = kind  # "images", "videos" or "folders"
        # How many items (for folders: pairs of files) to expect; None if unknown.
        self.expected = expected
        self.skipped = []  # (name, reason) of each file not compared
        self.warnings = []
        self.items = iter(())


def open_comparison(reference, distorted, *, data_range=None, channel_axis=None,
                    all_planes=False):
    """The `Comparison` of two paths.

    :param data_range: the data range to score with; None takes it from
        the files' bit depth.
    :param channel_axis: the axis of channels in .npy arrays.
    :param all_planes: score every plane of a video frame, not just luma.
    :raises UsageError: if the paths are not of one kind.
    :raises InputError: if a video cannot be opened.
    """
    reference, distorted = Path(reference), Path(distorted)
    folders = reference.is_dir(), distorted.is_dir()
    videos = [path.suffix.lower() in VIDEO_SUFFIXES for path in (reference, distorted)]
    if any(folders) or any(videos):
        kind = "folder" if any(folders) else "video"
        if not (all(folders) or all(videos)):
            raise UsageError(f"cannot compare a {kind} with a file of another kind: "
                             f"{reference} and {distorted}")
    if all(folders):
        comparison = Comparison("folders")
        matched = _matched_files(comparison, reference, distorted)
        comparison.expected = len(matched)
        comparison.items = _folder_items(comparison, reference, distorted, matched, data_range,
                                         channel_axis)
    elif all(videos):
        comparison = _video_comparison(reference, distorted, data_range, all_planes)
    else:
        counts = [count for path in (reference, distorted)
                  if (count := frame_count(path, channel_axis)) is not None]
        comparison = Comparison("images", min(counts, default=None))
        comparison.items = _frame_items(
            comparison, reference, distorted, image_frames(reference, channel_axis),
            image_frames(distorted, channel_axis), data_range)
    return comparison


def _video_comparison(reference, distorted, data_range, all_planes):
    readers = [VideoReader(reference, all_planes)]
    try:
        readers.append(VideoReader(distorted, all_planes))
    except InputError:
        readers[0].close()
        raise
    counts = [reader.frame_count for reader in readers]
    comparison = Comparison("videos", None if None in counts else min(counts))
    rates = [reader.frame_rate for reader in readers]
    if rates[0] != rates[1]:
        comparison.warnings.append(f"frame rates differ: {reference} has {_rate(rates[0])} "
                                   f"frames per second, {distorted} {_rate(rates[1])}")

    def items():
        try:
            yield from _frame_items(comparison, reference, distorted, readers[0].frames(),
                                    readers[1].frames(), data_range, video=True)
        finally:
            for reader in readers:
                reader.close()

    comparison.items = items()
    return comparison


def _frame_items(comparison, reference, distorted, reference_frames, distorted_frames,
                 data_range, video=False):
    """Items of the frames of two files taken in step: one named after the
    distorted file for two single images, else one per frame, named by its
    index. A length mismatch ends the items at the shorter file and is
    reported."""
    pairs = itertools.zip_longest(reference_frames, distorted_frames)
    for index, (first, second) in enumerate(pairs):
        if first is None or second is None:
            longer = distorted if first is None else reference
            total = index + 1 + sum(1 for _ in pairs)
            comparison.warnings.append(f"lengths differ: {longer} has {total} frames, the other "
                                       f"{index}; compared the first {index}")
            return
        single = not video and index == 0 and comparison.expected == 1
        name = str(distorted) if single else f"frame {index}"
        where = "" if single else f" at frame {index}"
        yield Item(name, index, first, second,
                   _item_data_range(reference, distorted, first, second, data_range, where))


def _matched_files(comparison, reference, distorted):
    """The relative paths of the files under both folders, sorted; those
    under one folder only are listed as skipped."""
    reference_files = _relative_files(reference)
    distorted_files = _relative_files(distorted)
    for relative in sorted(reference_files ^ distorted_files):
        side = reference if relative in reference_files else distorted
        comparison.skipped.append((relative.as_posix(), f"only in {side}"))
    return sorted(reference_files & distorted_files)


def _folder_items(comparison, reference, distorted, matched, data_range, channel_axis):
    """Items of the files at the relative paths `matched` under both folders.

    Pairs that cannot be read or compared are skipped and listed; the other
    pairs are still compared.
    """
    position = 0
    for relative in matched:
        name = relative.as_posix()
        try:
            frame_pairs = list(itertools.zip_longest(
                image_frames(reference / relative, channel_axis),
                image_frames(distorted / relative, channel_axis)))
            if any(None in pair for pair in frame_pairs):
                raise InputError("the files have different numbers of frames")
            paths = reference / relative, distorted / relative
            items = [Item(name if len(frame_pairs) == 1 else f"{name}[{index}]", position + index,
                          first, second, _item_data_range(*paths, first, second, data_range))
                     for index, (first, second) in enumerate(frame_pairs)]
        except (InputError, UsageError) as error:
            comparison.skipped.append((name, str(error)))
            continue
        position += len(items)
        yield from items


def _item_data_range(reference, distorted, first, second, data_range, where=""):
    """The data range to score two frames with, after checking that they
    can be compared: parts of one shape each, and one data range.

    :raises InputError: if the frames differ in shape or in bit depth.
    :raises UsageError: if the frames imply no data range and none was given.
    """
    sizes = [" ".join("x".join(map(str, part.shape)) for part in frame.parts)
             for frame in (first, second)]
    if sizes[0] != sizes[1]:
        raise InputError(f"{reference} and {distorted} differ in size{where}: "
                         f"{sizes[0]} vs {sizes[1]}")
    if data_range is not None:
        return data_range
    if first.data_range is None or second.data_range is None:
        path, frame = (reference, first) if first.data_range is None else (distorted, second)
        raise UsageError(f"{path}: samples of type {frame.parts[0].dtype} imply no data range; "
                         "pass --data-range, the span of the values they can take")
    if first.data_range != second.data_range:
        raise InputError(f"{reference} and {distorted} differ in bit depth (data range "
                         f"{first.data_range:g} vs {second.data_range:g}); pass --data-range "
                         "to compare them anyway")
    return first.data_range


def _relative_files(folder):
    return {path.relative_to(folder) for path in folder.rglob("*") if path.is_file()}


def _rate(rate):
    return "an unknown number of" if rate is None else f"{float(rate):g}"
