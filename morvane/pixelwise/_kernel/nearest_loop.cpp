#include "morvane/pixelwise/_kernel/nearest_loop.hpp"

#include <algorithm>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"
#include "morvane/pixelwise/_kernel/kernels/candidate_lists.hpp"
#include "morvane/pixelwise/_kernel/tile_rows.hpp"

namespace morvane::pixelwise {
namespace {

candidate_list list_of(const view_layout& ssd, const view_layout& index, std::int64_t row,
                       int k) noexcept {
    return {ssd.row<std::int64_t>(row), index.row<std::int64_t>(row), k};
}

candidate_list thread_list_of(const nearest_loop_inputs& inputs, std::int64_t thread,
                              std::int64_t row) noexcept {
    return {inputs.thread_ssd.row<std::int64_t>(thread, row),
            inputs.thread_index.row<std::int64_t>(thread, row), inputs.k};
}

// The search in work items, each one run of rows1 over one band of rows2
// (the runs of rows2 that a thread walks with one run of rows1 after another),
// band by band. A run of rows1 belongs to one thread of a team, every
// thread'th run, so that its lists have one writer; each thread keeps the
// candidates it finds for the rows of rows2 in lists of its own.
class nearest_search {
public:
    nearest_search(const nearest_loop_inputs& inputs, const tile_ssd_kernel& kernel) noexcept
        : inputs_(inputs),
          kernel_(kernel),
          runs1_(inputs.count1, kernel.tile_rows),
          runs2_(inputs.count2, kernel.tile_cols),
          blocks_((inputs.pixels + block_pixels - 1) / block_pixels),
          band_runs_(band_runs(kernel.tile_cols, inputs.pixels)),
          mirrored_(inputs.self_search || inputs.both_sides) {}

    // Pixels an item reads at most: both rows of each tile of a band.
    std::int64_t item_reads() const noexcept {
        return (kernel_.tile_rows + kernel_.tile_cols) * band_runs_ * inputs_.pixels;
    }

    // Empties thread `thread`'s share of the lists of rows1 and of the
    // threads' lists.
    void clear_lists(int thread, int threads) const noexcept {
        const index_range rows = static_share(inputs_.count1, thread, threads);
        for (std::int64_t row = rows.begin; row < rows.end; ++row) {
            list_of(inputs_.ssd1, inputs_.index1, row, inputs_.k).clear();
        }
        if (mirrored_) {
            const std::int64_t lists = inputs_.thread_ssd.shape[0] * inputs_.count2;
            const index_range share = static_share(lists, thread, threads);
            for (std::int64_t list = share.begin; list < share.end; ++list) {
                thread_list_of(inputs_, list / inputs_.count2, list % inputs_.count2).clear();
            }
        }
    }

    // Thread `thread`'s items, band by band, until the team is told to stop.
    void search_items(int thread, int threads, team_stop& team) const noexcept {
        first_run first;
        for (std::int64_t band = 0; band < runs2_.count; band += band_runs_) {
            for (std::int64_t run1 = thread; run1 < runs1_.count; run1 += threads) {
                if (team.stopped()) {
                    return;
                }
                for (std::int64_t run2 = band; run2 < std::min(runs2_.count, band + band_runs_);
                     ++run2) {
                    search_tile(first, run1, run2, thread);
                }
                team.done(thread, item_reads());
            }
        }
    }

    // Thread `thread`'s share of the rows of rows2 gathers the candidates
    // that every thread found for them, into the lists of rows1 in a self
    // search.
    void merge_thread_lists(int thread, int threads) const noexcept {
        if (!mirrored_) {
            return;
        }
        const index_range share = static_share(inputs_.count2, thread, threads);
        for (std::int64_t row = share.begin; row < share.end; ++row) {
            const candidate_list list =
                inputs_.self_search ? list_of(inputs_.ssd1, inputs_.index1, row, inputs_.k)
                                    : list_of(inputs_.ssd2, inputs_.index2, row, inputs_.k);
            if (!inputs_.self_search) {
                list.clear();
            }
            for (std::int64_t other = 0; other < inputs_.thread_ssd.shape[0]; ++other) {
                list.merge(thread_list_of(inputs_, other, row));
            }
        }
    }

private:
    void search_tile(first_run& first, std::int64_t run1_index, std::int64_t run2_index,
                     int thread) const noexcept {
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
            first.prepare(kernel_, inputs_.rows1, runs1_, run1_index, block, pixels);
            std::uint32_t sums[max_tile_side * max_tile_side];
            kernel_.sums(first.rows, first.terms, run1.count, rows2, run2.count, pixels.start,
                         pixels.count, nullptr, sums);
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
                    thread_list_of(inputs_, thread, j).offer(ssd[r * run2.count + c], i);
                }
            }
        }
    }

    const nearest_loop_inputs& inputs_;
    const tile_ssd_kernel& kernel_;
    const row_runs runs1_;
    const row_runs runs2_;
    const std::int64_t blocks_;
    const std::int64_t band_runs_;
    const bool mirrored_;
};

}  // namespace

bool run_nearest_loop(const nearest_loop_inputs& inputs, int team_size,
                      stop_request& stop) noexcept {
    const tile_ssd_kernel kernel = tile_ssd_kernel_for(active_simd_path());
    const nearest_search search(inputs, kernel);
    parallel_team(team_size, [&](int thread, int threads) { search.clear_lists(thread, threads); });
    // One team for the whole search: a run of rows1 belongs to one thread,
    // so the threads never need to meet before the end.
    team_stop team(stop);
    parallel_team(team_size,
                  [&](int thread, int threads) { search.search_items(thread, threads, team); });
    const bool finished = !team.stopped();
    if (finished) {
        parallel_team(team_size,
                      [&](int thread, int threads) { search.merge_thread_lists(thread, threads); });
    }
    return finished;
}

}  // namespace morvane::pixelwise
