// The float64 SSIM row kernels on AVX-512, eight columns per vector.
// Compiled with -mavx512f; -ffp-contract=off keeps its fused multiply-adds
// out of the arithmetic.
#include "../../../extension_frame/parallel/vector_intrinsics.hpp"

#include "accurate_rows_generic.hpp"

namespace morvane::structural {
namespace {

struct avx512_lanes {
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

}  // namespace

accurate_row_kernels avx512_accurate_row_kernels() noexcept {
    return row_kernels<avx512_lanes>();
}

}  // namespace morvane::structural
