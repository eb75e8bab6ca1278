// The SSIM gradient's row kernels, written once for the translation unit of
// each instruction set to compile with its set's flags: plain loops across
// the columns of a row, which the compiler vectorises. No loop sums across
// columns and no multiply is fused with an add, so every unit computes each
// value with the same operations in the same order and gives the same bits.
//
// Everything here has internal linkage (an unnamed namespace), and nothing
// here calls a function of external linkage that a unit could compile on its
// own (no std::min): each unit gets copies of its own, compiled for its
// instruction set, which the linker cannot merge with another unit's.
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>

#include "morvane/structural/_kernel/kernels/gradient_rows.hpp"

namespace morvane::structural {
namespace {

// Centring offsets are whole multiples of 1 / offset_units of the data
// range (a power of two near it): nothing of the mean is lost that matters,
// and integer samples minus the offset are exact, and their squares too.
constexpr double offset_units = 1024.0;

template <class T>
double sample_at(const char* row, std::int64_t offset) noexcept {
    T value;
    std::memcpy(&value, row + offset, sizeof value);
    return static_cast<double>(value);
}

template <class T>
double centring_offset(const char* row, std::int64_t stride, std::int64_t width,
                       double unit_scale) noexcept {
    double sum = 0.0;
    for (std::int64_t i = 0; i < width; ++i) {
        sum = sum + sample_at<T>(row, i * stride) * unit_scale;
    }
    const double units = std::nearbyint(sum / static_cast<double>(width) * offset_units);
    // Samples far outside the data range can overflow the sum; any finite
    // offset keeps the results right, only less precise.
    return std::isfinite(units) ? units / offset_units / unit_scale : 0.0;
}

// Column j of the image, for -radius <= j < width + radius, mirrored about
// the edges.
std::int64_t mirrored(std::int64_t index, std::int64_t extent) noexcept {
    return index < 0 ? -index - 1 : index >= extent ? 2 * extent - index - 1 : index;
}

// Columns whose window sums a block keeps in registers: one vector of the
// unit's instruction set (the compiler's generic vectors of that width
// become its registers). Every sum adds its terms tap after tap from 0.0,
// in a block or in the tail alike, and no multiply is fused with an add:
// every lane of every unit gives the bits of the tail's loop.
#if defined(__AVX512F__)
constexpr std::int64_t block_columns = 8;
#elif defined(__AVX__)
constexpr std::int64_t block_columns = 4;
#else
constexpr std::int64_t block_columns = 2;
#endif
// A count or a stride known at compile time, where the loops over it unroll
// or vectorise (std::int64_t where it is known at run time only).
template <std::int64_t N>
using fixed = std::integral_constant<std::int64_t, N>;

using column_block = double __attribute__((vector_size(block_columns * sizeof(double))));
// Blocks summed side by side in one step: independent sums that hide the
// latency of the additions, each sum's chain being a sum over taps.
constexpr int step_blocks = 2;
constexpr std::int64_t step_columns = step_blocks * block_columns;

column_block load_block(const double* from) noexcept {
    column_block block;
    std::memcpy(&block, from, sizeof block);
    return block;
}

void store_block(double* to, const column_block& block) noexcept {
    std::memcpy(to, &block, sizeof block);
}

// How a window weighs the terms of its sums: each by its own tap, or, for a
// uniform window (scikit-image's default), all by the one tap, applied once
// to their sum: a third fewer operations, and no less accurate.
struct tap_weights {
    const double* w;
    template <class T>
    T term(std::int64_t k, const T& value) const noexcept { return w[k] * value; }
    template <class T>
    T total(const T& sum) const noexcept { return sum; }
};

struct uniform_weights {
    double w;
    template <class T>
    T term(std::int64_t, const T& value) const noexcept { return value; }
    template <class T>
    T total(const T& sum) const noexcept { return w * sum; }
};

// The window down for the five moments of x and y: for j < count,
// sums[0][j] = 0.0 + w[0] * x_rows[0][j] + w[1] * x_rows[1][j] + ..., and
// likewise for y, x * x, y * y and x * y (each product rounded first).
template <class Weights, class Taps>
void moments_down(const double* const* x_rows, const double* const* y_rows,
                  const Weights& weights, Taps taps, std::int64_t count,
                  double* const* sums) noexcept {
    std::int64_t j = 0;
    for (; j + step_columns <= count; j += step_columns) {
        column_block sx[step_blocks] = {}, sy[step_blocks] = {}, sxx[step_blocks] = {},
                     syy[step_blocks] = {}, sxy[step_blocks] = {};
        for (std::int64_t k = 0; k < taps; ++k) {
            for (int u = 0; u < step_blocks; ++u) {
                const column_block x = load_block(x_rows[k] + j + u * block_columns);
                const column_block y = load_block(y_rows[k] + j + u * block_columns);
                sx[u] = sx[u] + weights.term(k, x);
                sy[u] = sy[u] + weights.term(k, y);
                sxx[u] = sxx[u] + weights.term(k, x * x);
                syy[u] = syy[u] + weights.term(k, y * y);
                sxy[u] = sxy[u] + weights.term(k, x * y);
            }
        }
        for (int u = 0; u < step_blocks; ++u) {
            const std::int64_t at = j + u * block_columns;
            store_block(sums[0] + at, weights.total(sx[u]));
            store_block(sums[1] + at, weights.total(sy[u]));
            store_block(sums[2] + at, weights.total(sxx[u]));
            store_block(sums[3] + at, weights.total(syy[u]));
            store_block(sums[4] + at, weights.total(sxy[u]));
        }
    }
    for (; j < count; ++j) {
        double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
        for (std::int64_t k = 0; k < taps; ++k) {
            const double x = x_rows[k][j];
            const double y = y_rows[k][j];
            sx = sx + weights.term(k, x);
            sy = sy + weights.term(k, y);
            sxx = sxx + weights.term(k, x * x);
            syy = syy + weights.term(k, y * y);
            sxy = sxy + weights.term(k, x * y);
        }
        sums[0][j] = weights.total(sx);
        sums[1][j] = weights.total(sy);
        sums[2][j] = weights.total(sxx);
        sums[3][j] = weights.total(syy);
        sums[4][j] = weights.total(sxy);
    }
}

// The window down for Q rows at once: for q < Q and j < count,
// to[q][j] = 0.0 + w[0] * rows[q * taps][j] + w[1] * rows[q * taps + 1][j] + ...
template <int Q, class Weights, class Taps>
void window_down(const double* const* rows, const Weights& weights, Taps taps,
                 std::int64_t count, double* const* to) noexcept {
    std::int64_t j = 0;
    for (; j + step_columns <= count; j += step_columns) {
        column_block sums[Q][step_blocks] = {};
        for (std::int64_t k = 0; k < taps; ++k) {
            for (int q = 0; q < Q; ++q) {
                for (int u = 0; u < step_blocks; ++u) {
                    const std::int64_t at = j + u * block_columns;
                    sums[q][u] = sums[q][u] + weights.term(k, load_block(rows[q * taps + k] + at));
                }
            }
        }
        for (int q = 0; q < Q; ++q) {
            for (int u = 0; u < step_blocks; ++u) {
                store_block(to[q] + j + u * block_columns, weights.total(sums[q][u]));
            }
        }
    }
    for (; j < count; ++j) {
        for (int q = 0; q < Q; ++q) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < taps; ++k) {
                sum = sum + weights.term(k, rows[q * taps + k][j]);
            }
            to[q][j] = weights.total(sum);
        }
    }
}

