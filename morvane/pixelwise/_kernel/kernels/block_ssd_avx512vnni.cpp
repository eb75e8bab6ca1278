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

struct expansion_tiles {
    static constexpr std::int64_t step = 64;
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

    template <int Rows>
    static void first_terms(const tile_block& block, std::uint32_t* __restrict terms) noexcept {
        const __m512i flip = _mm512_set1_epi8(-128);
        __m512i row_terms[Rows] = {};
        for (std::int64_t p = block.start; p + step <= block.stop; p += step) {
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                const __m512i first = _mm512_loadu_si512(block.first_rows[r] + p);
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
        const __m512i flip = _mm512_set1_epi8(-128);
        __m512i second_terms[Cols] = {};
        __m512i cross[Rows][Cols] = {};
        std::int64_t p = block.start;
        for (; p + step <= block.stop; p += step) {
            __m512i first[Rows];
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                first[r] = _mm512_loadu_si512(block.first_rows[r] + p);
            }
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                prefetch_ahead_of(block.second_rows[c] + p);
                const __m512i second = _mm512_loadu_si512(block.second_rows[c] + p);
                second_terms[c] = add_dot(second_terms[c], second, _mm512_sub_epi8(flip, second));
                second_terms[c] = add_dot(second_terms[c], second, flip);
                const __m512i second_signed = _mm512_xor_si512(second, flip);
#pragma GCC unroll 16
                for (int r = 0; r < Rows; ++r) {
                    cross[r][c] = add_dot(cross[r][c], first[r], second_signed);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                sums[r * Cols + c] =
                    block.first_terms[r] - lanes::avx512_pixels::total(second_terms[c]) -
                    2 * lanes::avx512_pixels::total(cross[r][c]) + tail_ssd(block, r, c, p);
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
