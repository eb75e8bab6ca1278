"""`morvane compare` on each kind of input: its JSON scores equal what the
Python functions give for the pixels the files hold."""

import json
import os
import tracemalloc

import numpy as np
import pytest
import tifffile
from conftest import command_json, noisy_pair, psnr_float64, write_video
from PIL import Image

import morvane

av = pytest.importorskip("av")


def expected_scores(a, b, data_range, channel_axis=None):
    """The scores of one pair by the Python functions; PSNR from a float64
    model of its definition."""
    options = {"data_range": data_range, "channel_axis": channel_axis}
    try:
        ms_ssim = morvane.ms_ssim(a, b, **options)
    except ValueError:  # too small for five scales
        ms_ssim = None
    return {"ssim": morvane.ssim(a, b, **options), "ms_ssim": ms_ssim,
            "psnr": psnr_float64(a, b, data_range, channel_axis)}


def assert_item(item, expected):
    assert item["ssim"] == expected["ssim"]
    assert item["ms_ssim"] == expected["ms_ssim"]
    assert item["psnr"] == pytest.approx(expected["psnr"], rel=1e-12)


def save_pillow(path, pixels):
    Image.fromarray(pixels).save(path)


def save_rgb16_png(path, pixels):
    """A 16-bit RGB PNG, which Pillow can read only cut to 8 bits."""
    with av.open(str(path), "w", format="image2") as container:
        stream = container.add_stream("png")
        stream.height, stream.width = pixels.shape[:2]
        stream.pix_fmt = "rgb48be"
        container.mux(stream.encode(av.VideoFrame.from_ndarray(pixels, format="rgb48le")))
        container.mux(stream.encode())


def save_rgba_png(path, pixels):
    alpha = np.full(pixels.shape[:2], 128, np.uint8)
    Image.fromarray(np.dstack([pixels, alpha])).save(path)


@pytest.mark.parametrize("suffix, shape, dtype, save, data_range", [
    (".png", (170, 180), np.uint8, save_pillow, 255),
    (".png", (170, 180, 3), np.uint8, save_pillow, 255),
    (".png", (170, 180), np.uint16, save_pillow, 65535),
    (".png", (170, 180, 3), np.uint16, save_rgb16_png, 65535),
    (".tif", (170, 180, 3), np.uint16, tifffile.imwrite, 65535),
    (".png", (170, 180, 3), np.uint8, save_rgba_png, 255),  # alpha dropped
    (".png", (40, 50), np.uint8, save_pillow, 255),  # too small for MS-SSIM
], ids=["grey 8-bit PNG", "RGB 8-bit PNG", "grey 16-bit PNG", "RGB 16-bit PNG",
        "RGB 16-bit TIFF", "RGBA PNG", "small"])
def test_two_image_files_score_their_full_depth_pixels(tmp_path, morvane_command, suffix, shape,
                                                      dtype, save, data_range):
    a, b = noisy_pair(shape, dtype)
    paths = [tmp_path / f"{name}{suffix}" for name in "ab"]
    for path, pixels in zip(paths, (a, b)):
        save(path, pixels)

    document = command_json(morvane_command, "compare", *paths)

    item, = document["items"]
    assert item["name"] == str(paths[1])
    assert_item(item, expected_scores(a, b, data_range, -1 if len(shape) == 3 else None))
    assert document["mean"] == {key: item[key] for key in ("ssim", "ms_ssim", "psnr")}
    assert document["skipped"] == []


@pytest.mark.parametrize("precision", [None, "float64", "float32"])
def test_the_precision_asked_for_is_the_one_scored_with(tmp_path, morvane_command, precision):
    a, b = noisy_pair((170, 180, 3))
    paths = [tmp_path / "a.png", tmp_path / "b.png"]
    for path, pixels in zip(paths, (a, b)):
        save_pillow(path, pixels)
    option = [] if precision is None else ["--precision", precision]

    item, = command_json(morvane_command, *paths, "--metrics", "ssim,ms-ssim", *option)["items"]

    options = {"channel_axis": -1, "precision": precision or "float64"}
    assert item["ssim"] == morvane.ssim(a, b, **options)
    assert item["ms_ssim"] == morvane.ms_ssim(a, b, **options)


