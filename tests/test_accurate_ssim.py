"""The float64 SSIM path: `ssim_plane_means` and the default precision of
`morvane.ssim` and `morvane.ms_ssim`.

The oracle is ssim_reference, a float64 evaluation of the definition that
takes every variance from the deviations of its own window; the cases are the
inputs on which float32 moments cancel (bright, flat or offset data,
constants, 16-bit data near the top of its range). The row kernels of every
vector path are held to the bits of the portable ones by a native driver,
and the whole path to the same bits on every SIMD path and team size.
"""

import hashlib
import re
import shutil
import subprocess
import tracemalloc
import warnings

import numpy as np
import pytest
from skimage import data

import morvane
import ssim_reference as reference
from conftest import (KERNELS, REPO_ROOT, SIMD_PATHS, at_byte_offset, compiled_entries,
                      cpu_supports, no_warnings, results_on_simd_path)
from morvane.structural import ssim as ssim_module

TOLERANCE = 1e-6


# --- the hard cases ---------------------------------------------------------------

def _rng():
    return np.random.default_rng(20261213)


def camera():
    """A 72 x 88 detail of the camera photograph in [0, 1] and a noisy copy."""
    image = data.camera()[200:272, 180:268] / 255.0
    return image, np.clip(image + _rng().normal(0.0, 0.1, image.shape), 0.0, 1.0)


def offset_camera(first_offset, second_offset=None, dtype=np.float64):
    a, b = camera()
    second_offset = first_offset if second_offset is None else second_offset
    return (a + first_offset).astype(dtype), (b + second_offset).astype(dtype), {"data_range": 1}


def uint16_near_the_top():
    rng = _rng()
    a = (60000 + rng.integers(0, 400, (64, 70))).astype(np.uint16)
    b = (a.astype(np.int64) + rng.integers(-4, 5, a.shape)).astype(np.uint16)
    return a, b, {"data_range": 65535, "k2": 1e-4}


def constants():
    return np.full((40, 45), 230, np.uint8), np.full((40, 45), 245, np.uint8), {}


def noisy_horse():
    horse = (~data.horse()[100:180, 120:220]).astype(np.uint8) * 255
    noise = _rng().normal(0, 12, horse.shape)
    return horse, np.clip(horse + noise, 0, 255).astype(np.uint8), {}


def bright_moon():
    moon = data.moon()[200:280, 220:300]
    bright = np.clip(moon * 0.2 + 200, 0, 255).astype(np.uint8)
    return moon, bright, {}


def colour_batch():
    photo = data.astronaut()[100:148, 150:210]
    rng = _rng()
    a = np.stack([photo, photo[::-1]])  # (2, H, W, 3)
    b = np.clip(a + rng.normal(0, 15, a.shape), 0, 255).astype(np.uint8)
    return a, b, {"channel_axis": -1}


def int16_signed_data():
    a, b = camera()
    return ((a - 0.5) * 60000).astype(np.int16), ((b - 0.5) * 60000).astype(np.int16), {
        "data_range": 65535}


def far_beyond_the_range():
    # Window moments of 1e160 units in a data range of 1: the products of the
    # terms' denominators, not the denominators themselves, overflow where
    # the photograph has contrast, and nowhere else.
    a, b = camera()
    return a * 1e80, b * 1e80, {"data_range": 1, "gaussian_weights": False}


def uint16_photo_uniform_window():
    a, b = camera()
    return ((a * 65535).astype(np.uint16), (b * 65535).astype(np.uint16),
            {"data_range": 65535, "gaussian_weights": False, "win_size": 11})


def zeros_with_tiny_constants():
    # c1 and c2 so small that the product of the terms' denominators is
    # below the doubles on flat black: each quotient on its own is 1.
    zeros = np.zeros((30, 40), np.uint8)
    return zeros, zeros.copy(), {"gaussian_weights": False, "k1": 1e-100, "k2": 1e-100}


SSIM_CASES = {
    "camera + 100": lambda: offset_camera(100),
    "camera + 1e4": lambda: offset_camera(1e4),
    "camera + 1e6": lambda: offset_camera(1e6),
    "camera + 1e6 and - 1e6": lambda: offset_camera(1e6, -1e6),
    "float32 camera + 1e3": lambda: offset_camera(1e3, dtype=np.float32),
    "uint16 near the top, k2 = 1e-4": uint16_near_the_top,
    "constants 230 and 245": constants,
    "horse silhouette and noise": noisy_horse,
    "moon and a bright low-contrast copy": bright_moon,
    "colour batch": colour_batch,
    "int16 data": int16_signed_data,
    "1e80 in a range of 1, uniform window": far_beyond_the_range,
    "uint16 photograph, uniform 11 x 11 window": uint16_photo_uniform_window,
    "zeros, k1 = k2 = 1e-100, uniform window": zeros_with_tiny_constants,
}


def ms_photo():
    """An odd-sized 170 x 181 photograph and a darker noisy copy, for 5 scales."""
    photo = (data.camera()[150:320, 150:331]).astype(np.uint8)
    noise = _rng().normal(0, 10, photo.shape)
    return photo, np.clip(photo * 0.8 + 30 + noise, 0, 255).astype(np.uint8), {}


