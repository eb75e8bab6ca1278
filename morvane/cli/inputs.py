"""What `morvane compare REF DIST` compares: the items of two inputs of one kind.

An item is a pair of images or frames. Two image files give one item per
pair of frames (one for most files; every frame of an animated GIF or
multi-page TIFF), two videos one per pair of frames shown at the same time
(or, aligned by index, decoded in the same place), two folders the items of
each pair of files at the same relative path (or the same path but for the
suffix). Frames are read as they are scored: a video is never held in memory.
"""

import contextlib
import itertools
import os
from pathlib import Path
from typing import NamedTuple

import numpy as np

from morvane._arguments import thread_count, usable_cores
from morvane.cli.errors import InputError, UsageError
from morvane.cli.images import Frame, frame_count, image_frames
from morvane.cli.pairing import TimedFrame, pairs_by_index, pairs_by_time
from morvane.cli.pipeline import calls_ahead, read_ahead
from morvane.cli.reports import Unmatched
from morvane.cli.video import VIDEO_SUFFIXES, VideoReader

# Frames each video or image file is decoded ahead of the scoring.
DECODE_AHEAD_FRAMES = 16
# FFmpeg's own limit on the threads it chooses for a decoder; more only
# add frames in flight.
MOST_DECODER_THREADS = 16
# Pairs of files of two folders read at once, per reading thread.
PAIRS_AHEAD_PER_THREAD = 2
SIDES = ("reference", "distorted")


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
        self.unmatched = []  # reports.Unmatched frames
        self.data_range_warned = False
        self.items = iter(())


def open_comparison(reference, distorted, *, data_range=None, channel_axis=None,
                    all_planes=False, align="time", match="path", threads=None):
    """The `Comparison` of two paths.

    :param data_range: the data range to score with; None takes it from
        the files' bit depth.
    :param channel_axis: the axis of channels in .npy arrays.
    :param all_planes: score every plane of a video frame, not just luma.
    :param align: how the frames of two videos pair: "time" (presentation
        time) or "index" (decoding order).
    :param match: how the files of two folders pair: "path" (relative
        path) or "stem" (relative path without the suffix).
    :param threads: the most threads each video is decoded with, or that
        read the files of two folders (no more than the cores this process
        may run on); None for every core.
    :raises UsageError: if the paths are not of one kind.
    :raises InputError: if a path does not exist or a video cannot be opened.
    """
    reference, distorted = Path(reference), Path(distorted)
    for path in (reference, distorted):
        if not path.exists():
            raise InputError(f"{path}: no such file or folder")
    folders = reference.is_dir(), distorted.is_dir()
    videos = [path.suffix.lower() in VIDEO_SUFFIXES for path in (reference, distorted)]
    if any(folders) or any(videos):
        kind = "folder" if any(folders) else "video"
        if not (all(folders) or all(videos)):
            raise UsageError(f"cannot compare a {kind} with a file of another kind: "
                             f"{reference} and {distorted}")
    if all(folders):
        comparison = Comparison("folders")
        matched = _matched_files(comparison, reference, distorted, match)
        comparison.expected = len(matched)
        comparison.items = _folder_items(comparison, reference, distorted, matched, data_range,
                                         channel_axis, _reading_threads(threads))
    elif all(videos):
        comparison = _video_comparison(reference, distorted, data_range, all_planes, align,
                                       min(_reading_threads(threads), MOST_DECODER_THREADS))
    else:
        counts = [count for path in (reference, distorted)
                  if (count := frame_count(path, channel_axis)) is not None]
        comparison = Comparison("images", min(counts, default=None))
        comparison.items = _image_items(comparison, reference, distorted, data_range,
                                        channel_axis)
    return comparison


def _reading_threads(threads):
    """The threads that decode an input: those the user allows, at most one
    per core (decoding is all computation: more threads only take turns)."""
    return min(thread_count(threads), usable_cores())