// The window across Q padded rows at once: for q < Q and j < count,
// to[q][j] = 0.0 + w[0] * from[q][j] + w[1] * from[q][j + 1] + ...
template <int Q, class Weights, class Taps>
void window_across(const double* const* from, const Weights& weights, Taps taps,
                   std::int64_t count, double* const* to) noexcept {
    std::int64_t j = 0;
    for (; j + step_columns <= count; j += step_columns) {
        column_block sums[Q][step_blocks] = {};
        for (std::int64_t k = 0; k < taps; ++k) {
            for (int q = 0; q < Q; ++q) {
                for (int u = 0; u < step_blocks; ++u) {
                    const std::int64_t at = j + u * block_columns;
                    sums[q][u] = sums[q][u] + weights.term(k, load_block(from[q] + at + k));
                }
            }
        }
        for (int q = 0; q < Q; ++q) {
            for (int u = 0; u < step_blocks; ++u) {
                store_block(to[q] + j + u * block_columns, weights.total(sums[q][u]));
            }
        }
    }
    for (; j < count; ++j) {
        for (int q = 0; q < Q; ++q) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < taps; ++k) {
                sum = sum + weights.term(k, from[q][j + k]);
            }
            to[q][j] = weights.total(sum);
        }
    }
}

// The terms a, b and c of one row from its local moments about the offsets
// (see gradient_rows.hpp), and the row of the SSIM map, S = A1 A2 / D.
void terms(const double* __restrict ux, const double* __restrict uy,
           const double* __restrict uxx, const double* __restrict uyy,
           const double* __restrict uxy, std::int64_t count, const gradient_constants& k,
           double x_offset, double y_offset, double* __restrict a, double* __restrict b,
           double* __restrict c, double* __restrict ssim) noexcept {
    const double scale = k.covariance_scale;
    const double c1 = k.c1;
    const double c2 = k.c2;
    const double offset_difference = x_offset - y_offset;
    for (std::int64_t j = 0; j < count; ++j) {
        const double mx = ux[j];
        const double my = uy[j];
        const double vx = scale * (uxx[j] - mx * mx);
        const double vy = scale * (uyy[j] - my * my);
        const double vxy = scale * (uxy[j] - mx * my);
        const double mean_x = mx + x_offset;
        const double mean_y = my + y_offset;
        const double a1 = 2.0 * mean_x * mean_y + c1;
        const double a2 = 2.0 * vxy + c2;
        const double b1 = mean_x * mean_x + mean_y * mean_y + c1;
        const double b2 = vx + vy + c2;
        // One division: 1 / B1 = B2 / D and 1 / B2 = B1 / D.
        const double inverse_d = 1.0 / (b1 * b2);
        const double aj = a1 * inverse_d;
        const double s = aj * a2;
        const double bj = -(s * b1) * inverse_d;
        const double apart = (mx - my) + offset_difference;
        a[j] = aj;
        b[j] = bj;
        ssim[j] = s;
        c[j] = a2 * inverse_d * apart * (mean_x * (mean_x + mean_y) + c1) * (b2 * inverse_d) -
               aj * mx - bj * my;
    }
}

