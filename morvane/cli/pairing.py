"""Which frames of two videos, or two multi-frame files, are compared.

By time (videos, by default): a frame is paired with the frame of the other
input shown at the same time, within half a frame, the half frame taken from
the shorter of the two frames' gaps to their neighbours, so that variable
frame rates and inputs of different rates pair as they are shown. By index:
frames are paired in decoding order. Either way a frame without a partner
is reported and never shifts the pairs after it.
"""

import itertools
import math
from typing import NamedTuple


class TimedFrame(NamedTuple):
    """A decoded frame, its index in decoding order and its presentation
    time in seconds (a Fraction, exact whatever the time base; None for
    frames of files that have no timestamps)."""

    index: int
    time: object
    frame: object


def pairs_by_time(first, second, unmatched):
    """The (first, second) pairs of TimedFrames shown at the same time, in
    order; frames without a partner are appended to `unmatched` as
    (0 for `first` or 1 for `second`, TimedFrame).

    Both inputs come in presentation order. A pair is two frames whose times
    differ by less than half the shorter span of either (its gap to its
    nearer neighbour); of two frames that do not pair, the earlier one has
    no partner, since every later frame of the other input is later still.
    """
    inputs = [_with_half_spans(first), _with_half_spans(second)]
    heads = [next(frames, None) for frames in inputs]
    while None not in heads:
        (a, a_half), (b, b_half) = heads
        if abs(a.time - b.time) < min(a_half, b_half):
            yield a, b
            heads = [next(frames, None) for frames in inputs]
            continue
        side = 0 if a.time < b.time else 1
        unmatched.append((side, heads[side][0]))
        heads[side] = next(inputs[side], None)
    for side, head in enumerate(heads):
        if head is not None:
            unmatched.extend((side, frame) for frame, _ in itertools.chain([head], inputs[side]))


def pairs_by_index(first, second, unmatched):
    """The pairs of TimedFrames in decoding order; the frames beyond the
    shorter input are appended to `unmatched` as in `pairs_by_time`."""
    for a, b in itertools.zip_longest(first, second):
        if a is None or b is None:
            unmatched.append((0, a) if b is None else (1, b))
        else:
            yield a, b


def _with_half_spans(frames):
    """(frame, half its span) of each TimedFrame: the span is its gap to its
    nearer neighbour in time (gaps of 0, two frames at one time, aside);
    infinite for a lone frame."""
    frames = iter(frames)
    previous, current = None, next(frames, None)
    while current is not None:
        following = next(frames, None)
        gaps = [gap for gap in (current.time - previous.time if previous else None,
                                following.time - current.time if following else None)
                if gap is not None and gap > 0]
        yield current, min(gaps) / 2 if gaps else math.inf
        previous, current = current, following
