// Row kernels of the float64 SSIM path.
//
// Pure kernels: pointers, counts and element strides only, no interpreter and
// no threads. Samples are scaled and centred on per-plane offsets before
// anything is squared, so that the local moments keep their precision
// however far the data lie from zero.
//
// A block of output rows goes through the window vertically first: the
// centred rows of a chunk of columns are summed down the window (squares
// formed on the way), the sums transposed so that one vector holds one
// column of the block's rows, and the horizontal window then reads whole
// vectors, one per column. Every multiply-add of the window sums and of the
// map terms is fused, on every path (the single lanes through std::fma), and
// vector lanes only ever hold different rows or different columns of one
// row's terms: each output row's sum runs over its columns from left to
// right, one addition at a time, so every instruction set gives the bits of
// the single lanes, whatever the block's height.
//
// Each instruction set compiles the code over lanes (accurate_rows_impl.hpp)
// as a translation unit of its own, with its own flags.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/sample_type.hpp"
#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane::structural {

// The most output rows a block of any path holds (AVX-512: a vector of
// eight); every path's block height divides it.
inline constexpr std::int64_t max_block_rows = 8;

// The most output rows one call of `block` computes: consecutive blocks
// that share the centring of their input rows.
inline constexpr std::int64_t max_call_rows = 32;
static_assert(max_call_rows % max_block_rows == 0, "whole blocks per call");

// Columns centred at once, into scratch that stays in the second-level
// cache (a block's share of it in the first). Each chunk carries the 2
// radius columns of vertical sums that the next outputs' windows still need
// and starts every block anew: on uint8 1080p planes, chunks of 64 columns
// took a tenth longer than 256 (32: a fifth), 512 were no faster.
inline constexpr std::int64_t chunk_columns = 256;

// The doubles from one centred row of a chunk to the next: a vector more
// than the chunk, so that the centring may write one column past it (see
// centre_columns), and rows stay on 64-byte boundaries.
inline constexpr std::int64_t centred_row_doubles = chunk_columns + max_block_rows;

// The doubles of scratch that `block` needs for a window of 2 radius + 1
// taps on any path, whatever the plane's width; the scratch must start on a
// 64-byte boundary.
inline constexpr std::int64_t block_scratch_doubles(std::int64_t radius) noexcept {
    const std::int64_t centred = 2 * (max_call_rows + 2 * radius) * centred_row_doubles;
    const std::int64_t columns = 4 * (2 * radius + chunk_columns) * max_call_rows;
    const std::int64_t ratios = radius * max_block_rows;
    return centred + columns + ratios;
}

// What the kernels may do with a window's sums and map terms.
enum class window_kind {
    // Any taps: each window summed anew; two quotients per term (see
    // `block`), whose second division the window sums hide.
    weighted,
    // Every ratio 1: one quotient per term wherever it serves, the division
    // having bounded the speed.
    uniform,
    // Uniform, and every window sum of the centred samples exact, in any
    // order: each window's sums run from the last one's, the entering
    // column or row added and the leaving one subtracted, with the bits of
    // summing every window anew.
    running,
};

// The window, normalised by its centre tap: the sums come out divided by
// the centre tap once per direction, kappa = centre * centre in all.
struct window_taps {
    const double* ratios;  // 2 radius + 1 symmetric taps / the centre tap
    std::int64_t radius;
    window_kind kind;
};

// What the map terms need beside the window sums, in the units of the
// sums (divided by kappa): u_offset = (x_offset + y_offset) / kappa,
// v_offset = (x_offset - y_offset) / kappa, c1x2 = 2 c1 / kappa^2,
// c2x2 = 2 c2 / kappa.
struct map_constants {
    double kappa;
    double u_offset;
    double v_offset;
    double c1x2;
    double c2x2;
};

// The input rows of `blocks` consecutive blocks of output rows: blocks *
// rows_per_block + 2 radius rows of each plane (blocks * rows_per_block at
// most max_call_rows), their samples `x_stride` and `y_stride` bytes apart,
// at any address.
struct block_input {
    const void* const* x_rows;
    const void* const* y_rows;
    std::int64_t x_stride;
    std::int64_t y_stride;
    std::int64_t width;  // samples per row
    sample_type samples;
    double scale;
    double x_offset;
    double y_offset;
    std::int64_t blocks;
};

// Where a block writes its rows of the SSIM map: output row r < rows of the
// block to row + r * row_doubles, one double per output column.
struct map_rows {
    double* row;
    std::int64_t row_doubles;
    std::int64_t rows;
};

struct accurate_row_kernels {
    // Output rows per block.
    std::int64_t rows_per_block;

    // The mean of `width` samples (`stride` bytes apart) each multiplied by
    // `scale`: 0.0 + s[0] * scale + s[1] * scale + ... from left to right,
    // divided by the width. One entry per sample_type, null for the 32- and
    // 64-bit integers, which this path does not read.
    using mean_fn = double (*)(const void* row, std::int64_t stride, std::int64_t width,
                               double scale) noexcept;
    mean_fn row_mean[sample_type_count];

    // For output row r < blocks * rows_per_block of the blocks, with S the window
    // sums (columns first, then rows, each fused multiply-add rounded once)
    // of u = x' + y', v = x' - y', u * u and v * v, where x' = x * scale -
    // x_offset and y' likewise, each divided by kappa:
    //   var_u = max(S_uu - (kappa S_u) S_u, 0), var_v likewise (fused),
    //   U = S_u + u_offset, V = S_v + v_offset, B = V * V,
    //   n1 = fma(U, U, c1x2 - B), d1 = fma(U, U, B + c1x2),
    //   n2 = (var_u - var_v) + c2x2, d2 = (var_u + var_v) + c2x2,
    //   cs = n2 / d2 and lum * cs = (n1 / d1) * cs (two quotients), or,
    //   for uniform windows, t = n2 / (d1 * d2), cs = t * d1 and
    //   lum * cs = t * n1 (one quotient), unless c1x2 * c2x2 is not a
    //   normal double or, in the output row, d1 * d2 is once not a finite
    //   one within the columns of a chunk,
    // ssim_sums[r] = the sum of lum * cs over the row's width - 2 radius
    // columns and cs_sums[r] that of cs, each 0.0 + term(0) + term(1) + ...
    // from left to right.
    void (*block)(const block_input& input, const window_taps& window,
                  const map_constants& constants, double* __restrict scratch,
                  double* __restrict ssim_sums, double* __restrict cs_sums) noexcept;

    // Each input row is centred once for all the blocks of a call, just
    // before the first block that reads it: centring the rows block by
    // block (2.25 times each with 8 rows and 11 taps) took a sixth more
    // instructions on uint8 planes.

    // `block`, which also writes each term lum * cs of the first map.rows
    // output rows to the map, the same bits as it adds to ssim_sums.
    void (*block_map)(const block_input& input, const window_taps& window,
                      const map_constants& constants, double* __restrict scratch,
                      double* __restrict ssim_sums, double* __restrict cs_sums,
                      const map_rows& map) noexcept;

    // The 2 x 2 means of two rows of a plane, out[i] = ((a[2i] + b[2i]) +
    // (a[2i + 1] + b[2i + 1])) * 0.25 with every sample multiplied by
    // `scale` first; an odd last column is paired with itself. `out_w` is
    // ceil(width / 2); the samples lie `stride` bytes apart, at any address.
    // One entry per sample_type, null for the 32- and 64-bit integers.
    using halve_fn = void (*)(const void* a, const void* b, std::int64_t stride,
                              std::int64_t width, double scale, double* __restrict out) noexcept;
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