// The sum of values[j] for j < count: eight partial sums, value j added to
// sum j mod 8 in order, then added in pairs. Each partial sum is a lane of
// its own, so every unit, whatever the width it adds them in, adds the same
// values in the same order.
double row_total(const double* __restrict values, std::int64_t count) noexcept {
    constexpr int lanes = 8;
    double sums[lanes] = {};
    std::int64_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        for (int lane = 0; lane < lanes; ++lane) {
            sums[lane] = sums[lane] + values[j + lane];
        }
    }
    for (int lane = 0; j + lane < count; ++lane) {
        sums[lane] = sums[lane] + values[j + lane];
    }
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) +
           ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// out[j] = (ga[j] x[j] + gb[j] y[j] + gc[j]) factor for j < count.
void gradient_values(const double* __restrict ga, const double* __restrict gb,
                     const double* __restrict gc, const double* __restrict x,
                     const double* __restrict y, double factor, std::int64_t count,
                     double* __restrict out) noexcept {
    for (std::int64_t j = 0; j < count; ++j) {
        out[j] = (ga[j] * x[j] + gb[j] * y[j] + gc[j]) * factor;
    }
}

// Mirrors the first and last `radius` values of a row padded by `radius` on
// both sides into its padding.
void mirror_padding(double* row, std::int64_t width, std::int64_t radius) noexcept {
    for (std::int64_t k = 0; k < radius; ++k) {
        row[radius - 1 - k] = row[radius + k];
        row[radius + width + k] = row[radius + width - 1 - k];
    }
}

// out[radius + j] = sample j of the row - offset, out[radius - 1 - k] and
// out[radius + width + k] its mirror images for k < radius.
template <class T, class Stride>
void centre_samples(const char* row, Stride stride, std::int64_t width, double offset,
                    double* __restrict out) noexcept {
    for (std::int64_t j = 0; j < width; ++j) {
        out[j] = sample_at<T>(row, j * stride) - offset;
    }
}

// The samples of a row read with their stride known at compile time where
// it is a plane's (one sample) or an interleaved colour channel's (three),
// so that the compiler vectorises the reads.
template <class T>
void centre_row(const char* row, std::int64_t stride, std::int64_t width, std::int64_t radius,
                double offset, double* __restrict out) noexcept {
    if (stride == sizeof(T)) {
        centre_samples<T>(row, fixed<sizeof(T)>{}, width, offset, out + radius);
    } else if (stride == 3 * sizeof(T)) {
        centre_samples<T>(row, fixed<3 * sizeof(T)>{}, width, offset, out + radius);
    } else {
        centre_samples<T>(row, stride, width, offset, out + radius);
    }
    mirror_padding(out, width, radius);
}

