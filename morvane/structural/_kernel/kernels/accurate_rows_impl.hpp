// The row kernels of the float64 SSIM path, written once over lane operations
// on doubles (morvane/extension_frame/lanes/: load, store, broadcast, add,
// sub, mul, div, fma, fnma, max_with_zero and a square transpose).
//
// Included by exactly one translation unit per instruction set, each of
// which names its lanes and is compiled with that set's flags, and by the
// tests' native driver, whose reference is `lanes::scalar_doubles`.
// Everything here lives in an anonymous namespace, so that no function
// compiled for one set can stand in for another's at link time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "morvane/extension_frame/lanes/scalar.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows.hpp"

namespace morvane::structural {
namespace {

// The sample `offset` bytes into a row, at any address: planes cut out of
// records may hold their samples unaligned, and any number of bytes apart.
template <class T>
double sample_at(const void* row, std::int64_t offset) noexcept {
    T value;
    std::memcpy(&value, static_cast<const char*>(row) + offset, sizeof value);
    return static_cast<double>(value);
}

// u = x' + y' and v = x' - y' of the `count` columns from `first` of one row
// of each plane. The block asks for one column past a chunk where the row
// has it, into the margin of centred_row_doubles: a loop over every second,
// third or fourth sample leaves its last group partly unread, for which the
// compiler ends it with a whole vector's worth of single samples (a quarter
// of a chunk of interleaved channels), unless one more column follows.
using centre_fn = void (*)(const block_input& input, std::int64_t row, std::int64_t first,
                           std::int64_t count, double* __restrict u,
                           double* __restrict v) noexcept;

template <class T>
void centre_columns(const block_input& input, std::int64_t row, std::int64_t first,
                    std::int64_t count, double* __restrict u, double* __restrict v) noexcept {
    const void* x = input.x_rows[row];
    const void* y = input.y_rows[row];
    const double scale = input.scale;
    const double x_offset = input.x_offset;
    const double y_offset = input.y_offset;
    const auto centre = [&](std::int64_t i, double x_sample, double y_sample) {
        const double xc = x_sample * scale - x_offset;
        const double yc = y_sample * scale - y_offset;
        u[i] = xc + yc;
        v[i] = xc - yc;
    };
    // Neighbouring samples, and the channels of interleaved images (every
    // second, third or fourth sample of both rows), get loops of their own
    // with the step known to the compiler, which vectorises them: reading a
    // channel of (H, W, 3) images a sample at a time took 1.6 times as long
    // as reading its three channels as separate planes.
    constexpr std::int64_t size = sizeof(T);
    const auto centre_every = [&](auto step) {
        constexpr std::int64_t stride = decltype(step)::value * size;
        for (std::int64_t i = 0; i < count; ++i) {
            centre(i, sample_at<T>(x, (first + i) * stride),
                   sample_at<T>(y, (first + i) * stride));
        }
    };
    const std::int64_t step =
        input.x_stride == input.y_stride && input.x_stride % size == 0 ? input.x_stride / size
                                                                       : 0;
    if (step == 1) {
        centre_every(std::integral_constant<std::int64_t, 1>{});
    } else if (step == 2) {
        centre_every(std::integral_constant<std::int64_t, 2>{});
    } else if (step == 3) {
        centre_every(std::integral_constant<std::int64_t, 3>{});
    } else if (step == 4) {
        centre_every(std::integral_constant<std::int64_t, 4>{});
    } else {
        for (std::int64_t i = 0; i < count; ++i) {
            centre(i, sample_at<T>(x, (first + i) * input.x_stride),
                   sample_at<T>(y, (first + i) * input.y_stride));
        }
    }
}

// centre_columns of each sample_type, in table order (null for the types
// this path does not read).
constexpr centre_fn centre_columns_of[sample_type_count] = {
    centre_columns<std::uint8_t>, centre_columns<std::int8_t>, centre_columns<std::uint16_t>,
    centre_columns<std::int16_t>, nullptr,                     nullptr,
    nullptr,                      nullptr,                     centre_columns<float>,
    centre_columns<double>,
};

// Asks for the cache lines of the `count` columns from `first` of input row
// `row` of both planes, where their samples lie close together. A block's
// last rows are new to it (its predecessor read the others), and its
// chunks visit many rows in turn, a pattern that the processor's own
// prefetching does not follow: without this, float64 planes took a quarter
// longer than uint8 ones.
void prefetch_columns(const block_input& input, std::int64_t row, std::int64_t first,
                      std::int64_t count) noexcept {
    constexpr std::int64_t line = 64;
    const auto prefetch = [&](const void* samples, std::int64_t stride) {
        if (stride < 0 || stride > line) {
            return;
        }
        const char* from = static_cast<const char*>(samples) + first * stride;
        for (std::int64_t offset = 0; offset < count * stride; offset += line) {
            __builtin_prefetch(from + offset);
        }
    };
    prefetch(input.x_rows[row], input.x_stride);
    prefetch(input.y_rows[row], input.y_stride);
}

// The window sum of the samples at(0) .. at(2 radius): the centre sample,
// then from the nearest pair of samples to the farthest, each pair's sum
// times its ratio (ratio[j] for the pair j, 2 radius - j, broadcast) fused
// into the running sum.
template <class L, class At>
typename L::vec window_sum(const At& at, const typename L::vec* ratio,
                           std::int64_t radius) noexcept {
    typename L::vec sum = at(radius);
#pragma GCC unroll 16
    for (std::int64_t j = radius - 1; j >= 0; --j) {
        sum = L::fma(L::add(at(j), at(2 * radius - j)), ratio[j], sum);
    }
    return sum;
}

// The window sums down the columns of one vector of centred samples (or of
// their squares) from `rows` (rows centred_row_doubles apart), one vector
// per output row of the block, stored transposed: `out` gets one vector per
// column, holding that column's sums of the block's rows. Running (see
// window_taps), each row's sums are the last row's plus the entering row,
// less the leaving one.
template <class L, std::int64_t Radius, bool Running, bool Square>
void vertical_sums(const double* __restrict rows, const typename L::vec* ratio,
                   std::int64_t radius, double* __restrict out) noexcept {
    using vec = typename L::vec;
    const std::int64_t r = Radius >= 0 ? Radius : radius;
    const auto at = [&](std::int64_t i) {
        const vec s = L::load(rows + i * centred_row_doubles);
        return Square ? L::mul(s, s) : s;
    };
    vec sums[L::count];
    if constexpr (Running) {
        sums[0] = window_sum<L>(at, ratio, r);
#pragma GCC unroll 8
        for (std::int64_t row = 1; row < L::count; ++row) {
            sums[row] = L::add(sums[row - 1], L::sub(at(row + 2 * r), at(row - 1)));
        }
    } else {
        // Four output rows at a time share their loads and squares in
        // registers.
        constexpr std::int64_t together = L::count < 4 ? L::count : 4;
#pragma GCC unroll 2
        for (std::int64_t first = 0; first < L::count; first += together) {
#pragma GCC unroll 4
            for (std::int64_t row = first; row < first + together; ++row) {
                sums[row] = window_sum<L>([&](std::int64_t i) { return at(row + i); }, ratio, r);
            }
        }
    }
    L::transpose(sums);
#pragma GCC unroll 8
    for (std::int64_t column = 0; column < L::count; ++column) {
        L::store(out + column * L::count, sums[column]);
    }
}

// The terms of the map are quotients, lum = n1 / d1 and cs = n2 / d2, of
// these parts of one vector of window sums (of u, v, u * u and v * v).
template <class L>
struct term_parts {
    typename L::vec n1, d1, n2, d2;
};

template <class L>
[[gnu::always_inline]] inline term_parts<L> parts_of(const typename L::vec (&sum)[4],
                                                     const map_constants& k) noexcept {
    using vec = typename L::vec;
    const vec kappa = L::broadcast(k.kappa);
    const vec var_u = L::max_with_zero(L::fnma(L::mul(sum[0], kappa), sum[0], sum[2]));
    const vec var_v = L::max_with_zero(L::fnma(L::mul(sum[1], kappa), sum[1], sum[3]));
    const vec mean_u = L::add(sum[0], L::broadcast(k.u_offset));
    const vec mean_v = L::add(sum[1], L::broadcast(k.v_offset));
    const vec square_v = L::mul(mean_v, mean_v);
    const vec c1x2 = L::broadcast(k.c1x2);
    const vec c2x2 = L::broadcast(k.c2x2);
    return {L::fma(mean_u, mean_u, L::sub(c1x2, square_v)),
            L::fma(mean_u, mean_u, L::add(square_v, c1x2)),
            L::add(L::sub(var_u, var_v), c2x2), L::add(L::add(var_u, var_v), c2x2)};
}

// How the terms lum * cs and cs divide: two quotients, cs = n2 / d2 and
// lum * cs = (n1 / d1) cs, or one division for both, t = n2 / (d1 d2), cs =
// t d1 and lum * cs = t n1, each within a few units in the last place of the
// two quotients'. One needs d1 d2 to be a normal double: an output row where
// it once is not, within the columns of a chunk, takes two quotients there.
// Uniform windows take one: 7 x 7 ones then took 0.8 of the time with
// running sums, 0.94 without. Weighted ones take two: with one quotient (and
// the test of its products) 11 x 11 windows took 2-3% longer, their sums
// bounding the speed.
enum class quotients { one, two };

// The terms of one vector of window sums; the products d1 d2 of the lanes.
template <class L, quotients Quotients>
[[gnu::always_inline]] inline typename L::vec map_terms(const typename L::vec (&sum)[4],
                                                        const map_constants& k,
                                                        typename L::vec& ssim,
                                                        typename L::vec& cs) noexcept {
    const term_parts<L> parts = parts_of<L>(sum, k);
    const typename L::vec product = L::mul(parts.d1, parts.d2);
    if constexpr (Quotients == quotients::one) {
        const typename L::vec t = L::div(parts.n2, product);
        cs = L::mul(t, parts.d1);
        ssim = L::mul(t, parts.n1);
    } else {
        cs = L::div(parts.n2, parts.d2);
        ssim = L::mul(L::div(parts.n1, parts.d1), cs);
    }
    return product;
}

// Where the transposed vertical sums of the block lie: channel c (u, v,
// u * u and v * v) holds `capacity` columns, the values of a column
// `step` doubles from the last (a vector of them; a lane of it on its own).
struct column_sums {
    double* data;
    std::int64_t capacity;
    std::int64_t step;