def _video_comparison(reference, distorted, data_range, all_planes, align, threads):
    readers = [VideoReader(reference, all_planes, threads)]
    try:
        readers.append(VideoReader(distorted, all_planes, threads))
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
        unmatched = []
        pair = pairs_by_time if align == "time" else pairs_by_index
        with contextlib.ExitStack() as stack:
            for reader in readers:
                stack.callback(reader.close)
            # Closed first: the decoding threads end before their files close.
            frames = [stack.enter_context(contextlib.closing(
                read_ahead(reader.frames(), DECODE_AHEAD_FRAMES))) for reader in readers]
            yield from _frame_items(comparison, reference, distorted,
                                    pair(*frames, unmatched), unmatched, data_range, video=True)
        for reader, path in zip(readers, (reference, distorted)):
            if reader.timed_from_rate and align == "time":
                comparison.warnings.append(
                    f"{path} has frames without timestamps, timed from the frame rate; "
                    "pass --align index to pair the frames in decoding order")

    comparison.items = items()
    return comparison


def _image_items(comparison, reference, distorted, data_range, channel_axis):
    """Items of the frames of two image files paired in order, each file
    decoded ahead in a thread of its own."""
    unmatched = []
    with contextlib.ExitStack() as stack:
        frames = [stack.enter_context(contextlib.closing(read_ahead(
            (TimedFrame(index, None, frame)
             for index, frame in enumerate(image_frames(path, channel_axis))),
            DECODE_AHEAD_FRAMES))) for path in (reference, distorted)]
        yield from _frame_items(comparison, reference, distorted,
                                pairs_by_index(*frames, unmatched), unmatched, data_range)


def _frame_items(comparison, reference, distorted, pairs, unmatched, data_range, video=False):
    """Items of pairs of TimedFrames of two files: one named after the
    distorted file for two single images, else one per pair, named by the
    reference frame's index. The frames that `pairs` leaves without a
    partner, in the list `unmatched`, are reported at the end."""
    for first, second in pairs:
        index = first.index
        single = not video and index == 0 and comparison.expected == 1
        name = str(distorted) if single else f"frame {index}"
        where = "" if single else f" at frame {index}"
        yield Item(name, index, first.frame, second.frame,
                   _item_data_range(comparison, reference, distorted, first.frame, second.frame,
                                    data_range, where))
    comparison.unmatched = [Unmatched(SIDES[side], frame.index,
                                      None if frame.time is None else float(frame.time))
                            for side, frame in unmatched]
    if unmatched:
        comparison.warnings.append(f"frames without a partner in the other file, left out: "
                                   f"{len(unmatched)}")


def _matched_files(comparison, reference, distorted, match):
    """(relative path under `reference`, under `distorted`) of the files
    that pair, sorted; the files under one folder only, and folders that
    cannot be read, are listed as skipped.

    :param match: "path" pairs files at the same relative path, "stem" at
        the same relative path but for the suffix (a.png and a.jpg); files
        that share a stem in one folder are ambiguous and skipped.
    """
    trees, unreadable = [], []
    for folder in (reference, distorted):
        files, refused = files_under(folder)
        trees.append(files)
        unreadable += [relative for relative, _ in refused]
        comparison.skipped += [(f"{relative.as_posix()}/", reason) for relative, reason in refused]
    keyed = []
    for tree in trees:
        by_key = {}
        for relative in tree:
            by_key.setdefault(relative.with_suffix("") if match == "stem" else relative,
                              []).append(relative)
        keyed.append(by_key)
    # A stem shared by files in one folder leaves its pairing unclear: every
    # file of that stem, on either side, is left out.
    for key in sorted({key for by_key in keyed for key, paths in by_key.items() if len(paths) > 1}):
        for by_key in keyed:
            comparison.skipped += [(path.as_posix(), f"more than one file of stem {key.as_posix()}")
                                   for path in sorted(by_key.pop(key, []))]
    for key in sorted(keyed[0].keys() ^ keyed[1].keys()):
        side = 0 if key in keyed[0] else 1
        relative = keyed[side][key][0]
        # Files under a folder the other side could not read are covered by
        # the report of that folder.
        if not any(folder in relative.parents for folder in unreadable):
            comparison.skipped.append((relative.as_posix(),
                                       f"only in {(reference, distorted)[side]}"))
    return [(keyed[0][key][0], keyed[1][key][0])
            for key in sorted(keyed[0].keys() & keyed[1].keys())]


