#include "morvane/pixelwise/_kernel/block_loop.hpp"

#include <algorithm>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"
#include "morvane/pixelwise/_kernel/tile_rows.hpp"

namespace morvane::pixelwise {
namespace {

// One work item: the pairs of run1 (whose rows and terms `first` holds) x
// run2 over one block, each stored as its partial of that block.
void sum_tile_block(const block_loop_inputs& inputs, const tile_ssd_kernel& kernel,
                    first_run& first, row_run run1, row_run run2, std::int64_t block,
                    const std::uint8_t* upcoming_row) noexcept {
    const pixel_block pixels(block, inputs.pixels);
    const std::uint8_t* rows2[max_tile_side];
    row_starts(inputs.flat2, run2, rows2);
    std::uint32_t sums[max_tile_side * max_tile_side];
    kernel.sums(first.rows, first.terms, run1.count, rows2, run2.count, pixels.start,
                pixels.count, upcoming_row, sums);
    for (int r = 0; r < run1.count; ++r) {
        const std::int64_t first_pair = (run1.first + r) * inputs.count2 + run2.first;
        for (int c = 0; c < run2.count; ++c) {
            inputs.partials.row<std::int64_t>(first_pair + c)[block] = sums[r * run2.count + c];
        }
    }
}

// The tiles of one block in the order that the items take them: band by band
// of the runs of flat2 rows (tile_rows.hpp), and within a band row-major over
// (run of flat1 rows, run of flat2 rows). A thread keeps its flat1 rows and
// their first-row terms while it walks along the band, which stays cached for
// its next run of flat1 rows (64 x 64 images of 256x256x3: 1.05-1.15x the
// speed of walking all of flat2 with each run).
struct tile_order {
    const row_runs& runs1;
    const row_runs& runs2;
    std::int64_t band_runs;

    struct place {
        std::int64_t run1;        // the run of flat1 rows
        std::int64_t run2;        // the run of flat2 rows
        std::int64_t along_band;  // the tiles of run1 before it in the band
    };

    // The place of the block's tile `tile`.
    place operator[](std::int64_t tile) const noexcept {
        const std::int64_t band_tiles = band_runs * runs1.count;
        const std::int64_t band_first = tile / band_tiles * band_runs;
        const std::int64_t runs_in_band = std::min(band_runs, runs2.count - band_first);
        const std::int64_t in_band = tile % band_tiles;
        return {in_band / runs_in_band, band_first + in_band % runs_in_band,
                in_band % runs_in_band};
    }
};

// The row of flat1 that the tile `along_band` tiles into the band's walk with
// run1 fetches for the next run of flat1 rows, which reads it next (the runs'
// first-row terms and then their tiles): the first tiles of a walk take one
// row each of the next run, so that it comes from the second-level cache.
// Null for the tiles beyond.
const std::uint8_t* upcoming_row(const view_layout& flat1, const row_runs& runs1,
                                 std::int64_t run1, std::int64_t along_band) noexcept {
    const row_run next = runs1[(run1 + 1) % runs1.count];
    return along_band < next.count ? flat1.row<const std::uint8_t>(next.first + along_band)
                                   : nullptr;
}

}  // namespace

// Work items go block by block, and within a block over its tiles in
// tile_order. A thread's contiguous range of items thus stays within a block
// or two.
void run_block_loop(const block_loop_inputs& inputs, std::int32_t requested_threads) noexcept {
    const tile_ssd_kernel kernel = tile_ssd_kernel_for(active_simd_path());
    const row_runs runs1(inputs.count1, kernel.tile_rows);
    const row_runs runs2(inputs.count2, kernel.tile_cols);
    const tile_order order{runs1, runs2, band_runs(kernel.tile_cols, inputs.pixels)};
    const std::int64_t tiles = runs1.count * runs2.count;
    const std::int64_t items = tiles * inputs.blocks;
    parallel_ranges(items, loop_team_size(requested_threads, items),
                    [&](std::int64_t begin, std::int64_t end, int) {
                        first_run first;
                        for (std::int64_t item = begin; item < end; ++item) {
                            const std::int64_t block = item / tiles;
                            const auto [run1, run2, along_band] = order[item % tiles];
                            first.prepare(kernel, inputs.flat1, runs1, run1, block,
                                          pixel_block(block, inputs.pixels));
                            sum_tile_block(
                                inputs, kernel, first, runs1[run1], runs2[run2], block,
                                upcoming_row(inputs.flat1, runs1, run1, along_band));
                        }
                    });
}

}  // namespace morvane::pixelwise
