"""The command's read-ahead threads, calls run ahead by a pool, and batches:
what reaches the consumer, and that stopping early stops the producers."""

import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from morvane.cli.pipeline import batches, calls_ahead, read_ahead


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


def test_calls_ahead_come_back_in_order_each_with_its_own_outcome():
    def call(number):
        time.sleep(0.002 * (6 - number))  # the later calls end first
        if number == 3:
            raise ValueError("damaged file")
        return number * 10

    futures = list(calls_ahead(call, range(6), workers=2, depth=3))

    assert [future.exception() is None for future in futures] == [True] * 3 + [False, True, True]
    assert [future.result() for future in futures[:3] + futures[4:]] == [0, 10, 20, 40, 50]


def test_calls_ahead_stay_within_the_depth_and_closing_cancels_the_rest():
    started, release = [], threading.Event()
    threads_before = threading.active_count()

    def call(number):
        started.append(number)
        release.wait()
        return number

    ahead = calls_ahead(call, range(100), workers=2, depth=4)
    first = next(ahead)
    # Four calls submitted, two of them running; the consumer waits for the first.
    assert not first.done()
    release.set()
    assert first.result() == 0
    ahead.close()

    # None beyond the four submitted started; the rest were cancelled, the pool is gone.
    assert sorted(started) == list(range(len(started))) and len(started) <= 4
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
