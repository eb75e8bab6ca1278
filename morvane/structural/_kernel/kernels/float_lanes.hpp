// Lane operations over float32 vectors, one set per instruction set: a
// vector of `lanes` floats with load, store, broadcast, the four arithmetic
// operations and a few lane moves.
//
// Each arithmetic lane operation is one float32 instruction rounded on its
// own, so code written over them gives the same bits for every set. A set is
// defined only in translation units compiled for its instructions (the
// compiler's feature macros say which), and everything here has internal
// linkage: the copies made in units compiled with different flags stay apart,
// so that the linker cannot pick one unit's copy for another.
//
// Loads and stores of single floats go through memcpy: the planes may start
// at any byte address, and a float read through a misaligned pointer is
// undefined. The vector loads and stores are the unaligned ones.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../../extension_frame/parallel/vector_intrinsics.hpp"

namespace morvane::structural {
namespace {

// The float at `from`, at any address.
inline float load_float(const float* from) noexcept {
    float value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

inline void store_float(float* to, float value) noexcept {
    std::memcpy(to, &value, sizeof value);
}

// One lane: the portable path, and every path's steps for rows narrower than
// a vector.
struct scalar_lanes {
    using vec = float;
    static constexpr std::int64_t lanes = 1;
    static constexpr bool shifts_in_registers = false;
    static vec load(const float* from) noexcept { return load_float(from); }
    static void store(float* to, vec value) noexcept { store_float(to, value); }
    static vec broadcast(float value) noexcept { return value; }
    static vec mul(vec a, vec b) noexcept { return a * b; }
    static vec add(vec a, vec b) noexcept { return a + b; }
    static vec sub(vec a, vec b) noexcept { return a - b; }
    static vec div(vec a, vec b) noexcept { return a / b; }
};

#if defined(__SSE2__)

// The lane operations that every x86 instruction set spells alike: `vector`
// holds `count` floats, and its intrinsics are named `prefix`_loadu_ps and so
// on. The interleaves work within each 128-bit block of the vectors.
#define MORVANE_FLOAT_LANES(name, vector, count, prefix)                                       \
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

// Each set adds: block<q>(v), the 128-bit block q of v; its four_sums; and
// shifts_in_registers, whether the horizontal pass cuts shifted samples out
// of registers (with concat_shifted) for some taps. SSE2 and AVX2 need two
// shuffles for most shifts across vectors (AVX2 to cross its 128-bit
// blocks), which cost more than the loads they would save.
//
// four_sums: four float64 sums side by side; add_widened widens each of four
// floats exactly and adds it to its own sum, one float64 addition per sum.

MORVANE_FLOAT_LANES(sse2_common_lanes, __m128, 4, _mm)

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

struct sse2_lanes : sse2_common_lanes {
    using four_sums = sse2_four_sums;
    static constexpr bool shifts_in_registers = false;

    template <int Block>
    static __m128 block(vec v) noexcept {
        return v;
    }
};

#endif  // __SSE2__

#if defined(__AVX__)

struct avx_four_sums {
    using sums = __m256d;
    static sums load(const double* from) noexcept { return _mm256_loadu_pd(from); }
    static void store(double* to, sums value) noexcept { _mm256_storeu_pd(to, value); }
    static sums add_widened(sums running, __m128 four) noexcept {
        return _mm256_add_pd(running, _mm256_cvtps_pd(four));
    }
};

#endif  // __AVX__

#if defined(__AVX2__)

MORVANE_FLOAT_LANES(avx2_common_lanes, __m256, 8, _mm256)

struct avx2_lanes : avx2_common_lanes {
    using four_sums = avx_four_sums;
    static constexpr bool shifts_in_registers = false;

    template <int Block>
    static __m128 block(vec v) noexcept {
        return _mm256_extractf128_ps(v, Block);
    }
};

#endif  // __AVX2__

#if defined(__AVX512F__)

MORVANE_FLOAT_LANES(avx512_common_lanes, __m512, 16, _mm512)

struct avx512_lanes : avx512_common_lanes {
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

#endif  // __AVX512F__

#undef MORVANE_FLOAT_LANES

}  // namespace
}  // namespace morvane::structural
