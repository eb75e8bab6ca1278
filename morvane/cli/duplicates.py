"""`morvane duplicates FOLDER --min-psnr DB`: groups of near-duplicate images.

Two images of one size are linked when their PSNR reaches the threshold, and
a group is a set of images joined by links (so two members of a group may
be further apart than the threshold, through others between them). The links
come from the all-pairs nearest-neighbour search, which walks the pairs tile
by tile in bounded memory; each image asks for a few neighbours, and for
more only while all of them pass the threshold.
"""

import json
import sys

import numpy as np

import morvane
from morvane.cli.errors import InputError
from morvane.cli.images import image_frames
from morvane.cli.inputs import files_under
from morvane.cli.reports import json_number

# Neighbours asked for each image at first; doubled for the images whose
# neighbours all pass the threshold.
FIRST_NEIGHBOURS = 8


def run_duplicates(arguments):
    folder = arguments.folder
    if not folder.is_dir():
        raise InputError(f"{folder}: not a folder")
    images, skipped = _read_images(folder)
    groups = []
    for shape, members in sorted(_by_shape(images).items()):
        names = [name for name, _ in members]
        batch = np.stack([pixels for _, pixels in members])
        for group, links in _linked_groups(batch, arguments.min_psnr, arguments.threads):
            groups.append({"size": list(shape), "images": [names[i] for i in group],
                           "links": [(names[i], names[j], score) for i, j, score in links]})
    groups.sort(key=lambda group: group["images"][0])
    for name, reason in skipped:
        print(f"morvane: skipped {name}: {reason}", file=sys.stderr)
    if arguments.json:
        _write_json(groups, skipped, arguments.min_psnr, sys.stdout)
    else:
        _write_text(groups, arguments.min_psnr, sys.stdout)
    return 0


def _read_images(folder):
    """([(name, pixels)], [(name, reason)]) of the 8-bit images under
    `folder`, every frame of a multi-frame file named `name[index]`; a
    folder that cannot be read is skipped, named with a trailing slash."""
    files, unreadable = files_under(folder)
    images = []
    skipped = [(f"{relative.as_posix()}/", reason) for relative, reason in unreadable]
    for relative in sorted(files):
        name = relative.as_posix()
        try:
            frames = list(image_frames(folder / relative))
        except InputError as error:
            skipped.append((name, str(error)))
            continue
        for index, frame in enumerate(frames):
            pixels, = frame.parts
            frame_name = name if len(frames) == 1 else f"{name}[{index}]"
            if pixels.dtype != np.uint8:
                skipped.append((frame_name, f"{pixels.dtype} samples: only 8-bit images "
                                            "are searched"))
            else:
                images.append((frame_name, pixels))
    return images, skipped


def _by_shape(images):
    groups = {}
    for name, pixels in images:
        groups.setdefault(pixels.shape, []).append((name, pixels))
    return groups


def _linked_groups(batch, min_psnr, num_threads):
    """([image indices], [(i, j, psnr)]) of each group of two or more
    images of `batch` linked by a PSNR of at least `min_psnr`."""
    count = len(batch)
    if count < 2:
        return []
    links = {}
    queries = np.arange(count)
    k = min(FIRST_NEIGHBOURS, count - 1)
    while len(queries):
        indices, scores = _nearest(batch, queries, k, num_threads)
        for query, row, row_scores in zip(queries, indices, scores):
            for neighbour, value in zip(row, row_scores):
                if value >= min_psnr:
                    links[min(query, neighbour), max(query, neighbour)] = float(value)
        # An image whose k neighbours all pass may have more that do.
        queries = queries[scores[:, -1] >= min_psnr] if k < count - 1 else queries[:0]
        k = min(2 * k, count - 1)
    return _components(count, links)


def _components(count, links):
    """The groups of two or more of `count` nodes that {(i, j): value}
    links join, each with its links."""
    parents = list(range(count))

    def root(node):
        while parents[node] != node:
            parents[node] = parents[parents[node]]
            node = parents[node]
        return node

    for i, j in links:
        parents[root(i)] = root(j)
    groups = {}
    for node in range(count):
        groups.setdefault(root(node), ([], []))[0].append(node)
    for (i, j), value in sorted(links.items()):
        groups[root(i)][1].append((i, j, value))
    return [group for group in groups.values() if len(group[0]) > 1]


def _nearest(batch, queries, k, num_threads):
    """The k nearest images of `batch` by PSNR to each image `queries`
    indexes, itself excepted: (indices, scores), best first."""
    if len(queries) == len(batch):
        return morvane.psnr_nearest(batch, k=k, num_threads=num_threads)
    indices, scores = morvane.psnr_nearest(batch[queries], batch, k=k + 1,
                                           num_threads=num_threads)
    # Each image is among its own k + 1 nearest unless k + 1 identical
    # copies of lower index come first: drop it, or else the last.
    kept = [[column for column in range(k + 1) if row[column] != query][:k]
            for query, row in zip(queries, indices)]
    rows = np.arange(len(queries))[:, np.newaxis]
    return indices[rows, kept], scores[rows, kept]


def _write_text(groups, min_psnr, stream):
    if not groups:
        print(f"no near duplicates (PSNR of at least {min_psnr:g} dB)", file=stream)
    for number, group in enumerate(groups, 1):
        size = "x".join(map(str, group["size"]))
        print(f"group {number}: {len(group['images'])} images of {size}", file=stream)
        for name in group["images"]:
            print(f"  {name}", file=stream)


def _write_json(groups, skipped, min_psnr, stream):
    document = {
        "min_psnr": json_number(min_psnr),
        "groups": [{"size": group["size"], "images": group["images"],
                    "links": [{"a": a, "b": b, "psnr": json_number(score)}
                              for a, b, score in group["links"]]} for group in groups],
        "skipped": [{"name": name, "reason": reason} for name, reason in skipped],
    }
    json.dump(document, stream, indent=2, allow_nan=False)
    stream.write("\n")