    double* at(std::int64_t channel, std::int64_t column) const noexcept {
        return data + (channel * capacity + column) * step;
    }
};

// Whether the products d1 d2 up to `largest` (each at least c1x2 c2x2, a
// normal double wherever one quotient serves) are all normal doubles.
template <class L>
bool finite_products(typename L::vec largest) noexcept {
    return L::all_within(largest, 0.0, std::numeric_limits<double>::max());
}

// Adds the terms of `count` output columns, whose windows start at column
// `from` of `columns`, into the block's row sums, one column after another.
// With Map, the terms lum * cs of output column `column` + j also go to the
// map's rows. Running (see window_taps), each column's sums are the last
// column's plus the entering column, less the leaving one. With one
// quotient, `largest` takes the largest product d1 d2 of each lane, in the
// order of maxpd: a product after a NaN replaces it, and a NaN product
// leaves a NaN in both terms with either quotients.
template <class L, std::int64_t Radius, bool Running, bool Map, quotients Quotients>
void horizontal_terms(const column_sums& columns, std::int64_t from, std::int64_t count,
                      const typename L::vec* ratio, std::int64_t radius, const map_constants& k,
                      typename L::vec& ssim_sum, typename L::vec& cs_sum, const map_rows* map,
                      std::int64_t column, typename L::vec* largest) noexcept {
    using vec = typename L::vec;
    const std::int64_t r = Radius >= 0 ? Radius : radius;
    const std::int64_t step = columns.step;
    const auto add_terms = [&](const vec (&sum)[4]) {
        vec ssim, cs;
        const vec product = map_terms<L, Quotients>(sum, k, ssim, cs);
        if constexpr (Quotients == quotients::one) {
            *largest = L::max(*largest, product);
        }
        ssim_sum = L::add(ssim_sum, ssim);
        cs_sum = L::add(cs_sum, cs);
        if constexpr (Map) {
            // One lane per output row: the lanes go to their rows one by one.
            double terms[L::count];
            L::store(terms, ssim);
            for (std::int64_t row = 0; row < map->rows; ++row) {
                map->row[row * map->row_doubles + column] = terms[row];
            }
            ++column;
        }
    };
    const auto window_at = [&](std::int64_t c, std::int64_t first) {
        const double* window = columns.at(c, first);
        return window_sum<L>([&](std::int64_t i) { return L::load(window + i * step); }, ratio, r);
    };
    if constexpr (Running) {
        if (count == 0) {
            return;
        }
        vec sum[4];
        for (std::int64_t c = 0; c < 4; ++c) {
            sum[c] = window_at(c, from);
        }
        add_terms(sum);
        for (std::int64_t j = 1; j < count; ++j) {
#pragma GCC unroll 4
            for (std::int64_t c = 0; c < 4; ++c) {
                const double* leaving = columns.at(c, from + j - 1);
                sum[c] = L::add(sum[c],
                                L::sub(L::load(leaving + (2 * r + 1) * step), L::load(leaving)));
            }
            add_terms(sum);
        }
        return;
    }
    std::int64_t j = 0;
    // Two columns at a time share all but one of their loads.
    for (; j + 2 <= count; j += 2) {
        vec first[4], second[4];
#pragma GCC unroll 4
        for (std::int64_t c = 0; c < 4; ++c) {
            const double* window = columns.at(c, from + j);
            first[c] = window_sum<L>([&](std::int64_t i) { return L::load(window + i * step); },
                                     ratio, r);
            second[c] = window_sum<L>(
                [&](std::int64_t i) { return L::load(window + (i + 1) * step); }, ratio, r);
        }
        add_terms(first);
        add_terms(second);
    }
    if (j < count) {
        vec last[4];
        for (std::int64_t c = 0; c < 4; ++c) {
            last[c] = window_at(c, from + j);
        }
        add_terms(last);
    }
}

// The rows of horizontal_terms whose products were not all normal doubles,
// again from the row sums before it, a lane on its own with two quotients.
template <class L, bool Running, bool Map>
[[gnu::noinline, gnu::cold]] void two_quotient_rows(
    const column_sums& columns, std::int64_t from, std::int64_t count, const window_taps& window,
    const map_constants& k, const map_rows& map, std::int64_t column,
    typename L::vec largest, typename L::vec ssim_before, typename L::vec cs_before,
    typename L::vec& ssim_sum, typename L::vec& cs_sum) noexcept {
    using lane = lanes::scalar_doubles;
    double largests[L::count], ssim[L::count], cs[L::count];
    double ssim_start[L::count], cs_start[L::count];
    L::store(largests, largest);
    L::store(ssim, ssim_sum);
    L::store(cs, cs_sum);
    L::store(ssim_start, ssim_before);
    L::store(cs_start, cs_before);
    for (std::int64_t i = 0; i < L::count; ++i) {
        if (finite_products<lane>(largests[i])) {
            continue;
        }
        ssim[i] = ssim_start[i];
        cs[i] = cs_start[i];
        const column_sums lane_columns{columns.data + i, columns.capacity, columns.step};
        const map_rows lane_map{map.row + i * map.row_doubles, map.row_doubles,
                                i < map.rows ? 1 : 0};
        horizontal_terms<lane, -1, Running, Map, quotients::two>(
            lane_columns, from, count, window.ratios, window.radius, k, ssim[i], cs[i],
            &lane_map, column, nullptr);
    }
    ssim_sum = L::load(ssim);
    cs_sum = L::load(cs);
}

template <class L, std::int64_t Radius, bool Running, bool Map, quotients Quotients>
void block(const block_input& input, const window_taps& window, const map_constants& k,
           double* __restrict scratch, double* __restrict ssim_sums,
           double* __restrict cs_sums, const map_rows* map) noexcept {
    using vec = typename L::vec;
    constexpr std::int64_t max_blocks = max_call_rows / L::count;
    const std::int64_t radius = Radius >= 0 ? Radius : window.radius;
    const std::int64_t span = 2 * radius;
    const std::int64_t blocks = input.blocks;
    const std::int64_t input_rows = blocks * L::count + span;
    const std::int64_t out_w = input.width - span;
    const centre_fn centre = centre_columns_of[static_cast<int>(input.samples)];
    double* u_rows = scratch;
    double* v_rows = u_rows + (max_call_rows + span) * centred_row_doubles;
    // Each block keeps the transposed sums of its own rows.
    const std::int64_t block_columns = 4 * (span + chunk_columns) * L::count;
    const auto columns_of = [&](std::int64_t b) {
        return column_sums{v_rows + (max_call_rows + span) * centred_row_doubles +
                               b * block_columns,
                           span + chunk_columns, L::count};
    };
    // The ratios broadcast once: in registers for the unrolled windows, at
    // the end of the scratch for the others.
    vec ratio_registers[Radius > 0 ? Radius : 1];
    vec* ratio = Radius >= 0 ? ratio_registers
                             : reinterpret_cast<vec*>(columns_of(max_blocks).data);
    for (std::int64_t j = 0; j < radius; ++j) {
        ratio[j] = L::broadcast(window.ratios[j]);
    }
    // The map rows of block b: its share of the first map->rows rows.
    const auto map_of = [&](std::int64_t b) {
        const std::int64_t first_row = b * L::count;
        return map_rows{map->row + first_row * map->row_doubles, map->row_doubles,
                        std::clamp<std::int64_t>(map->rows - first_row, 0, L::count)};
    };

    vec ssim_sum[max_blocks];
    vec cs_sum[max_blocks];
    for (std::int64_t b = 0; b < blocks; ++b) {
        ssim_sum[b] = L::broadcast(0.0);
        cs_sum[b] = L::broadcast(0.0);
    }
    std::int64_t base = 0;  // the input column that columns hold first
    std::int64_t held = 0;  // the input columns they hold
    std::int64_t done = 0;  // the output columns summed
    for (std::int64_t first = 0; first < input.width; first += chunk_columns) {
        const std::int64_t count = std::min(chunk_columns, input.width - first);
        // The last vector of columns is completed with zeros, whose sums
        // no output reads.
        const std::int64_t padded = (count + L::count - 1) / L::count * L::count;
        const std::int64_t next = first + chunk_columns;
        for (std::int64_t i = span; i < input_rows && next < input.width; ++i) {
            prefetch_columns(input, i, next, std::min(chunk_columns, input.width - next));
        }
        // The outputs whose windows the columns will hold whole.
        const std::int64_t end = std::min(out_w, first + count - span);
        std::int64_t centred = 0;  // the rows of this chunk centred so far
        for (std::int64_t b = 0; b < blocks; ++b) {
            // Each row centred just before the first block that reads it,
            // while the rows that the block shares with the one before are
            // still in the first-level cache.
            for (; centred < (b + 1) * L::count + span; ++centred) {
                double* u = u_rows + centred * centred_row_doubles;
                double* v = v_rows + centred * centred_row_doubles;
                centre(input, centred, first, count + (first + count < input.width), u, v);
                std::fill(u + count, u + padded, 0.0);
                std::fill(v + count, v + padded, 0.0);
            }
            const column_sums columns = columns_of(b);
            const std::int64_t block_row = b * L::count * centred_row_doubles;
            for (std::int64_t g = 0; g < padded; g += L::count) {
                const std::int64_t column = held + g;
                vertical_sums<L, Radius, Running, false>(u_rows + block_row + g, ratio,
                                                         radius, columns.at(0, column));
                vertical_sums<L, Radius, Running, false>(v_rows + block_row + g, ratio,
                                                         radius, columns.at(1, column));
                vertical_sums<L, Radius, Running, true>(u_rows + block_row + g, ratio, radius,
                                                        columns.at(2, column));
                vertical_sums<L, Radius, Running, true>(v_rows + block_row + g, ratio, radius,
                                                        columns.at(3, column));
            }
            if (end > done) {
                map_rows block_map{};
                if constexpr (Map) {
                    block_map = map_of(b);
                }
                const vec ssim_before = ssim_sum[b];
                const vec cs_before = cs_sum[b];
                vec largest = L::broadcast(0.0);
                horizontal_terms<L, Radius, Running, Map, Quotients>(
                    columns, done - base, end - done, ratio, radius, k, ssim_sum[b], cs_sum[b],
                    &block_map, done, &largest);
                if (Quotients == quotients::one &&
                    __builtin_expect(!finite_products<L>(largest), 0)) {
                    two_quotient_rows<L, Running, Map>(columns, done - base, end - done, window,
                                                       k, block_map, done, largest, ssim_before,
                                                       cs_before, ssim_sum[b], cs_sum[b]);
                }
            }
        }
        done = std::max(done, end);
        held += count;
        // Keep the columns that the next outputs' windows still need.
        const std::int64_t keep = std::min(held, span);
        if (keep < held) {
            for (std::int64_t b = 0; b < blocks; ++b) {
                const column_sums columns = columns_of(b);
                for (std::int64_t c = 0; c < 4; ++c) {
                    std::memmove(columns.at(c, 0), columns.at(c, held - keep),
                                 sizeof(double) * keep * L::count);
                }
            }
            base += held - keep;
            held = keep;
        }
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
        L::store(ssim_sums + b * L::count, ssim_sum[b]);
        L::store(cs_sums + b * L::count, cs_sum[b]);
    }
}

template <class L, bool Map>
void block_for(const block_input& input, const window_taps& window, const map_constants& k,
               double* __restrict scratch, double* __restrict ssim_sums,
               double* __restrict cs_sums, const map_rows* map) noexcept {
    const auto summed_anew = [&](auto quotients_of) {
        constexpr quotients Quotients = decltype(quotients_of)::value;
        // The windows of 11 taps (the default) and 7 unrolled, with their
        // ratios in registers.
        switch (window.radius) {
            case 5:
                return block<L, 5, false, Map, Quotients>(input, window, k, scratch, ssim_sums,
                                                          cs_sums, map);
            case 3:
                return block<L, 3, false, Map, Quotients>(input, window, k, scratch, ssim_sums,
                                                          cs_sums, map);
            default:
                return block<L, -1, false, Map, Quotients>(input, window, k, scratch, ssim_sums,
                                                           cs_sums, map);
        }
    };
    // With c1 or c2 zero, or so small that c1x2 c2x2 is not a normal
    // double, neither need d1 d2 be: two quotients throughout.
    if (window.kind == window_kind::weighted ||
        !(k.c1x2 * k.c2x2 >= std::numeric_limits<double>::min())) {
        return summed_anew(std::integral_constant<quotients, quotients::two>{});
    }
    if (window.kind == window_kind::running) {
        // As long whatever the window.
        return block<L, -1, true, Map, quotients::one>(input, window, k, scratch, ssim_sums,
                                                       cs_sums, map);
    }
    return summed_anew(std::integral_constant<quotients, quotients::one>{});
}

template <class L>
void block_of_any_radius(const block_input& input, const window_taps& window,
                         const map_constants& k, double* __restrict scratch,
                         double* __restrict ssim_sums, double* __restrict cs_sums) noexcept {
    block_for<L, false>(input, window, k, scratch, ssim_sums, cs_sums, nullptr);
}

template <class L>
void map_block_of_any_radius(const block_input& input, const window_taps& window,
                             const map_constants& k, double* __restrict scratch,
                             double* __restrict ssim_sums, double* __restrict cs_sums,
                             const map_rows& map) noexcept {
    block_for<L, true>(input, window, k, scratch, ssim_sums, cs_sums, &map);
}

template <class T>
double row_mean(const void* row, std::int64_t stride, std::int64_t width, double scale) noexcept {
    double sum = 0.0;
    for (std::int64_t i = 0; i < width; ++i) {
        sum = sum + sample_at<T>(row, i * stride) * scale;
    }
    return sum / static_cast<double>(width);
}

// Whether integer samples times `scale` stay exact, and so do their
// sums of up to four, and those sums divided by four: a power of two
// between 2^-1020 and 2^1000 keeps every such sum of 16-bit samples normal.
inline bool scales_integers_exactly(double scale) noexcept {
    int exponent = 0;
    return std::frexp(scale, &exponent) == 0.5 && exponent >= -1019 && exponent <= 1001;
}

// halve_row of neighbouring integer samples under a scale that keeps them
// exact: the four samples of each 2 x 2 square add up in integers, and one
// multiplication by scale / 4 gives the bits of the sum of their products.
// Reading each pair of neighbours as one integer of twice the width keeps
// the loop on neighbouring loads, which the compiler vectorises; the two
// halves of it are added, so either byte order gives the same sum.
template <class T>
void halve_integer_row(const void* a_samples, const void* b_samples, std::int64_t width,
                       double scale, double* __restrict out) noexcept {
    using pair_bits = std::conditional_t<sizeof(T) == 1, std::uint16_t, std::uint32_t>;
    constexpr int bits = 8 * sizeof(T);
    const auto pair_sum = [](const void* row, std::int64_t i) {
        pair_bits pair;
        std::memcpy(&pair, static_cast<const char*>(row) + 2 * i * sizeof(T), sizeof pair);
        return std::int32_t{static_cast<T>(pair)} + static_cast<T>(pair >> bits);
    };
    const double quarter = scale * 0.25;
    const std::int64_t pairs = width / 2;
    for (std::int64_t i = 0; i < pairs; ++i) {
        out[i] = static_cast<double>(pair_sum(a_samples, i) + pair_sum(b_samples, i)) * quarter;
    }
    // An odd last column is paired with itself.
    if (width % 2 != 0) {
        const std::int64_t last = (width - 1) * std::int64_t{sizeof(T)};
        const double column = sample_at<T>(a_samples, last) + sample_at<T>(b_samples, last);
        out[pairs] = (column + column) * quarter;
    }
}

template <class T>
void halve_row(const void* a_samples, const void* b_samples, std::int64_t stride,
               std::int64_t width, double scale, double* __restrict out) noexcept {
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
        if (stride == sizeof(T) && scales_integers_exactly(scale)) {
            return halve_integer_row<T>(a_samples, b_samples, width, scale, out);
        }
    }
    const auto sample = [&](const void* row, std::int64_t i) {
        return sample_at<T>(row, i * stride) * scale;
    };
    constexpr std::int64_t size = sizeof(T);
    // The sums down the columns first, a piece of the row at a time: a
    // loop over neighbouring samples, which the compiler vectorises, where
    // the 2 x 2 sums straight away step by two.
    constexpr std::int64_t piece = 256;
    double columns[piece];
    for (std::int64_t first = 0; first < width; first += piece) {
        const std::int64_t count = std::min(piece, width - first);
        if (stride == size) {
            for (std::int64_t i = 0; i < count; ++i) {
                columns[i] = sample_at<T>(a_samples, (first + i) * size) * scale +
                             sample_at<T>(b_samples, (first + i) * size) * scale;
            }
        } else {
            for (std::int64_t i = 0; i < count; ++i) {
                columns[i] = sample(a_samples, first + i) + sample(b_samples, first + i);
            }
        }
        // An odd last column is paired with itself.
        if (count % 2 != 0) {
            columns[count] = columns[count - 1];
        }
        double* to = out + first / 2;
        for (std::int64_t i = 0; 2 * i < count; ++i) {
            to[i] = (columns[2 * i] + columns[2 * i + 1]) * 0.25;
        }
    }
}

template <class L>
accurate_row_kernels accurate_row_kernels_over() noexcept {
    return accurate_row_kernels{
        L::count,
        {row_mean<std::uint8_t>, row_mean<std::int8_t>, row_mean<std::uint16_t>,
         row_mean<std::int16_t>, nullptr, nullptr, nullptr, nullptr, row_mean<float>,
         row_mean<double>},
        block_of_any_radius<L>,
        map_block_of_any_radius<L>,
        {halve_row<std::uint8_t>, halve_row<std::int8_t>, halve_row<std::uint16_t>,
         halve_row<std::int16_t>, nullptr, nullptr, nullptr, nullptr, halve_row<float>,
         halve_row<double>},
    };
}

}  // namespace
}  // namespace morvane::structural
