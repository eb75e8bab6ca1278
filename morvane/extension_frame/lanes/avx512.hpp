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

struct avx512_doubles {
    using vec = __m512d;
    static constexpr std::int64_t count = 8;
    // Two vectors per channel: 8 sums in flight hide the additions' latency;
    // with four the loops ran about 10% slower.
    static constexpr std::int64_t unroll = 2;
    static vec load(const double* from) noexcept { return _mm512_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm512_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm512_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm512_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm512_div_pd(a, b); }
    // vmaxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm512_max_pd(_mm512_setzero_pd(), a); }
    // Lanes J .. J + 7 of lo followed by hi.
    template <std::int64_t J>
    static vec shifted(vec lo, vec hi) noexcept {
        if constexpr (J == 0) {
            return lo;
        } else {
            return _mm512_castsi512_pd(
                _mm512_alignr_epi64(_mm512_castpd_si512(hi), _mm512_castpd_si512(lo), J));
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
