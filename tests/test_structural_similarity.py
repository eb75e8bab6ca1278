"""morvane.metrics.structural_similarity against scikit-image's, and against a
float64 model where scikit-image's moments cancel."""

import warnings

import numpy as np
import pytest
import skimage.metrics
from skimage import data

import ssim_reference as reference
from conftest import no_warnings, noisy_copy
from morvane.metrics import structural_similarity

# Both sides are float64-accurate on these images.
TOLERANCE = 1e-10
# The gradient, relative to its largest value (its scale is 1 / pixels).
GRADIENT_TOLERANCE = 1e-10

# Keyword sets a scikit-image user passes: its default uniform window with
# sample covariance, the Gaussian window of Wang et al., other sizes and constants.
OPTIONS = {
    "default": {},
    "gaussian": {"gaussian_weights": True},
    "gaussian, population covariance": {"gaussian_weights": True,
                                        "use_sample_covariance": False},
    "gaussian, sigma 1": {"gaussian_weights": True, "sigma": 1.0},
    "uniform 3, constants": {"win_size": 3, "K1": 0.02, "K2": 0.05},
    "uniform 11, population covariance": {"win_size": 11, "use_sample_covariance": False},
}


def assert_agree(im1, im2, oracle_pair=None, **options):
    """Score, full-shape map and gradient agree with scikit-image's on
    `oracle_pair` (by default the same pair); the gradient within a relative
    GRADIENT_TOLERANCE of its largest value."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the data_range notices
        score, gradient, ssim_map = structural_similarity(im1, im2, gradient=True, full=True,
                                                          **options)
        expected_score, expected_gradient, expected_map = \
            skimage.metrics.structural_similarity(*(oracle_pair or (im1, im2)), gradient=True,
                                                  full=True, **options)
        only_score = structural_similarity(im1, im2, **options)
        only_map = structural_similarity(im1, im2, full=True, **options)
        only_gradient = structural_similarity(im1, im2, gradient=True, **options)
    assert type(score) is np.float64
    for result in (ssim_map, gradient):
        assert result.shape == im1.shape and result.dtype == np.float64
    assert abs(score - expected_score) <= TOLERANCE, options
    np.testing.assert_allclose(ssim_map, expected_map, rtol=0, atol=TOLERANCE,
                               err_msg=f"{im1.dtype} {im1.shape} {options}")
    np.testing.assert_allclose(gradient, expected_gradient, rtol=0,
                               atol=GRADIENT_TOLERANCE * np.abs(expected_gradient).max(),
                               err_msg=f"{im1.dtype} {im1.shape} {options}")
    for together, alone in ((only_score, only_map[0]), (score, only_gradient[0]),
                            (gradient, only_gradient[1])):
        np.testing.assert_array_equal(together, alone)
    # With the gradient, the score and the map come from the gradient pass's
    # moments: the same values as without, up to rounding.
    assert type(only_gradient[0]) is np.float64
    assert abs(only_score - score) <= 1e-14, options
    np.testing.assert_allclose(ssim_map, only_map[1], rtol=0, atol=1e-12)


@pytest.mark.parametrize("name", ["camera", "astronaut", "coins", "moon", "coffee", "brick"])
def test_sample_images_agree_with_scikit_image(rng, name):
    image = getattr(data, name)()
    noisy = noisy_copy(rng, image, 12)
    channel_axis = -1 if image.ndim == 3 else None
    for options in OPTIONS.values():
        assert_agree(image, noisy, channel_axis=channel_axis, **options)
    scaled = image / 255
    assert_agree(scaled, noisy / 255, data_range=1.0, channel_axis=channel_axis)


def random_pair(rng):
    """Two images of a random dtype, size and channel layout, with the
    arguments to compare them: (im1, im2, options)."""
    dtype = rng.choice(["uint8", "int8", "uint16", "int16", "int32", "float32", "float64",
                        "bool"])
    options = dict(OPTIONS[rng.choice(list(OPTIONS))])
    smallest = 11 if options.get("gaussian_weights") else options.get("win_size", 7)
    shape = [int(side) for side in rng.integers(smallest, 40, size=2)]
    if rng.random() < 0.4:
        channel_axis = int(rng.integers(-3, 3))
        shape.insert(channel_axis % 3, int(rng.choice([1, 3, 4])))
        options["channel_axis"] = channel_axis
    images = []
    for _ in range(2):
        if dtype == "bool":
            images.append(rng.random(shape) < 0.5)
        elif dtype.startswith("float"):
            images.append(rng.uniform(rng.choice([0.0, -1.0]), 1.0, shape).astype(dtype))
            options["data_range"] = 2.0
        else:
            limits = np.iinfo(dtype)
            images.append(rng.integers(limits.min, limits.max, size=shape, dtype=dtype,
                                       endpoint=True))
    if rng.random() < 0.3:
        images = [image[::-1].T.copy().T[::-1] for image in images]  # Fortran order, rows reversed
    return images, options


def test_random_pairs_agree_with_scikit_image(rng):
    for _ in range(1000):
        (im1, im2), options = random_pair(rng)
        # scikit-image computes float32 images in float32: its float64
        # computation is the one to agree with.
        oracle_pair = tuple(image.astype(np.float64) if image.dtype == np.float32 else image
                            for image in (im1, im2))
        assert_agree(im1, im2, oracle_pair, **options)


def test_the_map_and_gradient_are_accurate_where_scikit_image_cancels(rng):
    """Bright, smooth 16-bit images and a small c2: local variances far below
    the squared means decide the score. The whole map, border band included,
    is the float64 model's on the images mirrored about their edges, and the
    gradient the model's of its definition; scikit-image's are not."""
    y, x = np.mgrid[0:48, 0:64]
    image = (60000 + 400 * np.sin(x / 9) * np.cos(y / 7)).astype(np.uint16)
    noisy = noisy_copy(rng, image, 2)
    options = {"data_range": 65535, "use_sample_covariance": False, "K2": 1e-5}
    score, ssim_map = structural_similarity(image, noisy, full=True, **options)
    radius = 3
    expected = reference.ssim_map(*(np.pad(im, radius, mode="symmetric") for im in (image, noisy)),
                                  65535, win_size=7, gaussian_weights=False, k2=1e-5)
    _, theirs = skimage.metrics.structural_similarity(image, noisy, full=True, **options)
    assert np.abs(ssim_map - expected).max() < 1e-12
    assert np.abs(theirs - expected).max() > 1e-9
    # The gradient too, against the definition in extended precision.
    _, gradient = structural_similarity(image, noisy, gradient=True, **options)
    _, their_gradient = skimage.metrics.structural_similarity(image, noisy, gradient=True,
                                                              **options)
    expected = reference.ssim_gradient(image, noisy, 65535, use_sample_covariance=False,
                                       k2=1e-5, dtype=np.longdouble)
    scale = np.abs(expected).max()
    assert np.abs(gradient - expected).max() < 1e-12 * scale
    assert np.abs(their_gradient - expected).max() > 1e-9 * scale


# (arguments, the data_range scikit-image takes, the warning it gives or None)
DATA_RANGE_CASES = {
    "uint8": ((np.uint8, np.uint8), 255, None),
    "uint16": ((np.uint16, np.uint16), 65535, "data_range = 65535"),
    "int8": ((np.int8, np.int8), 255, "data_range = 255"),
    "bool": ((bool, bool), 1, None),
    "mismatched dtypes": ((np.uint8, np.int16), 255, "mismatched dtypes"),
}


@pytest.mark.parametrize("case", DATA_RANGE_CASES.values(), ids=DATA_RANGE_CASES.keys())
def test_data_range_taken_from_the_first_dtype(rng, case):
    (dtype1, dtype2), data_range, warning = case
    im1 = rng.integers(0, 2, (16, 16)).astype(dtype1)
    im2 = rng.integers(0, 2, (16, 16)).astype(dtype2)
    expected = structural_similarity(im1, im2, data_range=data_range)
    if warning is None:
        with no_warnings():
            assert structural_similarity(im1, im2) == expected
    else:
        with pytest.warns(UserWarning, match=warning) as record:
            assert structural_similarity(im1, im2) == expected
        assert record[0].filename == __file__


IMAGE = np.zeros((16, 16), np.uint8)
ERROR_CASES = {
    "float without data_range": ({"im1": IMAGE / 1.0}, ValueError, "must specify the data_range"),
    "unknown keyword": ({"sigam": 2.0}, TypeError, "'sigam'"),
    "3-D without channel_axis": ({"im1": np.zeros((8, 8, 8)), "im2": np.zeros((8, 8, 8)),
                                  "data_range": 1}, ValueError, "use morvane.ssim for batches"),
    "window beyond the image": ({"win_size": 17}, ValueError, "win_size exceeds image extent"),
    "even window": ({"win_size": 6}, ValueError, "odd"),
    "gaussian window of another side": ({"gaussian_weights": True, "win_size": 7}, ValueError,
                                        "pass win_size=None or 11"),
    "negative K1": ({"K1": -0.01}, ValueError, "K1 must be"),
    "shapes differ": ({"im2": np.zeros((16, 15), np.uint8)}, ValueError, "same shape"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_arguments_raise(case):
    arguments, error, message = case
    arguments = {"im1": IMAGE, "im2": IMAGE, **arguments}
    with pytest.raises(error, match=message):
        structural_similarity(arguments.pop("im1"), arguments.pop("im2"), **arguments)
