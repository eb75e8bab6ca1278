"""Reading ahead in background threads, and grouping items into batches.

The command decodes both inputs, pairs their frames and scores the pairs
at once: each input is decoded in a thread of its own (PyAV, Pillow and
NumPy's copies release the interpreter lock), or for folders the files of
several pairs at once by a few threads, the pairs are formed in another,
and the main thread scores batches of them through the compiled kernels,
which release it too. Bounded queues between the threads keep memory to a
few batches whatever the length of the inputs.
"""

import collections
import concurrent.futures
import queue
import threading

# Seconds between two looks at whether the consumer has gone, while a
# producer waits for room in its queue.
_STOP_POLL_SECONDS = 0.05


class _Failure:
    """An exception raised by the producer, handed to the consumer."""

    def __init__(self, error):
        self.error = error


_END = object()


def read_ahead(iterable, depth):
    """The items of `iterable`, produced by a thread of its own up to
    `depth` items ahead of the consumer. An exception of the producer is
    raised to the consumer in its place; closing the generator stops the
    producer, closes `iterable` and waits for the thread to end."""
    items = queue.Queue(depth)
    stop = threading.Event()

    def put(item):
        while not stop.is_set():
            try:
                items.put(item, timeout=_STOP_POLL_SECONDS)
                return True
            except queue.Full:
                pass
        return False

    def produce():
        try:
            for item in iterable:
                if not put(item):
                    break
            else:
                put(_END)
        except BaseException as error:  # handed over, raised in the consumer
            put(_Failure(error))
        finally:
            close = getattr(iterable, "close", None)
            if close is not None:
                close()

    thread = threading.Thread(target=produce, name="morvane read-ahead", daemon=True)
    thread.start()
    try:
        while (item := items.get()) is not _END:
            if isinstance(item, _Failure):
                raise item.error
            yield item
    finally:
        stop.set()
        thread.join()


def calls_ahead(function, arguments, workers, depth):
    """The futures of function(argument) for each of `arguments`, in order,
    run by `workers` threads while the consumer waits for the earlier ones;
    at most `depth` are submitted ahead of it. Closing the generator cancels
    the calls not yet handed over and waits for those running."""
    pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="morvane read")
    pending = collections.deque()
    try:
        for argument in arguments:
            pending.append(pool.submit(function, argument))
            if len(pending) == depth:
                yield pending.popleft()
        while pending:
            yield pending.popleft()
    finally:
        for future in pending:
            future.cancel()
        pool.shutdown()


def batches(items, count, samples, layout):
    """Lists of consecutive items of one `layout(item)`, each of at most
    `count` items and `samples` samples (but at least one item)."""
    batch, batch_layout, batch_samples = [], None, 0
    for item in items:
        item_layout = layout(item)
        item_samples = sum(part.size for part in item.reference.parts)
        if batch and (item_layout != batch_layout or len(batch) == count
                      or batch_samples + item_samples > samples):
            yield batch
            batch, batch_samples = [], 0
        batch.append(item)
        batch_layout = item_layout
        batch_samples += item_samples
    if batch:
        yield batch
