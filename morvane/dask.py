"""The metrics on Dask arrays, for collections beyond one call or one machine.

Each function takes Dask arrays, or anything `dask.array.asarray` takes, with
the parameters of the function of the same name in `morvane`, and returns a
lazy Dask array: one score per image, the N x M matrix, or the nearest
matches. Every task calls the in-memory function on whole images, so the
results equal it bit for bit, and its kernels run without the interpreter
lock, so the threaded scheduler scales as well as worker processes do.

Images must lie whole in every block: arrays are chunked along their batch
axes, and image axes split across chunks are joined, keeping the batch
chunks (so joining makes blocks larger; where memory is tight, chunk along
the batch axes only). Arguments are checked when the graph is built,
by computing the metric of one pair of blank images.

Threads: a task given ``num_threads=None`` runs its kernels on the cores its
process may use (capped by ``OMP_NUM_THREADS`` when set, as Dask's nanny sets
it to 1 in the worker processes it starts) divided by the tasks that process
runs at once (the threads of a ``dask.distributed`` worker or of the local
threaded scheduler; 1 under the synchronous scheduler), and at least 1, so that
Dask's threads and the kernels' do not compete for the same cores.

Needs the ``dask`` extra: ``pip install 'morvane[dask]'``.
"""

import math
import multiprocessing
import os
import threading
import warnings

import dask
import dask.array as da
import numpy as np
from dask._task_spec import DataNode, Task, TaskRef, convert_legacy_graph
from dask.base import tokenize
from dask.core import flatten
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

import morvane
from morvane._arguments import (
    channel_axis_index,
    integer,
    thread_count,
    uint8_batch_pixels,
    usable_cores,
)
from morvane.pixelwise.nearest import NearestSearch
from morvane.pixelwise.psnr import uint8_rows

__all__ = ["ms_ssim", "mse", "psnr", "psnr_matrix", "psnr_nearest", "ssim", "threads_per_task"]

# Matches merged per task when the candidates of a block of rows are reduced.
_MERGE_FAN_IN = 8


def ssim(a, b, *, data_range=None, channel_axis=None, full=False, num_threads=None,
         **options):
    """`morvane.ssim` of Dask arrays: one score per image, lazily.

    Parameters
    ----------
    a, b : dask.array.Array or array_like
        Images ``(..., H, W)`` of one shape, with one more axis of channels
        at `channel_axis`; leading axes form a batch.
    data_range, channel_axis :
        As for `morvane.ssim`.
    full : bool, optional
        Also return the SSIM maps, as `morvane.ssim` does: each task computes
        the scores and maps of its block together.
    num_threads : int, optional
        Kernel threads per task; None shares the cores among the tasks that
        run at once (see the module's documentation).
    **options :
        The other keywords of `morvane.ssim` (``win_size``, ``sigma``,
        ``k1``, ``k2``, ``precision``...).

    Returns
    -------
    dask.array.Array
        float64 scores of the batch shape, chunked like the batch axes; with
        ``full=True`` a ``(scores, ssim_maps)`` pair, the maps float64 of the
        shape `morvane.ssim` gives them, chunked like the batch axes, each
        map whole in one block.
    """
    if isinstance(full, (bool, np.bool_)) and not full:
        return _per_image(morvane.ssim, a, b, data_range, channel_axis, num_threads, options)
    return _scores_and_maps(a, b, data_range, channel_axis, num_threads,
                            {**options, "full": full})


def ms_ssim(a, b, *, data_range=None, channel_axis=None, num_threads=None, **options):
    """`morvane.ms_ssim` of Dask arrays: one score per image, lazily.

    Parameters and result are those of `ssim`; `options` are the other
    keywords of `morvane.ms_ssim` (``weights``, ``win_size``...).
    """
    return _per_image(morvane.ms_ssim, a, b, data_range, channel_axis, num_threads, options)


