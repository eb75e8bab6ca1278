// The float64 SSIM passes over a batch of plane pairs, run in parallel: the
// centring, the two window passes, the map sums and, for MS-SSIM, the
// halving from one scale to the next.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/stop_request.hpp"
#include "morvane/extension_frame/parallel/view_layout.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows.hpp"

namespace morvane::structural {

// Output rows whose map sums add up to one block sum. Blocks are the unit
// of work and the first stage of every plane's sum, so they are fixed here,
// never derived from the team.
inline constexpr std::int64_t rows_per_block = 16;

// Side of a plane at `scale` (0: the caller's), halved scale - 1 times.
inline std::int64_t side_at_scale(std::int64_t side, std::int64_t scale) noexcept {
    for (std::int64_t s = 0; s < scale; ++s) {
        side = (side + 1) / 2;
    }
    return side;
}

inline std::int64_t blocks_of(std::int64_t out_h) noexcept {
    return (out_h + rows_per_block - 1) / rows_per_block;
}

// The doubles that the halved planes of every scale after the first take
// (both planes of a pair, one scale after another).
std::int64_t halved_plane_doubles(std::int64_t height, std::int64_t width,
                                  std::int64_t scales) noexcept;

// The doubles of scratch each thread needs: its channel rows and its ring
// of horizontal rows, each row padded to whole cache lines from a cache-line
// boundary, followed by the ring's row pointers.
std::int64_t thread_scratch_doubles(std::int64_t width, std::int64_t taps) noexcept;

// What the passes read and write.
struct accurate_pass_record {
    const view_layout& planes1;  // (N, H, W), any strides
    const view_layout& planes2;
    sample_type samples;         // of both planes
    std::int64_t sample_size;    // bytes
    const double* taps;          // 2 radius + 1 symmetric taps
    std::int64_t radius;
    std::int64_t planes;
    std::int64_t height;
    std::int64_t width;
    std::int64_t scales;
    double scale;  // a power of two every sample is multiplied by
    double c1x2;   // 2 c1 and 2 c2, in scaled units
    double c2x2;
    // halved_plane_doubles(height, width, scales) for every thread, one
    // after the other
    double* halved;
    const view_layout& scratch;  // (rows, thread_scratch_doubles), row t for thread t
    double* block_sums;  // (planes, scales, blocks_of(out_h at scale 0), 2)
};

// Fills block_sums[n][s][b] with the sums of lum * cs and of cs over the
// output rows of block b of plane pair n at scale s, on a team of `threads`
// threads (at most the rows of scratch). Every block sum is the same for
// every team size and SIMD path. The work is done in chunks (of blocks at one
// scale, of whole plane pairs at several), asking `stop` between two; returns
// true when the whole team has finished, false when `stop` ended the passes
// early, some block sums unwritten.
bool accurate_passes(const accurate_pass_record& record, int threads,
                     stop_request& stop) noexcept;

}  // namespace morvane::structural