using centre_fn = void (*)(const char* row, std::int64_t stride, std::int64_t width,
                           std::int64_t radius, double offset, double* __restrict out) noexcept;

centre_fn centre_for(sample_type samples) noexcept {
    switch (samples) {
        case sample_type::uint8: return centre_row<std::uint8_t>;
        case sample_type::int8: return centre_row<std::int8_t>;
        case sample_type::uint16: return centre_row<std::uint16_t>;
        case sample_type::int16: return centre_row<std::int16_t>;
        case sample_type::float32: return centre_row<float>;
        default: return centre_row<double>;
    }
}

bool is_uniform(const double* taps, std::int64_t count) noexcept {
    for (std::int64_t k = 1; k < count; ++k) {
        if (!(taps[k] == taps[0])) {
            return false;
        }
    }
    return true;
}

// One pair's gradient rows, streamed: term row h needs the centred input
// rows h - radius .. h + radius (mirrored), and gradient row i the term
// rows i - radius .. i + radius (mirrored): each is kept in a ring of
// 2 radius + 1 rows, row r in slot r mod (2 radius + 1), and made once.
class gradient_band {
public:
    gradient_band(const gradient_planes& planes, const gradient_constants& constants,
                  double* __restrict scratch) noexcept
        : p_(planes),
          k_(constants),
          centre_(centre_for(planes.samples)),
          taps_(2 * constants.radius + 1),
          padded_(planes.width + 2 * constants.radius),
          x_ring_(scratch),
          y_ring_(x_ring_ + taps_ * padded_),
          term_ring_(y_ring_ + taps_ * padded_),
          vertical_(term_ring_ + 3 * taps_ * padded_),
          horizontal_(vertical_ + 5 * padded_),
          rows_(reinterpret_cast<const double**>(horizontal_ + 5 * padded_)),
          uniform_(is_uniform(constants.taps, taps_)) {}

    // The gradient rows first_row <= i < end_row, and the map's unless `map`
    // is null; returns the sum of the map's valid values in these rows
    // (gradient_row_kernels::rows).
    double run(std::int64_t first_row, std::int64_t end_row, double* __restrict out,
               double* __restrict map) noexcept {
        const std::int64_t radius = k_.radius;
        std::int64_t next_term = first_row - radius > 0 ? first_row - radius : 0;
        for (std::int64_t row = next_term - radius; row < next_term + radius; ++row) {
            centre_input(row);
        }
        double ssim_sum = 0.0;
        for (std::int64_t i = first_row; i < end_row; ++i) {
            const std::int64_t needed = i + radius + 1 < p_.height ? i + radius + 1 : p_.height;
            for (; next_term < needed; ++next_term) {
                centre_input(next_term + radius);
                term_row(next_term);
                if (next_term < first_row || next_term >= end_row) {
                    continue;
                }
                if (map != nullptr) {
                    std::memcpy(map + next_term * p_.width, ssim_row(),
                                static_cast<std::size_t>(p_.width) * sizeof(double));
                }
                if (next_term >= radius && next_term < p_.height - radius) {
                    ssim_sum = ssim_sum + row_total(ssim_row() + radius, p_.width - 2 * radius);
                }
            }
            gradient_row(i, out + i * p_.width);
        }
        return ssim_sum;
    }

private:
    // Runs run(weights, taps) with the window's weights and its number of taps.
    template <class Run>
    void with_window(const Run& run) const noexcept {
        if (uniform_) {
            with_taps(run, uniform_weights{k_.taps[0]});
        } else {
            with_taps(run, tap_weights{k_.taps});
        }
    }

    // The taps of the common windows (scikit-image's default uniform 7 and
    // Gaussian 11) are known at compile time: their loops unroll, keeping
    // the row pointers in registers.
    template <class Run, class Weights>
    void with_taps(const Run& run, const Weights& weights) const noexcept {
        switch (taps_) {
            case 7: run(weights, fixed<7>{}); break;
            case 11: run(weights, fixed<11>{}); break;
            default: run(weights, taps_);
        }
    }