def ms_offset_camera():
    image = data.camera()[100:200, 100:190] / 255.0
    noisy = np.clip(image + _rng().normal(0.0, 0.1, image.shape), 0.0, 1.0)
    return image + 1e4, noisy + 1e4, {"data_range": 1, "weights": (0.3, 0.3, 0.4)}


def ms_colour_batch():
    photo = data.astronaut()[:170, :165]
    a = np.stack([photo, photo[:, ::-1]])
    b = np.clip(a * 0.9 + _rng().normal(0, 10, a.shape), 0, 255).astype(np.uint8)
    return a, b, {"channel_axis": 3}


MS_SSIM_CASES = {
    "photo, 5 scales of odd sizes": ms_photo,
    "camera + 1e4, 3 scales": ms_offset_camera,
    "colour batch, 5 scales": ms_colour_batch,
    "uint16 near the top, 2 scales": lambda: (*uint16_near_the_top()[:2], {
        "data_range": 65535, "k2": 1e-4, "weights": (0.5, 0.5), "win_size": 7}),
}

METRICS = {"ssim": (morvane.ssim, reference.ssim, SSIM_CASES),
           "ms_ssim": (morvane.ms_ssim, reference.ms_ssim, MS_SSIM_CASES)}
ALL_CASES = [(metric, case) for metric, (_, _, cases) in METRICS.items() for case in cases]


def reference_score(metric, case):
    _, oracle, cases = METRICS[metric]
    a, b, keywords = cases[case]()
    data_range = keywords.get("data_range", 255)
    return oracle(a, b, **{**keywords, "data_range": data_range})


def morvane_score(metric, case, **extra):
    function, _, cases = METRICS[metric]
    a, b, keywords = cases[case]()
    return function(a, b, **keywords, **extra)


@pytest.mark.parametrize("metric, case", ALL_CASES)
def test_scores_agree_with_the_float64_reference(metric, case):
    score = np.asarray(morvane_score(metric, case))
    assert np.all(np.abs(score - reference_score(metric, case)) <= TOLERANCE)
    assert np.all(score <= 1.0)


def test_the_float32_path_fails_where_the_float64_path_holds():
    # The reason for the float64 path: on offset data float32 moments cancel.
    a, b, keywords = offset_camera(1e4)
    expected = reference.ssim(a, b, 1.0)
    with pytest.warns(RuntimeWarning, match="precision='float32'"):
        assert abs(morvane.ssim(a, b, **keywords, precision="float32") - expected) > 0.1
    assert abs(morvane.ssim(a, b, **keywords) - expected) <= TOLERANCE


def int32_near_the_top():
    """Random int32 images of range 255 just below 2**31, on which the
    float32 path's moments cancel to scores of -1e9."""
    rng = _rng()
    return tuple(rng.integers(2**31 - 256, 2**31, (48, 48)).astype(np.int32) for _ in "ab")


# case -> (make the images, what the warning says)
FLOAT32_WARNINGS = {
    "ssim far outside [-1, 1]": (lambda: morvane.ssim(*int32_near_the_top(), data_range=255,
                                                      precision="float32"),
                                 r"scores outside \[-1, 1\]"),
    "ms_ssim of a factor above 1": (lambda: morvane.ms_ssim(*int32_near_the_top(),
                                                            data_range=255, win_size=7,
                                                            weights=(0.5, 0.5),
                                                            precision="float32"),
                                    r"scores outside \[-1, 1\]"),
    "offset 8 times the range": (lambda: morvane.ssim(*offset_camera(8)[:2], data_range=1.0,
                                                      precision="float32"),
                                 "samples beyond 4 times data_range"),
    "samples beyond float32": (lambda: morvane.ssim(*camera(), data_range=1e-39,
                                                    precision="float32"),
                               "samples beyond 4 times data_range"),
}


@pytest.mark.parametrize("case", FLOAT32_WARNINGS.values(), ids=FLOAT32_WARNINGS.keys())
def test_the_float32_path_warns_where_its_scores_are_meaningless(case):
    call, message = case
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    float32_warnings = [w for w in caught if "precision='float32'" in str(w.message)]
    assert len(float32_warnings) == 1
    assert re.search(message, str(float32_warnings[0].message))
    assert "precision='float64'" in str(float32_warnings[0].message)
    assert float32_warnings[0].filename == __file__


@pytest.mark.parametrize("case", ["horse silhouette and noise", "uint16 near the top, k2 = 1e-4",
                                  "int16 data", "colour batch"])
def test_the_float32_path_is_quiet_on_data_within_its_range(case):
    a, b, keywords = SSIM_CASES[case]()
    with no_warnings():
        morvane.ssim(a, b, **keywords, precision="float32")
        morvane.ms_ssim(a, b, **keywords, win_size=5, weights=(0.5, 0.5), precision="float32")


# --- one result on every path and team size -----------------------------------------

def map_digest(case, num_threads):
    """The SHA-256 of the bits of the SSIM map of an SSIM case."""
    _, ssim_map = morvane_score("ssim", case, full=True, num_threads=num_threads)
    return hashlib.sha256(ssim_map.tobytes()).hexdigest()


