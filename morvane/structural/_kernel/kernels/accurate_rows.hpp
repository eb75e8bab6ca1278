// Row kernels of the float64 SSIM path.
//
// Pure kernels: pointers, counts and element strides only, no interpreter and
// no threads. Samples are scaled and centred on per-plane offsets before
// anything is squared, so that the local moments keep their precision
// however far the data lie from zero; from there on every value is a float64
// operation rounded on its own (no fused multiply-add, no reassociation).
// Vector lanes only ever hold different output columns, and the one sum
// across columns (a row's map sum) runs over eight partial sums fixed by the
// column's index modulo 8, so every instruction set gives the scalar bits.
//
// Each instruction set compiles the code over lanes (accurate_rows_impl.hpp)
// as a translation unit of its own, with its own flags.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/sample_type.hpp"
#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane::structural {

// The windowed channels, each a sub-row: u = x + y and v = x - y of the
// centred samples, then u * u and v * v. Their local means give every
// moment SSIM needs (4 x*y = u*u - v*v, 2 (x*x + y*y) = u*u + v*v) with
// four window sums where x, y and their products take five.
inline constexpr std::int64_t window_channels = 4;

// Columns whose map terms share one partial sum of a row: column j adds
// into partial j % map_sum_partials.
inline constexpr std::int64_t map_sum_partials = 8;

struct accurate_row_kernels {
    // The channel rows of `width` samples of x and y (elements `x_step` and
    // `y_step` samples apart): with x' = (x * scale) - x_offset and likewise
    // y', channels[0][i] = x' + y', channels[1][i] = x' - y', channels[2][i]
    // = channels[0][i] * channels[0][i], channels[3][i] likewise of [1]
    // (sub-rows `channel_stride` doubles apart). One entry per sample_type,
    // null for the 32- and 64-bit integers, which this path does not read.
    using centre_fn = void (*)(const void* x, std::int64_t x_step, const void* y,
                               std::int64_t y_step, std::int64_t width, double scale,
                               double x_offset, double y_offset, double* __restrict channels,
                               std::int64_t channel_stride) noexcept;
    centre_fn centre[sample_type_count];

    // Window sums along the row, for each channel c and wo < out_w, with
    // S = channels[c], r = radius and t = taps (2 r + 1 symmetric taps):
    //   out[c][wo] = t[r] * S[wo + r], then for j = 0 .. r - 1 in order
    //   previous + t[j] * (S[wo + j] + S[wo + 2 r - j]).
    // Each channel row must be readable for 8 doubles past its end (the
    // values there are never used); rows that start on a 64-byte boundary
    // are read fastest.
    void (*horizontal)(const double* __restrict channels, std::int64_t channel_stride,
                       const double* __restrict taps, std::int64_t radius, std::int64_t out_w,
                       double* __restrict out, std::int64_t out_stride) noexcept;

    // One output row from the 2 r + 1 horizontal rows of its window (rows[i]
    // holds channels `channel_stride` doubles apart). The window sums down
    // the columns take the order of `horizontal`; then, per column, with
    // m_u, m_v, e_uu, e_vv the sums of channels 0 .. 3:
    //   var_u = max(e_uu - m_u * m_u, 0), var_v likewise,
    //   U = m_u + u_offset, V = m_v + v_offset, A = U * U, B = V * V,
    //   lum = ((A - B) + c1x2) / ((A + B) + c1x2),
    //   cs = ((var_u - var_v) + c2x2) / ((var_u + var_v) + c2x2),
    // where c1x2 = 2 c1 and c2x2 = 2 c2. sums[0] gets the row's sum of
    // lum * cs and sums[1] that of cs: each the partial sums p[0 .. 7]
    // (p[k] = 0.0 + term(k) + term(k + 8) + ... from left to right) added
    // as ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)).
    void (*vertical)(const double* const* rows, std::int64_t channel_stride,
                     const double* __restrict taps, std::int64_t radius, std::int64_t out_w,
                     double u_offset, double v_offset, double c1x2, double c2x2,
                     double* __restrict sums) noexcept;

    // The 2 x 2 means of two rows of a plane, out[i] = ((a[2i] + b[2i]) +
    // (a[2i + 1] + b[2i + 1])) * 0.25 with every sample multiplied by
    // `scale` first; an odd last column is paired with itself. `out_w` is
    // ceil(width / 2). One entry per sample_type,
    // null for the 32- and 64-bit integers, which this path does not read.
    using halve_fn = void (*)(const void* a, const void* b, std::int64_t step, std::int64_t width,
                              double scale, double* __restrict out) noexcept;
    halve_fn halve[sample_type_count];
};

// The kernels of each instruction set, from their own translation units:
// the baseline ones on every architecture (SSE2 on x86-64, plain C++
// elsewhere), the wider ones on x86-64 only.
accurate_row_kernels baseline_accurate_row_kernels() noexcept;
#if defined(__x86_64__)
accurate_row_kernels avx2_accurate_row_kernels() noexcept;
accurate_row_kernels avx512_accurate_row_kernels() noexcept;
#endif

// The kernels for `path`: the baseline ones wherever the path has no
// instruction set of its own.
accurate_row_kernels accurate_row_kernels_for(simd_path path) noexcept;

}  // namespace morvane::structural