def psnr(a, b, *, data_range=None, channel_axis=None, num_threads=None, **options):
    """`morvane.psnr` of Dask arrays: one score per image (its error taken
    over every pixel and channel), lazily.

    Parameters and result are those of `ssim`.
    """
    return _per_image(morvane.psnr, a, b, data_range, channel_axis, num_threads, options)


def mse(a, b, *, channel_axis=None, num_threads=None):
    """`morvane.mse` of Dask arrays: one mean squared error per image (taken
    over every pixel and channel), lazily.

    Parameters and result are those of `ssim`, without `data_range`.
    """
    return _per_image(morvane.mse, a, b, None, channel_axis, num_threads, {})


def psnr_matrix(batch1, batch2, *, data_range=None, num_threads=None):
    """`morvane.psnr_matrix` of Dask arrays, tile by tile.

    Each task computes the tile of one block of `batch1` against one block of
    `batch2`, computing the two blocks itself: a worker holds the inputs of
    the tiles it is computing, never a whole batch. Blocks that are costly to
    compute are best persisted first.

    Parameters
    ----------
    batch1, batch2 : dask.array.Array or array_like
        ``(N, ...)`` and ``(M, ...)`` uint8 images of one shape.
    data_range : float, optional
        As for `morvane.psnr_matrix`.
    num_threads : int, optional
        Kernel threads per task, as for `ssim`.

    Returns
    -------
    dask.array.Array
        The ``(N, M)`` float64 matrix, chunked like the batch axes.
    """
    batch1, batch2 = _batches(batch1, batch2, "batch1", "batch2", None)
    morvane.psnr_matrix(_blank_image(batch1), _blank_image(batch2), data_range=data_range,
                        num_threads=1)
    thread_count(num_threads)
    tile_inputs = _TileInputs(batch1, batch2)
    tiles = [
        [da.from_delayed(tile_inputs.call(_psnr_tile, row, column, data_range, num_threads),
                         shape=(count1, count2), dtype=np.float64)
         for column, count2 in enumerate(batch2.chunks[0])]
        for row, count1 in enumerate(batch1.chunks[0])
    ]
    if not tiles or not tiles[0]:
        return da.empty((batch1.shape[0], batch2.shape[0]), dtype=np.float64)
    return da.block(tiles)


def psnr_nearest(query, reference=None, *, k=1, data_range=None, num_threads=None,
                 tile_size=None):
    """`morvane.psnr_nearest` of Dask arrays: the k best matches of each
    image, by PSNR, tile by tile with bounded memory.

    Each task searches one block of `query` against one block of `reference`
    (with `reference` None, each pair of blocks of `query` once) and keeps the
    k best candidates per image; the candidates of each block of rows are
    then merged. As in `psnr_matrix`, each task computes its own two blocks,
    so a worker holds a few blocks and the k best candidates, never the
    N x M matrix nor a whole collection.

    Parameters
    ----------
    query, reference, k, data_range :
        As for `morvane.psnr_nearest`.
    num_threads : int, optional
        Kernel threads per task, as for `ssim`.
    tile_size : int, optional
        Images per block along the batch axis of both collections; None keeps
        their chunks (within a task, tiles of the size `morvane.psnr_nearest`
        chooses).

    Returns
    -------
    indices, scores : dask.array.Array
        ``(N, k)`` int64 and float64, chunked like the batch axis of `query`.
    """
    self_search = reference is None
    query, reference = _batches(query, query if self_search else reference,
                                "query", "reference", tile_size)
    search = NearestSearch.check(query, reference, k, data_range, tile_size, self_search)
    thread_count(num_threads)
    row_candidates = _row_candidates(search, query, reference, num_threads)
    indices, scores = [], []
    for parts, count in zip(row_candidates, query.chunks[0]):
        while len(parts) > 1:
            parts = [dask.delayed(search.merge, pure=True)(*parts[start:start + _MERGE_FAN_IN])
                     for start in range(0, len(parts), _MERGE_FAN_IN)]
        result = dask.delayed(search.indices_and_scores, pure=True, nout=2)(parts[0])
        indices.append(da.from_delayed(result[0], shape=(count, search.k), dtype=np.int64))
        scores.append(da.from_delayed(result[1], shape=(count, search.k), dtype=np.float64))
    if not indices:
        return (da.empty((0, search.k), dtype=np.int64),
                da.empty((0, search.k), dtype=np.float64))
    return da.concatenate(indices), da.concatenate(scores)


