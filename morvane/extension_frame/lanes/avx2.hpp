// Lane operations on AVX2: 8 floats, 4 doubles or 16 pixels per vector. For
// the units compiled with -mavx2 (and without -mfma: no multiply may be fused
// with an add), and included by the AVX-512 header.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/lanes/sse2.hpp"

#if !defined(__AVX2__)
#error "lanes/avx2.hpp is for units compiled for AVX2 (-mavx2)"
#endif

namespace morvane::lanes {
namespace {

MORVANE_X86_FLOAT_LANES(avx2_common_floats, __m256, 8, _mm256)

struct avx_four_sums {
    using sums = __m256d;
    static sums load(const double* from) noexcept { return _mm256_loadu_pd(from); }
    static void store(double* to, sums value) noexcept { _mm256_storeu_pd(to, value); }
    static sums add_widened(sums running, __m128 four) noexcept {
        return _mm256_add_pd(running, _mm256_cvtps_pd(four));
    }
};

struct avx2_floats : avx2_common_floats {
    using four_sums = avx_four_sums;
    static constexpr bool shifts_in_registers = false;

    template <int Block>
    static __m128 block(vec v) noexcept {
        return _mm256_extractf128_ps(v, Block);
    }
};

struct avx2_doubles {
    using vec = __m256d;
    static constexpr std::int64_t count = 4;
    // Two vectors per channel: 8 sums and their operands fit the 16
    // registers; with four the loops ran about 7% slower.
    static constexpr std::int64_t unroll = 2;
    static vec load(const double* from) noexcept { return _mm256_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm256_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm256_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm256_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm256_div_pd(a, b); }
    // vmaxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm256_max_pd(_mm256_setzero_pd(), a); }
    // Lanes J .. J + 3 of lo followed by hi.
    template <std::int64_t J>
    static vec shifted(vec lo, vec hi) noexcept {
        if constexpr (J == 0) {
            return lo;
        } else {
            const vec middle = _mm256_permute2f128_pd(lo, hi, 0x21);  // lo2 lo3 hi0 hi1
            if constexpr (J == 1) {
                return _mm256_shuffle_pd(lo, middle, 0x5);
            } else if constexpr (J == 2) {
                return middle;
            } else {
                return _mm256_shuffle_pd(middle, hi, 0x5);
            }
        }
    }
};

struct avx2_pixels {
    using vec = __m256i;
    static constexpr std::int64_t step = 16;
    static vec widen(const std::uint8_t* from) noexcept {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm256_sub_epi16(a, b);
        return _mm256_add_epi32(sums, _mm256_madd_epi16(difference, difference));
    }
    static std::uint32_t total(vec lanes) noexcept {
        return sse2_pixels::total(
            _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1)));
    }
};

}  // namespace
}  // namespace morvane::lanes
