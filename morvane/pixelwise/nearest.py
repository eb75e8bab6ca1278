"""The k most similar images of a collection, by PSNR, without the N x M matrix.

PSNR falls as the summed squared difference (SSD) rises, so the best matches
of an image are those of smallest SSD. The search kernel sums every pair of a
tile exactly and keeps, per image, a running list of its k best candidates
ordered by SSD and then by index, in compiled code; the tiles' lists are
merged here in the same order, so the ranking is exact and ties go to the
lower index, whatever the tiling. The Dask search in `morvane.dask` runs the
same tiles as tasks.
"""

from typing import NamedTuple

import numpy as np

from morvane._arguments import (
    check_result_size,
    data_range_of,
    integer,
    thread_count,
    uint8_batch_pixels,
)
from morvane._kernels import nearest_candidates, nearest_candidates_within
from morvane.pixelwise.psnr import decibels, uint8_rows

# Bytes of one side of a tile, its images and their candidate lists: at 32
# MiB a kernel call does enough work that the thread team stays busy and
# merging the tiles' candidates here stays cheap.
TILE_BYTES = 32 * 2**20
# Bytes of the candidate lists the kernel holds per image of a tile side and
# candidate kept: an int64 SSD and index in the image's own list and, for the
# other side, in a list of each of its threads (counted as 8 here).
_LIST_BYTES_PER_CANDIDATE = 16 * (1 + 8)


def psnr_nearest(query, reference=None, *, k=1, data_range=None, num_threads=None,
                 tile_size=None):
    """For each image of `query`, the k most similar images of `reference`
    by PSNR, found without forming the N x M matrix of `psnr_matrix`.

    Parameters
    ----------
    query : array_like
        ``(N, ...)`` uint8 array of N images.
    reference : array_like, optional
        ``(M, ...)`` uint8 array of M images shaped like those of `query`.
        None searches `query` itself, leaving out each image's match with
        itself (an equal image at another index still matches).
    k : int
        Matches per image, at most M (N - 1 without `reference`).
    data_range : float, optional
        Span of the pixel values, which scales the scores only; None means 255.
    num_threads : int, optional
        Threads to compute with; None uses every core available to the process.
    tile_size : int, optional
        Images per side of a tile of pairs computed at once; None sizes tiles
        so that the images of each side and their candidate lists take about
        32 MiB.

    Returns
    -------
    indices : ndarray
        ``(N, k)`` int64 indices into `reference` (or `query`), best first;
        of equal scores, the lower index comes first.
    scores : ndarray
        ``(N, k)`` float64 PSNR of those pairs, in decibels, equal to the
        matching entries of `psnr_matrix`; +inf for equal images.
    """
    query = np.asarray(query)
    searched = query if reference is None else np.asarray(reference)
    search = NearestSearch.check(query, searched, k, data_range, tile_size,
                                 self_search=reference is None)
    rows1 = uint8_rows(query, search.pixels)
    rows2 = rows1 if reference is None else uint8_rows(searched, search.pixels)
    threads = thread_count(num_threads)
    best, _ = search.block_pair(rows1, 0, rows2, 0, threads)
    return search.indices_and_scores(best)


class Candidates(NamedTuple):
    """Per row, the best candidates found so far, best first."""

    ssd: np.ndarray      # (rows, up to k) int64
    indices: np.ndarray  # (rows, up to k) int64, into the searched collection

    @classmethod
    def none(cls, rows, width=0):
        empty = np.empty((rows, width), dtype=np.int64)
        return cls(empty, empty)