def threads_per_task():
    """Kernel threads for a task given ``num_threads=None``: the cores this
    process may use, capped by ``OMP_NUM_THREADS`` when set, divided by the
    tasks it runs at once, and at least 1."""
    cores = usable_cores()
    openmp_threads = os.environ.get("OMP_NUM_THREADS", "")
    if openmp_threads.isdigit() and int(openmp_threads) > 0:
        cores = min(cores, int(openmp_threads))
    return max(1, cores // _concurrent_tasks())


def _task_threads(num_threads):
    """The kernel threads of a task: `num_threads` as the caller gave it, or
    the task's share of the cores when None."""
    return threads_per_task() if num_threads is None else num_threads


def _concurrent_tasks():
    """Tasks this process runs at once, as far as the running task can tell."""
    try:
        from distributed import get_worker

        return get_worker().state.nthreads
    except (ImportError, ValueError):
        pass
    # The synchronous scheduler runs tasks one by one in the caller's thread;
    # the threaded scheduler in a pool of threads; the multiprocessing one in
    # a pool of processes.
    if (threading.current_thread() is threading.main_thread()
            and multiprocessing.parent_process() is None):
        return 1
    return dask.config.get("num_workers", None) or dask.system.CPU_COUNT


def _per_image(metric, a, b, data_range, channel_axis, num_threads, options):
    """The lazy scores of `metric` for each image pair of a and b."""
    a, b, image_axes, arguments, _ = _image_blocks(metric, a, b, data_range, channel_axis,
                                                   num_threads, options)
    batch_ndim = a.ndim - len(image_axes)
    return da.map_blocks(_block_scores, a, b, drop_axis=sorted(image_axes),
                         meta=np.empty((0,) * batch_ndim), metric=metric,
                         num_threads=num_threads, arguments=arguments)


def _scores_and_maps(a, b, data_range, channel_axis, num_threads, options):
    """The lazy scores and SSIM maps of each image pair of a and b, one task
    per block making both."""
    a, b, image_axes, arguments, (_, blank_map) = _image_blocks(
        morvane.ssim, a, b, data_range, channel_axis, num_threads, options)
    batch_axes = [axis for axis in range(a.ndim) if axis not in image_axes]
    blocks1 = a.to_delayed(optimize_graph=False)
    blocks2 = b.to_delayed(optimize_graph=False)
    scores = np.empty(blocks1.shape, dtype=object)
    maps = np.empty(blocks1.shape, dtype=object)
    for index in np.ndindex(blocks1.shape):
        extents = [a.chunks[axis][i] for axis, i in enumerate(index)]
        pair = dask.delayed(_block_scores_and_maps, nout=2, pure=True)(
            blocks1[index], blocks2[index], num_threads, arguments)
        scores[index] = da.from_delayed(pair[0], shape=tuple(extents[axis] for axis in batch_axes),
                                        dtype=np.float64)
        # A map has the image's axes, its rows and columns shortened.
        maps[index] = da.from_delayed(
            pair[1], shape=tuple(blank_map.shape[axis] if axis in image_axes else extents[axis]
                                 for axis in range(a.ndim)), dtype=np.float64)
    # The image axes are one block each: the scores' blocks lie along the
    # batch axes alone.
    scores = scores.reshape([blocks1.shape[axis] for axis in batch_axes])
    return (da.block(scores.tolist()) if batch_axes else scores.item(),
            da.block(maps.tolist()))


def _image_blocks(metric, a, b, data_range, channel_axis, num_threads, options):
    """Checks the arguments of `metric` on Dask arrays a and b, by computing
    it on blank images, and makes every image whole in one block of each.
    Returns a and b so rechunked, their image axes, the metric's keywords,
    and its result on the blank images (one of each image's shape)."""
    a, b = da.asarray(a), da.asarray(b)
    image_axes = _image_axes(a.shape, channel_axis)
    _require_known_sizes("a", a)
    _require_known_sizes("b", b)
    if a.shape != b.shape:
        raise ValueError(f"Images must have the same shape, got {a.shape} vs {b.shape}.")
    arguments = dict(options, channel_axis=channel_axis)
    if data_range is not None:  # metrics without a data range (mse) take none
        arguments["data_range"] = data_range
    blank_shape = tuple(a.shape[axis] if axis in image_axes else 1 for axis in range(a.ndim))
    with warnings.catch_warnings():
        # Blank images score nan under some constants (k1 = k2 = 0): that
        # says nothing of the user's images.
        warnings.simplefilter("ignore", RuntimeWarning)
        blank_result = metric(np.zeros(blank_shape, a.dtype), np.zeros(blank_shape, b.dtype),
                              num_threads=1, **arguments)
    thread_count(num_threads)
    a = _whole_images(a, image_axes)
    if b.chunks != a.chunks:
        b = b.rechunk(a.chunks)
    return a, b, image_axes, arguments, blank_result


def _block_scores(a, b, metric, num_threads, arguments):
    return np.asarray(metric(a, b, num_threads=_task_threads(num_threads), **arguments),
                      dtype=np.float64)


def _block_scores_and_maps(a, b, num_threads, arguments):
    scores, maps = morvane.ssim(a, b, num_threads=_task_threads(num_threads), **arguments)
    return np.asarray(scores, dtype=np.float64), maps


def _psnr_tile(batch1, batch2, data_range, num_threads):
    return morvane.psnr_matrix(batch1, batch1 if batch2 is None else batch2,
                               data_range=data_range, num_threads=_task_threads(num_threads))


def _image_axes(shape, channel_axis):
    """The axes of one image: height and width (the last two axes other than
    the channels) and the channel axis if any."""
    ndim = len(shape)
    if channel_axis is None:
        if ndim < 2:
            raise ValueError(f"Images must have at least 2 axes (height, width), "
                             f"got shape {shape}.")
        return {ndim - 2, ndim - 1}
    axis = channel_axis_index(channel_axis, shape)
    height, width = [other for other in range(ndim) if other != axis][-2:]
    return {axis, height, width}


def _batches(batch1, batch2, name1, name2, batch_chunk):
    """Two checked uint8 batches as Dask arrays of whole images; the batch
    axis rechunked to `batch_chunk` images unless None."""
    batch1 = da.asarray(batch1)
    same = batch2 is batch1
    batch2 = batch1 if same else da.asarray(batch2)
    image_axes = set(range(1, batch1.ndim))
    _require_known_sizes(name1, batch1)
    _require_known_sizes(name2, batch2)
    uint8_batch_pixels(batch1, batch2, name1, name2)
    if batch_chunk is not None:
        batch_chunk = integer("tile_size", batch_chunk)
        if batch_chunk < 1:
            raise ValueError(f"tile_size must be at least 1, got {batch_chunk}.")
        batch1 = batch1.rechunk({0: batch_chunk})
        batch2 = batch1 if same else batch2.rechunk({0: batch_chunk})
    batch1 = _whole_images(batch1, image_axes)
    return batch1, batch1 if same else _whole_images(batch2, image_axes)


def _require_known_sizes(name, array):
    """Raises unless every axis has a known length, which joining images
    into whole blocks and pairing the blocks of two arrays need."""
    if any(math.isnan(length) for length in array.shape):
        raise ValueError(
            f"{name} has chunks of unknown size (shape {array.shape}); call "
            f"{name}.compute_chunk_sizes() first."
        )


def _whole_images(array, image_axes):
    """`array` with every image whole in one block and its batch chunks kept."""
    if all(len(array.chunks[axis]) == 1 for axis in image_axes):
        return array
    return array.rechunk({axis: -1 for axis in image_axes})


def _blank_image(batch):
    """One image of zeros shaped and typed like those of `batch`."""
    return np.zeros((1, *batch.shape[1:]), dtype=batch.dtype)


class _TileInputs:
    """Lazy calls on the two input blocks of each tile (row, column) of two
    batches, each call computing its blocks itself.

    Were the blocks tasks of their own, Dask would keep each until the last
    tile that reads it had run, which in any order means holding one whole
    batch at some point. Instead each tile task runs the tasks that make its
    blocks inline (data embedded in the graph stays shared), so it depends on
    nothing, Dask starts only as many as it has threads for, and a worker
    holds the blocks of the tiles it is computing. Computing blocks again
    costs little next to the tiles: loading a block is linear in its images,
    its tiles quadratic. Blocks that are expensive to compute are best
    persisted first (``batch.persist()``): persisted blocks are read, not
    computed again.
    """

    def __init__(self, batch1, batch2):
        self._names = (batch1.name, batch2.name)
        self._blocks1, data1 = _inlined_blocks(batch1)
        self._blocks2, data2 = ((self._blocks1, data1) if batch2.name == batch1.name
                                else _inlined_blocks(batch2))
        self._data = {**data1, **data2}

    def call(self, function, row, column, *arguments):
        """Delayed ``function(block1, block2, *arguments)`` on the blocks of
        tile (row, column); block2 is None when row and column name one block
        of one batch, which is then computed once."""
        same_block = self._names[0] == self._names[1] and row == column
        block2 = None if same_block else self._blocks2[column]
        key = f"{function.__name__}-{tokenize(self._names, row, column, arguments)}"
        task = Task(key, function, self._blocks1[row], block2, *arguments)
        return Delayed(key, HighLevelGraph.from_collections(key, {key: task, **self._data}))


def _inlined_blocks(batch):
    """Per block of `batch`, a task node that computes it with every task it
    depends on inlined; and the graph entries left shared: data embedded in
    the graph and blocks already computed (a persisted batch's futures)."""
    entries = dict(batch.__dask_graph__())
    graph = convert_legacy_graph(entries)
    shared = {key: value for key, value in entries.items()
              if key not in graph or isinstance(graph[key], DataNode)}
    inlined = {}

    def node_of(key):
        if key in shared:
            return TaskRef(key)
        if key not in inlined:
            node = graph[key]
            inlined[key] = node.substitute({dependency: node_of(dependency)
                                            for dependency in node.dependencies})
        return inlined[key]

    return [node_of(key) for key in flatten(batch.__dask_keys__())], shared


def _row_candidates(search, query, reference, num_threads):
    """Per block of query rows, the lazy candidate lists of its tiles."""
    starts1, starts2 = (np.cumsum((0,) + batch.chunks[0]).tolist()
                        for batch in (query, reference))
    tile_inputs = _TileInputs(query, reference)
    parts = [[] for _ in starts1[1:]]
    for row in range(len(parts)):
        # A self search takes each pair of blocks once, from the upper side.
        first_column = row if search.self_search else 0
        for column in range(first_column, len(starts2) - 1):
            tile = tile_inputs.call(_nearest_tile, row, column, search, starts1[row],
                                    starts2[column], num_threads)
            parts[row].append(tile[0])
            if search.self_search and column != row:
                parts[column].append(tile[1])
    return parts


def _nearest_tile(block1, block2, search, first1, first2, num_threads):
    rows1 = uint8_rows(block1, search.pixels)
    rows2 = rows1 if block2 is None else uint8_rows(block2, search.pixels)
    return search.block_pair(rows1, first1, rows2, first2, _task_threads(num_threads))
