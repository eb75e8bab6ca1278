// Lane operations over float64 vectors, one set per instruction set: a
// vector of `count` doubles with load, store, broadcast, the four arithmetic
// operations, one fused multiply-add, a clamp at zero and a square transpose.
//
// Every arithmetic lane operation is one float64 operation rounded once:
// fma and fnma round the exact a * b + c and c - a * b once, on every set
// (the single lanes and SSE2 through std::fma, which the C library computes
// exactly on processors without the instruction), so code written over them
// gives the same bits on every set. A set is defined only in translation
// units compiled for its instructions (the compiler's feature macros say
// which), and everything here has internal linkage, so that the linker
// cannot pick one unit's copy for another.
#pragma once

#include <cmath>
#include <cstdint>

#include "../../../extension_frame/parallel/vector_intrinsics.hpp"

namespace morvane::structural {
namespace {

// One lane: the portable path.
struct scalar_double_lanes {
    using vec = double;
    static constexpr std::int64_t count = 1;
    static vec load(const double* from) noexcept { return *from; }
    static void store(double* to, vec value) noexcept { *to = value; }
    static vec broadcast(double value) noexcept { return value; }
    static vec add(vec a, vec b) noexcept { return a + b; }
    static vec sub(vec a, vec b) noexcept { return a - b; }
    static vec mul(vec a, vec b) noexcept { return a * b; }
    static vec div(vec a, vec b) noexcept { return a / b; }
    static vec fma(vec a, vec b, vec c) noexcept { return std::fma(a, b, c); }
    static vec fnma(vec a, vec b, vec c) noexcept { return std::fma(-a, b, c); }
    // As the vector instructions do it: a NaN stays NaN, -0.0 stays -0.0.
    static vec max_with_zero(vec a) noexcept { return 0.0 > a ? 0.0 : a; }
    static void transpose(vec (&)[1]) noexcept {}
};

#if defined(__SSE2__)

struct sse2_double_lanes {
    using vec = __m128d;
    static constexpr std::int64_t count = 2;
    static vec load(const double* from) noexcept { return _mm_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm_div_pd(a, b); }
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
    // maxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm_max_pd(_mm_setzero_pd(), a); }
    static void transpose(vec (&r)[2]) noexcept {
        const vec low = _mm_unpacklo_pd(r[0], r[1]);
        r[1] = _mm_unpackhi_pd(r[0], r[1]);
        r[0] = low;
    }
};

#endif  // __SSE2__

#if defined(__AVX2__) && defined(__FMA__)

struct avx2_double_lanes {
    using vec = __m256d;
    static constexpr std::int64_t count = 4;
    static vec load(const double* from) noexcept { return _mm256_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm256_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm256_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm256_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm256_div_pd(a, b); }
    static vec fma(vec a, vec b, vec c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static vec fnma(vec a, vec b, vec c) noexcept { return _mm256_fnmadd_pd(a, b, c); }
    // vmaxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm256_max_pd(_mm256_setzero_pd(), a); }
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

#endif  // __AVX2__ && __FMA__

#if defined(__AVX512F__)

struct avx512_double_lanes {
    using vec = __m512d;
    static constexpr std::int64_t count = 8;
    static vec load(const double* from) noexcept { return _mm512_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm512_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm512_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm512_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm512_div_pd(a, b); }
    static vec fma(vec a, vec b, vec c) noexcept { return _mm512_fmadd_pd(a, b, c); }
    static vec fnma(vec a, vec b, vec c) noexcept { return _mm512_fnmadd_pd(a, b, c); }
    // vmaxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm512_max_pd(_mm512_setzero_pd(), a); }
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

#endif  // __AVX512F__

}  // namespace
}  // namespace morvane::structural