PATH_RUN = """
import json
import numpy as np
from morvane import _kernels
from test_accurate_ssim import ALL_CASES, SSIM_CASES, map_digest, morvane_score
results = {f"{metric}: {case}": [
    np.asarray(morvane_score(metric, case, num_threads=threads)).ravel().tolist()
    for threads in (1, 2)] for metric, case in ALL_CASES}
results.update({f"map: {case}": [map_digest(case, threads) for threads in (1, 2)]
                for case in SSIM_CASES})
print(json.dumps({"path": _kernels.__simd_path__, "results": results}))
"""


@pytest.fixture(scope="module")
def scores_here():
    scores = {f"{metric}: {case}": np.asarray(morvane_score(metric, case, num_threads=1))
              .ravel().tolist() for metric, case in ALL_CASES}
    scores.update({f"map: {case}": map_digest(case, 1) for case in SSIM_CASES})
    return scores


@pytest.mark.parametrize("path", SIMD_PATHS)
def test_every_simd_path_and_team_size_gives_the_same_bits(path, scores_here):
    run = results_on_simd_path(path, PATH_RUN)
    for name, per_team in run.items():
        for scores in per_team:
            assert scores == scores_here[name], name


@pytest.mark.parametrize("shape, keywords", [
    ((5, 40, 43), {"weights": (0.5, 0.3, 0.2), "win_size": 7}),
    # Tall planes: a thread with a pair of its own keeps rings of halved rows
    # shorter than the planes at the first two scales.
    ((5, 420, 40), {"weights": (0.4, 0.3, 0.2, 0.1), "win_size": 5}),
])
def test_ms_ssim_gives_the_same_bits_however_the_pairs_fall_to_the_team(shape, keywords):
    # 5 pairs: on 2 or 3 threads some pairs fall to one thread each and the
    # last ones are shared by the team, on 5 each has its own, on 8 all are
    # shared.
    rng = _rng()
    a = rng.integers(0, 256, shape).astype(np.uint8)
    b = np.clip(a + rng.normal(0, 20, a.shape), 0, 255).astype(np.uint8)
    scores = [morvane.ms_ssim(a, b, **keywords, num_threads=threads)
              for threads in (1, 2, 3, 5, 8)]
    for score in scores[1:]:
        np.testing.assert_array_equal(score, scores[0])
    expected = [reference.ms_ssim(x, y, 255, **keywords) for x, y in zip(a, b)]
    np.testing.assert_allclose(scores[0], expected, rtol=0, atol=TOLERANCE)


# --- the SSIM map -------------------------------------------------------------------

@pytest.mark.parametrize("case", SSIM_CASES)
def test_the_map_agrees_with_the_float64_reference_and_holds_the_score(case):
    a, b, keywords = SSIM_CASES[case]()
    score, ssim_map = morvane.ssim(a, b, **keywords, full=True)
    expected = reference.ssim_map(a, b, **{"data_range": 255, **keywords})
    assert ssim_map.shape == expected.shape and ssim_map.dtype == np.float64
    assert np.max(np.abs(ssim_map - expected)) <= TOLERANCE
    # The same passes: the score is the one without the map, bit for bit,
    # and the map's mean up to the order of the additions.
    np.testing.assert_array_equal(score, morvane.ssim(a, b, **keywords))
    channels = keywords.get("channel_axis")
    spatial = (-3, -2) if channels is not None else (-2, -1)
    means = ssim_map.mean(axis=spatial)
    np.testing.assert_allclose(score, means if channels is None else means.mean(axis=-1),
                               rtol=0, atol=1e-14)


@pytest.mark.parametrize("shape, win_size", [
    # Bands of 32 rows with a short last block, columns beyond a chunk of 64
    # and not a multiple of any vector; the unrolled windows and any other.
    ((3, 75, 141), 7),
    ((3, 75, 141), 11),
    ((2, 37, 9), 3),
    ((1, 11, 11), 11),
])
def test_the_map_is_the_same_for_every_team_size(shape, win_size):
    rng = _rng()
    a = rng.integers(0, 256, shape).astype(np.uint8)
    b = np.clip(a + rng.normal(0, 20, a.shape), 0, 255).astype(np.uint8)
    maps = [morvane.ssim(a, b, win_size=win_size, full=True, num_threads=threads)[1]
            for threads in (1, 2, 3, 8)]
    for ssim_map in maps[1:]:
        np.testing.assert_array_equal(ssim_map, maps[0])
    expected = reference.ssim_map(a, b, 255, win_size=win_size)
    np.testing.assert_allclose(maps[0], expected, rtol=0, atol=TOLERANCE)


