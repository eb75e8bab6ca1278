// The parallel loop of the nearest-match search: the exact SSD of every pair
// of two batches of 8-bit images, tile by tile with the SSD tile kernels, each
// offered at once to the running lists of its images' k best candidates. No
// matrix of SSDs or of partial sums is ever formed.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/stop_request.hpp"
#include "morvane/extension_frame/parallel/view_layout.hpp"

namespace morvane::pixelwise {

struct nearest_loop_inputs {
    const view_layout& rows1;  // (N, P) uint8
    const view_layout& rows2;  // (M, P) uint8; rows1 itself in a self search
    std::int64_t count1;       // N
    std::int64_t count2;       // M
    std::int64_t pixels;       // P
    int k;                     // >= 1
    // rows2 is rows1: each pair (i, j), i < j, is summed once and offered to
    // both images; no image is its own candidate.
    bool self_search;
    // Also the candidates of each row of rows2 among rows1 (not in a self
    // search, whose one side has them).
    bool both_sides;
    const view_layout& ssd1;    // (N, k) int64, written here
    const view_layout& index1;  // (N, k) int64, written here
    const view_layout& ssd2;    // (M, k) int64, written here when both_sides
    const view_layout& index2;  // (M, k) int64, written here when both_sides
    // (threads, M, k) int64 scratch when self_search or both_sides: each
    // thread's lists of the candidates that it finds for the rows of rows2.
    const view_layout& thread_ssd;
    const view_layout& thread_index;
};

// For each row i of rows1, ssd1[i] and index1[i] are its k best candidates
// among the rows of rows2 as a candidate_list (kernels/candidate_lists.hpp):
// the exact SSDs ascending, a lower index first among equal SSDs, and slots
// beyond the candidates there are left empty; ssd2 and index2 the same for
// the rows of rows2 when both_sides. The search runs on a team of at most
// `team_size` threads (the scratch has one set of lists for each), in chunks
// of its work items between which it asks `stop`; returns false when `stop`
// ended it early, the lists then unfinished. The result does not depend on
// the team or the chunks.
bool run_nearest_loop(const nearest_loop_inputs& inputs, int team_size,
                      stop_request& stop) noexcept;

}  // namespace morvane::pixelwise
