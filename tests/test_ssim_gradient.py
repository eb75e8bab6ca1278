"""The SSIM gradient's compiled pass, `ssim_plane_gradients` and
`ssim_plane_gradient_maps`: against a model of its definition evaluated in
extended precision, on data far from zero and bright flat data too, its
score and map against the float64 model, and the same bits on every SIMD
path and team size, whatever the samples' type, layout and the planes'
sizes."""

import hashlib

import numpy as np
import pytest

import ssim_reference as reference
from conftest import (KERNELS, SIMD_PATHS, at_byte_offset, compiled_entries,
                      results_on_simd_path)
from morvane._kernels import ssim_plane_gradient_maps, ssim_plane_gradients
from morvane.structural.ssim import unit_scale_of, window_taps


def photo_pair(shape, dtype=np.uint8, offset=0.0, spread=255.0, noise=8.0, seed=5):
    """A smooth image with edges in [offset, offset + spread] and a noisy copy."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    image = 0.5 + 0.3 * np.sin(x / 5) * np.cos(y / 4) + 0.15 * (x > shape[1] // 2)
    first = offset + spread * image
    second = first + rng.normal(0, noise, shape)
    if np.dtype(dtype).kind in "iu":
        limits = np.iinfo(dtype)
        first, second = (np.clip(np.rint(p), limits.min, limits.max) for p in (first, second))
    return first.astype(dtype), second.astype(dtype)


def channel_of_colour(planes, channel=1):
    """Each plane as one channel of an image of three interleaved channels
    (the others different): samples three apart, as a colour image's planes
    are read."""
    colour = [np.stack([np.roll(plane, c), plane, plane[::-1]], axis=-1) for c, plane in
              enumerate(planes)]
    return tuple(image[..., channel] for image in colour)


# name: (x, y, data_range, window options)
CASES = {
    "uint8, default window": (*photo_pair((40, 37)), 255, {}),
    # Band boundaries (32 rows), widths off every vector's width, the
    # smallest planes the window allows.
    "uint8, 70 x 43, gaussian": (*photo_pair((70, 43)), 255, {"gaussian_weights": True}),
    "uint8, window-sized": (*photo_pair((7, 7)), 255, {}),
    "uint8, 11 x 12, gaussian": (*photo_pair((11, 12)), 255, {"gaussian_weights": True}),
    "uint8, one tap": (*photo_pair((9, 10)), 255, {"win_size": 1,
                                                    "use_sample_covariance": False}),
    "int8": (*photo_pair((33, 20), np.int8, -128), 255, {"win_size": 5}),
    # Bright and flat: E[x^2] - E[x]^2 cancels to a few digits in float64.
    "uint16 near the top, small k2": (*photo_pair((36, 41), np.uint16, 60000, 400, 2), 65535,
                                      {"k2": 1e-5, "use_sample_covariance": False}),
    "int16": (*photo_pair((30, 31), np.int16, -20000, 30000, 300), 65535, {}),
    # Channels of interleaved colour images, widths off the vectors' widths.
    "uint8, a colour channel": (*channel_of_colour(photo_pair((30, 45))), 255, {}),
    "int16, a colour channel, gaussian": (
        *channel_of_colour(photo_pair((26, 37), np.int16, -20000, 30000, 300)), 65535,
        {"gaussian_weights": True}),
    "float64, a colour channel, uniform 9": (
        *channel_of_colour(photo_pair((19, 23), np.float64, 1e4, 1.0, 0.03)), 1.0,
        {"win_size": 9}),
    "float32 in [0, 1]": (*photo_pair((25, 26), np.float32, 0.0, 1.0, 0.03), 1.0, {}),
    # Data far from zero, the two images on different offsets.
    "float64 offset by 1e4 and 1e4 + 3": (photo_pair((24, 30), np.float64, 1e4, 1.0, 0.03)[0],
                                         photo_pair((24, 30), np.float64, 1e4 + 3, 1.0,
                                                    0.03)[1], 1.0, {"k1": 0.1}),
}


def call(x, y, data_range, options, num_threads=1, planes=None, with_maps=False):
    """ssim_plane_gradients of one pair (or of `planes`), as the metric calls
    it: (means, gradients); with `with_maps`, ssim_plane_gradient_maps:
    (means, gradients, maps)."""
    win_size = options.get("win_size", 11 if options.get("gaussian_weights") else 7)
    taps = window_taps(win_size, 1.5, options.get("gaussian_weights", False))
    pixels = win_size**2
    scale = pixels / (pixels - 1) if options.get("use_sample_covariance", True) else 1.0
    c1 = (options.get("k1", 0.01) * data_range) ** 2
    c2 = (options.get("k2", 0.03) * data_range) ** 2
    planes = planes or (x[np.newaxis], y[np.newaxis])
    arguments = (*planes, taps, c1, c2, scale, unit_scale_of(data_range))
    if not with_maps:
        return ssim_plane_gradients(*arguments, num_threads)
    maps = np.empty(planes[0].shape)
    return (*ssim_plane_gradient_maps(*arguments, maps, num_threads), maps)


def model(x, y, data_range, options, dtype=np.longdouble):
    options = {"win_size": 11 if options.get("gaussian_weights") else 7, **options}
    return reference.ssim_gradient(x, y, data_range, dtype=dtype, **options)


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_the_definition_where_float64_cancels(case):
    x, y, data_range, options = CASES[case]
    means, gradients, maps = call(x, y, data_range, options, with_maps=True)
    expected = model(x, y, data_range, options)
    scale = np.abs(expected).max()
    assert np.abs(gradients[0] - expected).max() <= 1e-12 * scale, case
    # The score from the same moments: the mean of the map where the window
    # lies inside the planes; the map at every pixel, the windows mirrored
    # about the edges: the valid map of the planes mirrored by the radius.
    window = {"gaussian_weights": False, "use_sample_covariance": True, **options}
    assert abs(means[0] - reference.ssim(x, y, data_range, **window)) <= 1e-12, case
    radius = (len(window_taps(window.get("win_size", 11 if window["gaussian_weights"] else 7),
                              1.5, window["gaussian_weights"])) // 2)
    mirrored = (np.pad(p.astype(np.float64), radius, mode="symmetric") for p in (x, y))
    assert np.abs(maps[0] - reference.ssim_map(*mirrored, data_range, **window)).max() <= 1e-12
    # Without the maps, the same bits.
    for alone, with_map in zip(call(x, y, data_range, options), (means, gradients), strict=True):
        np.testing.assert_array_equal(alone, with_map)


def test_a_batch_is_its_pairs_read_where_they_lie():
    """Several pairs of one call, from strided and unaligned samples, are each
    the pair computed alone."""
    first, second = (np.stack(p) for p in zip(*(photo_pair((34, 29), seed=s)
                                                 for s in range(3))))
    options = {"gaussian_weights": True}
    alone = [np.concatenate(parts) for parts in
             zip(*(call(x, y, 255, options) for x, y in zip(first, second)))]
    for planes in [(first, second),
                   (first.transpose(0, 2, 1).copy().transpose(0, 2, 1), second[:, ::-1][:, ::-1]),
                   (at_byte_offset(first.astype(np.uint16)), second.astype(np.uint16))]:
        for together, by_itself in zip(call(None, None, 255, options, 2, planes), alone,
                                       strict=True):
            np.testing.assert_array_equal(together, by_itself)


def digest(case, num_threads):
    x, y, data_range, options = CASES[case]
    results = call(x, y, data_range, options, num_threads, with_maps=True)
    return hashlib.sha256(b"".join(result.tobytes() for result in results)).hexdigest()


PATH_RUN = """
import json
from morvane import _kernels
from test_ssim_gradient import CASES, digest
results = {case: [digest(case, threads) for threads in (1, 2, 3)] for case in CASES}
print(json.dumps({"path": _kernels.__simd_path__, "results": results}))
"""


@pytest.mark.parametrize("path", SIMD_PATHS)
def test_every_simd_path_and_team_size_gives_the_same_bits(path):
    run = results_on_simd_path(path, PATH_RUN)
    for case, per_team in run.items():
        assert per_team == [digest(case, 1)] * 3, case


PLANES = np.zeros((2, 9, 9), np.uint8)
TAPS = np.full(3, 1 / 3)
ERROR_CASES = {
    "shapes differ": ((PLANES, PLANES[:, :8]), r"same shape, got \(2, 9, 9\) vs \(2, 8, 9\)"),
    "sample types differ": ((PLANES, PLANES.astype(np.int8)), "same sample type"),
    "even taps": ((PLANES, PLANES, np.full(4, 0.25)), "odd number of symmetric taps"),
    "asymmetric taps": ((PLANES, PLANES, np.array([0.2, 0.5, 0.3])), "symmetric taps"),
    "planes smaller than the window": ((PLANES, PLANES, np.full(11, 1 / 11)),
                                       "9x9 are smaller than the 11x11 window"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
@pytest.mark.parametrize("function", [ssim_plane_gradients, ssim_plane_gradient_maps])
def test_bad_arguments_raise_from_the_step_that_checks_them(case, function):
    arguments, message = case
    planes1, planes2, taps = (*arguments, TAPS)[:3]
    maps = () if function is ssim_plane_gradients else (np.empty(planes1.shape),)
    with pytest.raises(ValueError, match=message) as info:
        function(planes1, planes2, taps, 1.0, 1.0, 1.0, 1.0, *maps, 1)
    [(routine, source, _)] = compiled_entries(info.value)
    assert routine == f"{KERNELS}.{function.__name__}"
    assert source == "morvane/structural/_kernel/ssim_plane_gradients.cpp"


def test_maps_of_another_shape_raise():
    with pytest.raises(ValueError, match=r"maps must have the shape \(2, 9, 9\) of the planes, "
                                         r"got \(2, 9, 8\)"):
        ssim_plane_gradient_maps(PLANES, PLANES, TAPS, 1.0, 1.0, 1.0, 1.0,
                                 np.empty((2, 9, 8)), 1)
