// The float64 SSIM passes over a batch of plane pairs, run in parallel: the
// blocks of output rows, their sums band by band and, for MS-SSIM, the
// halving from one scale to the next.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/stop_request.hpp"
#include "morvane/extension_frame/parallel/view_layout.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows.hpp"

namespace morvane::structural {

// Output rows whose map sums add up to one band sum: one call of the row
// kernels, a whole number of every path's blocks. Bands are the unit of work and the first stage of
// every plane's sum, so they are fixed here, never derived from the team.
inline constexpr std::int64_t rows_per_band = max_call_rows;

// The most scales a call may ask for: halving 62 times leaves one pixel of
// any plane that 64-bit sizes can describe.
inline constexpr std::int64_t max_scales = 62;

// Side of a plane at `scale` (0: the caller's), halved scale - 1 times.
inline std::int64_t side_at_scale(std::int64_t side, std::int64_t scale) noexcept {
    for (std::int64_t s = 0; s < scale; ++s) {
        side = (side + 1) / 2;
    }
    return side;
}

inline std::int64_t bands_of(std::int64_t out_h) noexcept {
    return (out_h + rows_per_band - 1) / rows_per_band;
}

// The doubles that the halved planes of every scale after the first take
// (both planes of a pair, one scale after another).
std::int64_t halved_plane_doubles(std::int64_t height, std::int64_t width,
                                  std::int64_t scales) noexcept;

// The doubles of the rows of halved planes that a thread computing every
// scale of a pair by itself keeps at once, whatever the planes' height.
std::int64_t halved_ring_doubles(std::int64_t height, std::int64_t width, std::int64_t scales,
                                 std::int64_t taps) noexcept;

// The doubles of scratch each thread needs, whatever the planes' width: the
// blocks' scratch from a cache-line boundary, the window's ratios and the
// pointers to a block's input rows.
std::int64_t thread_scratch_doubles(std::int64_t taps) noexcept;

// What the passes read and write.
struct accurate_pass_record {
    const view_layout& planes1;  // (N, H, W), any strides
    const view_layout& planes2;
    sample_type samples;         // of both planes, at any address
    const double* taps;          // 2 radius + 1 symmetric taps, the centre one positive
    std::int64_t radius;
    std::int64_t planes;
    std::int64_t height;
    std::int64_t width;
    std::int64_t scales;
    double scale;  // a power of two every sample is multiplied by
    double c1x2;   // 2 c1 and 2 c2, in scaled units
    double c2x2;
    // halved_plane_doubles(height, width, scales), for pairs the team
    // computes together
    double* halved;
    // halved_ring_doubles(height, width, scales, taps) for every thread, one
    // after the other
    double* rings;
    const view_layout& scratch;  // (rows, thread_scratch_doubles), row t for thread t
    double* band_sums;  // (planes, scales, bands_of(out_h at scale 0), 2)
    // Null, or (planes, out_h, out_w) doubles for the SSIM maps of a call at
    // one scale, each written with the bits its band sums add up.
    double* maps;
};

// Fills band_sums[n][s][b] with the sums of lum * cs and of cs over the
// output rows of band b of plane pair n at scale s (each row's sum added in
// row order), and the maps where the record has them, on a team of
// `threads` threads (at most the rows of scratch).
// Every band sum is the same for every team size and SIMD path. The work is
// done in chunks (of bands at one scale, of whole plane pairs at several),
// asking `stop` between two; returns true when the whole team has finished,
// false when `stop` ended the passes early, some band sums unwritten.
bool accurate_passes(const accurate_pass_record& record, int threads,
                     stop_request& stop) noexcept;

}  // namespace morvane::structural
