// The float64 SSIM row kernels on the instruction set that every processor
// of the target architecture has: SSE2, two columns per vector, on x86-64;
// single lanes (plain C++) elsewhere. Compiled with the baseline flags.
#include "accurate_rows_generic.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::structural {
namespace {

#if defined(__SSE2__)

struct sse2_lanes {
    using vec = __m128d;
    static constexpr std::int64_t count = 2;
    // The fewest vectors per channel that cover the eight partial sums.
    static constexpr std::int64_t unroll = 4;
    static vec load(const double* from) noexcept { return _mm_loadu_pd(from); }
    static void store(double* to, vec value) noexcept { _mm_storeu_pd(to, value); }
    static vec broadcast(double value) noexcept { return _mm_set1_pd(value); }
    static vec add(vec a, vec b) noexcept { return _mm_add_pd(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm_sub_pd(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm_mul_pd(a, b); }
    static vec div(vec a, vec b) noexcept { return _mm_div_pd(a, b); }
    // maxpd returns its second operand when either is NaN.
    static vec max_with_zero(vec a) noexcept { return _mm_max_pd(_mm_setzero_pd(), a); }
    // Lanes J .. J + 1 of lo followed by hi.
    template <std::int64_t J>
    static vec shifted(vec lo, vec hi) noexcept {
        if constexpr (J == 0) {
            return lo;
        } else {
            return _mm_shuffle_pd(lo, hi, 1);
        }
    }
};

using baseline_lanes = sse2_lanes;
#else
using baseline_lanes = scalar_lanes;
#endif

}  // namespace

accurate_row_kernels baseline_accurate_row_kernels() noexcept {
    return row_kernels<baseline_lanes>();
}

}  // namespace morvane::structural