def test_float_images_score_with_the_data_range_given(tmp_path, morvane_command):
    a, b = (pixels / np.float32(255) for pixels in noisy_pair((170, 180)))
    paths = [tmp_path / "a.tif", tmp_path / "b.tif"]
    for path, pixels in zip(paths, (a, b)):
        tifffile.imwrite(path, pixels.astype(np.float32))

    document = command_json(morvane_command, *paths, "--data-range", "1")

    assert_item(document["items"][0], expected_scores(a.astype(np.float32),
                                                      b.astype(np.float32), 1.0))


def test_nan_scores_are_written_as_nan_with_a_warning(tmp_path, morvane_command):
    a = np.linspace(0, 1, 40 * 50, dtype=np.float32).reshape(40, 50)
    b = a.copy()
    b[5, 5] = np.nan
    for name, pixels in (("a.tif", a), ("b.tif", b)):
        tifffile.imwrite(tmp_path / name, pixels)

    status, out, err = morvane_command(tmp_path / "a.tif", tmp_path / "b.tif", "--json",
                                       "--data-range", "1", "--metrics", "ssim,psnr")

    assert status == 0, err
    assert json.loads(out)["items"][0] == {"name": str(tmp_path / "b.tif"), "ssim": "nan",
                                           "psnr": "nan"}
    assert "morvane: warning: SSIM is nan for 1 of 1 image pair" in err
    assert "UserWarning" not in err


def grey_rgb(levels):
    """RGB frames of grey levels, which a GIF's palette holds exactly."""
    return np.repeat(levels[..., np.newaxis], 3, axis=-1)


@pytest.mark.parametrize("kind", ["animated GIF", "multi-page TIFF"])
def test_every_frame_of_multi_frame_files_is_an_item(tmp_path, morvane_command, kind):
    rng = np.random.default_rng(8)
    first = rng.integers(0, 64, size=(4, 40, 48)) * 4
    # Later frames differ more and more: a reader of the first frame alone
    # would score the files as equal.
    second = first.copy()
    second[1:, 10:30, 10:30] += 2
    second[2:] = 255 - second[2:]
    if kind == "animated GIF":
        clips = [grey_rgb(clip).astype(np.uint8) for clip in (first, second)]
        paths = [tmp_path / "a.gif", tmp_path / "b.gif"]
        for path, clip in zip(paths, clips):
            frames = [Image.fromarray(frame) for frame in clip]
            frames[0].save(path, save_all=True, append_images=frames[1:], duration=40)
        channel_axis, data_range = -1, 255
    else:
        clips = [(clip * 257).astype(np.uint16) for clip in (first, second)]
        paths = [tmp_path / "a.tif", tmp_path / "b.tif"]
        for path, clip in zip(paths, clips):
            tifffile.imwrite(path, clip, photometric="minisblack")
        channel_axis, data_range = None, 65535

    document = command_json(morvane_command, "compare", *paths, "--metrics", "ssim,psnr")

    assert [item["name"] for item in document["items"]] == [f"frame {i}" for i in range(4)]
    assert document["items"][0]["psnr"] == "inf"
    for item, a, b in zip(document["items"][1:], clips[0][1:], clips[1][1:]):
        expected = expected_scores(a, b, data_range, channel_axis)
        assert item["ssim"] == expected["ssim"]
        assert item["psnr"] == pytest.approx(expected["psnr"], rel=1e-12)
    assert document["mean"]["psnr"] == "inf"
    assert document["mean"]["ssim"] == pytest.approx(
        np.mean([item["ssim"] for item in document["items"]]), rel=1e-15)


def test_frames_beyond_the_shorter_file_are_reported(tmp_path, morvane_command):
    frames = [Image.fromarray(np.full((20, 20), 40 * index, np.uint8)) for index in range(4)]
    frames[0].save(tmp_path / "a.gif", save_all=True, append_images=frames[1:])
    frames[0].save(tmp_path / "b.gif", save_all=True, append_images=frames[1:3])

    status, out, err = morvane_command(tmp_path / "a.gif", tmp_path / "b.gif", "--csv")

    assert status == 0, err
    assert [line.split(",")[0] for line in out.splitlines()] == [
        "name", "frame 0", "frame 1", "frame 2", "mean", "overall"]
    assert "warning: frames without a partner in the other file, left out: 1" in err