@pytest.mark.parametrize("shape, channel_axis, map_shape", [
    ((30, 40), None, (20, 30)),
    ((2, 5, 30, 40), None, (2, 5, 20, 30)),
    ((30, 40, 3), -1, (20, 30, 3)),
    ((3, 30, 40), 0, (3, 20, 30)),
    ((2, 30, 3, 40), 2, (2, 20, 3, 30)),
    ((0, 30, 40), None, (0, 20, 30)),
])
def test_the_map_lays_out_its_axes_as_the_images_do(shape, channel_axis, map_shape):
    rng = _rng()
    a = rng.integers(0, 256, shape).astype(np.uint8)
    b = rng.integers(0, 256, shape).astype(np.uint8)
    score, ssim_map = morvane.ssim(a, b, channel_axis=channel_axis, full=True)
    assert ssim_map.shape == map_shape
    # Each channel's map is that channel's own.
    if channel_axis is not None and a.size:
        first = np.take(a, [1], axis=channel_axis), np.take(b, [1], axis=channel_axis)
        np.testing.assert_array_equal(
            np.take(ssim_map, [1], axis=channel_axis),
            morvane.ssim(*first, channel_axis=channel_axis, full=True)[1])


def test_the_map_needs_the_float64_path():
    a, b, _ = constants()
    with pytest.raises(ValueError, match="full=True needs precision='float64'"):
        morvane.ssim(a, b, precision="float32", full=True)


def test_the_map_takes_its_own_memory_and_a_few_rows():
    # Sixteen pairs of 192 x 192 bytes: their maps take 4.3 MiB; rows of
    # the whole batch, or float64 copies of it, would take several more.
    images = _rng().integers(0, 256, (2, 16, 192, 192)).astype(np.uint8)
    morvane.ssim(images[0, :1], images[1, :1], full=True, num_threads=2)
    tracemalloc.start()
    _, ssim_map = morvane.ssim(images[0], images[1], full=True, num_threads=2)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < ssim_map.nbytes + 2**20


def test_a_map_is_never_written_while_a_view_of_it_lives_and_its_memory_serves_after():
    """The maps' memory is taken again once no view of a map is left, and
    only then: a view that outlives its map keeps its values through later
    calls with maps of the same size."""
    rng = _rng()
    a, b = (rng.integers(0, 256, (2, 40, 50)).astype(np.uint8) for _ in range(2))
    _, first = morvane.ssim(a, b, full=True)
    kept = first[1, 3:]
    expected = kept.copy()
    address = first.__array_interface__["data"][0]
    del first
    for shift in range(1, 4):
        _, later = morvane.ssim(np.roll(a, shift), b, full=True)
        assert later.__array_interface__["data"][0] != address
        np.testing.assert_array_equal(kept, expected)
    del later
    del kept  # the last memory freed: the one taken next
    _, again = morvane.ssim(b, a, full=True)
    assert again.__array_interface__["data"][0] == address


# --- window choices -------------------------------------------------------------------

WINDOW_OPTIONS = {
    "uniform": {"gaussian_weights": False},
    "sample covariance": {"use_sample_covariance": True},
    "uniform 5 x 5, sample covariance": {"gaussian_weights": False, "win_size": 5,
                                         "use_sample_covariance": True},
}
WINDOW_CASES = [(metric, case, option) for metric, case in ALL_CASES
                for option in WINDOW_OPTIONS
                if metric == "ssim" or case != "uint16 near the top, 2 scales"]


@pytest.mark.parametrize("metric, case, option", WINDOW_CASES)
def test_window_choices_agree_with_the_float64_reference(metric, case, option):
    function, oracle, cases = METRICS[metric]
    a, b, keywords = cases[case]()
    keywords = {**keywords, **WINDOW_OPTIONS[option]}
    expected = oracle(a, b, **{"data_range": 255, **keywords})
    score = np.asarray(function(a, b, **keywords))
    assert np.all(np.abs(score - expected) <= TOLERANCE)
    if metric == "ssim":
        _, ssim_map = function(a, b, **keywords, full=True)
        expected_map = reference.ssim_map(a, b, **{"data_range": 255, **keywords})
        assert np.max(np.abs(ssim_map - expected_map)) <= TOLERANCE


@pytest.mark.parametrize("channel_axis", [None, -1])
def test_the_uniform_window_with_sample_covariance_gives_scikit_images_default(channel_axis):
    from skimage.metrics import structural_similarity

    a, b, _ = colour_batch()
    a, b = a[0], b[0]
    if channel_axis is None:
        a, b = a[..., 0], b[..., 0]
    expected = structural_similarity(a, b, data_range=255, channel_axis=channel_axis)
    score = morvane.ssim(a, b, gaussian_weights=False, use_sample_covariance=True,
                         channel_axis=channel_axis)
    assert score == pytest.approx(expected, abs=1e-10)


