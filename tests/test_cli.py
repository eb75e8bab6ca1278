"""The morvane command as a user meets it: the built-in example, the two
ways of starting it, exit statuses and error messages."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from conftest import noisy_pair, psnr_float64, run_console
from PIL import Image

import morvane
from morvane.cli import demo
from morvane.pixelwise._kernel import _difference_kernel
from morvane import _kernels

# The text report prints SSIM and MS-SSIM with 6 decimals, PSNR with 4.
PRINTED_PRECISION = {"SSIM": 5e-7, "MS-SSIM": 5e-7, "PSNR": 5e-5}


def printed_scores(stdout):
    """{"SSIM": ..., "MS-SSIM": ..., "PSNR": ...} as printed; "n/a" for a missing score."""
    return dict(re.findall(r"^(SSIM|MS-SSIM|PSNR) +(n/a|[-+\d.e]+|inf)", stdout, re.MULTILINE))


def assert_printed_scores(stdout, a, b, *, ms_ssim_defined=True):
    channel_axis = -1 if a.ndim == 3 else None
    expected = {"SSIM": morvane.ssim(a, b, channel_axis=channel_axis),
                "PSNR": psnr_float64(a, b, 255, channel_axis)}
    if ms_ssim_defined:
        expected["MS-SSIM"] = morvane.ms_ssim(a, b, channel_axis=channel_axis)
    printed = printed_scores(stdout)
    assert printed.keys() == PRINTED_PRECISION.keys(), stdout
    for name, value in expected.items():
        assert float(printed[name]) == pytest.approx(value, abs=PRINTED_PRECISION[name]), name
    if not ms_ssim_defined:
        assert printed["MS-SSIM"] == "n/a"


def test_without_arguments_it_scores_the_built_in_pair_and_times_the_kernels(tmp_path):
    completed = run_console(cwd=tmp_path)

    assert completed.returncode == 0, completed.stderr
    reference, distorted = demo.demo_pair()
    assert_printed_scores(completed.stdout, reference, distorted)
    # A distortion that leaves the scores informative, neither near 0 nor near 1.
    assert 0.5 < morvane.ssim(reference, distorted) < 0.95
    assert re.search(r"num_threads=\d+, load average \d+\.\d\d", completed.stdout)
    assert re.search(rf"ssim \(float64\) +{_kernels.__simd_path__} +\d+\.\d Mpix/s",
                     completed.stdout), completed.stdout
    assert re.search(rf"ssd_matrix +{_difference_kernel.__simd_path__} +\d+\.\d\d Gpairs/s",
                     completed.stdout), completed.stdout


def test_the_built_in_pair_is_the_same_on_every_run():
    first, second = demo.demo_pair(), demo.demo_pair()
    for image, again in zip(first, second):
        assert image.dtype == np.uint8 and image.shape == (demo.DEMO_SIZE, demo.DEMO_SIZE)
        np.testing.assert_array_equal(image, again)


def test_the_demo_and_version_need_nothing_but_numpy(tmp_path):
    # Every optional library made unimportable, as after `pip install .`.
    source = ("import sys\n"
              "for name in ('PIL', 'tifffile', 'av', 'matplotlib', 'skimage'):\n"
              "    sys.modules[name] = None\n"
              "from morvane.cli import main\n"
              "sys.exit(main(sys.argv[1:]))")
    demo_run = run_console(cwd=tmp_path, python=("-c", source))
    version_run = run_console("--version", cwd=tmp_path, python=("-c", source))

    assert demo_run.returncode == 0, demo_run.stderr
    assert "SSIM" in demo_run.stdout
    assert version_run.returncode == 0
    assert version_run.stdout == f"morvane {morvane.__version__}\n"


@pytest.mark.parametrize("environment, policy", [
    ({"OMP_WAIT_POLICY": None}, "PASSIVE"), ({"OMP_WAIT_POLICY": "active"}, "ACTIVE")],
    ids=["unset", "set by the user"])
def test_the_command_runs_openmp_with_a_passive_wait_policy_unless_told(tmp_path, environment,
                                                                        policy):
    for name in ("a.png", "b.png"):
        Image.new("L", (32, 32)).save(tmp_path / name)
    # The command as the console script runs it, then the OpenMP runtime's
    # own account of its settings.
    source = textwrap.dedent("""
        import ctypes, re, sys
        from morvane.cli import main
        sys.argv[1:] = ["a.png", "b.png", "--metrics", "ssim"]
        assert main() == 0
        with open("/proc/self/maps") as maps:
            runtime = next(line.split()[-1] for line in maps
                           if re.search(r"/lib(g?omp)[^/]*[.]so", line))
        ctypes.CDLL(runtime).omp_display_env(1)
    """)
    completed = run_console(cwd=tmp_path, python=("-c", source),
                            env={k: v for k, v in dict(os.environ, **environment).items()
                                 if v is not None})

    assert completed.returncode == 0, completed.stderr
    assert re.search(rf"OMP_WAIT_POLICY\s*=\s*'{policy}'", completed.stderr), completed.stderr
    # GCC's runtime shows an unset policy as passive too, but spins 300000
    # times before sleeping; a passive one never spins.
    spins = re.search(r"GOMP_SPINCOUNT\s*=\s*'(\d+)'", completed.stderr)
    if spins is not None:
        assert (spins.group(1) == "0") == (policy == "PASSIVE"), completed.stderr


@pytest.mark.parametrize("script", ["console script", "python -m"])
def test_both_ways_of_starting_it_run_the_command(tmp_path, script):
    if script == "console script":
        completed = subprocess.run([Path(sys.executable).with_name("morvane"), "--help"],
                                   capture_output=True, text=True, cwd=tmp_path)
    else:
        completed = run_console("--help", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith("usage: morvane")
    assert "compare" in completed.stdout and "duplicates" in completed.stdout


@pytest.mark.parametrize("shape, as_palette", [
    ((180, 200), False),
    ((170, 170, 3), False),
    ((170, 175, 3), True),
    ((64, 64), False),  # too small for five scales
], ids=["grey", "RGB", "palette", "small"])
@pytest.mark.parametrize("command", [(), ("compare",)], ids=["shorthand", "compare"])
def test_it_prints_the_scores_of_two_image_files(tmp_path, morvane_command, shape, as_palette,
                                                 command):
    a, b = noisy_pair(shape)
    images = [Image.fromarray(a), Image.fromarray(b)]
    if as_palette:
        images = [image.quantize(64) for image in images]
        a, b = (np.asarray(image.convert("RGB")) for image in images)
    for name, image in zip("ab", images):
        image.save(tmp_path / f"{name}.png")

    status, out, err = morvane_command(*command, tmp_path / "a.png", tmp_path / "b.png")

    assert status == 0, err
    small = min(shape[:2]) < 161
    assert_printed_scores(out, a, b, ms_ssim_defined=not small)
    if small:
        assert "MS-SSIM not computed" in err and "at least 161 pixels" in err


def save_images(folder, *images, suffix=".tif"):
    paths = [folder / f"{index}{suffix}" for index in range(len(images))]
    for path, image in zip(paths, images):
        image.save(path)
    return paths


def truncated_png(folder):
    path = save_images(folder, Image.new("L", (64, 64), 7), suffix=".png")[0]
    path.write_bytes(path.read_bytes()[:60])
    return path


def not_a_video(folder):
    path = folder / "clip.mp4"
    path.write_bytes(bytes(range(256)) * 16)
    return path


@pytest.mark.parametrize("make_arguments, status, message", [
    (lambda tmp: save_images(tmp, Image.new("L", (32, 32)))[:1], 2,
     "the following arguments are required: DIST"),
    (lambda tmp: [tmp / "missing.png", *save_images(tmp, Image.new("L", (32, 32)))], 1,
     r"missing\.png: no such file or folder"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32))), Path(__file__)], 1,
     r"test_cli\.py: cannot identify image file"),
    (lambda tmp: [save_images(tmp, Image.new("L", (32, 32)))[0], truncated_png(tmp)], 1,
     r"0\.png: .*truncated"),
    (lambda tmp: save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 33))), 1,
     r"0\.tif and .*1\.tif differ in size: 32x32 vs 33x32"),
    (lambda tmp: save_images(tmp, Image.new("L", (32, 32)), Image.new("RGB", (32, 32))), 1,
     r"differ in size: 32x32 vs 32x32x3"),
    (lambda tmp: save_images(tmp, Image.new("L", (32, 32)), Image.new("I;16", (32, 32))), 1,
     r"differ in bit depth \(data range 255 vs 65535\); pass --data-range"),
    (lambda tmp: save_images(tmp, Image.new("F", (32, 32)), Image.new("F", (32, 32))), 2,
     r"0\.tif: samples of type float32 imply no data range; pass --data-range"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32))), tmp], 2,
     "cannot compare a folder with a file of another kind"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32))), not_a_video(tmp)], 2,
     "cannot compare a video with a file of another kind"),
    (lambda tmp: [tmp, tmp / "missing"], 1, r"missing: no such file or folder"),
    (lambda tmp: 2 * [not_a_video(tmp)], 1, r"clip\.mp4: \[Errno \d+\] Invalid data"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--metrics", "ssim,vmaf"], 2, "expected a comma-separated list"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--data-range", "-1"], 2, "expected a positive number, got '-1'"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--threads", "0"], 2, "expected a positive number, got '0'"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--threads", "2147483648"], 2, "expected a number up to 2147483647"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--channel-axis", "0"], 2, "--channel-axis applies to .npy arrays"),
    (lambda tmp: [*save_images(tmp, Image.new("L", (32, 32)), Image.new("L", (32, 32))),
                  "--plot", tmp / "out.xyz"], 2,
     r"--plot .*out\.xyz: unknown image format 'xyz'; name a file ending in one of .*\.png"),
], ids=["one file", "missing file", "not an image", "truncated PNG", "sizes differ",
        "grey and colour", "bit depths differ", "float samples", "file and folder",
        "image and video", "folder and missing path", "not a video", "unknown metric",
        "negative data range", "no threads", "threads beyond a C int",
        "channel axis of an image file", "unknown plot format"])
def test_bad_input_ends_with_a_message_and_a_failure_status(tmp_path, morvane_command,
                                                            make_arguments, status, message):
    completed_status, out, err = morvane_command("compare", *make_arguments(tmp_path))
    assert completed_status == status
    assert out == ""
    assert re.search(message, err), err


def rgb16_tiffs(folder):
    import tifffile

    paths = [folder / "a.tif", folder / "b.tif"]
    for path in paths:
        tifffile.imwrite(path, np.zeros((8, 8, 3), np.uint16), photometric="rgb")
    return paths


def videos(folder):
    paths = [folder / "a.mkv", folder / "b.mkv"]
    for path in paths:
        path.write_bytes(b"")
    return paths


@pytest.mark.parametrize("library, make_paths, message", [
    ("PIL", lambda tmp: save_images(tmp, Image.new("L", (8, 8)), Image.new("L", (8, 8)),
                                    suffix=".png"),
     r"0\.png: reading image files needs Pillow; install it with pip install 'morvane\[images\]'"),
    ("tifffile", rgb16_tiffs,
     r"a\.tif: reading TIFF images of 16-bit colour needs tifffile; install it with "
     r"pip install 'morvane\[tiff\]'"),
    ("av", videos,
     r"a\.mkv: reading video files needs PyAV; install it with pip install 'morvane\[video\]'"),
], ids=["Pillow", "tifffile", "PyAV"])
def test_it_says_which_extra_a_missing_library_comes_in(tmp_path, morvane_command, monkeypatch,
                                                        library, make_paths, message):
    paths = make_paths(tmp_path)
    monkeypatch.setitem(sys.modules, library, None)  # what an import then fails on

    status, out, err = morvane_command(*paths)

    assert status == 1
    assert re.search(message, err), err


def test_without_tifffile_16_bit_grey_tiffs_are_read_at_full_depth(tmp_path, morvane_command,
                                                                   monkeypatch):
    a, b = noisy_pair((40, 50), np.uint16)
    paths = save_images(tmp_path, Image.fromarray(a), Image.fromarray(b))
    monkeypatch.setitem(sys.modules, "tifffile", None)

    status, out, err = morvane_command(*paths, "--metrics", "ssim")

    assert status == 0, err
    assert printed_scores(out) == {"SSIM": f"{morvane.ssim(a, b, data_range=65535):.6f}"}


@pytest.mark.parametrize("arguments", [(), ("a.png", "b.png", "--csv", "--metrics", "ssim,psnr")],
                         ids=["demo", "compare"])
def test_a_closed_pipe_ends_it_quietly(tmp_path, arguments):
    for name in ("a.png", "b.png"):
        Image.new("L", (32, 32)).save(tmp_path / name)
    command = [sys.executable, "-m", "morvane", *arguments]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=tmp_path) as process:
        # Closed before the command, still importing NumPy, writes a line:
        # what `morvane | head -0` does.
        process.stdout.close()
        err = process.stderr.read().decode()
    assert err == ""
    assert process.returncode == 141
