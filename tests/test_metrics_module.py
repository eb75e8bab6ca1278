"""morvane.metrics against scikit-image's own functions, and where scikit-image
loses accuracy, against exact arithmetic."""

import warnings

import numpy as np
import pytest
import skimage.metrics
from skimage import data

import morvane.metrics
from conftest import exact_mse, no_warnings

# Both sides are float64-accurate here: a few units in the last place apart.
RELATIVE_TOLERANCE = 1e-12
NORMALIZATIONS = ("euclidean", "min-max", "mean")


def each_metric(image_true, image_test, **psnr_options):
    """(name, call) of every function and option on one image pair."""
    yield "mean_squared_error", lambda m: m.mean_squared_error(image_true, image_test)
    for normalization in NORMALIZATIONS:
        yield (f"normalized_root_mse, {normalization}",
               lambda m, n=normalization: m.normalized_root_mse(image_true, image_test,
                                                                normalization=n))
    yield "peak_signal_noise_ratio", lambda m: m.peak_signal_noise_ratio(
        image_true, image_test, **psnr_options)


def assert_agree(image_true, image_test, oracle_pair=None, **psnr_options):
    """Every function of morvane.metrics on the pair agrees with scikit-image's
    on `oracle_pair` (by default the same pair)."""
    oracle_metrics = dict(each_metric(*(oracle_pair or (image_true, image_test)),
                                      **psnr_options))
    for name, call in each_metric(image_true, image_test, **psnr_options):
        ours = call(morvane.metrics)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # its own nan and inf cases
            theirs = oracle_metrics[name](skimage.metrics)
        assert type(ours) is np.float64, name
        np.testing.assert_allclose(ours, theirs, rtol=RELATIVE_TOLERANCE, atol=0,
                                   err_msg=f"{name} of {image_true.dtype} {image_true.shape}")


SAMPLE_IMAGES = ("camera", "astronaut", "coins", "moon", "coffee", "text", "hubble_deep_field",
                 "retina", "brick", "logo", "microaneurysms")


@pytest.mark.parametrize("name", SAMPLE_IMAGES)
def test_sample_images_agree_with_scikit_image(rng, name):
    image = getattr(data, name)()
    noisy = np.clip(image + rng.normal(0, 12, image.shape), 0, np.iinfo(image.dtype).max)
    assert_agree(image, noisy.astype(image.dtype))
    scaled = image / np.iinfo(image.dtype).max
    assert_agree(scaled, np.clip(scaled + rng.normal(0, 0.05, image.shape), 0, 1))


def random_image_pair(rng):
    """Two images of a random dtype, shape and layout, and the dtype's range
    of values to draw from."""
    dtype = rng.choice(["uint8", "int8", "uint16", "int16", "int32", "uint32", "int64",
                        "float32", "float64", "bool"])
    shape = tuple(rng.integers(1, 24, size=rng.integers(1, 5)))
    if rng.random() < 0.3:
        shape = (*shape, int(rng.choice([1, 3, 4])))
    images = []
    for _ in range(2):
        if dtype == "bool":
            image = rng.random(shape) < 0.5
        elif dtype.startswith("float"):
            low = rng.choice([0.0, -1.0])
            image = rng.uniform(low, 1.0, shape).astype(dtype)
        else:
            limits = np.iinfo(dtype)
            image = rng.integers(limits.min, limits.max, size=shape, dtype=dtype, endpoint=True)
        images.append(image)
    if rng.random() < 0.3 and images[0].ndim >= 2:
        images = [image.swapaxes(0, -1)[::-1] for image in images]
    return images


def test_random_pairs_agree_with_scikit_image(rng):
    for _ in range(1000):
        image_true, image_test = random_image_pair(rng)
        # scikit-image differences and squares float32 images in float32: its
        # float64 computation is the one to agree with.
        oracle_pair = tuple(image.astype(np.float64) if image.dtype == np.float32 else image
                            for image in (image_true, image_test))
        with warnings.catch_warnings():
            # Identical images give inf and 'mean' may divide by 0, on both sides.
            warnings.simplefilter("ignore", RuntimeWarning)
            assert_agree(image_true, image_test, oracle_pair)


# (image_true, image_test): scikit-image's choice of data_range, and its warning.
DATA_RANGE_CASES = {
    "uint8": (np.array([[0, 200], [7, 9]], np.uint8), np.array([[3, 1], [7, 0]], np.uint8)),
    "int8, non-negative": (np.array([[0, 100], [7, 9]], np.int8),
                           np.array([[3, 1], [7, 0]], np.int8)),
    "int8, negative": (np.array([[0, -100], [7, 9]], np.int8),
                       np.array([[3, 1], [7, 0]], np.int8)),
    "float in [0, 1]": (np.array([[0, 0.5], [1, 0.2]]), np.array([[0.1, 0.5], [1, 0.3]])),
    "float in [-1, 1]": (np.array([[0, -0.5], [1, 0.2]]), np.array([[0.1, 0.5], [1, 0.3]])),
    "bool": (np.array([[0, 1], [1, 1]], bool), np.array([[0, 1], [0, 1]], bool)),
    "int64": (np.array([[5, 2**40], [0, 3]]), np.array([[3, 2**40 + 5], [2, 3]])),
}