@pytest.mark.parametrize("option", WINDOW_OPTIONS)
def test_the_float32_path_takes_the_window_choices(option):
    # To the float32 path's accuracy (its error here is 5.5e-5 with the
    # default window); the choices change the score by 2e-3 to 1.5e-2. A
    # uniform window's float32 taps are 1 / n within 2**-25 each.
    a, b, _ = noisy_horse()
    expected = reference.ssim(a, b, 255, **WINDOW_OPTIONS[option])
    score = morvane.ssim(a, b, **WINDOW_OPTIONS[option], precision="float32")
    assert score == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("keywords, error, message", [
    ({"use_sample_covariance": True, "win_size": 1}, ValueError,
     "use_sample_covariance=True needs a window of more than one pixel, got win_size=1."),
    ({"gaussian_weights": "no"}, TypeError, "gaussian_weights must be True or False, got 'no'."),
    ({"use_sample_covariance": 1}, TypeError,
     "use_sample_covariance must be True or False, got 1."),
    ({"full": None}, TypeError, "full must be True or False, got None."),
])
def test_window_choices_are_checked(keywords, error, message):
    a, b, _ = constants()
    with pytest.raises(error, match=re.escape(message)):
        morvane.ssim(a, b, **keywords)


# --- the row kernels of each path, against the portable ones ------------------------

# The units and flags of the build (meson.build).
KERNEL_UNITS = {"baseline": [], "avx2": ["-mavx2", "-mfma"],
                "avx512": ["-mavx512f", "-mavx512bw", "-mavx512vl", "-mfma"]}
ROW_KERNELS = ("block", "halve and mean")


@pytest.fixture(scope="module")
def row_kernel_report(tmp_path_factory):
    """{(path, kernel): "ok" or the first differing case}, from the native driver."""
    if shutil.which("g++") is None:
        pytest.skip("g++ is needed to build the row-kernel driver")
    build = tmp_path_factory.mktemp("accurate_rows")
    kernels = REPO_ROOT / "morvane/structural/_kernel/kernels"
    # The flags of the build that matter to the bits.
    common = ["g++", "-std=c++17", "-O3", "-ffp-contract=off", "-fno-fast-math", f"-I{REPO_ROOT}"]
    objects = []
    for unit, flags in KERNEL_UNITS.items():
        target = build / f"{unit}.o"
        subprocess.run([*common, *flags, "-c", str(kernels / f"accurate_rows_{unit}.cpp"),
                        "-o", str(target)], check=True)
        objects.append(str(target))
    driver = build / "accurate_rows_driver"
    subprocess.run([*common, str(REPO_ROOT / "tests/native/accurate_rows_driver.cpp"), *objects,
                    "-o", str(driver)], check=True)
    output = subprocess.run([str(driver)], capture_output=True, text=True, check=True).stdout
    return {(path, kernel): result for path, kernel, result in
            (re.fullmatch(r"(\S+) (.+) (ok|differs at .*)", line).groups()
             for line in output.splitlines())}


@pytest.mark.parametrize("kernel", ROW_KERNELS)
@pytest.mark.parametrize("path", ["baseline", "avx2", "avx512"])
def test_each_vector_path_gives_the_portable_bits(row_kernel_report, path, kernel):
    if not cpu_supports(path):
        pytest.skip(f"this processor cannot run the {path} kernels")
    assert row_kernel_report[path, kernel] == "ok"


# --- ssim_plane_means itself -----------------------------------------------------------

@pytest.fixture(scope="module")
def plane_means(kernels_module):
    return kernels_module.ssim_plane_means


def means_arguments(planes1=None, planes2=None, **changes):
    rng = _rng()
    if planes1 is None:
        planes1 = rng.integers(0, 256, (3, 30, 34)).astype(np.uint8)
    if planes2 is None:
        planes2 = rng.integers(0, 256, planes1.shape).astype(np.uint8)
    arguments = {"planes1": planes1, "planes2": planes2,
                 "taps": reference.gaussian_taps(7, 1.5), "c1": 1e-4, "c2": 9e-4,
                 "unit_scale": 2.0**-8, "scale_count": 2, "num_threads": 1}
    return {**arguments, **changes}


def test_plane_means_match_the_reference_at_every_scale(plane_means):
    arguments = means_arguments()
    mean_ssim, mean_cs = plane_means(**arguments)
    assert mean_ssim.shape == mean_cs.shape == (2, 3)
    taps = arguments["taps"]
    for n in range(3):
        x = arguments["planes1"][n] * arguments["unit_scale"]
        y = arguments["planes2"][n] * arguments["unit_scale"]
        for scale in range(2):
            if scale:
                x, y = reference.halve(x), reference.halve(y)
            expected = reference._map_means(x, y, taps, arguments["c1"], arguments["c2"])
            assert mean_ssim[scale, n] == pytest.approx(expected[0], abs=1e-13)
            assert mean_cs[scale, n] == pytest.approx(expected[1], abs=1e-13)


def _sample_types():
    values = _rng().integers(0, 128, (2, 2, 25, 27))
    return {np.dtype(t).name: values.astype(t)
            for t in (np.uint8, np.int8, np.uint16, np.int16, np.float32, np.float64)}


def test_every_sample_type_gives_the_bits_of_the_same_values(plane_means):
    results = [plane_means(**means_arguments(*pair)) for pair in _sample_types().values()]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])


