// The SSIM gradient passes over a batch of plane pairs, run in parallel in
// bands of rows.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/stop_request.hpp"
#include "morvane/extension_frame/parallel/view_layout.hpp"
#include "morvane/structural/_kernel/kernels/gradient_rows.hpp"

namespace morvane::structural {

// What the passes read and write.
struct gradient_pass_record {
    const view_layout& planes1;  // (N, H, W), any strides
    const view_layout& planes2;
    sample_type samples;  // of both planes, at any address
    const double* taps;   // 2 radius + 1 symmetric taps summing to 1
    std::int64_t radius;
    std::int64_t planes;
    std::int64_t height;  // at least 2 radius + 1
    std::int64_t width;   // at least 2 radius + 1
    double c1;
    double c2;
    double covariance_scale;
    double unit_scale;  // a power of two that brings the data range near 1
    // (rows, gradient_scratch_doubles(width, radius)), row t for thread t
    const view_layout& scratch;
    double* gradients;  // (planes, height, width)
    // (planes, gradient_bands(height)): the sum of each band's SSIM map values
    // over the valid window positions
    double* band_sums;
    // (planes, height, width): the SSIM maps taken at every pixel, or null
    double* maps;
};

// Fills the gradients, band sums and maps (where asked for) of every plane
// pair on a team of `threads` threads (at most the rows of scratch), band
// of rows by band of rows: every value is the same for every team size and
// SIMD path. The team takes the bands one at a time, asking `stop` along
// the way; returns true when the whole team has finished, false when `stop`
// ended the passes early, some rows unwritten.
bool gradient_passes(const gradient_pass_record& record, int threads,
                     stop_request& stop) noexcept;

// The bands of rows of a plane of `height` rows; the work items of the
// passes are one per band of a plane.
std::int64_t gradient_bands(std::int64_t height) noexcept;

}  // namespace morvane::structural
