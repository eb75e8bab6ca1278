// Single lanes, plain C++: the path of architectures without a vector unit
// here, and every path's steps for rows narrower than a vector.
//
// Lane operations come in three kinds, each the interface one kernel family's
// code (kernels/<family>_impl.hpp) is written over:
//   <set>_floats   float32 lanes (window_rows),
//   <set>_doubles  float64 lanes (accurate_rows),
//   <set>_pixels   8-bit pixels widened into integer lanes (block_ssd).
// Each set has a header of its own (scalar, sse2, avx2, avx512), included only
// by the units compiled for that set; baseline.hpp names the set every
// processor of the target architecture has.
//
// Each arithmetic lane operation is one instruction rounded on its own (the
// doubles' fma and fnma round the exact a * b + c and c - a * b once, on
// every set: the single lanes and SSE2 through std::fma, which the C library
// computes exactly where the processor has no such instruction), and lanes
// only ever hold different output columns or rows, so code written over them
// gives the same bits for every set. Everything here has internal linkage: the
// copies made in units compiled with different flags stay apart, so that the
// linker cannot pick one unit's copy for another.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace morvane::lanes {
namespace {

// The float at `from`, at any address: the planes may start at any byte
// address, and a float read through a misaligned pointer is undefined.
inline float load_float(const float* from) noexcept {
    float value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

inline void store_float(float* to, float value) noexcept {
    std::memcpy(to, &value, sizeof value);
}

struct scalar_floats {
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

struct scalar_doubles {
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
    // As maxpd: the second operand where either is NaN.
    static vec max(vec a, vec b) noexcept { return a > b ? a : b; }
    // Whether every lane lies in [low, high]; a NaN does not.
    static bool all_within(vec a, double low, double high) noexcept {
        return a >= low && a <= high;
    }
    static void transpose(vec (&)[1]) noexcept {}
};

struct scalar_pixels {
    using vec = std::uint32_t;
    static constexpr std::int64_t step = 1;
    static vec widen(const std::uint8_t* from) noexcept { return *from; }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const std::int32_t difference = static_cast<std::int32_t>(a - b);
        return sums + static_cast<vec>(difference * difference);
    }
    static std::uint32_t total(vec lanes) noexcept { return lanes; }
};

}  // namespace
}  // namespace morvane::lanes