class NearestSearch(NamedTuple):
    """The checked parameters of one search, and its steps."""

    k: int
    peak: float
    pixels: int
    tile_size: int
    self_search: bool

    @classmethod
    def check(cls, query, reference, k, data_range, tile_size, self_search):
        """Checks two batches (anything with shape and dtype, NumPy or Dask)
        and the parameters; raises TypeError or ValueError naming the fault."""
        pixels = uint8_batch_pixels(query, reference, "query", "reference")
        k = integer("k", k)
        candidates = max(query.shape[0] - 1, 0) if self_search else reference.shape[0]
        if k < 1:
            raise ValueError(f"k must be at least 1, got {k}.")
        if k > candidates:
            searched = (f"the {query.shape[0]} images of query, each without itself"
                        if self_search else f"the {candidates} images of reference")
            raise ValueError(f"k={k} is more matches than there are candidates: "
                             f"{searched}. Pass k={candidates} at most.")
        # Per image k candidates and then k matches, each an int64 and a
        # 64-bit SSD or score.
        check_result_size(query.shape[0] * k * 16, f"The {query.shape[0]} x {k} result of "
                          f"psnr_nearest with k={k}", "pass a smaller k")
        peak = data_range_of(data_range, np.empty(0, np.uint8), np.empty(0, np.uint8))
        if tile_size is None:
            tile_size = default_tile_size(pixels, k)
        else:
            tile_size = integer("tile_size", tile_size)
            if tile_size < 1:
                raise ValueError(f"tile_size must be at least 1, got {tile_size}.")
        return cls(k, peak, pixels, tile_size, self_search)

    def block_pair(self, rows1, first1, rows2, first2, num_threads):
        """The best candidates of the rows of one block among those of
        another, tile by tile.

        `rows1` and `rows2` are (n, P) uint8 rows whose first rows have
        indices `first1` and `first2` in their collections. In a self search
        the pair is seen from both sides and the second result holds the
        candidates of `rows2` among `rows1` (None when the two blocks are one,
        whose own sides are both in the first result); otherwise it is None.
        """
        same_block = self.self_search and first1 == first2
        mirrored = self.self_search and not same_block
        ranges1 = _tile_ranges(len(rows1), self.tile_size)
        ranges2 = _tile_ranges(len(rows2), self.tile_size)
        best1 = [Candidates.none(stop - start) for start, stop in ranges1]
        best2 = [Candidates.none(stop - start) for start, stop in ranges2] if mirrored else None
        for tile1, (start1, stop1) in enumerate(ranges1):
            for tile2, (start2, stop2) in enumerate(ranges2):
                # Within one block the tiles below the diagonal are the
                # mirror images of those above it, and a tile on it is a
                # self search of its own.
                if same_block and tile2 < tile1:
                    continue
                if same_block and tile2 == tile1:
                    ssd, indices = nearest_candidates_within(
                        rows1[start1:stop1], self.k, num_threads)
                    best1[tile1] = self.merge(best1[tile1], self._kept(
                        ssd, indices, stop1 - start1 - 1, first1 + start1))
                    continue
                both_sides = mirrored or same_block
                ssd1, indices1, ssd2, indices2 = nearest_candidates(
                    rows1[start1:stop1], rows2[start2:stop2], self.k, both_sides, num_threads)
                best1[tile1] = self.merge(best1[tile1], self._kept(
                    ssd1, indices1, stop2 - start2, first2 + start2))
                if both_sides:
                    sides = best2 if mirrored else best1
                    sides[tile2] = self.merge(sides[tile2], self._kept(
                        ssd2, indices2, stop1 - start1, first1 + start1))
        return self._stacked(best1), None if best2 is None else self._stacked(best2)

    def indices_and_scores(self, best):
        """The (N, k) indices and PSNR scores of the final candidates."""
        return best.indices, decibels(self.peak, best.ssd, self.pixels)

    def _kept(self, ssd, indices, candidates, first_index):
        """A tile's candidates from the kernel's lists, with indices into the
        searched collection: the first min(k, candidates) slots of each row,
        the others being empty."""
        width = min(self.k, candidates)
        return Candidates(ssd[:, :width], indices[:, :width] + first_index)

    def merge(self, *parts):
        """The best candidates of each row among those of several parts."""
        ssd = np.concatenate([part.ssd for part in parts], axis=1)
        indices = np.concatenate([part.indices for part in parts], axis=1)
        order = np.lexsort((indices, ssd), axis=1)[:, :self.k]
        return Candidates(np.take_along_axis(ssd, order, axis=1),
                          np.take_along_axis(indices, order, axis=1))

    def _stacked(self, parts):
        """The candidates of consecutive runs of rows as those of all rows."""
        if not parts:
            return Candidates.none(0, self.k)
        return Candidates(np.concatenate([part.ssd for part in parts]),
                          np.concatenate([part.indices for part in parts]))


def default_tile_size(pixels, k):
    """Images per tile side so that a side's images and the kernel's
    candidate lists for them take about TILE_BYTES."""
    return max(1, TILE_BYTES // (pixels + k * _LIST_BYTES_PER_CANDIDATE))


def _tile_ranges(count, tile_size):
    return [(start, min(start + tile_size, count)) for start in range(0, count, tile_size)]
