// Lane operations on SSE2: 4 floats, 2 doubles or 8 pixels per vector. For
// the units compiled for x86-64's baseline, and included by the wider sets'
// headers, which build on its operations.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/lanes/scalar.hpp"
#include "morvane/extension_frame/lanes/x86_intrinsics.hpp"

#if !defined(__SSE2__)
#error "lanes/sse2.hpp is for units compiled for x86-64 (SSE2)"
#endif

// The float lane operations that every x86 instruction set spells alike:
// `vector` holds `count` floats, and its intrinsics are named
// `prefix`_loadu_ps and so on. The interleaves work within each 128-bit block
// of the vectors. Each set's header adds what it spells its own way:
// block<q>(v), the 128-bit block q of v; its four_sums; and
// shifts_in_registers, whether the horizontal pass cuts shifted samples out of
// registers (with concat_shifted) for some taps. SSE2 and AVX2 need two
// shuffles for most shifts across vectors (AVX2 to cross its 128-bit blocks),
// which cost more than the loads they would save.
//
// four_sums: four float64 sums side by side; add_widened widens each of four
// floats exactly and adds it to its own sum, one float64 addition per sum.
#define MORVANE_X86_FLOAT_LANES(name, vector, count, prefix)                                   \
    struct name {                                                                              \
        using vec = vector;                                                                    \
        static constexpr std::int64_t lanes = count;                                           \
        static vec load(const float* from) noexcept { return prefix##_loadu_ps(from); }        \
        static void store(float* to, vec value) noexcept { prefix##_storeu_ps(to, value); }    \
        static vec broadcast(float value) noexcept { return prefix##_set1_ps(value); }         \
        static vec mul(vec a, vec b) noexcept { return prefix##_mul_ps(a, b); }                \
        static vec add(vec a, vec b) noexcept { return prefix##_add_ps(a, b); }                \
        static vec sub(vec a, vec b) noexcept { return prefix##_sub_ps(a, b); }                \
        static vec div(vec a, vec b) noexcept { return prefix##_div_ps(a, b); }                \
        /* Per block: a0 b0 a1 b1. */                                                          \
        static vec interleave_lower(vec a, vec b) noexcept { return prefix##_unpacklo_ps(a, b); } \
        /* Per block: a2 b2 a3 b3. */                                                          \
        static vec interleave_upper(vec a, vec b) noexcept { return prefix##_unpackhi_ps(a, b); } \
        /* Per block: a0 a1 b0 b1. */                                                          \
        static vec lower_pairs(vec a, vec b) noexcept {                                        \
            return prefix##_castpd_ps(                                                         \
                prefix##_unpacklo_pd(prefix##_castps_pd(a), prefix##_castps_pd(b)));           \
        }                                                                                      \
        /* Per block: a2 a3 b2 b3. */                                                          \
        static vec upper_pairs(vec a, vec b) noexcept {                                        \
            return prefix##_castpd_ps(                                                         \
                prefix##_unpackhi_pd(prefix##_castps_pd(a), prefix##_castps_pd(b)));           \
        }                                                                                      \
    };

// The double lane operations that every x86 instruction set spells alike;
// each set's header adds its fused multiply-adds and its transpose.
#define MORVANE_X86_DOUBLE_LANES(name, vector, lane_count, prefix)                               \
    struct name {                                                                              \
        using vec = vector;                                                                    \
        static constexpr std::int64_t count = lane_count;                                      \
        static vec load(const double* from) noexcept { return prefix##_loadu_pd(from); }       \
        static void store(double* to, vec value) noexcept { prefix##_storeu_pd(to, value); }   \
        static vec broadcast(double value) noexcept { return prefix##_set1_pd(value); }        \
        static vec add(vec a, vec b) noexcept { return prefix##_add_pd(a, b); }                \
        static vec sub(vec a, vec b) noexcept { return prefix##_sub_pd(a, b); }                \
        static vec mul(vec a, vec b) noexcept { return prefix##_mul_pd(a, b); }                \
        static vec div(vec a, vec b) noexcept { return prefix##_div_pd(a, b); }                \
        /* maxpd returns its second operand when either is NaN. */                             \
        static vec max(vec a, vec b) noexcept { return prefix##_max_pd(a, b); }                \
        static vec max_with_zero(vec a) noexcept {                                             \
            return prefix##_max_pd(prefix##_setzero_pd(), a);                                  \
        }                                                                                      \
    };

namespace morvane::lanes {
namespace {

MORVANE_X86_FLOAT_LANES(sse2_common_floats, __m128, 4, _mm)

struct sse2_four_sums {
    struct sums {
        __m128d low;
        __m128d high;
    };
    static sums load(const double* from) noexcept {
        return {_mm_loadu_pd(from), _mm_loadu_pd(from + 2)};
    }
    static void store(double* to, sums value) noexcept {
        _mm_storeu_pd(to, value.low);
        _mm_storeu_pd(to + 2, value.high);
    }
    static sums add_widened(sums running, __m128 four) noexcept {
        return {_mm_add_pd(running.low, _mm_cvtps_pd(four)),
                _mm_add_pd(running.high, _mm_cvtps_pd(_mm_movehl_ps(four, four)))};
    }
};

struct sse2_floats : sse2_common_floats {
    using four_sums = sse2_four_sums;
    static constexpr bool shifts_in_registers = false;

    template <int Block>
    static __m128 block(vec v) noexcept {
        return v;
    }
};

MORVANE_X86_DOUBLE_LANES(sse2_common_doubles, __m128d, 2, _mm)

struct sse2_doubles : sse2_common_doubles {
    // SSE2 has no fused multiply-add: each lane through std::fma.
    static vec fma(vec a, vec b, vec c) noexcept {
        return _mm_set_pd(std::fma(_mm_cvtsd_f64(_mm_unpackhi_pd(a, a)),
                                   _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)),
                                   _mm_cvtsd_f64(_mm_unpackhi_pd(c, c))),
                          std::fma(_mm_cvtsd_f64(a), _mm_cvtsd_f64(b), _mm_cvtsd_f64(c)));
    }
    static vec fnma(vec a, vec b, vec c) noexcept {
        return fma(_mm_xor_pd(a, _mm_set1_pd(-0.0)), b, c);
    }
    static bool all_within(vec a, double low, double high) noexcept {
        const vec inside = _mm_and_pd(_mm_cmpge_pd(a, _mm_set1_pd(low)),
                                      _mm_cmple_pd(a, _mm_set1_pd(high)));
        return _mm_movemask_pd(inside) == 0x3;
    }
    static void transpose(vec (&r)[2]) noexcept {
        const vec low = _mm_unpacklo_pd(r[0], r[1]);
        r[1] = _mm_unpackhi_pd(r[0], r[1]);
        r[0] = low;
    }
};

struct sse2_pixels {
    using vec = __m128i;
    static constexpr std::int64_t step = 8;
    static vec widen(const std::uint8_t* from) noexcept {
        const vec bytes = _mm_loadl_epi64(reinterpret_cast<const vec*>(from));
        return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm_sub_epi16(a, b);
        return _mm_add_epi32(sums, _mm_madd_epi16(difference, difference));
    }
    static std::uint32_t total(vec lanes) noexcept {
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
    }
};

}  // namespace
}  // namespace morvane::lanes
