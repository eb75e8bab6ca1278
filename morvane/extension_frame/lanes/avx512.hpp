// Lane operations on AVX-512 (F, BW, VL): 16 floats, 8 doubles or 32 pixels
// per vector. For the units compiled with those flags; -ffp-contract=off
// keeps their fused multiply-adds out of the arithmetic.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/lanes/avx2.hpp"

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "lanes/avx512.hpp is for units compiled for AVX-512 F and BW"
#endif

namespace morvane::lanes {
namespace {

MORVANE_X86_FLOAT_LANES(avx512_common_floats, __m512, 16, _mm512)

struct avx512_floats : avx512_common_floats {
    using four_sums = avx_four_sums;
    static constexpr bool shifts_in_registers = true;

    // The `lanes` floats that start `Shift` floats into `low` and run on into
    // `high`: one valignd.
    template <int Shift>
    static vec concat_shifted(vec low, vec high) noexcept {
        return _mm512_castsi512_ps(
            _mm512_alignr_epi32(_mm512_castps_si512(high), _mm512_castps_si512(low), Shift));
    }

    template <int Block>
    static __m128 block(vec v) noexcept {
        return _mm512_extractf32x4_ps(v, Block);
    }
};

MORVANE_X86_DOUBLE_LANES(avx512_common_doubles, __m512d, 8, _mm512)

struct avx512_doubles : avx512_common_doubles {
    static vec fma(vec a, vec b, vec c) noexcept { return _mm512_fmadd_pd(a, b, c); }
    static vec fnma(vec a, vec b, vec c) noexcept { return _mm512_fnmadd_pd(a, b, c); }
    static bool all_within(vec a, double low, double high) noexcept {
        const __mmask8 low_enough = _mm512_cmp_pd_mask(a, _mm512_set1_pd(high), _CMP_LE_OQ);
        return _mm512_mask_cmp_pd_mask(low_enough, a, _mm512_set1_pd(low), _CMP_GE_OQ) == 0xFF;
    }
    // Pairs, then 128-bit blocks, then 256-bit halves.
    static void transpose(vec (&r)[8]) noexcept {
        vec t[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm512_unpacklo_pd(r[i], r[i + 1]);
            t[i + 1] = _mm512_unpackhi_pd(r[i], r[i + 1]);
        }
        vec s[8];
        for (int i = 0; i < 8; i += 4) {
            s[i] = _mm512_shuffle_f64x2(t[i], t[i + 2], 0x88);
            s[i + 1] = _mm512_shuffle_f64x2(t[i + 1], t[i + 3], 0x88);
            s[i + 2] = _mm512_shuffle_f64x2(t[i], t[i + 2], 0xDD);
            s[i + 3] = _mm512_shuffle_f64x2(t[i + 1], t[i + 3], 0xDD);
        }
        for (int i = 0; i < 4; ++i) {
            r[i] = _mm512_shuffle_f64x2(s[i], s[i + 4], 0x88);
            r[i + 4] = _mm512_shuffle_f64x2(s[i], s[i + 4], 0xDD);
        }
    }
};

struct avx512_pixels {
    using vec = __m512i;
    static constexpr std::int64_t step = 32;
    static vec widen(const std::uint8_t* from) noexcept {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm512_sub_epi16(a, b);
        return _mm512_add_epi32(sums, _mm512_madd_epi16(difference, difference));
    }
    // Wrapping, as the VNNI expansion needs. Both halves are extracts: GCC
    // 12 makes the cast to the low half a float64 extract of the integer
    // sums, and with that view of them in the 4 x 4 VNNI tile it no longer
    // keeps the tile's running sums in registers but stores and reloads them
    // at every step (0.6x the speed).
    static std::uint32_t total(vec lanes) noexcept {
        return avx2_pixels::total(_mm256_add_epi32(_mm512_extracti64x4_epi64(lanes, 0),
                                                   _mm512_extracti64x4_epi64(lanes, 1)));
    }
};

}  // namespace
}  // namespace morvane::lanes
