// Lane operations on AVX2 and FMA: 8 floats, 4 doubles or 16 pixels per
// vector. For the units compiled with -mavx2 -mfma, and included by the
// AVX-512 header. The doubles' fused multiply-adds are the intrinsics; the
// project's -ffp-contract=off keeps the compiler from fusing anything else.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/lanes/sse2.hpp"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "lanes/avx2.hpp is for units compiled for AVX2 and FMA (-mavx2 -mfma)"
#endif

namespace morvane::lanes {
namespace {

MORVANE_X86_FLOAT_LANES(avx2_common_floats, __m256, 8, _mm256)

struct avx_four_sums {
    using sums = __m256d;
    static sums load(const double* from) noexcept { return _mm256_loadu_pd(from); }
    static void store(double* to, sums value) noexcept { _mm256_storeu_pd(to, value); }
    // Widens four floats to doubles before adding them, so sums of float inputs run in double
    // precision four lanes at a time.
    static sums add_widened(sums running, __m128 four) noexcept {
        return _mm256_add_pd(running, _mm256_cvtps_pd(four));
    }
};

struct avx2_floats : avx2_common_floats {
    using four_sums = avx_four_sums;
    // False here; unlike the AVX-512 floats, these lanes offer no concat_shifted.
    static constexpr bool shifts_in_registers = false;

    template <int Block>
    static __m128 block(vec v) noexcept {
        // Block 0 gives the low four floats and Block 1 the high four.
        return _mm256_extractf128_ps(v, Block);
    }
};

MORVANE_X86_DOUBLE_LANES(avx2_common_doubles, __m256d, 4, _mm256)

struct avx2_doubles : avx2_common_doubles {
    static vec fma(vec a, vec b, vec c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static vec fnma(vec a, vec b, vec c) noexcept { return _mm256_fnmadd_pd(a, b, c); }
    static bool all_within(vec a, double low, double high) noexcept {
        const vec inside = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(low), _CMP_GE_OQ),
                                         _mm256_cmp_pd(a, _mm256_set1_pd(high), _CMP_LE_OQ));
        // Ordered comparisons are false for NaN, so a NaN lane fails; the mask 0xF means all four
        // lanes lie in [low, high].
        return _mm256_movemask_pd(inside) == 0xF;
    }
    // Transposes four rows of four doubles. Unpacking pairs rows 0 with 1 and 2 with 3 inside each
    // 128-bit half: t0 = (a0, b0, a2, b2), t2 = (c0, d0, c2, d2). Then 0x20 joins the low halves,
    // giving (a0, b0, c0, d0), and 0x31 the high ones, giving (a2, b2, c2, d2).
    static void transpose(vec (&r)[4]) noexcept {
        const vec t0 = _mm256_unpacklo_pd(r[0], r[1]);
        const vec t1 = _mm256_unpackhi_pd(r[0], r[1]);
        const vec t2 = _mm256_unpacklo_pd(r[2], r[3]);
        const vec t3 = _mm256_unpackhi_pd(r[2], r[3]);
        r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};

struct avx2_pixels {
    using vec = __m256i;
    static constexpr std::int64_t step = 16;
    // Zero-extends 16 bytes to 16-bit lanes, so the difference of two pixels fits in a signed
    // 16-bit lane (-255 to 255).
    static vec widen(const std::uint8_t* from) noexcept {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm256_sub_epi16(a, b);
        // madd squares each 16-bit difference and adds adjacent pairs into 32-bit lanes:
        // differences 3 and -4 give 9 + 16 = 25, and one pair adds at most 2 * 255 * 255 = 130050.
        return _mm256_add_epi32(sums, _mm256_madd_epi16(difference, difference));
    }
    static std::uint32_t total(vec lanes) noexcept {
        // Adds the upper 128 bits onto the lower, then hands the four 32-bit sums to
        // sse2_pixels::total.
        return sse2_pixels::total(
            _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1)));
    }
};

}  // namespace
}  // namespace morvane::lanes
