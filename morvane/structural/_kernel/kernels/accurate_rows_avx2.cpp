// The float64 SSIM row kernels on AVX2, four columns per vector. Compiled
// with -mavx2 (and without -mfma: no multiply may be fused with an add).
#include "../../../extension_frame/parallel/vector_intrinsics.hpp"

#include "accurate_rows_generic.hpp"

namespace morvane::structural {
namespace {

struct avx2_lanes {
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

}  // namespace

accurate_row_kernels avx2_accurate_row_kernels() noexcept { return row_kernels<avx2_lanes>(); }

}  // namespace morvane::structural
