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
                    first_run& first, row_run run1, row_run run2, std::int64_t block) noexcept {
    const pixel_block pixels(block, inputs.pixels);
    const std::uint8_t* rows2[max_tile_side];
    row_starts(inputs.flat2, run2, rows2);
    std::uint32_t sums[max_tile_side * max_tile_side];
    kernel.sums(first.rows, first.terms, run1.count, rows2, run2.count, pixels.start,
                pixels.count, sums);
    for (int r = 0; r < run1.count; ++r) {
        const std::int64_t first_pair = (run1.first + r) * inputs.count2 + run2.first;
        for (int c = 0; c < run2.count; ++c) {
            inputs.partials.row<std::int64_t>(first_pair + c)[block] = sums[r * run2.count + c];
        }
    }
}

}  // namespace

// Work items go block by block, and within a block row-major over the tiles
// (run of flat1 rows, run of flat2 rows). A thread's contiguous range of items
// thus stays within a block or two, keeps its flat1 rows and their first-row
// terms while it walks along the flat2 rows, and comes back to the same block
// of the flat2 rows, likely still cached, for its next run of flat1 rows.
void run_block_loop(const block_loop_inputs& inputs, std::int32_t requested_threads) noexcept {
    const tile_ssd_kernel kernel = tile_ssd_kernel_for(active_simd_path());
    const row_runs runs1(inputs.count1, kernel.tile_rows);
    const row_runs runs2(inputs.count2, kernel.tile_cols);
    const std::int64_t tiles = runs1.count * runs2.count;
    const std::int64_t items = tiles * inputs.blocks;
    parallel_ranges(items, loop_team_size(requested_threads, items),
                    [&](std::int64_t begin, std::int64_t end, int) {
                        first_run first;
                        for (std::int64_t item = begin; item < end; ++item) {
                            const std::int64_t tile = item % tiles;
                            const std::int64_t run1 = tile / runs2.count;
                            const std::int64_t block = item / tiles;
                            first.prepare(kernel, inputs.flat1, runs1, run1, block,
                                          pixel_block(block, inputs.pixels));
                            sum_tile_block(inputs, kernel, first, runs1[run1],
                                           runs2[tile % runs2.count], block);
                        }
                    });
}

}  // namespace morvane::pixelwise
