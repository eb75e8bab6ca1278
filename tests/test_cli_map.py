"""`morvane compare --map`: pictures of the SSIM map of each item."""

import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import morvane
from conftest import command_json, noisy_pair

pytest.importorskip("matplotlib")


@pytest.fixture
def drawn(monkeypatch):
    """The (map, score, title, image shape, path) of every picture drawn."""
    from morvane.cli import ssim_map

    calls = []
    monkeypatch.setattr(ssim_map, "_draw", lambda *arguments: calls.append(arguments))
    return calls


@pytest.fixture
def colour_pair(tmp_path):
    """Two 48x64 RGB PNG files, and their pixels."""
    pixels = noisy_pair((48, 64, 3))
    paths = [tmp_path / "ref.png", tmp_path / "dist.png"]
    for path, image in zip(paths, pixels):
        Image.fromarray(image).save(path)
    return paths, pixels


def test_a_pair_draws_the_channel_mean_of_its_map(colour_pair, morvane_command, drawn, tmp_path):
    (reference, distorted), (a, b) = colour_pair
    picture = tmp_path / "map.png"
    report = command_json(morvane_command, reference, distorted, "--map", picture)
    (ssim_map, score, title, image_shape, path), = drawn
    score_expected, maps = morvane.ssim(a, b, data_range=255, channel_axis=-1, full=True)
    np.testing.assert_array_equal(ssim_map, maps.mean(axis=-1))
    assert score == score_expected == report["items"][0]["ssim"]
    assert abs(ssim_map.mean() - score) < 1e-12
    assert (title, image_shape, path) == (f"{distorted} against {reference}", (48, 64), picture)


def test_the_picture_names_the_inputs_and_the_mean(colour_pair, morvane_command, tmp_path):
    (reference, distorted), _ = colour_pair
    report = command_json(morvane_command, reference, distorted, "--map", tmp_path / "map.svg")
    # The SVG writer keeps each text drawn as a comment beside its glyphs.
    texts = re.findall(r"<!-- (.*?) -->", (tmp_path / "map.svg").read_text())
    assert f"SSIM map, mean {report['items'][0]['ssim']:.6f}" in texts
    assert f"{distorted} against {reference}" in texts


def batch_files(folder):
    """Two .npy batches of three grey 32x40 images."""
    paths = [folder / "a.npy", folder / "b.npy"]
    for path, batch in zip(paths, noisy_pair((3, 32, 40))):
        np.save(path, batch)
    return paths, ["frame-0.png", "frame-1.png", "frame-2.png"]


def folder_pair(folder):
    """Two folders of grey PNG files, one in a subfolder."""
    for side, name in ((0, "ref"), (1, "dist")):
        (folder / name / "sub").mkdir(parents=True)
        for seed, relative in enumerate(("x.png", "sub/y.png")):
            Image.fromarray(noisy_pair((30, 30), seed=seed)[side]).save(folder / name / relative)
    return [folder / "ref", folder / "dist"], ["x.png.png", "sub/y.png.png"]


@pytest.mark.parametrize("inputs", [batch_files, folder_pair])
def test_many_items_write_a_png_each_into_a_folder(tmp_path, morvane_command, inputs):
    paths, pictures = inputs(tmp_path)
    status, _, err = morvane_command(*paths, "--map", f"{tmp_path / 'maps'}/")
    assert status == 0, err
    assert sorted(str(p.relative_to(tmp_path / "maps"))
                  for p in (tmp_path / "maps").rglob("*.png")) == sorted(pictures)
    for picture in pictures:
        with Image.open(tmp_path / "maps" / picture) as image:
            assert image.format == "PNG" and min(image.size) > 100


def test_images_smaller_than_the_window_are_noted_without_a_picture(tmp_path, morvane_command):
    paths = [tmp_path / "a.npy", tmp_path / "b.npy"]
    for path, image in zip(paths, noisy_pair((2, 8, 8))):
        np.save(path, image)
    status, _, err = morvane_command(*paths, "--map", f"{tmp_path / 'maps'}/")
    assert status == 0, err
    assert "no SSIM map of frame 0: Images of size 8x8 are smaller" in err
    assert not list((tmp_path / "maps").iterdir())


def pair_files(folder):
    """Two .npy files of one grey 32x40 image each."""
    paths = [folder / "one_a.npy", folder / "one_b.npy"]
    for path, image in zip(paths, noisy_pair((32, 40))):
        np.save(path, image)
    return paths, ["map.png"]


# (inputs, --map argument in tmp_path, message)
REFUSED = {
    "one file for many items": (batch_files, "many.png",
                                r"hold many items, a picture each: name a folder"),
    "unknown format": (pair_files, "map.xyz", r"unknown image format 'xyz'"),
    "a folder where a file is": (batch_files, "taken/", r"taken"),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_a_map_that_cannot_be_written_is_refused_before_scoring(tmp_path, morvane_command,
                                                                  drawn, case):
    inputs, target, message = case
    (tmp_path / "taken").write_text("")
    paths, _ = inputs(tmp_path)
    status, out, err = morvane_command(*paths, "--map", f"{tmp_path}/{target}")
    assert status != 0 and out == "" and not drawn
    assert re.search(message, err), err


def test_without_matplotlib_a_map_is_refused(tmp_path):
    paths, _ = batch_files(tmp_path)
    source = ("import sys; sys.modules['matplotlib'] = None; from morvane.cli import main; "
              "sys.exit(main(sys.argv[1:]))")
    completed = subprocess.run([sys.executable, "-c", source, *map(str, paths), "--map", "m/"],
                               capture_output=True, text=True, cwd=tmp_path)
    assert completed.returncode == 2 and completed.stdout == ""
    assert "--map needs matplotlib; install it with pip install 'morvane[plots]'" in (
        completed.stderr)
