"""A one-line progress bar on standard error."""

import sys
import time

# Fewer items than this finish before a bar would be worth reading.
FEW_ITEMS = 5
BAR_WIDTH = 30
REDRAW_SECONDS = 0.1


class Progress:
    """Counts items and, when `stream` is a terminal and there are more than
    a few, redraws a bar (or, with no total known, a count) in place.

    :param expected: how many items to expect, or None if unknown.
    """

    def __init__(self, expected, unit="items", stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.expected = expected
        self.unit = unit
        self.done = 0
        self._started = time.monotonic()
        self._drawn_at = None
        self._enabled = self.stream.isatty() and (expected is None or expected > FEW_ITEMS)

    def step(self, count=1):
        self.done += count
        now = time.monotonic()
        if (not self._enabled or self.done <= FEW_ITEMS
                or (self._drawn_at is not None and now - self._drawn_at < REDRAW_SECONDS)):
            return
        self._drawn_at = now
        rate = self.done / max(now - self._started, 1e-9)
        if self.expected:
            filled = min(BAR_WIDTH, BAR_WIDTH * self.done // self.expected)
            line = (f"[{'#' * filled}{' ' * (BAR_WIDTH - filled)}] "
                    f"{self.done}/{max(self.done, self.expected)} {self.unit}")
        else:
            line = f"{self.done} {self.unit}"
        self.stream.write(f"\r{line}, {rate:.1f}/s ")
        self.stream.flush()

    def close(self):
        """Erases the bar, leaving the terminal's line as it was."""
        if self._drawn_at is not None:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