def test_npy_arrays_are_batches_with_channels_at_the_axis_given(tmp_path, morvane_command):
    a, b = noisy_pair((2, 3, 60, 70))  # 2 images of 3 channels first
    np.save(tmp_path / "a.npy", a)
    np.save(tmp_path / "b.npy", b)

    document = command_json(morvane_command, tmp_path / "a.npy", tmp_path / "b.npy",
                            "--channel-axis", "1")

    assert len(document["items"]) == 2
    for item, first, second in zip(document["items"], a, b):
        assert_item(item, expected_scores(first, second, 255, channel_axis=0))


def test_folders_compare_files_at_the_same_relative_path(tmp_path, morvane_command):
    reference, distorted = tmp_path / "ref", tmp_path / "dist"
    pairs = {"x.png": noisy_pair((50, 60), seed=1), "sub/deeper/y.png": noisy_pair((40, 30, 3),
                                                                                   seed=2)}
    for relative, images in pairs.items():
        for folder, pixels in zip((reference, distorted), images):
            (folder / relative).parent.mkdir(parents=True, exist_ok=True)
            save_pillow(folder / relative, pixels)
    save_pillow(reference / "only_here.png", pairs["x.png"][0])
    save_pillow(reference / "sizes.png", np.zeros((8, 8), np.uint8))
    save_pillow(distorted / "sizes.png", np.zeros((8, 9), np.uint8))
    (reference / "notes.txt").write_text("not an image")
    (distorted / "notes.txt").write_text("not an image")

    status, out, err = morvane_command(reference, distorted, "--json")

    assert status == 0, err
    document = json.loads(out)
    assert [item["name"] for item in document["items"]] == ["sub/deeper/y.png", "x.png"]
    for item in document["items"]:
        a, b = pairs[item["name"]]
        assert_item(item, expected_scores(a, b, 255, -1 if a.ndim == 3 else None))
    reasons = {entry["name"]: entry["reason"] for entry in document["skipped"]}
    assert reasons.keys() == {"only_here.png", "sizes.png", "notes.txt"}
    assert reasons["only_here.png"] == f"only in {reference}"
    assert "differ in size: 8x8 vs 8x9" in reasons["sizes.png"]
    assert "notes.txt: cannot identify image file" in reasons["notes.txt"]
    assert f"morvane: skipped notes.txt: {reasons['notes.txt']}" in err


@pytest.fixture
def unreadable_folder(monkeypatch):
    """refuse(path) makes listing the folder `path` fail as a folder without
    read permission does (which tests run as root cannot make)."""
    refused = set()
    scandir = os.scandir

    def guarded_scandir(path="."):
        if os.fspath(path) in refused:
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return scandir(path)

    monkeypatch.setattr(os, "scandir", guarded_scandir)
    return lambda path: refused.add(os.fspath(path))


def test_a_folder_that_cannot_be_read_is_named_with_its_error(tmp_path, morvane_command,
                                                              unreadable_folder):
    reference, distorted = tmp_path / "ref", tmp_path / "dist"
    image = noisy_pair((30, 40))[0]
    for folder in (reference, distorted):
        for name in ("a.png", "sub/b.png", "sub/c.png"):
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            save_pillow(folder / name, image)
    unreadable_folder(distorted / "sub")

    compared = command_json(morvane_command, reference, distorted, "--metrics", "psnr")
    searched = command_json(morvane_command, "duplicates", distorted, "--min-psnr", 30)

    reason = f"cannot read the folder {distorted / 'sub'}: Permission denied"
    # Not "only in REF" for the files the folder holds on the other side.
    assert compared["skipped"] == [{"name": "sub/", "reason": reason}]
    assert [item["name"] for item in compared["items"]] == ["a.png"]
    assert searched["skipped"] == [{"name": "sub/", "reason": reason}]


