#include "morvane/pixelwise/_kernel/nearest_loop.hpp"

#include <algorithm>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"
#include "morvane/pixelwise/_kernel/kernels/candidate_lists.hpp"
#include "morvane/pixelwise/_kernel/tile_rows.hpp"

namespace morvane::pixelwise {
namespace {

// Bytes of the rows2 pixels that a thread walks with one run of rows1 after
// another (a band): small enough to stay in a processor's second-level cache
// while all the runs pass over it.
constexpr std::int64_t band_bytes = std::int64_t{1} << 20;

candidate_list list_of(const view_layout& ssd, const view_layout& index, std::int64_t row,
                       int k) noexcept {
    return {ssd.row<std::int64_t>(row), index.row<std::int64_t>(row), k};
}

candidate_list thread_list_of(const nearest_loop_inputs& inputs, int thread, std::int64_t row) noexcept {
    return {inputs.thread_ssd.row<std::int64_t>(thread, row),
            inputs.thread_index.row<std::int64_t>(thread, row), inputs.k};
}

// One thread's part of the search: its runs of rows1, every thread'th, over
// the bands of rows2.
class thread_search {
public:
    thread_search(const nearest_loop_inputs& inputs, const tile_ssd_kernel& kernel, int thread,
                  int threads) noexcept
        : inputs_(inputs),
          kernel_(kernel),
          runs1_(inputs.count1, kernel.tile_rows),
          runs2_(inputs.count2, kernel.tile_cols),
          blocks_((inputs.pixels + block_pixels - 1) / block_pixels),
          thread_(thread),
          threads_(threads),
          mirrored_(inputs.self_search || inputs.both_sides) {}

    void run() noexcept {
        clear_own_lists();
        const std::int64_t band_runs = std::max<std::int64_t>(
            1, band_bytes / (kernel_.tile_cols * std::max<std::int64_t>(
                                                     1, std::min(block_pixels, inputs_.pixels))));
        for (std::int64_t band = 0; band < runs2_.count; band += band_runs) {
            const std::int64_t band_end = std::min(runs2_.count, band + band_runs);
            for (std::int64_t run1 = thread_; run1 < runs1_.count; run1 += threads_) {
                for (std::int64_t run2 = band; run2 < band_end; ++run2) {
                    search_tile(run1, run2);
                }
            }
        }
    }

private:
    void clear_own_lists() noexcept {
        for (std::int64_t run1 = thread_; run1 < runs1_.count; run1 += threads_) {
            const row_run run = runs1_[run1];
            for (int r = 0; r < run.count; ++r) {
                list_of(inputs_.ssd1, inputs_.index1, run.first + r, inputs_.k).clear();
            }
        }
        if (mirrored_) {
            for (std::int64_t row = 0; row < inputs_.count2; ++row) {
                thread_list_of(inputs_, thread_, row).clear();
            }
        }
    }

    void search_tile(std::int64_t run1_index, std::int64_t run2_index) noexcept {
        const row_run run1 = runs1_[run1_index];
        const row_run run2 = runs2_[run2_index];
        // In a self search only the pairs i < j count.
        if (inputs_.self_search && run2.first + run2.count - 1 <= run1.first) {
            return;
        }
        const std::uint8_t* rows2[max_tile_side];
        row_starts(inputs_.rows2, run2, rows2);
        std::int64_t ssd[max_tile_side * max_tile_side] = {};
        for (std::int64_t block = 0; block < blocks_; ++block) {
            const pixel_block pixels(block, inputs_.pixels);
            first_.prepare(kernel_, inputs_.rows1, runs1_, run1_index, block, pixels);
            std::uint32_t sums[max_tile_side * max_tile_side];
            kernel_.sums(first_.rows, first_.terms, run1.count, rows2, run2.count, pixels.start,
                         pixels.count, sums);
            for (int pair = 0; pair < run1.count * run2.count; ++pair) {
                ssd[pair] += sums[pair];
            }
        }
        for (int r = 0; r < run1.count; ++r) {
            const std::int64_t i = run1.first + r;
            const candidate_list list = list_of(inputs_.ssd1, inputs_.index1, i, inputs_.k);
            for (int c = 0; c < run2.count; ++c) {
                const std::int64_t j = run2.first + c;
                if (inputs_.self_search && j <= i) {
                    continue;
                }
                list.offer(ssd[r * run2.count + c], j);
                if (mirrored_) {
                    thread_list_of(inputs_, thread_, j).offer(ssd[r * run2.count + c], i);
                }
            }
        }
    }

    const nearest_loop_inputs& inputs_;
    const tile_ssd_kernel& kernel_;
    const row_runs runs1_;
    const row_runs runs2_;
    const std::int64_t blocks_;
    const int thread_;
    const int threads_;
    const bool mirrored_;
    first_run first_;
};

// After the search: each row of rows2 gathers the candidates that every
// thread found for it, into its row of the first side in a self search.
void merge_thread_lists(const nearest_loop_inputs& inputs, int thread, int threads) noexcept {
    const index_range share = static_share(inputs.count2, thread, threads);
    for (std::int64_t row = share.begin; row < share.end; ++row) {
        const candidate_list list =
            inputs.self_search ? list_of(inputs.ssd1, inputs.index1, row, inputs.k)
                               : list_of(inputs.ssd2, inputs.index2, row, inputs.k);
        if (!inputs.self_search) {
            list.clear();
        }
        for (int other = 0; other < threads; ++other) {
            list.merge(thread_list_of(inputs, other, row));
        }
    }
}

}  // namespace

void run_nearest_loop(const nearest_loop_inputs& inputs, int team_size) noexcept {
    const tile_ssd_kernel kernel = tile_ssd_kernel_for(active_simd_path());
    parallel_team(team_size, [&](int thread, int threads) {
        thread_search(inputs, kernel, thread, threads).run();
        if (inputs.self_search || inputs.both_sides) {
#pragma omp barrier
            merge_thread_lists(inputs, thread, threads);
        }
    });
}

}  // namespace morvane::pixelwise
