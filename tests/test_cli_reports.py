"""The reports of `morvane compare`: text, CSV, plots and the progress bar."""

import contextlib
import math
import io
import os
import pty
import re
import subprocess
import sys

import numpy as np
import pytest
from conftest import command_json
from PIL import Image

from morvane.cli.progress import FEW_ITEMS, Progress


@pytest.fixture
def gif_pair(tmp_path):
    """Two 3-frame GIFs of 40x40 grey frames (too small for MS-SSIM), the
    first frames identical."""
    rng = np.random.default_rng(2)
    clip = rng.integers(0, 256, size=(3, 40, 40)).astype(np.uint8)
    other = clip.copy()
    other[1:, :20] //= 2
    paths = [tmp_path / "a.gif", tmp_path / "b.gif"]
    for path, frames in zip(paths, (clip, other)):
        images = [Image.fromarray(frame).convert("RGB") for frame in frames]
        images[0].save(path, save_all=True, append_images=images[1:], duration=40)
    return paths


def test_csv_has_a_row_per_item_then_the_means_at_full_precision(gif_pair, morvane_command):
    document = command_json(morvane_command, *gif_pair)

    status, out, err = morvane_command(*gif_pair, "--csv")

    assert status == 0, err
    rows = [line.split(",") for line in out.splitlines()]
    assert rows[0] == ["name", "ssim", "ms_ssim", "psnr"]
    records = [*document["items"], {"name": "mean", **document["mean"]}]
    assert [row[0] for row in rows[1:]] == [record["name"] for record in records] + ["overall"]
    for row, record in zip(rows[1:], records):
        assert row[1] == repr(record["ssim"])
        assert row[2] == ""  # MS-SSIM does not apply to 40x40 images
        assert row[3] == (record["psnr"] if record["psnr"] == "inf" else repr(record["psnr"]))
    assert rows[1][3] == "inf" and rows[-2][3] == "inf"
    # The overall PSNR is that of the mean squared error: finite, as some frames differ.
    assert rows[-1] == ["overall", "", "", repr(document["overall"]["psnr"])]


def test_text_is_a_table_of_items_and_means(gif_pair, morvane_command):
    document = command_json(morvane_command, *gif_pair, "--metrics", "psnr,ssim")

    status, out, err = morvane_command(*gif_pair, "--metrics", "psnr,ssim")

    assert status == 0, err
    header, *rows = [line.split() for line in out.splitlines()]
    assert header == ["PSNR", "SSIM"]
    assert rows[0] == ["frame", "0", "inf", f"{document['items'][0]['ssim']:.6f}"]
    assert rows[1] == ["frame", "1", f"{document['items'][1]['psnr']:.4f}",
                       f"{document['items'][1]['ssim']:.6f}"]
    assert rows[-2] == ["mean", "inf", f"{document['mean']['ssim']:.6f}"]
    assert rows[-1] == ["overall", f"{document['overall']['psnr']:.4f}"]


def test_the_plot_is_a_png_of_the_scores(gif_pair, morvane_command, tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "scores.png"

    status, out, err = morvane_command(*gif_pair, "--plot", plot)

    assert status == 0, err
    with Image.open(plot) as image:
        assert image.format == "PNG"
        # One panel per metric, stacked.
        assert image.height > image.width / 2


def test_the_plot_names_the_two_inputs_and_each_panel(gif_pair, morvane_command, tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "scores.svg"

    status, out, err = morvane_command(*gif_pair, "--plot", plot, "--metrics", "ssim,psnr")

    assert status == 0, err
    # The SVG writer keeps each text drawn as a comment beside its glyphs.
    texts = re.findall(r"<!-- (.*?) -->", plot.read_text())
    assert f"{gif_pair[1]} against {gif_pair[0]}" in texts
    assert {"SSIM", "PSNR (dB)", "frame"} <= set(texts)


def test_without_matplotlib_a_plot_is_refused_before_scoring(gif_pair, tmp_path):
    source = ("import sys; sys.modules['matplotlib'] = None; from morvane.cli import main; "
              "sys.exit(main(sys.argv[1:]))")
    completed = subprocess.run(
        [sys.executable, "-c", source, *map(str, gif_pair), "--plot", str(tmp_path / "p.png")],
        capture_output=True, text=True, cwd=tmp_path)
    assert completed.returncode == 2
    assert completed.stdout == ""
    assert "--plot needs matplotlib; install it with pip install 'morvane[plots]'" in (
        completed.stderr)


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, expected, shown", [
    (Terminal(), 40, True),
    (Terminal(), None, True),
    (Terminal(), FEW_ITEMS, False),
    (io.StringIO(), 40, False),
], ids=["terminal", "unknown total", "few items", "not a terminal"])
def test_the_progress_bar_is_drawn_only_on_a_terminal_for_many_items(stream, expected, shown):
    progress = Progress(expected, "frames", stream=stream)
    for _ in range(expected or 40):
        progress.step()
    progress.close()

    drawn = stream.getvalue()
    if not shown:
        assert drawn == ""
        return
    first_line = drawn.split("\r")[1]
    count = f"{FEW_ITEMS + 1}/{expected} frames" if expected else f"{FEW_ITEMS + 1} frames"
    assert count in first_line
    assert drawn.endswith("\r\x1b[K")  # erased, leaving the line as it was


def test_the_command_draws_its_bar_on_a_terminal_and_nowhere_else(tmp_path):
    frames = [Image.fromarray(np.full((24, 24), 20 * index, np.uint8)) for index in range(12)]
    for name in ("a.gif", "b.gif"):
        frames[0].save(tmp_path / name, save_all=True, append_images=frames[1:])
    command = [sys.executable, "-m", "morvane", "a.gif", "b.gif", "--csv", "--metrics", "psnr"]
    controller, terminal = pty.openpty()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=terminal,
                          cwd=tmp_path) as process:
        os.close(terminal)
        out = process.stdout.read()
    drawn = b""
    with contextlib.suppress(OSError):  # the terminal reports its end as an error
        while chunk := os.read(controller, 1024):
            drawn += chunk
    os.close(controller)
    piped = subprocess.run(command, capture_output=True, cwd=tmp_path)

    assert re.search(rb"\] \d+/12 frames", drawn) and drawn.endswith(b"\r\x1b[K")
    assert out == piped.stdout and out.count(b"\n") == 15  # header, 12 frames, mean, overall
    assert piped.stderr == b""


@pytest.mark.parametrize("values, expected", [
    ([30.0, 40.0], -10 * math.log10((1e-3 + 1e-4) / 2)),
    ([math.inf, 20.0], -10 * math.log10(1e-2 / 2)),  # finite where the mean of dB is not
    ([math.inf, math.inf], math.inf),
    ([-4000.0, -4000.0], -4000.0),  # 10^400 is beyond the floats
    ([math.nan, 20.0], math.nan),
])
def test_overall_psnr_is_that_of_the_mean_squared_error(values, expected):
    from morvane.cli.scoring import METRICS_BY_KEY

    overall = METRICS_BY_KEY["psnr"].overall(values, [0.5, 0.5])

    assert overall == pytest.approx(expected, rel=1e-14, nan_ok=True)
