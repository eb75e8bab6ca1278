// Sums of squared differences of two runs of samples, for every sample type
// the error kernels read.
//
// Pure kernels: pointers, byte steps and counts only, no interpreter and no
// threads. squared_errors.cpp is compiled once per instruction set, with that
// set's flags, and each build defines the kernels of its own path; every
// build computes the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../../../extension_frame/parallel/simd_path.hpp"

namespace morvane::pixelwise {

// An exact sum of unsigned 64-bit terms, 128 bits wide: room for 2^64 terms
// of the largest square of a 32-bit difference.
struct exact_sum {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    void add(std::uint64_t term) noexcept {
        low += term;
        high += low < term;  // the carry out of the low word
    }
    void add(const exact_sum& other) noexcept {
        add(other.low);
        high += other.high;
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

// The kernels of path Path, T's run of which adds to `sum` the sum over i < count of (first[i] - second[i])^2, where
// sample i of each run lies i * step bytes after its first (steps are whole,
// possibly negative or zero, multiples of sizeof(T)). Float sums square the
// differences times `scale` instead, so that the squares of differences of
// any magnitude stay within the doubles; exact sums leave the scale to
// exact_sum::total. The order of additions depends on `count` only.
template <simd_path Path, class T>
void add_squared_errors(const char* first, std::ptrdiff_t first_step, const char* second,
                        std::ptrdiff_t second_step, std::int64_t count, double scale,
                        error_sum<T>& sum) noexcept;

template <class T>
using squared_errors_function = void (*)(const char*, std::ptrdiff_t, const char*,
                                         std::ptrdiff_t, std::int64_t, double,
                                         error_sum<T>&) noexcept;

// The kernel of T for `path`: the widest build at most as wide as `path`.
template <class T>
squared_errors_function<T> squared_errors_for(simd_path path) noexcept {
#if defined(MORVANE_X86_SIMD_BUILDS)
    switch (path) {
        case simd_path::avx512:
        case simd_path::avx512_vnni: return add_squared_errors<simd_path::avx512, T>;
        case simd_path::avx2: return add_squared_errors<simd_path::avx2, T>;
        case simd_path::baseline: break;
    }
#endif
    static_cast<void>(path);
    return add_squared_errors<simd_path::baseline, T>;
}

}  // namespace morvane::pixelwise
