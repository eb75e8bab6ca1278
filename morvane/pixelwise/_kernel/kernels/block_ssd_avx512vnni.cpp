// The tile kernel on AVX-512 VNNI; meson.build compiles this unit for
// AVX-512 (F, BW, VL) with VNNI.
//
// It sums by expansion rather than by differences: the sum of (a - b)^2 is
// sum(a^2) + sum(b^2) - 2 sum(a b), and the byte dot product vpdpbusd
// multiplies unsigned by signed bytes, four products into each 32-bit lane,
// with no widening. The terms of a single row serve all its pairs: those of
// a second row are formed once per tile, those of a first row once per block
// for all the tiles along it (the loop's first_terms), which leaves 24 dot
// products per step of 64 pixels of a 4 x 4 tile, 16 of them the pairs'.
// The parts can exceed 2^32, so all of it runs in wrapping 32-bit
// arithmetic: each product is exact, and every addition, subtraction and
// doubling is exact modulo 2^32, so the result equals the block sum modulo
// 2^32; the block sum lies in 0 .. 2^31 - 1, so the result is the block sum.
#include <algorithm>

#include "morvane/extension_frame/lanes/avx512.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd_impl.hpp"

#if !defined(__AVX512VNNI__)
#error "block_ssd_avx512vnni.cpp must be compiled with AVX-512 VNNI enabled"
#endif

namespace morvane::pixelwise {
namespace {

// With flip = 0x80 in every byte, which as a signed byte is -128, and a, b
// the pixels of the first and second row (unsigned bytes):
//
//   first_terms  = dot(a, a ^ flip) + dot(a, flip)     = sum(a^2) - 256 sum(a)
//   second_terms = dot(b, flip - b) + dot(b, flip)     = -sum(b^2)
//   cross        = dot(a, b ^ flip)                    = sum(a b) - 128 sum(a)
//
// where dot(u, s) sums unsigned bytes u times signed bytes s, a ^ flip is
// a - 128 and flip - b is 128 - b as signed bytes. 128 - b does not fit a
// signed byte for b = 0 only, and there it multiplies b = 0. Then
//
//   first_terms - second_terms - 2 cross = sum(a^2) + sum(b^2) - 2 sum(a b).

__m512i add_dot(__m512i sums, __m512i unsigned_bytes, __m512i signed_bytes) noexcept {
    return _mm512_dpbusd_epi32(sums, unsigned_bytes, signed_bytes);
}

// The first `count` bytes of a step, 0 <= count <= 64.
__mmask64 first_bytes(std::int64_t count) noexcept {
    return count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

// The step's bytes of `row` from p that `mask` selects, zeros in place of the
// others: zeros add nothing to any of the dot products below. A masked-off
// byte is never read, so the address may lie outside the row; it is formed
// as an integer for that reason.
__m512i load_masked(const std::uint8_t* row, std::int64_t p, __mmask64 mask) noexcept {
    return _mm512_maskz_loadu_epi8(
        mask, reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(row) + p));
}

struct expansion_tiles {
    static constexpr std::int64_t step = 64;
    // Blocks of at least this many pixels run their steps from a multiple of
    // 64 bytes of the tile's first second row, so that loads of it and of
    // every row at the same offset from a cache line (all rows of a batch
    // whose length is a multiple of 64) never straddle two lines: NumPy
    // places large arrays 16 bytes past a line, and there every load of the
    // tile straddles two (64 x 64 images of 256x256x3: 100-104 G
    // pixel-pairs/s so, 127-132 from the line). The pixels before the first
    // such step and after the last take one masked step out of line, whose
    // own sums a block of fewer steps does not repay (4096 pixels: 0.87x).
    static constexpr std::int64_t aligned_block = 8192;
    // The second rows are prefetched this many bytes ahead of the step: the
    // tile's 8 streams outrun the hardware prefetcher once the rows leave
    // the second-level cache (64 x 64 images of 256x256x3: 77-83 G
    // pixel-pairs/s without, 84-89 with; 512, 1024 and 2048 bytes alike).
    // The address is formed as an integer, since it may lie past the row's
    // end, where a prefetch is harmless: it never faults.
    static constexpr std::uintptr_t prefetch_ahead = 1024;

    static void prefetch_ahead_of(const std::uint8_t* pixels) noexcept {
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(pixels) +
                                                   prefetch_ahead),
                     _MM_HINT_T0);
    }

    // Over the whole block: the steps from its start, then a masked step.
    template <int Rows>
    static void first_terms(const tile_block& block, std::uint32_t* __restrict terms) noexcept {
        const __m512i flip = _mm512_set1_epi8(-128);
        __m512i row_terms[Rows] = {};
        std::int64_t p = block.start;
        __mmask64 mask = ~__mmask64{0};
        for (; p < block.stop; p += step) {
            if (p + step > block.stop) {
                mask = first_bytes(block.stop - p);
            }
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                const __m512i first = load_masked(block.first_rows[r], p, mask);
                row_terms[r] = add_dot(row_terms[r], first, _mm512_xor_si512(first, flip));
                row_terms[r] = add_dot(row_terms[r], first, flip);
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
            terms[r] = lanes::avx512_pixels::total(row_terms[r]);
        }
    }