@pytest.mark.parametrize("dtype, unit_scale", [
    (np.uint8, 2.0**-8), (np.int8, 2.0**-8), (np.uint16, 2.0**-16), (np.int16, 2.0**-16),
    # Samples far beyond the data range, whose window sums are not exact:
    # they are summed anew at every position, as float64 samples are.
    (np.uint16, 1.0),
])
@pytest.mark.parametrize("win_size", [1, 3, 7, 41])
def test_uniform_windows_give_the_bits_of_the_same_values_in_float64(kernels_module, dtype,
                                                                     unit_scale, win_size):
    # Uniform windows over integers run their sums from one position to the
    # next, exactly; float64 samples sum every window anew. 75 rows make
    # three bands, 600 columns three chunks of them.
    info = np.iinfo(dtype)
    planes1 = _rng().integers(info.min, info.max, (2, 75, 600), endpoint=True).astype(dtype)
    planes2 = np.roll(planes1, 5, axis=-1) // 3 + planes1 // 2
    taps = np.full(win_size, 1 / win_size)
    maps = np.empty((2, 76 - win_size, 601 - win_size))
    for num_threads in (1, 3):
        results = []
        for planes in ((planes1, planes2), (planes1.astype(float), planes2.astype(float))):
            arguments = means_arguments(*planes, taps=taps, unit_scale=unit_scale,
                                        scale_count=1, num_threads=num_threads)
            means = kernels_module.ssim_plane_means(**arguments)
            del arguments["scale_count"]
            kernels_module.ssim_plane_maps(**arguments, maps=maps)
            results.append((*means, maps.copy()))
        for ours, float64 in zip(*results, strict=True):
            np.testing.assert_array_equal(ours, float64)


def _unaligned_float64(shape, column_bytes):
    """float64 planes at an odd address, columns `column_bytes` apart."""
    rows, columns = shape[-2:]
    buffer = np.zeros(1 + shape[0] * rows * columns * column_bytes, np.uint8)
    view = np.ndarray(shape, np.float64, buffer, offset=1,
                      strides=(rows * columns * column_bytes, columns * column_bytes,
                               column_bytes))
    view[...] = _rng().integers(0, 256, shape)
    return view


def _layouts():
    """Strided views of planes, each with the contiguous copy it must match."""
    rng = _rng()
    wide = rng.integers(0, 256, (2, 2, 40, 60)).astype(np.uint8)
    channel_last = rng.integers(0, 256, (30, 34, 3)).astype(np.uint8)
    records = np.zeros(3, dtype=[("id", "u1"), ("image", "<f8", (30, 34))])
    records["image"] = rng.integers(0, 256, (3, 30, 34))
    return {
        "channels last": np.moveaxis(channel_last, -1, 0),
        "every other column": wide[0, :, :, ::2],
        "rows and columns reversed": wide[1, :, ::-1, ::-1],
        "planes of a 4-d batch": wide[:, 1],
        "unaligned float64 fields of records": records["image"],
        "float64 samples 9 bytes apart": _unaligned_float64((2, 30, 34), 9),
    }


@pytest.mark.parametrize("layout", _layouts())
def test_strided_planes_give_the_bits_of_contiguous_ones(plane_means, layout):
    view = _layouts()[layout]
    other = np.roll(view, 3, axis=-1)
    expected = plane_means(**means_arguments(np.ascontiguousarray(view),
                                             np.ascontiguousarray(other)))
    np.testing.assert_array_equal(plane_means(**means_arguments(view, other)), expected)


@pytest.mark.parametrize("channels, dtype", [(1, np.uint8), (2, np.uint8), (3, np.uint8),
                                             (4, np.int16), (3, np.float32)])
@pytest.mark.parametrize("scale_count, num_threads", [(1, 1), (1, 3), (2, 1)])
def test_interleaved_channels_give_the_bits_of_separate_planes(plane_means, channels, dtype,
                                                               scale_count, num_threads):
    # Both images (H, W, C), as photographs come: the kernels read every C-th
    # sample of both rows at once, over more columns than they centre at once,
    # and at one scale the team takes band b of every channel before band
    # b + 1. 75 rows make three bands, two of them partly filled.
    rng = _rng()
    first = rng.integers(0, 256, (75, 600, channels)).astype(dtype)
    second = np.roll(first, 3, axis=1) // 2 + 20
    views = [np.moveaxis(image, -1, 0) for image in (first, second)]
    keywords = {"scale_count": scale_count, "num_threads": num_threads}
    expected = plane_means(**means_arguments(*map(np.ascontiguousarray, views),
                                             scale_count=scale_count, num_threads=1))
    np.testing.assert_array_equal(plane_means(**means_arguments(*views, **keywords)), expected)


def test_a_uniform_window_with_sample_covariance_is_scikit_images_default(plane_means):
    # scikit-image's default: a 7 x 7 uniform window, variances and covariance
    # scaled by n / (n - 1). Only cs holds them, so c2 (n - 1) / n in its place
    # gives the same scores: the kernel takes any symmetric taps.
    from skimage.metrics import structural_similarity

    a, b = camera()
    a, b = (a * 255).astype(np.uint8), (b * 255).astype(np.uint8)
    scale, n = 2.0**-8, 49
    mean_ssim, _ = plane_means(**means_arguments(
        a[None], b[None], taps=np.full(7, 1 / 7), c1=(0.01 * 255 * scale) ** 2,
        c2=(0.03 * 255 * scale) ** 2 * (n - 1) / n, unit_scale=scale, scale_count=1))
    assert mean_ssim[0, 0] == pytest.approx(structural_similarity(a, b, data_range=255),
                                            abs=1e-10)