@pytest.mark.parametrize("match, expected_items, expected_skipped", [
    ("path", ["c.png"], ["a.jpg", "a.png", "b.png", "b.tif", "c.tif"]),
    ("stem", ["a.png / a.jpg", "b.png / b.tif"], ["c.png", "c.png", "c.tif"]),
])
def test_folders_pair_files_by_stem_if_asked(tmp_path, morvane_command, match, expected_items,
                                            expected_skipped):
    reference, distorted = tmp_path / "ref", tmp_path / "dist"
    reference.mkdir()
    distorted.mkdir()
    pairs = {"a": noisy_pair((30, 40), seed=1), "b": noisy_pair((30, 40), seed=2)}
    save_pillow(reference / "a.png", pairs["a"][0])
    save_pillow(distorted / "a.jpg", pairs["a"][1])
    save_pillow(reference / "b.png", pairs["b"][0])
    save_pillow(distorted / "b.tif", pairs["b"][1])
    # Two files of one stem on one side: which one pairs is not clear.
    for name in ("c.png", "c.tif"):
        save_pillow(reference / name, pairs["a"][0])
    save_pillow(distorted / "c.png", pairs["a"][0])

    status, out, err = morvane_command(reference, distorted, "--match", match, "--json",
                                       "--metrics", "psnr")

    assert status == 0, err
    document = json.loads(out)
    assert [item["name"] for item in document["items"]] == expected_items
    assert sorted(entry["name"] for entry in document["skipped"]) == expected_skipped
    if match == "stem":
        with Image.open(distorted / "a.jpg") as jpeg:
            decoded = np.asarray(jpeg)
        assert document["items"][0]["psnr"] == pytest.approx(
            psnr_float64(pairs["a"][0], decoded, 255), rel=1e-12)
        assert document["items"][1]["psnr"] == pytest.approx(
            psnr_float64(*pairs["b"], 255), rel=1e-12)
        assert {entry["reason"] for entry in document["skipped"]} == {
            "more than one file of stem c"}


def test_a_data_range_below_the_largest_sample_is_warned_of(tmp_path, morvane_command):
    a, b = noisy_pair((30, 40))
    paths = [tmp_path / "a.png", tmp_path / "b.png"]
    for path, pixels in zip(paths, (a, b)):
        save_pillow(path, pixels)

    document = command_json(morvane_command, *paths, "--data-range", "100", "--metrics", "psnr")
    fitting = command_json(morvane_command, *paths, "--data-range", "300", "--metrics", "psnr")

    assert document["warnings"] == [
        f"--data-range 100 is below the largest sample of {paths[0]}, {a.max()}: the scores "
        "are not meaningful; pass the span of the values the samples can take"]
    assert fitting["warnings"] == []
    assert document["items"][0]["psnr"] == pytest.approx(psnr_float64(a, b, 100), rel=1e-12)


def test_folders_with_nothing_to_compare_fail(tmp_path, morvane_command):
    (tmp_path / "ref").mkdir()
    (tmp_path / "dist").mkdir()
    save_pillow(tmp_path / "ref" / "a.png", np.zeros((8, 8), np.uint8))

    status, out, err = morvane_command("compare", tmp_path / "ref", tmp_path / "dist")

    assert status == 1
    assert out == ""
    assert "skipped a.png: only in" in err and "nothing to compare" in err


