// Summed squared differences of 8-bit pixel rows over one block, for a tile
// of row pairs at a time.
//
// Pure kernels: pointers and counts only, no interpreter and no threads. Rows
// may start at any byte address.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane::pixelwise {

// The longest run one kernel call sums: 32768 x 255^2 < 2^31, so a 32-bit
// sum holds the exact total whatever order its terms are added in.
inline constexpr std::int64_t block_pixels = 32768;

// No kernel's tile is longer than this on either side.
inline constexpr int max_tile_side = 4;

// A tile's sums come in two parts, added in wrapping 32-bit arithmetic: a
// term of each first row alone, and a part of each pair. The loop forms the
// first rows' terms once for all the tiles that share those rows over a block;
// a path that sums differences has no such term (zeros).
//
// terms[r] = the first-row term of first_rows[r] over the pixels from start
// to start + count, for 1 <= rows <= tile_rows of the kernel.
using first_terms_function = void (*)(const std::uint8_t* const* __restrict first_rows, int rows,
                                      std::int64_t start, std::int64_t count,
                                      std::uint32_t* __restrict terms) noexcept;

// For r < rows and c < cols: sums[r * cols + c] = the sum over
// start <= p < start + count of (first_rows[r][p] - second_rows[c][p])^2,
// given first_terms[r] of the first_terms_function over the same pixels, for
// 1 <= rows <= tile_rows, 1 <= cols <= tile_cols of the kernel and
// 0 <= count <= block_pixels. `upcoming_row`, if not null, is a row that a
// later tile reads over the same pixels: a kernel may fetch those into the
// second-level cache while it works, so that the later tile finds them there.
using tile_ssd_function = void (*)(const std::uint8_t* const* __restrict first_rows,
                                   const std::uint32_t* __restrict first_terms, int rows,
                                   const std::uint8_t* const* __restrict second_rows, int cols,
                                   std::int64_t start, std::int64_t count,
                                   const std::uint8_t* upcoming_row,
                                   std::uint32_t* __restrict sums) noexcept;

// A path's kernel and the largest tile it takes: a wider tile loads each
// vector of a row once for more pairs, as far as the path's vector
// registers hold the tile's running sums.
struct tile_ssd_kernel {
    int tile_rows;  // rows of the first batch, at most max_tile_side
    int tile_cols;  // rows of the second batch, at most max_tile_side
    first_terms_function first_terms;
    tile_ssd_function sums;
};

// The kernel of `path`; a build for another architecture than x86-64 has
// the baseline kernel only.
tile_ssd_kernel tile_ssd_kernel_for(simd_path path) noexcept;

// Each instruction set's kernel, from the translation unit compiled for it;
// for the chooser. The baseline is the portable one: SSE2 on x86-64, plain
// C++ elsewhere.
tile_ssd_kernel baseline_tile_ssd_kernel() noexcept;
#if defined(__x86_64__)
tile_ssd_kernel avx2_tile_ssd_kernel() noexcept;
tile_ssd_kernel avx512_tile_ssd_kernel() noexcept;
tile_ssd_kernel avx512_vnni_tile_ssd_kernel() noexcept;
#endif

}  // namespace morvane::pixelwise
