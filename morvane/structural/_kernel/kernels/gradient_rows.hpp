// Row kernels of the SSIM gradient: the gradient of the mean SSIM map of a
// plane pair with respect to its second plane, the map taken at every pixel
// under windows mirrored about the edges (d c b a | a b c d).
//
// Pure kernels: pointers, counts and byte strides only, no interpreter and
// no threads. Samples are centred on per-plane offsets before anything is
// squared, so that the local moments keep their precision however far the
// data lie from zero, and the gradient is formed from the centred samples:
// with a = A1 / D, b = -S / B2 and the window W,
//   grad = f [W(a) * x' + W(b) * y' + W(c)],
//   c = (A2 / D) (ux - uy) (ux (ux + uy) + C1) / B1 - a ux' - b uy',
// where x' = x - x_offset, ux' its local mean (ux = ux' + x_offset) and
// likewise for y: the same as W(a) * x + W(b) * y + W((ux (A2 - A1) - uy
// (B2 - B1) S) / D), whose terms cancel to a few digits on bright images.
//
// Each instruction set compiles the code (gradient_rows_impl.hpp) as a
// translation unit of its own, with its own flags; the loops run across
// columns only and nothing is fused, so every unit gives the same bits.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/sample_type.hpp"
#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane::structural {

// One plane pair: samples `x_stride` bytes apart within a row, rows
// `x_row_bytes` apart, at any address; both of `samples`.
struct gradient_planes {
    const char* x;
    const char* y;
    std::int64_t x_row_bytes;
    std::int64_t y_row_bytes;
    std::int64_t x_stride;
    std::int64_t y_stride;
    sample_type samples;
    std::int64_t height;  // at least 2 radius + 1
    std::int64_t width;   // at least 2 radius + 1
    double x_offset;      // the centring offsets (gradient_row_kernels::offset)
    double y_offset;
};

// The window and the constants of the map: taps[2 radius + 1], symmetric,
// summing to 1; the variances and the covariance scaled by
// covariance_scale; the gradient multiplied by `factor` (2 / pixels).
struct gradient_constants {
    const double* taps;
    std::int64_t radius;
    double c1;
    double c2;
    double covariance_scale;
    double factor;
};

// The doubles of scratch one call of `rows` needs: rings of 2 radius + 1
// centred input rows of each plane and of term rows of each of the three
// terms, and the window sums of one row, each row padded by the radius on
// both sides; then pointers to the rows of a window, a double each.
inline constexpr std::int64_t gradient_scratch_doubles(std::int64_t width,
                                                       std::int64_t radius) noexcept {
    static_assert(sizeof(const double*) == sizeof(double), "a row pointer takes one double");
    return (5 * (2 * radius + 1) + 10) * (width + 2 * radius) + 3 * (2 * radius + 1);
}

struct gradient_row_kernels {
    // The centring offset of a plane from one of its rows: the mean of its
    // `width` samples (`stride` bytes apart) each times `unit_scale`, summed
    // from left to right, rounded to a multiple of 1 / 1024 and divided by
    // `unit_scale`, a power of two that brings the data range near 1. One
    // entry per sample_type, null for the 32- and 64-bit integers, which this
    // path does not read.
    using offset_fn = double (*)(const char* row, std::int64_t stride, std::int64_t width,
                                 double unit_scale) noexcept;
    offset_fn offset[sample_type_count];
    // Rows first_row <= i < end_row of the pair's gradient, row i to
    // out + i * width, and unless `map` is null the same rows of the SSIM map
    // taken at every pixel (the windows mirrored about the edges) to
    // map + i * width, with `scratch` of gradient_scratch_doubles; returns
    // the sum of the map over the valid window positions (those at least
    // `radius` from every edge) in these rows, the map's values summed in
    // eight interleaved partial sums per row and the rows' sums in row order.
    // Each value depends on the pair and the constants only, not on the rows
    // asked for.
    double (*rows)(const gradient_planes& planes, const gradient_constants& constants,
                   std::int64_t first_row, std::int64_t end_row, double* __restrict scratch,
                   double* __restrict out, double* __restrict map) noexcept;
};

// The kernels of each instruction set, from their own translation units:
// the baseline ones on every architecture (SSE2 on x86-64, plain C++
// elsewhere), the wider ones on x86-64 only.
gradient_row_kernels baseline_gradient_row_kernels() noexcept;
#if defined(__x86_64__)
gradient_row_kernels avx2_gradient_row_kernels() noexcept;
gradient_row_kernels avx512_gradient_row_kernels() noexcept;
#endif

// The kernels for `path`: the baseline ones wherever the path has no
// instruction set of its own.
gradient_row_kernels gradient_row_kernels_for(simd_path path) noexcept;

}  // namespace morvane::structural