def _folder_items(comparison, reference, distorted, matched, data_range, channel_axis,
                  threads):
    """Items of the files at the relative paths `matched` under both folders,
    the files of several pairs read at once by `threads` threads.

    Pairs that cannot be read or compared are skipped and listed; the other
    pairs are still compared.
    """
    def read(relatives):
        frame_pairs = list(itertools.zip_longest(
            image_frames(reference / relatives[0], channel_axis),
            image_frames(distorted / relatives[1], channel_axis)))
        if any(None in pair for pair in frame_pairs):
            raise InputError("the files have different numbers of frames")
        return frame_pairs

    position = 0
    reads = calls_ahead(read, matched, threads, PAIRS_AHEAD_PER_THREAD * threads)
    with contextlib.closing(reads):
        for (first_relative, second_relative), frame_pairs in zip(matched, reads):
            name = first_relative.as_posix()
            if second_relative != first_relative:
                name += f" / {second_relative.as_posix()}"
            try:
                paths = reference / first_relative, distorted / second_relative
                frame_pairs = frame_pairs.result()
                items = [Item(name if len(frame_pairs) == 1 else f"{name}[{index}]",
                              position + index, first, second,
                              _item_data_range(comparison, *paths, first, second, data_range))
                         for index, (first, second) in enumerate(frame_pairs)]
            except (InputError, UsageError) as error:
                comparison.skipped.append((name, str(error)))
                continue
            position += len(items)
            yield from items


def _item_data_range(comparison, reference, distorted, first, second, data_range, where=""):
    """The data range to score two frames with, after checking that they
    can be compared: parts of one shape each, and one data range. A data
    range given below the frames' largest sample is warned of, once.

    :raises InputError: if the frames differ in shape or in bit depth.
    :raises UsageError: if the frames imply no data range and none was given.
    """
    sizes = [" ".join("x".join(map(str, part.shape)) for part in frame.parts)
             for frame in (first, second)]
    if sizes[0] != sizes[1]:
        raise InputError(f"{reference} and {distorted} differ in size{where}: "
                         f"{sizes[0]} vs {sizes[1]}")
    if data_range is not None:
        if not comparison.data_range_warned:
            _warn_of_samples_beyond(comparison, reference, distorted, first, second, data_range)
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


def _warn_of_samples_beyond(comparison, reference, distorted, first, second, data_range):
    for path, frame in ((reference, first), (distorted, second)):
        largest = max(np.max(part) for part in frame.parts)
        if largest > data_range:
            comparison.data_range_warned = True
            comparison.warnings.append(
                f"--data-range {data_range:g} is below the largest sample of {path}, "
                f"{largest:g}: the scores are not meaningful; pass the span of the values "
                "the samples can take")
            return


def files_under(folder):
    """({path relative to `folder` of each file under it}, [(relative path
    of a folder that cannot be listed, the reason)])."""
    files, unreadable = set(), []

    def refused(error):
        unreadable.append((Path(error.filename).relative_to(folder),
                           f"cannot read the folder {error.filename}: {error.strerror}"))

    for root, _, names in os.walk(folder, onerror=refused):
        files.update(Path(root, name).relative_to(folder) for name in names
                     if Path(root, name).is_file())
    return files, sorted(unreadable)


def _rate(rate):
    return "an unknown number of" if rate is None else f"{float(rate):g}"
