// Sums of squared differences of two runs of samples, for every sample type
// the error kernels read.
//
// Pure kernels: pointers, byte steps and counts only, no interpreter and no
// threads. Every path computes the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane::pixelwise {

// The sums are plain data to the kernels, which add to them through code of
// their own (squared_errors_impl.hpp): the member functions here are the
// caller's, compiled with the baseline flags only.

// An exact sum of unsigned 64-bit terms, 128 bits wide: room for 2^64 terms
// of the largest square of a 32-bit difference.
struct exact_sum {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    void add(const exact_sum& other) noexcept {
        low += other.low;
        high += other.high + (low < other.low);  // the carry out of the low word
    }
    // The sum, rounded to a double (exactly while below 2^53), times scale^2.
    double total(double scale) const noexcept {
        return (std::ldexp(static_cast<double>(high), 64) + static_cast<double>(low)) * scale *
               scale;
    }
};

// A float64 sum of squares of differences already multiplied by the scale.
struct float_sum {
    double sum = 0.0;

    void add(const float_sum& other) noexcept { sum += other.sum; }
    double total(double) const noexcept { return sum; }
};

// How samples of type T are summed: exactly for integers of up to 32 bits,
// whose squared differences fit 64 bits; in float64 for floats and for 64-bit
// integers, whose squared differences reach 2^128.
template <class T>
using error_sum =
    std::conditional_t<std::is_integral_v<T> && sizeof(T) <= 4, exact_sum, float_sum>;

// A kernel over samples of type T: adds to `sum` the sum over i < count of
// (first[i] - second[i])^2, where sample i of each run lies i * step bytes
// after its first (steps are whole, possibly negative or zero, multiples of
// sizeof(T); both runs start at addresses aligned for T). Float sums square the
// differences times `scale` instead, so that the squares of differences of
// any magnitude stay within the doubles; exact sums leave the scale to
// exact_sum::total. The order of additions depends on `count` only.
template <class T>
using squared_errors_function = void (*)(const char* first, std::ptrdiff_t first_step,
                                         const char* second, std::ptrdiff_t second_step,
                                         std::int64_t count, double scale,
                                         error_sum<T>& sum) noexcept;

// One path's kernels, a kernel per sample type.
struct squared_error_kernels {
    squared_errors_function<std::uint8_t> uint8;
    squared_errors_function<std::int8_t> int8;
    squared_errors_function<std::uint16_t> uint16;
    squared_errors_function<std::int16_t> int16;
    squared_errors_function<std::uint32_t> uint32;
    squared_errors_function<std::int32_t> int32;
    squared_errors_function<std::uint64_t> uint64;
    squared_errors_function<std::int64_t> int64;
    squared_errors_function<float> float32;
    squared_errors_function<double> float64;
};

// The kernels of `path` (AVX-512 VNNI runs the AVX-512 ones); a build for
// another architecture than x86-64 has the baseline kernels only.
squared_error_kernels squared_error_kernels_for(simd_path path) noexcept;

// Each instruction set's kernels, from the translation unit compiled for it;
// for the chooser. The baseline is the portable one: SSE2 on x86-64, plain
// C++ elsewhere.
squared_error_kernels baseline_squared_error_kernels() noexcept;
#if defined(__x86_64__)
squared_error_kernels avx2_squared_error_kernels() noexcept;
squared_error_kernels avx512_squared_error_kernels() noexcept;
#endif

}  // namespace morvane::pixelwise