    template <int Rows, int Cols>
    static void sums(const tile_block& block, std::uint32_t* __restrict sums) noexcept {
        const std::int64_t misalignment =
            block.stop - block.start < aligned_block
                ? 0
                : static_cast<std::int64_t>(
                      reinterpret_cast<std::uintptr_t>(block.second_rows[0] + block.start) % step);
        const std::int64_t steps_start =
            misalignment == 0 ? block.start : block.start + step - misalignment;
        const std::int64_t steps_stop =
            steps_start + (block.stop - steps_start) / step * step;
        whole_step_sums<Rows, Cols>(block, steps_start, steps_stop, sums);
        if (steps_start != block.start || steps_stop != block.stop) {
            add_edge_sums<Rows, Cols>(block, steps_start, steps_stop, sums);
        }
    }

private:
    // Adds one step's parts to the running sums of a tile, the vector of each
    // row from load(row).
    template <int Rows, int Cols, class Load>
    [[gnu::always_inline]] static void add_step(const tile_block& block, const Load& load,
                                                __m512i (&second_terms)[Cols],
                                                __m512i (&cross)[Rows][Cols]) noexcept {
        const __m512i flip = _mm512_set1_epi8(-128);
        __m512i first[Rows];
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
            first[r] = load(block.first_rows[r]);
        }
#pragma GCC unroll 16
        for (int c = 0; c < Cols; ++c) {
            const __m512i second = load(block.second_rows[c]);
            second_terms[c] = add_dot(second_terms[c], second, _mm512_sub_epi8(flip, second));
            second_terms[c] = add_dot(second_terms[c], second, flip);
            const __m512i second_signed = _mm512_xor_si512(second, flip);
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                cross[r][c] = add_dot(cross[r][c], first[r], second_signed);
            }
        }
    }

    // The pairs' parts over the whole steps from `from` to `to`, with the
    // first rows' terms over the block.
    template <int Rows, int Cols>
    static void whole_step_sums(const tile_block& block, std::int64_t from, std::int64_t to,
                                std::uint32_t* __restrict sums) noexcept {
        __m512i second_terms[Cols] = {};
        __m512i cross[Rows][Cols] = {};
        // The rows' starts in locals, which the compiler keeps in registers.
        const std::uint8_t* first_rows[Rows];
        const std::uint8_t* second_rows[Cols];
        std::copy_n(block.first_rows, Rows, first_rows);
        std::copy_n(block.second_rows, Cols, second_rows);
        const tile_block rows{first_rows, block.first_terms, second_rows, from, to,
                              block.upcoming_row};
        // One line of the upcoming row a step, into the second-level cache;
        // without one, a line the step loads anyway.
        const std::uint8_t* upcoming = block.upcoming_row ? block.upcoming_row : second_rows[0];
        for (std::int64_t p = from; p < to; p += step) {
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                prefetch_ahead_of(second_rows[c] + p);
            }
            _mm_prefetch(reinterpret_cast<const char*>(upcoming + p), _MM_HINT_T1);
            add_step(rows, [p](const std::uint8_t* row) { return _mm512_loadu_si512(row + p); },
                     second_terms, cross);
        }
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                sums[r * Cols + c] = block.first_terms[r] -
                                     lanes::avx512_pixels::total(second_terms[c]) -
                                     2 * lanes::avx512_pixels::total(cross[r][c]);
            }
        }
    }

    // Adds the pairs' parts over the block's pixels outside the whole steps
    // from `from` to `to`: fewer than a step before them, fewer than a step
    // after. Out of line, so that the steps' loop keeps its registers.
    template <int Rows, int Cols>
    [[gnu::noinline]] static void add_edge_sums(const tile_block& block, std::int64_t from,
                                                std::int64_t to,
                                                std::uint32_t* __restrict sums) noexcept {
        __m512i second_terms[Cols] = {};
        __m512i cross[Rows][Cols] = {};
        const std::int64_t edges[2][2] = {{block.start, from}, {to, block.stop}};
        for (const auto& edge : edges) {
            if (edge[0] == edge[1]) {
                continue;
            }
            const __mmask64 mask = first_bytes(edge[1] - edge[0]);
            add_step(block,
                     [p = edge[0], mask](const std::uint8_t* row) {
                         return load_masked(row, p, mask);
                     },
                     second_terms, cross);
        }
        for (int r = 0; r < Rows; ++r) {
            for (int c = 0; c < Cols; ++c) {
                sums[r * Cols + c] += 0u - lanes::avx512_pixels::total(second_terms[c]) -
                                      2 * lanes::avx512_pixels::total(cross[r][c]);
            }
        }
    }
};

}  // namespace

// Tiles of 4 x 4, as on AVX-512.
tile_ssd_kernel avx512_vnni_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<expansion_tiles, 4, 4>();
}

}  // namespace morvane::pixelwise
