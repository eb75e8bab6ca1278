// The rows of the tiles that the SSD loops hand to the tile kernels: runs of
// consecutive rows of a batch, and the first rows' terms of a run over a block,
// which serve every tile along the run.
#pragma once

#include <algorithm>
#include <cstdint>

#include "morvane/extension_frame/parallel/view_layout.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"

namespace morvane::pixelwise {

// `count` consecutive rows of one batch, from row `first`.
struct row_run {
    std::int64_t first;
    int count;
};

// A batch of `rows` rows cut into runs of `side` rows, the last possibly
// shorter.
struct row_runs {
    std::int64_t rows;
    int side;
    std::int64_t count;

    row_runs(std::int64_t rows, int side) noexcept
        : rows(rows), side(side), count((rows + side - 1) / side) {}

    row_run operator[](std::int64_t run) const noexcept {
        const std::int64_t first = run * side;
        return {first, static_cast<int>(std::min<std::int64_t>(side, rows - first))};
    }
};

inline void row_starts(const view_layout& batch, row_run run,
                       const std::uint8_t** starts) noexcept {
    for (int r = 0; r < run.count; ++r) {
        starts[r] = batch.row<const std::uint8_t>(run.first + r);
    }
}

// Bytes of the second batch's rows that a thread walks with one run of first
// rows after another (a band): small enough to stay in a processor's
// second-level cache while all the runs pass over it, where walking the whole
// second batch with each run of first rows streams it from the third level.
inline constexpr std::int64_t band_bytes = std::int64_t{1} << 20;

// The runs of `side` second rows of `pixels` pixels that fill a band over a
// block.
inline std::int64_t band_runs(int side, std::int64_t pixels) noexcept {
    return std::max<std::int64_t>(
        1, band_bytes / (side * std::max<std::int64_t>(1, std::min(block_pixels, pixels))));
}

// The pixels of one block of rows of `pixels` pixels.
struct pixel_block {
    std::int64_t start;
    std::int64_t count;

    pixel_block(std::int64_t block, std::int64_t pixels) noexcept
        : start(block * block_pixels), count(std::min(block_pixels, pixels - start)) {}
};

// The rows of a run of a first batch over one block, with their first-row
// terms: a thread forms them again only when its next tile has another run
// or block.
struct first_run {
    std::int64_t run = -1;
    std::int64_t block = -1;
    const std::uint8_t* rows[max_tile_side];
    std::uint32_t terms[max_tile_side];

    void prepare(const tile_ssd_kernel& kernel, const view_layout& batch, const row_runs& runs,
                 std::int64_t run_index, std::int64_t block_index, pixel_block pixels) noexcept {
        if (run == run_index && block == block_index) {
            return;
        }
        const row_run rows_of_run = runs[run_index];
        row_starts(batch, rows_of_run, rows);
        kernel.first_terms(rows, rows_of_run.count, pixels.start, pixels.count, terms);
        run = run_index;
        block = block_index;
    }
};

}  // namespace morvane::pixelwise