@pytest.mark.parametrize("pair", DATA_RANGE_CASES.values(), ids=DATA_RANGE_CASES.keys())
def test_psnr_takes_the_data_range_scikit_image_takes(pair):
    with no_warnings():
        ours = morvane.metrics.peak_signal_noise_ratio(*pair)
        theirs = skimage.metrics.peak_signal_noise_ratio(*pair)
    np.testing.assert_allclose(ours, theirs, rtol=RELATIVE_TOLERANCE)


def test_psnr_of_mismatched_dtypes_warns_and_uses_image_true():
    image_true = np.array([[0, 200], [7, 9]], np.uint8)
    image_test = image_true.astype(np.float64) + 1
    with pytest.warns(UserWarning, match="mismatched dtype") as record:
        score = morvane.metrics.peak_signal_noise_ratio(image_true, image_test)
    assert record[0].filename == __file__
    assert score == pytest.approx(10 * np.log10(255**2))


ERROR_CASES = {
    "float beyond [-1, 1]": (lambda m: m.peak_signal_noise_ratio(np.full((3, 3), 2.0),
                                                                 np.zeros((3, 3))),
                             ValueError, "outside the range expected for its data type"),
    "data_range 0": (lambda m: m.peak_signal_noise_ratio(np.zeros((3, 3)), np.ones((3, 3)),
                                                         data_range=0),
                     ValueError, "data_range must be a finite number above 0"),
    "shapes differ": (lambda m: m.mean_squared_error(np.zeros((3, 3)), np.zeros((3, 2))),
                      ValueError, "same shape"),
    "no pixels": (lambda m: m.normalized_root_mse(np.zeros((0, 3)), np.zeros((0, 3))),
                  ValueError, "no pixels"),
    "unknown normalization": (lambda m: m.normalized_root_mse(np.ones((3, 3)), np.ones((3, 3)),
                                                              normalization="max"),
                              ValueError, "'euclidean', 'min-max' or 'mean'"),
    "complex": (lambda m: m.mean_squared_error(np.zeros((3, 3), complex), np.zeros((3, 3))),
                TypeError, "real dtype"),
}


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_bad_arguments_raise(case):
    call, error, message = case
    with pytest.raises(error, match=message):
        call(morvane.metrics)


def test_normalization_is_case_blind_and_a_zero_one_warns():
    a, b = np.arange(12.0).reshape(3, 4), np.arange(12.0).reshape(3, 4) + 1
    assert (morvane.metrics.normalized_root_mse(a, b, normalization="Min-Max")
            == morvane.metrics.normalized_root_mse(a, b, normalization="min-max"))
    with pytest.warns(RuntimeWarning, match="normalization of image_true is 0"):
        assert morvane.metrics.normalized_root_mse(np.zeros((3, 4)), b) == np.inf


@pytest.mark.parametrize("scale", [1e-170, 1e170])
def test_scores_do_not_depend_on_the_unit_where_scikit_image_overflows(rng, scale):
    """Squares of float64 differences overflow or fall below the normal floats:
    the ratios are still those of the same images in units of 1."""
    a, b = rng.random((40, 30)), rng.random((40, 30))
    m = morvane.metrics
    # Logarithms of numbers near 1e170 carry absolute errors near 1e-13 dB.
    np.testing.assert_allclose(m.peak_signal_noise_ratio(a * scale, b * scale, data_range=scale),
                               m.peak_signal_noise_ratio(a, b, data_range=1.0), rtol=1e-12)
    for normalization in NORMALIZATIONS:
        np.testing.assert_allclose(m.normalized_root_mse(a * scale, b * scale,
                                                         normalization=normalization),
                                   m.normalized_root_mse(a, b, normalization=normalization),
                                   rtol=1e-14)


def test_differences_beyond_the_largest_float_are_measured(rng):
    """Samples of +-1.5e308 differ by more than the largest float: the ratios
    are those of the same images in units of 1, not inf."""
    scale = 1e308
    a = rng.random((40, 30)) + 0.5
    m = morvane.metrics
    np.testing.assert_allclose(m.peak_signal_noise_ratio(a * scale, -a * scale, data_range=scale),
                               m.peak_signal_noise_ratio(a, -a, data_range=1.0), rtol=1e-12)
    # The sums behind the mean, and the span of samples of both signs, lie
    # beyond the floats too.
    signs = np.where(rng.random(a.shape) < 0.5, -1.0, 1.0)
    for normalization in NORMALIZATIONS:
        for image_true in (a, a * signs):
            np.testing.assert_allclose(m.normalized_root_mse(image_true * scale, -a * scale,
                                                             normalization=normalization),
                                       m.normalized_root_mse(image_true, -a,
                                                             normalization=normalization),
                                       rtol=1e-14)


def test_float32_images_are_computed_in_float64(rng):
    """scikit-image differences float32 images in float32 (relative errors near
    1e-7); these are the float64 values of the same samples."""
    a = rng.random((60, 50), dtype=np.float32) + np.float32(100)
    b = a + rng.normal(0, 1e-3, a.shape).astype(np.float32)
    expected = exact_mse(a.astype(np.float64), b.astype(np.float64))
    assert morvane.metrics.mean_squared_error(a, b) == pytest.approx(expected, rel=1e-15)