def test_identical_planes_score_exactly_one(plane_means):
    planes = _rng().normal(1e6, 1.0, (2, 31, 33))
    mean_ssim, mean_cs = plane_means(**means_arguments(planes, planes.copy(), unit_scale=2.0**-1))
    assert np.all(mean_ssim == 1.0) and np.all(mean_cs == 1.0)


def test_an_empty_batch_gives_empty_means(plane_means):
    empty = np.zeros((0, 20, 20), np.uint8)
    mean_ssim, mean_cs = plane_means(**means_arguments(empty, empty))
    assert mean_ssim.shape == mean_cs.shape == (2, 0)


ENTRY = (KERNELS + ".ssim_plane_means", "morvane/structural/_kernel/ssim_plane_means.cpp")
UINT8_PLANES = np.zeros((1, 20, 20), np.uint8)

ARGUMENT_ERRORS = {
    "shapes differ": ({"planes2": np.zeros((1, 20, 21), np.uint8), "planes1": UINT8_PLANES},
                      ValueError, "must have the same shape, got (1, 20, 20) vs (1, 20, 21)"),
    "sample types differ": ({"planes1": UINT8_PLANES, "planes2": UINT8_PLANES.astype(np.int8)},
                            ValueError, "the same sample type"),
    "int32 samples": ({"planes1": UINT8_PLANES.astype(np.int32)}, ValueError,
                      "expected one of 'const unsigned char', 'const signed char', 'const "
                      "unsigned short', 'const short', 'const float', 'const double' but got "
                      "format b'i'"),
    "planes of rank 2": ({"planes1": np.zeros((20, 20), np.uint8)}, ValueError,
                         "wrong number of dimensions (expected 3, got 2)"),
    "planes not a buffer": ({"planes2": [[[0]]]}, TypeError, "bytes-like object is required"),
    "an even number of taps": ({"taps": np.full(4, 0.25)}, ValueError, "odd number of symmetric"),
    "asymmetric taps": ({"taps": np.array([0.2, 0.5, 0.3])}, ValueError,
                        "odd number of symmetric"),
    "float32 taps": ({"taps": np.full(3, 1 / 3, np.float32)}, ValueError, "'const double'"),
    "no scales": ({"scale_count": 0}, ValueError, "scale_count must be at least 1"),
    "window beyond the last scale": ({"scale_count": 3, "planes1": UINT8_PLANES,
                                      "planes2": UINT8_PLANES}, ValueError,
                                     "Planes of size 20x20 are smaller than the 7x7 window "
                                     "at scale 3"),
    "planes of 2**31 x 2**31 pixels": (
        {"planes1": np.broadcast_to(np.uint8(0), (1, 2**31, 2**31)),
         "planes2": np.broadcast_to(np.uint8(0), (1, 2**31, 2**31))},
        ValueError, "Planes of size 2147483648x2147483648 are too large."),
    "c1 not a number": ({"c1": "0.1"}, TypeError, "must be real number"),
    "scales beyond 32 bits": ({"scale_count": 2**31}, OverflowError, "too large"),
}


@pytest.mark.parametrize("error", ARGUMENT_ERRORS)
def test_argument_errors(plane_means, error):
    changes, error_type, message = ARGUMENT_ERRORS[error]
    with pytest.raises(error_type) as info:
        plane_means(**means_arguments(**changes))
    assert message in str(info.value)
    # One entry, naming the function and the line of its failing step.
    [(name, path, line)] = compiled_entries(info.value)
    assert (name, path) == ENTRY and line > 0



MAPS_ENTRY = (KERNELS + ".ssim_plane_maps", "morvane/structural/_kernel/ssim_plane_means.cpp")
def _read_only(array):
    array.flags.writeable = False
    return array


MAP_ERRORS = {
    "another shape": (np.zeros((3, 24, 27)), ValueError,
                      "maps must have the shape (3, 24, 28) of the planes' maps, got (3, 24, 27)"),
    "read-only": (_read_only(np.zeros((3, 24, 28))), ValueError, "read-only"),
    "float32": (np.zeros((3, 24, 28), np.float32), ValueError, "'double'"),
    "not contiguous": (np.zeros((3, 24, 56))[:, :, ::2], ValueError, "contiguous"),
}


@pytest.mark.parametrize("error", MAP_ERRORS)
def test_the_maps_given_to_fill_are_checked(kernels_module, error):
    maps, error_type, message = MAP_ERRORS[error]
    arguments = means_arguments()
    del arguments["scale_count"]
    with pytest.raises(error_type) as info:
        kernels_module.ssim_plane_maps(**arguments, maps=maps)
    assert message in str(info.value)
    [(name, path, line)] = compiled_entries(info.value)
    assert (name, path) == MAPS_ENTRY and line > 0

# --- the Python API ---------------------------------------------------------------------