    double* x_row(std::int64_t row) const noexcept { return x_ring_ + slot(row) * padded_; }
    double* y_row(std::int64_t row) const noexcept { return y_ring_ + slot(row) * padded_; }
    // Term q (a, b, c) of image row h.
    double* term(std::int64_t h, int q) const noexcept {
        return term_ring_ + (3 * slot(h) + q) * padded_;
    }
    // The SSIM map's row of the last term row made (free until the next).
    double* ssim_row() const noexcept { return vertical_; }
    std::int64_t slot(std::int64_t row) const noexcept {
        return ((row % taps_) + taps_) % taps_;
    }

    // Input row `row` (-2 radius <= row < height + 2 radius) of both planes,
    // mirrored, centred and padded, into its slot.
    void centre_input(std::int64_t row) const noexcept {
        const std::int64_t h = mirrored(row, p_.height);
        centre_(p_.x + h * p_.x_row_bytes, p_.x_stride, p_.width, k_.radius, p_.x_offset,
                x_row(row));
        centre_(p_.y + h * p_.y_row_bytes, p_.y_stride, p_.width, k_.radius, p_.y_offset,
                y_row(row));
    }

    // The terms a, b and c of image row h, from the window sums of the
    // centred input rows h - radius .. h + radius, padded as they are.
    void term_row(std::int64_t h) const noexcept {
        const std::int64_t width = p_.width;
        const std::int64_t radius = k_.radius;
        double* sums[5];
        double* moments[5];
        for (int q = 0; q < 5; ++q) {
            sums[q] = vertical_ + q * padded_;
            moments[q] = horizontal_ + q * padded_;
        }
        const double** x_rows = rows_;
        const double** y_rows = rows_ + taps_;
        for (std::int64_t k = 0; k < taps_; ++k) {
            x_rows[k] = x_row(h - radius + k);
            y_rows[k] = y_row(h - radius + k);
        }
        with_window([&](const auto& weights, auto taps) {
            moments_down(x_rows, y_rows, weights, taps, padded_, sums);
            window_across<5>(sums, weights, taps, width, moments);
        });
        terms(moments[0], moments[1], moments[2], moments[3], moments[4], width, k_,
              p_.x_offset, p_.y_offset, term(h, 0) + radius, term(h, 1) + radius,
              term(h, 2) + radius, ssim_row());
        for (int q = 0; q < 3; ++q) {
            mirror_padding(term(h, q), width, radius);
        }
    }

    // Gradient row i: the window sums of the term rows about it, mirrored,
    // against the centred samples of row i.
    void gradient_row(std::int64_t i, double* __restrict out) const noexcept {
        const std::int64_t radius = k_.radius;
        double* sums[3];
        double* windowed[3];
        for (int q = 0; q < 3; ++q) {
            sums[q] = vertical_ + q * padded_;
            windowed[q] = horizontal_ + q * padded_;
        }
        for (std::int64_t k = 0; k < taps_; ++k) {
            const std::int64_t h = mirrored(i - radius + k, p_.height);
            for (int q = 0; q < 3; ++q) {
                rows_[q * taps_ + k] = term(h, q);
            }
        }
        with_window([&](const auto& weights, auto taps) {
            window_down<3>(rows_, weights, taps, padded_, sums);
            window_across<3>(sums, weights, taps, p_.width, windowed);
        });
        gradient_values(windowed[0], windowed[1], windowed[2], x_row(i) + radius,
                        y_row(i) + radius, k_.factor, p_.width, out);
    }

    const gradient_planes& p_;
    const gradient_constants& k_;
    centre_fn centre_;
    std::int64_t taps_;
    std::int64_t padded_;
    double* x_ring_;
    double* y_ring_;
    double* term_ring_;
    double* vertical_;
    double* horizontal_;
    const double** rows_;  // 3 (2 radius + 1) row pointers
    bool uniform_;
};

double gradient_rows(const gradient_planes& planes, const gradient_constants& constants,
                     std::int64_t first_row, std::int64_t end_row, double* __restrict scratch,
                     double* __restrict out, double* __restrict map) noexcept {
    return gradient_band(planes, constants, scratch).run(first_row, end_row, out, map);
}

gradient_row_kernels gradient_row_kernels_over() noexcept {
    return {
        {centring_offset<std::uint8_t>, centring_offset<std::int8_t>,
         centring_offset<std::uint16_t>, centring_offset<std::int16_t>, nullptr, nullptr,
         nullptr, nullptr, centring_offset<float>, centring_offset<double>},
        gradient_rows,
    };
}

}  // namespace
}  // namespace morvane::structural
