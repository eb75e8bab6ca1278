import contextlib
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent

# The property tests: a few hundred examples in the normal run; the
# "thorough" profile, which .ci/property_tests.sh runs with a fixed seed,
# many thousands. Neither keeps a database of examples.
settings.register_profile("default", max_examples=100, deadline=None, database=None)
settings.register_profile("thorough", max_examples=5000, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow,
                                                 HealthCheck.filter_too_much])
settings.load_profile("default")
SANITIZER_FLAGS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]

STRUCTURE = "morvane.structural._kernel._structure_kernels"
DIFFERENCE = "morvane.pixelwise._kernel._difference_kernel"
KERNELS = "morvane._kernels"
SIMD_PATHS = ("baseline", "avx2", "avx512", "avx512vnni")


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@contextlib.contextmanager
def no_warnings():
    """Fails the test on any warning raised inside the block."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture(scope="session")
def structure_module():
    import morvane.structural._kernel._structure_kernels as module

    return module


@pytest.fixture(scope="session")
def difference_module():
    import morvane.pixelwise._kernel._difference_kernel as module

    return module


@pytest.fixture(scope="session")
def kernels_module():
    import morvane._kernels as module

    return module


def compiled_entries(error):
    """(routine, file name, line) of each traceback entry added by compiled code."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.endswith(".cpp"):
            # The entry's frame reports the entry's line too (its own line
            # is computed apart from the traceback's from 3.11).
            assert tb.tb_frame.f_lineno == tb.tb_lineno == code.co_firstlineno
            entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def assert_failing_step(error, routine, source, failing_step):
    """The one traceback entry of compiled code that `error` carries names
    `routine` in `source`, at a line that ends the statement of the failing
    step, which contains the text `failing_step`."""
    [(entry_routine, entry_source, line)] = compiled_entries(error)
    assert (entry_routine, entry_source) == (routine, source)
    step = "\n".join((REPO_ROOT / source).read_text().splitlines()[line - 5:line])
    assert failing_step in step, step


def run_python(source, **environment):
    """Runs `source` in a fresh interpreter; returns its stdout (fails on a non-zero exit).
    `environment` adds variables to the process's; a value of None removes one."""
    env = {name: value for name, value in dict(os.environ, **environment).items()
           if value is not None}
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        env=env,
        cwd=os.path.dirname(__file__),
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


# The processor features each SIMD path needs, as /proc/cpuinfo names them.
SIMD_PATH_CPU_FLAGS = {
    "baseline": (),
    "avx2": ("avx2",),
    "avx512": ("avx512f", "avx512bw", "avx512vl"),
    "avx512vnni": ("avx512f", "avx512bw", "avx512vl", "avx512_vnni"),
}


def cpu_supports(path):
    """Whether this processor can run the SIMD path `path`."""
    with open("/proc/cpuinfo") as cpuinfo:
        flags = next((line.split(":", 1)[1].split() for line in cpuinfo
                      if line.startswith("flags")), [])
    return all(flag in flags for flag in SIMD_PATH_CPU_FLAGS[path])


@contextlib.contextmanager
def np_rebinding(module):
    """Yields rebind(value), which sets the module global `np` to value (or
    deletes it for None); the original binding is restored on exit."""
    original = module.np

    def rebind(value):
        if value is None:
            del module.np
        else:
            module.np = value
        return value

    try:
        yield rebind
    finally:
        module.np = original


def results_on_simd_path(path, source):
    """Runs `source` in a fresh interpreter forced onto the SIMD path `path`
    (skipping a path this processor lacks). `source` prints one JSON object
    with the module's "path" and its "results", which are returned."""
    if not cpu_supports(path):
        pytest.skip(f"this processor cannot run the {path} path")
    run = json.loads(run_python(source, MORVANE_SIMD=path))
    assert run["path"] == path
    return run["results"]


def at_byte_offset(array, offset=1):
    """A copy of `array` in memory `offset` bytes (fewer than its item size)
    past its items' alignment: an array NumPy flags as unaligned, whose items
    no typed pointer may read directly."""
    array = np.asarray(array)
    storage = np.empty(array.nbytes + array.itemsize, dtype=np.uint8)
    misplaced = storage[offset : offset + array.nbytes].view(array.dtype).reshape(array.shape)
    misplaced[...] = array
    assert not misplaced.flags.aligned
    return misplaced


def compile_native_driver(sources, output, flags=()):
    """Compiles the C++ `sources` (with the repository root on the include path)
    into the program `output`, with the address and undefined-behaviour
    sanitizers where the compiler has them."""
    for sanitizers in (SANITIZER_FLAGS, []):
        command = ["g++", "-std=c++17", "-O1", "-g", *flags, *sanitizers, f"-I{REPO_ROOT}",
                   *map(str, sources), "-o", str(output)]
        if subprocess.run(command, capture_output=True).returncode == 0:
            return
    # Show the compiler's complaint from the plain build.
    subprocess.run(command, check=True)