def test_precision_is_checked_and_named():
    a, b, _ = constants()
    with pytest.raises(ValueError, match="precision must be one of 'float64', 'float32', "
                                         "got 'double'"):
        morvane.ssim(a, b, precision="double")


def test_float32_precision_is_the_float32_kernel(structure_module):
    a, b = camera()
    a, b = (a * 255).astype(np.uint8), (b * 255).astype(np.uint8)
    window = ssim_module.gaussian_window(11, 1.5)
    scale = np.float32(2.0**-8)
    sum_ssim, _ = structure_module.ssim_plane_sums(
        (a * scale)[None], (b * scale)[None], window, (0.01 * 255 / 256) ** 2,
        (0.03 * 255 / 256) ** 2, 1)
    expected = sum_ssim[0] / ((a.shape[0] - 10) * (a.shape[1] - 10))
    assert morvane.ssim(a, b, precision="float32", num_threads=1) == expected


@pytest.mark.parametrize("precision", ["float64", "float32"])
@pytest.mark.parametrize("dtype, data_range", [
    (np.float64, 1e308), (np.float64, 1e-300),
    # a subnormal range, whose unit 2**1029 is beyond the floats
    (np.float64, 1e-310),
    # units beyond float32 (2**130, 2**-997) for samples read as float32 or
    # not read as float64: once nan, as float32 compared them with themselves
    (np.float32, 1e-39), (">f8", 1e300),
], ids=["1e308", "1e-300", "1e-310", "float32 at 1e-39", "big-endian at 1e300"])
def test_extreme_data_ranges_give_correct_scores(precision, dtype, data_range):
    a, b = camera()
    a, b = (a * data_range).astype(dtype), (b * data_range).astype(dtype)
    # The reference of the samples as stored, which a subnormal range rounds.
    expected = reference.ssim(a.astype(np.float64) / data_range,
                              b.astype(np.float64) / data_range, 1.0)
    with no_warnings():
        score = morvane.ssim(a, b, data_range=data_range, precision=precision)
    # a * data_range is a scaling by other than a power of two, so the
    # float32 path sees other roundings than it would at data_range 1.
    assert score == pytest.approx(expected, abs=TOLERANCE if precision == "float64" else 1e-4)


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.float16, np.bool_])
def test_types_the_kernel_does_not_read_are_converted(dtype):
    rng = _rng()
    a = rng.integers(0, 2, (30, 40)).astype(dtype)
    b = rng.integers(0, 2, (30, 40)).astype(dtype)
    expected = reference.ssim(a.astype(np.float64), b.astype(np.float64), 1.0)
    assert morvane.ssim(a, b, data_range=1) == pytest.approx(expected, abs=TOLERANCE)


def packed_records(a, b):
    """a and b as the image field of packed records after a byte of id: a
    field NumPy flags as unaligned."""
    records = np.zeros(2, dtype=[("id", "u1"), ("image", a.dtype, a.shape)])
    records["image"] = a, b
    return records["image"][0], records["image"][1]


@pytest.mark.parametrize("make_unaligned", [
    packed_records,
    lambda a, b: (at_byte_offset(a), at_byte_offset(b)),
    lambda a, b: (at_byte_offset((a * 30000).astype(np.int16)), (b * 30000).astype(np.int16)),
], ids=["records of float64", "float64", "one of int16"])
@pytest.mark.parametrize("precision", ["float64", "float32"])
@pytest.mark.parametrize("metric", [morvane.ssim, lambda a, b, **options: morvane.ms_ssim(
    a, b, win_size=5, weights=(0.5, 0.5), **options)], ids=["ssim", "ms_ssim"])
def test_unaligned_images_score_as_aligned_ones(metric, precision, make_unaligned):
    # The float64 path once refused them: "Buffer elements are not aligned".
    a, b = make_unaligned(*camera())
    assert not a.flags.aligned
    with no_warnings():
        expected = metric(a.copy(), b.copy(), data_range=65535, precision=precision)
        assert metric(a, b, data_range=65535, precision=precision) == expected


@pytest.mark.parametrize("metric", [morvane.ssim, morvane.ms_ssim])
def test_a_batch_takes_no_memory_of_batch_size(metric):
    # Sixteen pairs of 192 x 192 bytes: a float64 copy of the batch would
    # take 9 MiB, each float64 image 288 KiB. The scratch is a few rows and
    # the halved planes of one pair.
    images = _rng().integers(0, 256, (2, 16, 192, 192)).astype(np.uint8)
    metric(images[0, :1], images[1, :1], num_threads=2)
    tracemalloc.start()
    metric(images[0], images[1], num_threads=2)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 2**20


def test_scratch_does_not_grow_with_the_width():
    # One row of windows across 100 000 columns: scratch of a few hundred
    # bytes per column and thread, as rows of the whole width would take,
    # would be tens of MiB.
    rng = _rng()
    a = rng.integers(0, 256, (11, 100_000)).astype(np.uint8)
    b = rng.integers(0, 256, a.shape).astype(np.uint8)
    tracemalloc.start()
    score = morvane.ssim(a, b, num_threads=2)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 2**20
    assert score == pytest.approx(reference.ssim(a, b, 255), abs=TOLERANCE)