def yuv420_clip(frames, height, width, top, dtype, seed):
    """Frames of random luma and chroma planes, and the same with noise."""
    rng = np.random.default_rng(seed)
    shapes = [(height, width), (height // 2, width // 2), (height // 2, width // 2)]
    clean, noisy = [], []
    for _ in range(frames):
        pairs = [noisy_pair(shape, dtype, top, seed=rng.integers(1 << 30)) for shape in shapes]
        clean.append(tuple(a for a, _ in pairs))
        noisy.append(tuple(b for _, b in pairs))
    return clean, noisy


@pytest.mark.parametrize("pixel_format, dtype, top", [
    ("yuv420p", np.uint8, 255), ("yuv420p10le", np.uint16, 1023)], ids=["8-bit", "10-bit"])
@pytest.mark.parametrize("planes", ["luma", "all"])
def test_lossless_videos_score_their_planes_frame_by_frame(tmp_path, morvane_command,
                                                           pixel_format, dtype, top, planes):
    clean, noisy = yuv420_clip(3, 176, 200, top, dtype, seed=4)
    paths = [tmp_path / "reference.mkv", tmp_path / "distorted.mkv"]
    for path, clip in zip(paths, (clean, noisy)):
        write_video(path, clip, pixel_format)

    document = command_json(morvane_command, "compare", *paths, "--planes", planes)

    assert [item["name"] for item in document["items"]] == ["frame 0", "frame 1", "frame 2"]
    frame_errors = []  # per frame, the mean squared error over all its samples
    for item, first, second in zip(document["items"], clean, noisy):
        if planes == "luma":
            assert_item(item, expected_scores(first[0], second[0], top))
            frame_errors.append(np.mean((first[0].astype(float) - second[0]) ** 2))
            continue
        # Each plane at its coded resolution; the frame weighted by samples, 4:1:1.
        per_plane = [expected_scores(a, b, top) for a, b in zip(first, second)]
        for name, scores in zip("yuv", per_plane):
            assert item[f"ssim_{name}"] == scores["ssim"]
            assert item[f"ms_ssim_{name}"] == scores["ms_ssim"]
            assert item[f"psnr_{name}"] == pytest.approx(scores["psnr"], rel=1e-12)
        assert item["ssim"] == pytest.approx(
            (4 * per_plane[0]["ssim"] + per_plane[1]["ssim"] + per_plane[2]["ssim"]) / 6,
            rel=1e-15)
        assert item["ms_ssim"] is None
        squared_errors = sum(np.sum((a.astype(float) - b) ** 2) for a, b in zip(first, second))
        samples = sum(a.size for a in first)
        assert item["psnr"] == pytest.approx(10 * np.log10(top**2 * samples / squared_errors),
                                             rel=1e-12)
        frame_errors.append(squared_errors / samples)
    # Beside the mean of the frames' dB, the dB of their mean squared error.
    assert document["mean"]["psnr"] == pytest.approx(
        np.mean([item["psnr"] for item in document["items"]]), rel=1e-15)
    assert document["overall"]["psnr"] == pytest.approx(
        10 * np.log10(top**2 / np.mean(frame_errors)), rel=1e-12)
    assert document["warnings"] == (
        [] if planes == "luma" else [
            "MS-SSIM not computed: Images of size 88x100 are too small for MS-SSIM with 5 "
            "scales and the 11x11 window: both sides must be at least 161 pixels."])


def test_lossy_videos_score_the_luma_the_decoder_gives(tmp_path, morvane_command):
    clean, noisy = yuv420_clip(4, 64, 96, 255, np.uint8, seed=6)
    paths = [tmp_path / "reference.mp4", tmp_path / "distorted.mp4"]
    for path, clip in zip(paths, (clean, noisy)):
        write_video(path, clip, "yuv420p", codec="libx264")

    document = command_json(morvane_command, *paths, "--metrics", "ssim")

    lumas = []
    for path in paths:
        with av.open(str(path)) as container:
            # The planes one under the other, luma first.
            lumas.append([frame.to_ndarray()[:64] for frame in container.decode(video=0)])
    assert len(document["items"]) == 4
    for item, a, b in zip(document["items"], *lumas):
        assert item == {"name": item["name"], "ssim": morvane.ssim(a, b, data_range=255)}


def test_videos_of_different_lengths_are_compared_where_both_have_frames(tmp_path,
                                                                          morvane_command):
    clean, noisy = yuv420_clip(5, 32, 32, 255, np.uint8, seed=9)
    write_video(tmp_path / "a.mkv", clean, "yuv420p", rate=25)
    write_video(tmp_path / "b.mkv", noisy[:3], "yuv420p", rate=25)

    document = command_json(morvane_command, tmp_path / "a.mkv", tmp_path / "b.mkv",
                            "--metrics", "psnr")

    assert len(document["items"]) == 3
    assert document["unmatched"] == [{"side": "reference", "index": index, "time": index / 25}
                                     for index in (3, 4)]
    assert document["warnings"] == ["frames without a partner in the other file, left out: 2"]


def test_videos_are_read_a_few_batches_ahead(tmp_path, morvane_command):
    clean, noisy = yuv420_clip(200, 128, 160, 255, np.uint8, seed=5)
    frame_bytes = 128 * 160 * 3 // 2

    def peak_bytes(frames):
        """The peak of traced memory while comparing the first `frames` frames."""
        paths = [tmp_path / f"a{frames}.mkv", tmp_path / f"b{frames}.mkv"]
        for path, clip in zip(paths, (clean, noisy)):
            write_video(path, clip[:frames], "yuv420p")
        tracemalloc.start()
        try:
            document = command_json(morvane_command, *paths, "--metrics", "psnr")
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert len(document["items"]) == frames
        return peak

    peak_bytes(2)  # imports and first-call set-up, outside the measures
    # Twice the frames, the same peak but for the report's records: a clip
    # held whole would add 100 frames of each video.
    assert peak_bytes(200) < peak_bytes(100) + 20 * frame_bytes