@pytest.fixture(scope="session")
def portable_kernels(tmp_path_factory):
    """run(family, input bytes) -> output bytes of both kernel families on their
    portable lanes, through tests/native/portable_kernels_driver.cpp. Built
    as the modules are: no contraction of multiplies and adds."""
    if shutil.which("g++") is None:
        pytest.skip("g++ is needed to build the portable-kernels driver")
    driver = tmp_path_factory.mktemp("portable_kernels") / "portable_kernels_driver"
    compile_native_driver([REPO_ROOT / "tests" / "native" / "portable_kernels_driver.cpp"], driver,
                          flags=["-ffp-contract=off", "-fno-fast-math"])

    def run(family, data):
        completed = subprocess.run([str(driver), family], input=data, capture_output=True,
                                   timeout=120)
        assert completed.returncode == 0, completed.stderr.decode(errors="replace")
        return completed.stdout

    return run


def psnr_float64(a, b, data_range, channel_axis=None):
    """Per image, 10 log10(L^2 / MSE) from float64 differences, the MSE over
    every pixel and channel of the image."""
    if channel_axis is None:
        a, b = a[..., np.newaxis, :, :], b[..., np.newaxis, :, :]
    else:
        a, b = np.moveaxis(a, channel_axis, -3), np.moveaxis(b, channel_axis, -3)
    errors = a.astype(np.float64) - b.astype(np.float64)
    mse = np.mean(errors * errors, axis=(-3, -2, -1))
    with np.errstate(divide="ignore"):
        return 10 * np.log10(data_range**2 / mse)


def exact_mse(a, b):
    """The float64 nearest the exact mean squared error of two whole arrays."""
    pairs = zip(a.ravel().tolist(), b.ravel().tolist())
    return float(sum((Fraction(x) - Fraction(y)) ** 2 for x, y in pairs) / a.size)


def brute_force_nearest(query, reference, k):
    """The (N, k) indices of the k smallest summed squared differences per
    query image, ties to the lower index, ranked over the full matrix in
    NumPy integers; reference None searches the query without self-matches."""
    searched = query if reference is None else reference
    pixels = math.prod(query.shape[1:])
    flat1 = query.reshape(len(query), pixels).astype(np.int64)
    flat2 = searched.reshape(len(searched), pixels).astype(np.int64)
    ssd = ((flat1[:, None, :] - flat2[None, :, :]) ** 2).sum(axis=2)
    if reference is None:
        np.fill_diagonal(ssd, np.iinfo(np.int64).max)
    columns = np.broadcast_to(np.arange(ssd.shape[1]), ssd.shape)
    return np.lexsort((columns, ssd), axis=1)[:, :k]


def run_console(*arguments, cwd, python=("-m", "morvane"), **options):
    """Runs the command in a separate interpreter from `cwd`, as a user runs it."""
    return subprocess.run([sys.executable, *python, *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd, **options)


@pytest.fixture
def morvane_command(capsys):
    """run(*arguments) runs the command in this process and returns its
    (exit status, standard output, standard error)."""
    from morvane.cli import main

    def run(*arguments):
        try:
            status = main([str(argument) for argument in arguments])
        except SystemExit as exit:  # argparse's usage errors, --help and --version
            status = exit.code
        out, err = capsys.readouterr()
        return status, out, err

    return run


def command_json(morvane_command, *arguments):
    """The JSON document `morvane ... --json` writes, after checking it succeeded."""
    status, out, err = morvane_command(*arguments, "--json")
    assert status == 0, err
    return json.loads(out)


def noisy_copy(rng, image, sigma, top=None):
    """`image` plus Gaussian noise of standard deviation `sigma`, clipped to
    0 to `top` (default: the largest value of its integer dtype)."""
    top = np.iinfo(image.dtype).max if top is None else top
    return np.clip(image + rng.normal(0, sigma, image.shape), 0, top).astype(image.dtype)


def noisy_pair(shape, dtype=np.uint8, top=None, seed=3):
    """A random image of samples 0 to `top` (default: the dtype's largest)
    and a copy with noise of 3% of `top`."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max if top is None else top
    image = rng.integers(0, top, size=shape, endpoint=True).astype(dtype)
    return image, noisy_copy(rng, image, 0.03 * top, top)


def write_video(path, frames, pixel_format, codec="ffv1", rate=25, times=None, options=None,
                container_format=None):
    """Encodes `frames`, each a tuple of its planes as arrays, with PyAV; with
    `times`, each frame is stamped with its time in milliseconds."""
    import fractions

    import av

    height, width = frames[0][0].shape
    with av.open(str(path), "w", format=container_format) as container:
        stream = container.add_stream(codec, rate=rate, options=options or {})
        stream.width, stream.height, stream.pix_fmt = width, height, pixel_format
        if times is not None:
            stream.codec_context.time_base = fractions.Fraction(1, 1000)
        for index, planes in enumerate(frames):
            frame = av.VideoFrame(width, height, pixel_format)
            for plane, pixels in zip(frame.planes, planes):
                rows = np.zeros((plane.height, plane.line_size // pixels.itemsize), pixels.dtype)
                rows[:, :pixels.shape[1]] = pixels
                plane.update(rows.astype(pixels.dtype.newbyteorder("<")).tobytes())
            if times is not None:
                frame.pts, frame.time_base = times[index], fractions.Fraction(1, 1000)
            container.mux(stream.encode(frame))
        container.mux(stream.encode())
