// The row kernels of the float64 SSIM path, written once over lane operations.
//
// Included by exactly one translation unit per instruction set, each of
// which supplies its lanes (a vector of doubles: load, store, broadcast,
// add, sub, mul, div, max_with_zero and lane shifts) and is compiled with
// that set's flags, and by the tests' native driver, whose reference is
// `lanes::scalar_doubles`, the path of architectures without a vector unit
// here.
// Everything here lives in an anonymous namespace, so that no function
// compiled for one set can stand in for another's at link time.
//
// Each lane operation is one float64 instruction rounded on its own, and
// lanes only hold different output columns: every vector width computes the
// bits of `lanes::scalar_doubles`, which finishes every row narrower than a
// vector.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "morvane/extension_frame/lanes/scalar.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows.hpp"

namespace morvane::structural {
namespace {

template <class T>
void centre_row(const void* x_samples, std::int64_t x_step, const void* y_samples,
                std::int64_t y_step, std::int64_t width, double scale, double x_offset,
                double y_offset, double* __restrict channels,
                std::int64_t channel_stride) noexcept {
    const T* x = static_cast<const T*>(x_samples);
    const T* y = static_cast<const T*>(y_samples);
    double* __restrict u = channels;
    double* __restrict v = channels + channel_stride;
    double* __restrict uu = channels + 2 * channel_stride;
    double* __restrict vv = channels + 3 * channel_stride;
    const auto centre = [&](std::int64_t i, double x_sample, double y_sample) {
        const double xc = x_sample * scale - x_offset;
        const double yc = y_sample * scale - y_offset;
        u[i] = xc + yc;
        v[i] = xc - yc;
        uu[i] = u[i] * u[i];
        vv[i] = v[i] * v[i];
    };
    // Unit steps get a loop of their own, which the compiler vectorises.
    if (x_step == 1 && y_step == 1) {
        for (std::int64_t i = 0; i < width; ++i) {
            centre(i, static_cast<double>(x[i]), static_cast<double>(y[i]));
        }
    } else {
        for (std::int64_t i = 0; i < width; ++i) {
            centre(i, static_cast<double>(x[i * x_step]), static_cast<double>(y[i * y_step]));
        }
    }
}

template <class T>
void halve_row(const void* a_samples, const void* b_samples, std::int64_t step,
               std::int64_t width, double scale, double* __restrict out) noexcept {
    const T* a = static_cast<const T*>(a_samples);
    const T* b = static_cast<const T*>(b_samples);
    const auto sample = [&](const T* row, std::int64_t i) {
        return static_cast<double>(row[i * step]) * scale;
    };
    const std::int64_t pairs = width / 2;
    for (std::int64_t i = 0; i < pairs; ++i) {
        out[i] = ((sample(a, 2 * i) + sample(b, 2 * i)) +
                  (sample(a, 2 * i + 1) + sample(b, 2 * i + 1))) *
                 0.25;
    }
    if (width % 2 != 0) {
        const double column = sample(a, width - 1) + sample(b, width - 1);
        out[pairs] = (column + column) * 0.25;
    }
}

// Columns that the window loops of lanes L carry at once: L::unroll
// vectors per channel, enough independent sums to hide the latency of the
// additions, few enough to stay in registers. A whole number of the map
// sum's partials, so that every path adds each column into the same partial.
template <class L>
inline constexpr std::int64_t columns_at_once = L::unroll * L::count;

// The symmetric window sums of every channel at `Vectors` vectors of
// columns from `at`: sum[c][q] for the vector q of channel c, whose samples
// at window position i lie at row(i) + c * channel_stride + at + q * L::count.
template <class L, std::int64_t Vectors, class Row>
void window_sums(const Row& row, std::int64_t channel_stride, std::int64_t at,
                 const double* __restrict taps, std::int64_t radius,
                 typename L::vec (&sum)[window_channels][Vectors]) noexcept {
    const typename L::vec centre = L::broadcast(taps[radius]);
    const double* middle = row(radius) + at;
    for (std::int64_t c = 0; c < window_channels; ++c) {
        for (std::int64_t q = 0; q < Vectors; ++q) {
            sum[c][q] = L::mul(centre, L::load(middle + c * channel_stride + q * L::count));
        }
    }
    for (std::int64_t j = 0; j < radius; ++j) {
        const typename L::vec tap = L::broadcast(taps[j]);
        const double* near = row(j) + at;
        const double* far = row(2 * radius - j) + at;
        for (std::int64_t c = 0; c < window_channels; ++c) {
            for (std::int64_t q = 0; q < Vectors; ++q) {
                const std::int64_t offset = c * channel_stride + q * L::count;
                const typename L::vec pair = L::add(L::load(near + offset), L::load(far + offset));
                sum[c][q] = L::add(sum[c][q], L::mul(tap, pair));
            }
        }
    }
}

// Columns begin <= wo < end, `Vectors` vectors at a time.
template <class L, std::int64_t Vectors>
void horizontal_span(const double* __restrict channels, std::int64_t channel_stride,
                     const double* __restrict taps, std::int64_t radius, std::int64_t begin,
                     std::int64_t end, double* __restrict out, std::int64_t out_stride) noexcept {
    constexpr std::int64_t step = Vectors * L::count;
    const auto row = [channels](std::int64_t i) { return channels + i; };
    for (std::int64_t wo = begin; wo + step <= end; wo += step) {
        typename L::vec sum[window_channels][Vectors];
        window_sums<L>(row, channel_stride, wo, taps, radius, sum);
        for (std::int64_t c = 0; c < window_channels; ++c) {
            for (std::int64_t q = 0; q < Vectors; ++q) {
                L::store(out + c * out_stride + wo + q * L::count, sum[c][q]);
            }
        }
    }
}

// Calls f(std::integral_constant<std::int64_t, i>{}) for i = 0 .. Count - 1,
// so that i can be a lane shift's immediate operand.
template <class F, std::int64_t... Indices>
void for_each_index(std::integer_sequence<std::int64_t, Indices...>, const F& f) noexcept {
    (f(std::integral_constant<std::int64_t, Indices>{}), ...);
}

template <std::int64_t Count, class F>
void for_each_index(const F& f) noexcept {
    for_each_index(std::make_integer_sequence<std::int64_t, Count>{}, f);
}

// horizontal_span for windows of Radius, the samples of every tap taken
// from whole vectors loaded at multiples of L::count by lane shifts
// (L::shifted<J>): on rows that start on a cache-line boundary no load
// straddles two lines, where a load at every tap's offset mostly would. The
// sums are those of horizontal_span, operation for operation. Reads up to
// 2 radius + L::count doubles past `end` on each channel row.
template <class L, std::int64_t Radius, std::int64_t Vectors>
void horizontal_span_shifted(const double* __restrict channels, std::int64_t channel_stride,
                             const double* __restrict taps, std::int64_t begin, std::int64_t end,
                             double* __restrict out, std::int64_t out_stride) noexcept {
    using vec = typename L::vec;
    constexpr std::int64_t step = Vectors * L::count;
    constexpr std::int64_t blocks = Vectors + 2 * Radius / L::count + 1;
    for (std::int64_t wo = begin; wo + step <= end; wo += step) {
        for (std::int64_t c = 0; c < window_channels; ++c) {
            const double* source = channels + c * channel_stride + wo;
            vec block[blocks];
            for (std::int64_t m = 0; m < blocks; ++m) {
                block[m] = L::load(source + m * L::count);
            }
            for (std::int64_t q = 0; q < Vectors; ++q) {
                // The samples at tap I of the columns of vector q.
                const auto at_tap = [&](auto tap) {
                    constexpr std::int64_t first = decltype(tap)::value;
                    return L::template shifted<first % L::count>(
                        block[q + first / L::count], block[q + first / L::count + 1]);
                };
                vec sum = L::mul(L::broadcast(taps[Radius]),
                                 at_tap(std::integral_constant<std::int64_t, Radius>{}));
                for_each_index<Radius>([&](auto j) {
                    constexpr std::int64_t near = decltype(j)::value;
                    const vec pair =
                        L::add(at_tap(j), at_tap(std::integral_constant<std::int64_t,
                                                                         2 * Radius - near>{}));
                    sum = L::add(sum, L::mul(L::broadcast(taps[near]), pair));
                });
                L::store(out + c * out_stride + wo + q * L::count, sum);
            }
        }
    }
}

template <class L>
void horizontal(const double* __restrict channels, std::int64_t channel_stride,
                const double* __restrict taps, std::int64_t radius, std::int64_t out_w,
                double* __restrict out, std::int64_t out_stride) noexcept {
    const std::int64_t vector_end = out_w - out_w % columns_at_once<L>;
    // The windows of 7 and 11 taps (and 3, for small images) by lane shifts.
    if (radius == 5) {
        horizontal_span_shifted<L, 5, L::unroll>(channels, channel_stride, taps, 0, vector_end,
                                                 out, out_stride);
    } else if (radius == 3) {
        horizontal_span_shifted<L, 3, L::unroll>(channels, channel_stride, taps, 0, vector_end,
                                                 out, out_stride);
    } else if (radius == 1) {
        horizontal_span_shifted<L, 1, L::unroll>(channels, channel_stride, taps, 0, vector_end,
                                                 out, out_stride);
    } else {
        horizontal_span<L, L::unroll>(channels, channel_stride, taps, radius, 0, vector_end, out,
                                      out_stride);
    }
    horizontal_span<lanes::scalar_doubles, 1>(channels, channel_stride, taps, radius, vector_end,
                                              out_w, out, out_stride);
}

struct map_constants {
    double u_offset, v_offset, c1x2, c2x2;
};

// The terms lum * cs and cs of one vector of columns from the window sums
// m_u, m_v, e_uu, e_vv.
template <class L>
void map_terms(const typename L::vec (&moment)[window_channels], const map_constants& k,
               typename L::vec& ssim, typename L::vec& cs) noexcept {
    using vec = typename L::vec;
    const vec var_u = L::max_with_zero(L::sub(moment[2], L::mul(moment[0], moment[0])));
    const vec var_v = L::max_with_zero(L::sub(moment[3], L::mul(moment[1], moment[1])));
    const vec mean_u = L::add(moment[0], L::broadcast(k.u_offset));
    const vec mean_v = L::add(moment[1], L::broadcast(k.v_offset));
    const vec square_u = L::mul(mean_u, mean_u);
    const vec square_v = L::mul(mean_v, mean_v);
    const vec c1x2 = L::broadcast(k.c1x2);
    const vec c2x2 = L::broadcast(k.c2x2);
    const vec lum = L::div(L::add(L::sub(square_u, square_v), c1x2),
                           L::add(L::add(square_u, square_v), c1x2));
    cs = L::div(L::add(L::sub(var_u, var_v), c2x2), L::add(L::add(var_u, var_v), c2x2));
    ssim = L::mul(lum, cs);
}

// Adds the terms of the columns begin <= wo < end (a whole number of
// columns_at_once<L>) into the partial sums, vector q of a block of columns
// into partial vector q % (map_sum_partials / L::count).
template <class L>
void vertical_span(const double* const* rows, std::int64_t channel_stride,
                   const double* __restrict taps, std::int64_t radius, std::int64_t begin,
                   std::int64_t end, const map_constants& k,
                   typename L::vec (&ssim_partial)[map_sum_partials / L::count],
                   typename L::vec (&cs_partial)[map_sum_partials / L::count]) noexcept {
    using vec = typename L::vec;
    constexpr std::int64_t partials = map_sum_partials / L::count;
    static_assert(columns_at_once<L> % map_sum_partials == 0, "whole groups of partials");
    const auto row = [rows](std::int64_t i) { return rows[i]; };
    for (std::int64_t wo = begin; wo + columns_at_once<L> <= end; wo += columns_at_once<L>) {
        vec sum[window_channels][L::unroll];
        window_sums<L>(row, channel_stride, wo, taps, radius, sum);
        for (std::int64_t q = 0; q < L::unroll; ++q) {
            const vec moment[window_channels] = {sum[0][q], sum[1][q], sum[2][q], sum[3][q]};
            vec ssim, cs;
            map_terms<L>(moment, k, ssim, cs);
            ssim_partial[q % partials] = L::add(ssim_partial[q % partials], ssim);
            cs_partial[q % partials] = L::add(cs_partial[q % partials], cs);
        }
    }
}

template <class L>
void vertical(const double* const* rows, std::int64_t channel_stride,
              const double* __restrict taps, std::int64_t radius, std::int64_t out_w,
              double u_offset, double v_offset, double c1x2, double c2x2,
              double* __restrict sums) noexcept {
    constexpr std::int64_t partials = map_sum_partials / L::count;
    static_assert(partials * L::count == map_sum_partials, "a vector's lanes divide the partials");
    const map_constants k{u_offset, v_offset, c1x2, c2x2};
    typename L::vec ssim_partial[partials];
    typename L::vec cs_partial[partials];
    for (std::int64_t q = 0; q < partials; ++q) {
        ssim_partial[q] = L::broadcast(0.0);
        cs_partial[q] = L::broadcast(0.0);
    }
    const std::int64_t vector_end = out_w - out_w % columns_at_once<L>;
    vertical_span<L>(rows, channel_stride, taps, radius, 0, vector_end, k, ssim_partial,
                     cs_partial);
    double ssim_sums[map_sum_partials];
    double cs_sums[map_sum_partials];
    for (std::int64_t q = 0; q < partials; ++q) {
        L::store(ssim_sums + q * L::count, ssim_partial[q]);
        L::store(cs_sums + q * L::count, cs_partial[q]);
    }
    // The last columns one at a time, each into the partial of its index.
    for (std::int64_t wo = vector_end; wo < out_w; ++wo) {
        double sum[window_channels][1];
        window_sums<lanes::scalar_doubles>([rows](std::int64_t i) { return rows[i]; },
                                           channel_stride, wo, taps, radius, sum);
        const double moment[window_channels] = {sum[0][0], sum[1][0], sum[2][0], sum[3][0]};
        double ssim, cs;
        map_terms<lanes::scalar_doubles>(moment, k, ssim, cs);
        ssim_sums[wo % map_sum_partials] += ssim;
        cs_sums[wo % map_sum_partials] += cs;
    }
    const auto total = [](const double* p) {
        return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    };
    sums[0] = total(ssim_sums);
    sums[1] = total(cs_sums);
}

template <class L>
accurate_row_kernels accurate_row_kernels_over() noexcept {
    return accurate_row_kernels{
        {centre_row<std::uint8_t>, centre_row<std::int8_t>, centre_row<std::uint16_t>,
         centre_row<std::int16_t>, nullptr, nullptr, nullptr, nullptr, centre_row<float>,
         centre_row<double>},
        horizontal<L>,
        vertical<L>,
        {halve_row<std::uint8_t>, halve_row<std::int8_t>, halve_row<std::uint16_t>,
         halve_row<std::int16_t>, nullptr, nullptr, nullptr, nullptr, halve_row<float>,
         halve_row<double>},
    };
}

}  // namespace
}  // namespace morvane::structural
