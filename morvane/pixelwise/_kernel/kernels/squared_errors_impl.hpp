// Sums of squared differences, written once for the translation unit of each
// instruction set to compile with its set's flags: one plain loop per kind of
// sample that the compiler vectorises where the samples are contiguous. Each
// run is summed through an accessor that reads either contiguous samples or
// samples a byte step apart, and the contiguous case is the one worth
// vectorising. Float sums keep one running sum per sample index modulo 8, and
// no multiply is fused with an add, so every unit adds in the same order and
// gives the same bits.
//
// Everything here has internal linkage (an unnamed namespace), and nothing
// here calls a function of external linkage that a unit could compile on its
// own (the sums' member functions, std::min): each unit gets copies of its
// own, compiled for its instruction set, which the linker cannot merge with
// another unit's.
#pragma once

#include <cstring>
#include <type_traits>

#include "morvane/pixelwise/_kernel/kernels/squared_errors.hpp"

namespace morvane::pixelwise {
namespace {

void add_term(exact_sum& sum, std::uint64_t term) noexcept {
    sum.low += term;
    sum.high += sum.low < term;  // the carry out of the low word
}

template <class T>
struct contiguous_samples {
    const T* start;
    T operator[](std::int64_t i) const noexcept { return start[i]; }
};

template <class T>
struct stepped_samples {
    const char* start;
    std::ptrdiff_t step;
    T operator[](std::int64_t i) const noexcept {
        T sample;
        std::memcpy(&sample, start + i * step, sizeof sample);
        return sample;
    }
};

// 8- and 16-bit samples: a squared difference is below 2^16 or 2^32, so
// chunks of 2^16 or 2^32 of them add up exactly in 32- or 64-bit lanes, the
// narrowest that hold them (narrower lanes vectorise wider).
template <class T, class Samples>
void add_narrow_errors(Samples first, Samples second, std::int64_t count, exact_sum& sum) {
    using lane = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
    using signed_lane = std::make_signed_t<lane>;
    constexpr std::int64_t chunk_samples = std::int64_t{1} << (16 * sizeof(T));
    for (std::int64_t start = 0; start < count; start += chunk_samples) {
        const std::int64_t stop = start + chunk_samples < count ? start + chunk_samples : count;
        lane chunk = 0;
        for (std::int64_t i = start; i < stop; ++i) {
            const signed_lane difference = signed_lane{first[i]} - signed_lane{second[i]};
            chunk += static_cast<lane>(difference * difference);
        }
        add_term(sum, chunk);
    }
}

// 32-bit samples: a squared difference is below 2^64, and every one is
// added with its carry.
template <class T, class Samples>
void add_word_errors(Samples first, Samples second, std::int64_t count, exact_sum& sum) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t difference = std::int64_t{first[i]} - std::int64_t{second[i]};
        const std::uint64_t magnitude = static_cast<std::uint64_t>(difference < 0 ? -difference
                                                                                  : difference);
        add_term(sum, magnitude * magnitude);
    }
}

// The difference of two samples as a double: for 64-bit integers its exact
// magnitude rounded once (the difference itself may not fit 64 bits).
template <class T>
double difference_of(T a, T b) noexcept {
    if constexpr (std::is_integral_v<T>) {
        // Modulo 2^64, the difference of the larger and the smaller is exact.
        const auto larger = static_cast<std::uint64_t>(a < b ? b : a);
        const auto smaller = static_cast<std::uint64_t>(a < b ? a : b);
        return static_cast<double>(larger - smaller);
    } else {
        return static_cast<double>(a) - static_cast<double>(b);
    }
}

// Floats: eight running sums, sample i going to sum i % 8, which vectorises
// without reordering any sum; then a fixed tree over the eight.
constexpr int float_lanes = 8;

template <class T, class Samples>
void add_float_errors(Samples first, Samples second, std::int64_t count, double scale,
                      float_sum& sum) {
    double lanes[float_lanes] = {};
    std::int64_t i = 0;
    for (; i + float_lanes <= count; i += float_lanes) {
        for (int lane = 0; lane < float_lanes; ++lane) {
            const double error = difference_of<T>(first[i + lane], second[i + lane]) * scale;
            lanes[lane] += error * error;
        }
    }
    for (int lane = 0; i + lane < count; ++lane) {
        const double error = difference_of<T>(first[i + lane], second[i + lane]) * scale;
        lanes[lane] += error * error;
    }
    sum.sum += ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
               ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

template <class T, class Samples>
void add_errors(Samples first, Samples second, std::int64_t count, double scale,
                error_sum<T>& sum) {
    if constexpr (std::is_same_v<error_sum<T>, float_sum>) {
        add_float_errors<T>(first, second, count, scale, sum);
    } else if constexpr (sizeof(T) <= 2) {
        add_narrow_errors<T>(first, second, count, sum);
    } else {
        add_word_errors<T>(first, second, count, sum);
    }
}

template <class T>
void add_squared_errors(const char* first, std::ptrdiff_t first_step, const char* second,
                        std::ptrdiff_t second_step, std::int64_t count, double scale,
                        error_sum<T>& sum) noexcept {
    constexpr std::ptrdiff_t size = sizeof(T);
    if (first_step == size && second_step == size) {
        add_errors<T>(contiguous_samples<T>{reinterpret_cast<const T*>(first)},
                      contiguous_samples<T>{reinterpret_cast<const T*>(second)}, count, scale,
                      sum);
    } else {
        add_errors<T>(stepped_samples<T>{first, first_step},
                      stepped_samples<T>{second, second_step}, count, scale, sum);
    }
}

// The kernels as this unit compiles them.
constexpr squared_error_kernels squared_error_kernels_over() noexcept {
    return {add_squared_errors<std::uint8_t>,  add_squared_errors<std::int8_t>,
            add_squared_errors<std::uint16_t>, add_squared_errors<std::int16_t>,
            add_squared_errors<std::uint32_t>, add_squared_errors<std::int32_t>,
            add_squared_errors<std::uint64_t>, add_squared_errors<std::int64_t>,
            add_squared_errors<float>,         add_squared_errors<double>};
}

}  // namespace
}  // namespace morvane::pixelwise
