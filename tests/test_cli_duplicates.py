"""`morvane duplicates`: groups of near-duplicate images, against the groups
that every pair's PSNR links."""

import itertools

import numpy as np
import pytest
from conftest import command_json, noisy_copy
from PIL import Image

import morvane


def save(folder, name, pixels):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(pixels).save(path)


def linked_groups(images, min_psnr):
    """Sets of the names of each group of two or more images, grouped through
    every pair of one shape whose PSNR reaches `min_psnr`."""
    group_of = {name: {name} for name in images}
    for first, second in itertools.combinations(images, 2):
        a, b = images[first], images[second]
        if a.shape == b.shape and morvane.psnr_matrix(a[None], b[None])[0, 0] >= min_psnr:
            merged = group_of[first] | group_of[second]
            for name in merged:
                group_of[name] = merged
    return {frozenset(group) for group in group_of.values() if len(group) > 1}


def reported_groups(document):
    return {frozenset(group["images"]) for group in document["groups"]}


@pytest.fixture
def photo_folder(tmp_path):
    """A folder tree of near copies, chains, unrelated images and files that
    are not 8-bit images; returns (folder, {name: pixels} of the 8-bit images)."""
    rng = np.random.default_rng(12)
    base = rng.integers(0, 256, (48, 64), dtype=np.uint8)
    colour = rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)
    images = {
        "base.png": base,
        "copies/base-copy.png": base.copy(),
        "copies/base-noisy.png": noisy_copy(rng, base, 2),
        "unrelated.png": rng.integers(0, 256, (48, 64), dtype=np.uint8),
        "colour.png": colour,
        "more/colour-noisy.png": noisy_copy(rng, colour, 3),
        # Same pixels as base, another shape: never compared with it.
        "base-transposed.png": np.ascontiguousarray(base.T),
    }
    # A chain of small steps: each next to the previous, the ends far apart.
    step = rng.normal(0, 1, (48, 64))
    for index in range(4):
        images[f"chain/{index}.png"] = np.clip(128 + 40 * index * step, 0, 255).astype(np.uint8)
    for name, pixels in images.items():
        save(tmp_path, name, pixels)
    save(tmp_path, "deep.png", np.zeros((48, 64), np.uint16))
    (tmp_path / "readme.txt").write_text("not an image")
    return tmp_path, images


@pytest.mark.parametrize("min_psnr", [25.0, 35.0, 60.0, float("inf")])
def test_groups_are_the_images_linked_by_psnr(photo_folder, morvane_command, min_psnr):
    folder, images = photo_folder

    document = command_json(morvane_command, "duplicates", folder, "--min-psnr", min_psnr)

    assert reported_groups(document) == linked_groups(images, min_psnr)
    assert {entry["name"] for entry in document["skipped"]} == {"deep.png", "readme.txt"}
    for group in document["groups"]:
        assert group["size"] == list(images[group["images"][0]].shape)
        for link in group["links"]:
            a, b = images[link["a"]], images[link["b"]]
            value = morvane.psnr_matrix(a[None], b[None])[0, 0]
            assert link["psnr"] == ("inf" if value == np.inf else pytest.approx(value, rel=1e-12))
            assert value >= min_psnr


def test_images_with_many_duplicates_find_them_all(tmp_path, morvane_command):
    # Two clusters of identical images, close to each other: every image's
    # first few neighbours are its identical twins, at an infinite PSNR, so
    # the links between the clusters come only from a wider search.
    rng = np.random.default_rng(4)
    first = rng.integers(0, 256, (16, 16), dtype=np.uint8)
    second = noisy_copy(rng, first, 1)
    images = {f"{cluster}/{index:02}.png": pixels
              for cluster, pixels in (("x", first), ("y", second)) for index in range(12)}
    for name, pixels in images.items():
        save(tmp_path, name, pixels)

    document = command_json(morvane_command, "duplicates", tmp_path, "--min-psnr", 30)

    assert reported_groups(document) == {frozenset(images)}


def test_groups_are_printed_one_name_a_line(photo_folder, morvane_command):
    folder, _ = photo_folder

    status, out, err = morvane_command("duplicates", folder, "--min-psnr", "inf")

    assert status == 0, err
    assert out.splitlines() == ["group 1: 2 images of 48x64", "  base.png",
                                "  copies/base-copy.png"]
    assert "skipped readme.txt" in err


@pytest.mark.parametrize("arguments, status, message", [
    (["missing"], 1, "missing: not a folder"),
    ([], 2, "the following arguments are required: --min-psnr"),
    (["--min-psnr", "many"], 2, "invalid float value: 'many'"),
    (["--min-psnr", "30", "--threads", "-2"], 2, "expected a positive number, got '-2'"),
], ids=["no folder", "no threshold", "threshold not a number", "negative threads"])
def test_bad_arguments_are_refused(tmp_path, morvane_command, arguments, status, message):
    if arguments[:1] == ["missing"]:
        arguments = [tmp_path / "missing", "--min-psnr", "30"]
    else:
        arguments = [tmp_path, *arguments]
    completed_status, out, err = morvane_command("duplicates", *arguments)
    assert completed_status == status
    assert message in err
