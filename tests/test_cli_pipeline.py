"""The command's read-ahead threads and batches: what reaches the consumer,
and that stopping early stops the producer."""

import threading
from types import SimpleNamespace

import numpy as np
import pytest

from morvane.cli.pipeline import batches, read_ahead


def test_reading_ahead_hands_over_the_items_then_the_producer_s_exception():
    def produce():
        yield from range(3)
        raise ValueError("damaged stream")

    received = []
    with pytest.raises(ValueError, match="damaged stream"):
        for item in read_ahead(produce(), depth=2):
            received.append(item)
    assert received == [0, 1, 2]


def test_a_consumer_that_stops_early_stops_and_closes_the_producer():
    closed = threading.Event()
    threads_before = threading.active_count()

    def produce():
        try:
            yield from range(10**9)
        finally:
            closed.set()

    ahead = read_ahead(produce(), depth=4)
    assert [next(ahead) for _ in range(3)] == [0, 1, 2]
    ahead.close()

    # Closed by its own thread, which has ended when close() returns: a
    # file is never closed under a decoder still reading it.
    assert closed.is_set()
    assert threading.active_count() == threads_before


def item(shape, dtype=np.uint8):
    return SimpleNamespace(reference=SimpleNamespace(parts=(np.zeros(shape, dtype),)),
                           layout=(shape, np.dtype(dtype)))


@pytest.mark.parametrize("shapes, count, samples, expected", [
    ([(4, 4)] * 5, 2, 1000, [2, 2, 1]),
    ([(4, 4)] * 5, 10, 40, [2, 2, 1]),  # 16 samples an item
    ([(4, 4), (4, 4), (5, 5), (4, 4)], 10, 1000, [2, 1, 1]),  # a new layout starts a batch
    ([(40, 40)], 10, 100, [1]),  # an item beyond the samples is a batch of its own
])
def test_batches_hold_consecutive_items_of_one_layout_within_the_bounds(shapes, count, samples,
                                                                        expected):
    items = [item(shape) for shape in shapes]

    found = list(batches(iter(items), count, samples, lambda entry: entry.layout))

    assert [len(batch) for batch in found] == expected
    assert [entry for batch in found for entry in batch] == items
