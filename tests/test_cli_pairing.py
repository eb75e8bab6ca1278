"""Which frames of two videos `morvane compare` pairs: by presentation time
by default, by decoding order with --align index; each pair scored against
the float64 model of the two frames that belong together."""

from fractions import Fraction

import numpy as np
import pytest
import ssim_reference
from conftest import command_json, noisy_copy, psnr_float64, write_video

from morvane.cli.pairing import TimedFrame, pairs_by_index, pairs_by_time

av = pytest.importorskip("av")

HEIGHT, WIDTH = 48, 64
FRAME_MS = 40  # 25 frames per second


def clip(count, seed):
    """`count` distinct random 4:2:0 frames and noisy copies of them."""
    rng = np.random.default_rng(seed)
    frames, noisy = [], []
    for _ in range(count):
        planes = [rng.integers(0, 256, shape, dtype=np.uint8) for shape in
                  ((HEIGHT, WIDTH), (HEIGHT // 2, WIDTH // 2), (HEIGHT // 2, WIDTH // 2))]
        frames.append(tuple(planes))
        noisy.append(tuple(noisy_copy(rng, plane, 12) for plane in planes))
    return frames, noisy


# Each case: the reference's frame times (ms), the distorted video's frames
# as (reference frame it copies, time in ms), and the (reference index,
# distorted index) pairs the frames shown at the same time make.
TIMED_CASES = {
    "dropped frame": (
        [FRAME_MS * i for i in range(8)],
        [(i, FRAME_MS * i) for i in range(8) if i != 3],
        [(0, 0), (1, 1), (2, 2), (4, 3), (5, 4), (6, 5), (7, 6)]),
    "duplicated frame": (
        [FRAME_MS * i for i in range(6)],
        [(0, 0), (1, 40), (2, 80), (2, 100), (3, 120), (4, 160), (5, 200)],
        [(0, 0), (1, 1), (2, 2), (3, 4), (4, 5), (5, 6)]),
    "delayed start": (
        [FRAME_MS * i for i in range(6)],
        [(i, FRAME_MS * i) for i in range(2, 6)],
        [(2, 0), (3, 1), (4, 2), (5, 3)]),
    "variable frame rate": (
        [0, 40, 60, 100, 180, 200, 240],
        [(0, 0), (1, 41), (2, 59), (3, 100), (5, 200), (6, 239)],
        [(0, 0), (1, 1), (2, 2), (3, 3), (5, 4), (6, 5)]),
}


@pytest.mark.parametrize("case", TIMED_CASES)
def test_frames_pair_with_the_frame_shown_at_the_same_time(tmp_path, morvane_command, case):
    reference_times, distorted_frames, expected_pairs = TIMED_CASES[case]
    frames, noisy = clip(len(reference_times), seed=len(case))
    paths = [tmp_path / "reference.mkv", tmp_path / "distorted.mkv"]
    write_video(paths[0], frames, "yuv420p", times=reference_times)
    write_video(paths[1], [noisy[source] for source, _ in distorted_frames], "yuv420p",
                times=[time for _, time in distorted_frames])

    document = command_json(morvane_command, *paths, "--metrics", "ssim,psnr")

    assert [item["name"] for item in document["items"]] == [
        f"frame {reference}" for reference, _ in expected_pairs]
    for item, (reference, distorted) in zip(document["items"], expected_pairs):
        source = distorted_frames[distorted][0]
        a, b = frames[reference][0], noisy[source][0]
        assert item["ssim"] == pytest.approx(ssim_reference.ssim(a, b, 255), abs=1e-9)
        assert item["psnr"] == pytest.approx(psnr_float64(a, b, 255), rel=1e-12)
    paired = {("reference", r) for r, _ in expected_pairs} | {
        ("distorted", d) for _, d in expected_pairs}
    expected_unmatched = [
        {"side": "reference", "index": i, "time": time / 1000}
        for i, time in enumerate(reference_times) if ("reference", i) not in paired] + [
        {"side": "distorted", "index": i, "time": time / 1000}
        for i, (_, time) in enumerate(distorted_frames) if ("distorted", i) not in paired]
    assert sorted(document["unmatched"], key=lambda f: f["time"]) == expected_unmatched
    count = len(expected_unmatched)
    assert (f"frames without a partner in the other file, left out: {count}"
            in document["warnings"]) == bool(count)


def test_a_rate_twice_the_other_pairs_the_frames_shown_together(tmp_path, morvane_command):
    frames, noisy = clip(4, seed=5)
    others, _ = clip(4, seed=6)
    write_video(tmp_path / "a.mkv", frames, "yuv420p", rate=25)
    # At 50 frames per second, the copies shown with the reference's frames
    # and other frames between them.
    write_video(tmp_path / "b.mkv", [frame for pair in zip(noisy, others) for frame in pair],
                "yuv420p", rate=50)

    document = command_json(morvane_command, tmp_path / "a.mkv", tmp_path / "b.mkv",
                            "--metrics", "psnr")

    for item, a, b in zip(document["items"], frames, noisy, strict=True):
        assert item["psnr"] == pytest.approx(psnr_float64(a[0], b[0], 255), rel=1e-12)
    assert document["unmatched"] == [{"side": "distorted", "index": 2 * i + 1,
                                      "time": (2 * i + 1) * 20 / 1000} for i in range(4)]
    assert any("frame rates differ" in warning for warning in document["warnings"])


@pytest.mark.parametrize("align", [None, "index"])
def test_raw_streams_without_timestamps_pair_in_decoding_order(tmp_path, morvane_command, align):
    frames, noisy = clip(5, seed=7)
    paths = [tmp_path / "a.h264", tmp_path / "b.h264"]
    # Lossless H.264, whose raw stream carries no timestamps.
    write_video(paths[0], frames, "yuv420p", codec="libx264", options={"qp": "0"})
    write_video(paths[1], noisy[:4], "yuv420p", codec="libx264", options={"qp": "0"})

    document = command_json(morvane_command, *paths, "--metrics", "psnr",
                            *(["--align", align] if align else []))

    for item, a, b in zip(document["items"], frames[:4], noisy[:4], strict=True):
        assert item["psnr"] == pytest.approx(psnr_float64(a[0], b[0], 255), rel=1e-12)
    assert [(frame["side"], frame["index"]) for frame in document["unmatched"]] == [
        ("reference", 4)]
    timed_from_rate = [warning for warning in document["warnings"]
                       if "without timestamps" in warning]
    assert len(timed_from_rate) == (0 if align else 2)


def test_aligned_by_index_a_dropped_frame_shifts_the_pairs_after_it(tmp_path, morvane_command):
    frames, noisy = clip(5, seed=8)
    kept = [0, 1, 3, 4]
    write_video(tmp_path / "a.mkv", frames, "yuv420p")
    write_video(tmp_path / "b.mkv", [noisy[i] for i in kept], "yuv420p",
                times=[FRAME_MS * i for i in kept])

    document = command_json(morvane_command, tmp_path / "a.mkv", tmp_path / "b.mkv",
                            "--metrics", "psnr", "--align", "index")

    for index, item in enumerate(document["items"]):
        a, b = frames[index][0], noisy[kept[index]][0]
        assert item["psnr"] == pytest.approx(psnr_float64(a, b, 255), rel=1e-12)
    assert document["unmatched"] == [{"side": "reference", "index": 4, "time": 0.16}]


def timed(times):
    return [TimedFrame(index, Fraction(time), None) for index, time in enumerate(times)]


@pytest.mark.parametrize("first, second, pairs, unmatched", [
    # Within half the shorter span: 3 is 1 from 2, its half span 0.5.
    ([0, 2, 4], [0, 3, 4], [(0, 0), (2, 2)], [(0, 1), (1, 1)]),
    ([0, 2, 4], [0, 2.4, 4], [(0, 0), (1, 1), (2, 2)], []),
    # Gaps of 0 (two frames at one time) set no span.
    ([0, 1, 1, 2], [0, 1, 2], [(0, 0), (1, 1), (3, 2)], [(0, 2)]),
    ([4], [0, 10], [(0, 0)], [(1, 1)]),  # a lone frame takes the other's span
    ([], [0, 1], [], [(1, 0), (1, 1)]),
])
def test_pairs_by_time_take_half_the_shorter_span_as_tolerance(first, second, pairs, unmatched):
    left_out = []

    found = list(pairs_by_time(timed(first), timed(second), left_out))

    assert [(a.index, b.index) for a, b in found] == pairs
    assert sorted((side, frame.index) for side, frame in left_out) == sorted(unmatched)


def test_pairs_by_index_leave_the_longer_input_s_tail_unmatched():
    left_out = []
    found = list(pairs_by_index(timed([0, 1]), timed([5, 6, 7, 8]), left_out))
    assert [(a.index, b.index) for a, b in found] == [(0, 0), (1, 1)]
    assert [(side, frame.index) for side, frame in left_out] == [(1, 2), (1, 3)]
