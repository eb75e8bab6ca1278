"""morvane.dask on a real two-process dask.distributed cluster, against the
in-memory functions, bit for bit."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import morvane  # noqa: E402
import morvane.dask  # noqa: E402
from conftest import run_python  # noqa: E402

# Half the 512 MB of the 8000 x 8000 matrix of the large search, well above a
# worker's own needs (60 MB on CPython 3.10, 70 MB on 3.14, more once it has
# run tasks): a worker pauses at 80% of its limit.
WORKER_MEMORY_LIMIT = 256 * 10**6


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  memory_limit=WORKER_MEMORY_LIMIT,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def peak_resident_bytes():
    """The peak resident memory of this process, from its start.

    (getrusage's maximum would do but for surviving the exec of a spawned
    worker, which then reports its parent's peak.)"""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def random_images(rng, shape, dtype=np.uint8):
    if np.dtype(dtype).kind == "f":
        return rng.random(shape).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


# (metric, image shape, dtype, chunks of the first array, keywords)
PER_IMAGE_CASES = {
    "ssim, batch chunks": ("ssim", (5, 40, 48), np.uint8, (2, 40, 48), {}),
    "ssim, split images joined": ("ssim", (5, 40, 48), np.uint8, (3, 17, 20), {}),
    "ssim, two batch axes": ("ssim", (3, 4, 24, 24), np.uint16, (2, 3, 24, 24),
                             {"win_size": 7, "data_range": 65535}),
    "ssim, channels last, split": ("ssim", (4, 30, 26, 3), np.float32, (3, 30, 13, 2),
                                   {"data_range": 1.0, "channel_axis": -1}),
    "ssim, channels first": ("ssim", (3, 2, 20, 20), np.uint8, (1, 1, 20, 20),
                             {"channel_axis": 0, "sigma": 1.0}),
    "ssim, one image": ("ssim", (33, 35), np.uint8, (20, 35), {}),
    "ms_ssim, split images": ("ms_ssim", (4, 50, 44), np.uint8, (3, 25, 44),
                              {"win_size": 3, "weights": (0.3, 0.3, 0.4)}),
    "ms_ssim, channels": ("ms_ssim", (2, 3, 40, 40), np.float64, (1, 3, 40, 20),
                          {"data_range": 1.0, "channel_axis": 1, "win_size": 5,
                           "weights": (0.5, 0.5)}),
    "psnr, split images joined": ("psnr", (6, 2, 30, 20), np.uint8, (4, 1, 16, 20), {}),
    "psnr, channels last": ("psnr", (5, 24, 18, 3), np.float32, (2, 24, 9, 3),
                            {"data_range": 1.0, "channel_axis": -1}),
    "psnr, one image": ("psnr", (30, 20), np.uint16, (15, 20), {"data_range": 4095}),
    "mse, channels last, split": ("mse", (5, 24, 18, 3), np.float64, (2, 24, 9, 3),
                                  {"channel_axis": -1}),
    "mse, one image": ("mse", (30, 20), np.uint16, (15, 20), {}),
}


@pytest.mark.parametrize("case", PER_IMAGE_CASES.values(), ids=PER_IMAGE_CASES.keys())
def test_per_image_metrics_equal_the_in_memory_ones(client, rng, case):
    name, shape, dtype, chunks, options = case
    a, b = random_images(rng, shape, dtype), random_images(rng, shape, dtype)
    lazy = getattr(morvane.dask, name)(da.from_array(a, chunks=chunks), b, **options)
    expected = getattr(morvane, name)(a, b, **options)
    assert lazy.shape == np.shape(expected)
    np.testing.assert_array_equal(lazy.compute(), expected, strict=True)


SSIM_CASES = {name: case for name, case in PER_IMAGE_CASES.items() if case[0] == "ssim"}


@pytest.mark.parametrize("case", SSIM_CASES.values(), ids=SSIM_CASES.keys())
def test_ssim_maps_equal_the_in_memory_ones(client, rng, case):
    _, shape, dtype, chunks, options = case
    a, b = random_images(rng, shape, dtype), random_images(rng, shape, dtype)
    lazy_a = da.from_array(a, chunks=chunks)
    scores, maps = morvane.dask.ssim(lazy_a, b, full=True, **options)
    expected_scores, expected_maps = morvane.ssim(a, b, full=True, **options)
    computed_scores, computed_maps = dask.compute(scores, maps)
    np.testing.assert_array_equal(computed_scores, expected_scores, strict=True)
    np.testing.assert_array_equal(computed_maps, expected_maps, strict=True)
    # Chunked along the batch as the input is; each map whole in one block.
    image_axes = morvane.dask._image_axes(shape, options.get("channel_axis"))
    for axis, map_chunks in enumerate(maps.chunks):
        assert map_chunks == ((maps.shape[axis],) if axis in image_axes
                              else lazy_a.chunks[axis])
    assert scores.chunks == tuple(lazy_a.chunks[axis] for axis in range(len(shape))
                                  if axis not in image_axes)


def test_psnr_matrix_equals_the_in_memory_one_tile_by_tile(client, rng):
    batch1 = random_images(rng, (23, 6, 5))
    batch2 = random_images(rng, (17, 6, 5))
    lazy = morvane.dask.psnr_matrix(da.from_array(batch1, chunks=(5, 3, 5)),
                                    da.from_array(batch2, chunks=(7, 6, 5)), data_range=200)
    assert lazy.chunks == ((5, 5, 5, 5, 3), (7, 7, 3))
    np.testing.assert_array_equal(lazy.compute(),
                                  morvane.psnr_matrix(batch1, batch2, data_range=200))


# (query shape, chunks, reference shape or None, k, tile_size)
NEAREST_CASES = {
    "self, ragged blocks": ((61, 3, 2), (13, 3, 2), None, 4, None),
    "self, split images, tile_size": ((40, 4, 4), (40, 2, 4), None, 39, 9),
    "cross, ragged blocks": ((37, 2, 2), (10, 2, 2), (29, 2, 2), 3, None),
    "cross, tile_size": ((25, 5), (25, 5), (31, 5), 31, 6),
}


@pytest.mark.parametrize("case", NEAREST_CASES.values(), ids=NEAREST_CASES.keys())
def test_psnr_nearest_equals_the_in_memory_search(client, rng, case):
    query_shape, chunks, reference_shape, k, tile_size = case
    # Pixels 0..2 make equal scores common, so the tie-breaking is compared too.
    query = rng.integers(0, 3, size=query_shape, dtype=np.uint8)
    reference = (None if reference_shape is None
                 else rng.integers(0, 3, size=reference_shape, dtype=np.uint8))
    indices, scores = morvane.dask.psnr_nearest(da.from_array(query, chunks=chunks), reference,
                                                k=k, tile_size=tile_size)
    expected_indices, expected_scores = morvane.psnr_nearest(query, reference, k=k)
    computed_indices, computed_scores = dask.compute(indices, scores)
    np.testing.assert_array_equal(computed_indices, expected_indices, strict=True)
    np.testing.assert_array_equal(computed_scores, expected_scores, strict=True)


def test_tiles_read_persisted_blocks(client, rng):
    images = rng.integers(0, 256, size=(30, 4, 3), dtype=np.uint8)
    persisted = da.from_array(images, chunks=(7, 4, 3)).persist()
    indices, _ = dask.compute(*morvane.dask.psnr_nearest(persisted, k=3))
    np.testing.assert_array_equal(indices, morvane.psnr_nearest(images, k=3)[0])
    np.testing.assert_array_equal(morvane.dask.psnr_matrix(persisted, persisted[:9]).compute(),
                                  morvane.psnr_matrix(images, images[:9]))


def test_psnr_nearest_searches_a_collection_whose_matrix_exceeds_worker_memory(client, rng):
    images = rng.integers(0, 256, size=(8000, 4, 4), dtype=np.uint8)
    assert images.shape[0] ** 2 * 8 >= 2 * WORKER_MEMORY_LIMIT
    lazy = morvane.dask.psnr_nearest(da.from_array(images, chunks=(500, 4, 4)), k=3)
    indices, scores = dask.compute(*lazy)
    expected_indices, expected_scores = morvane.psnr_nearest(images, k=3)
    np.testing.assert_array_equal(indices, expected_indices)
    np.testing.assert_array_equal(scores, expected_scores)
    peaks = client.run(peak_resident_bytes)
    assert max(peaks.values()) < WORKER_MEMORY_LIMIT, peaks


def test_tasks_on_single_threaded_workers_run_single_threaded_kernels(client):
    assert client.submit(morvane.dask.threads_per_task).result() == 1


@pytest.mark.parametrize(("scheduler", "num_workers", "tasks_at_once"),
                         [("sync", None, 1), ("threads", 1, 1), ("threads", 2, 2)])
def test_threads_per_task_shares_the_cores_among_local_tasks(monkeypatch, scheduler,
                                                             num_workers, tasks_at_once):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    monkeypatch.setattr(morvane.dask, "usable_cores", lambda: 6)
    with dask.config.set(scheduler=scheduler, num_workers=num_workers):
        threads = dask.delayed(morvane.dask.threads_per_task)().compute()
    assert threads == 6 // tasks_at_once


IMAGES = np.zeros((4, 16, 16), dtype=np.uint8)


def unknown_length_image_axis():
    lazy = da.from_array(IMAGES, chunks=(2, 8, 16))
    return lazy[:, lazy[0, :, 0] == 0]


def unknown_length_batch_axis():
    lazy = da.from_array(IMAGES, chunks=(2, 16, 16))
    return lazy[lazy[:, 0, 0] == 0]


# Each raises when the graph is built, before anything runs.
ERROR_CASES = {
    "ssim, image shapes differ": (lambda: morvane.dask.ssim(IMAGES, IMAGES[:, :8]),
                                  ValueError, "same shape"),
    "ssim, unknown image axis": (lambda: morvane.dask.ssim(unknown_length_image_axis(),
                                                           unknown_length_image_axis()),
                                 ValueError, r"compute_chunk_sizes\(\)"),
    "ssim, float without data_range": (lambda: morvane.dask.ssim(IMAGES / 2, IMAGES / 2),
                                       ValueError, "data_range"),
    "ssim, window above the images": (lambda: morvane.dask.ssim(IMAGES, IMAGES, win_size=17),
                                      ValueError, "smaller than the 17x17 window"),
    "ssim, channel axis out of range": (lambda: morvane.dask.ssim(IMAGES, IMAGES,
                                                                  channel_axis=3),
                                        ValueError, "out of range"),
    "ssim, maps of the float32 path": (lambda: morvane.dask.ssim(
        IMAGES, IMAGES, full=True, precision="float32"), ValueError, "full=True needs"),
    "ssim, full not a bool": (lambda: morvane.dask.ssim(IMAGES, IMAGES, full=None),
                              TypeError, "full must be True or False"),
    "ms_ssim, unknown keyword": (lambda: morvane.dask.ms_ssim(IMAGES, IMAGES, sigmas=2),
                                 TypeError, "sigmas"),
    "mse, colour without channel_axis": (lambda: morvane.dask.mse(IMAGES[..., :3],
                                                                  IMAGES[..., :3]),
                                         ValueError, "channel_axis=-1"),
    "psnr_matrix, image shapes differ": (lambda: morvane.dask.psnr_matrix(IMAGES,
                                                                          IMAGES[:, 1:]),
                                         ValueError, r"\(16, 16\) vs \(15, 16\)"),
    "psnr_matrix, not uint8": (lambda: morvane.dask.psnr_matrix(IMAGES, IMAGES / 2),
                               TypeError, "batch2 must be a uint8 array"),
    "psnr_matrix, unknown image axis": (lambda: morvane.dask.psnr_matrix(
        unknown_length_image_axis(), IMAGES), ValueError, r"batch1.compute_chunk_sizes\(\)"),
    "nearest, k above the collection": (lambda: morvane.dask.psnr_nearest(IMAGES, k=4),
                                        ValueError, "Pass k=3 at most"),
    "nearest, unknown batch axis": (lambda: morvane.dask.psnr_nearest(
        unknown_length_batch_axis(), IMAGES), ValueError, r"query.compute_chunk_sizes\(\)"),
    "nearest, image shapes differ": (lambda: morvane.dask.psnr_nearest(IMAGES, IMAGES[:, :, :3]),
                                     ValueError, "same shape"),
    # Once "Images must have the same shape, got (nan, 16, 16) vs (nan, 16,
    # 16)", or Dask's own error from joining the tiles.
    "ssim, unknown batch axis": (lambda: morvane.dask.ssim(unknown_length_batch_axis(),
                                                           unknown_length_batch_axis()),
                                 ValueError, r"a.compute_chunk_sizes\(\)"),
    "psnr, unknown batch axis of b": (lambda: morvane.dask.psnr(IMAGES, unknown_length_batch_axis()),
                                      ValueError, r"b.compute_chunk_sizes\(\)"),
    "psnr_matrix, unknown batch axis": (lambda: morvane.dask.psnr_matrix(
        IMAGES, unknown_length_batch_axis()), ValueError, r"batch2.compute_chunk_sizes\(\)"),
    # num_threads once failed at compute, or was truncated.
    "ssim, num_threads of 0": (lambda: morvane.dask.ssim(IMAGES, IMAGES, num_threads=0),
                               ValueError, "num_threads must be from 1"),
    "ms_ssim, num_threads of 2**31": (lambda: morvane.dask.ms_ssim(
        IMAGES, IMAGES, win_size=3, weights=(1,), num_threads=2**31), ValueError, "num_threads"),
    "psnr_matrix, num_threads a bool": (lambda: morvane.dask.psnr_matrix(
        IMAGES, IMAGES, num_threads=True), TypeError, "num_threads must be an integer"),
    "nearest, num_threads of 2.5": (lambda: morvane.dask.psnr_nearest(IMAGES, num_threads=2.5),
                                    TypeError, "num_threads must be an integer"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_inputs_raise_when_the_graph_is_built(case):
    call, error, message = case
    with pytest.raises(error, match=message):
        call()


def test_importing_morvane_leaves_dask_unimported():
    assert run_python("""
        import sys
        import morvane
        morvane.psnr_nearest
        print(sorted(name for name in ("dask", "distributed") if name in sys.modules))
    """).strip() == "[]"
