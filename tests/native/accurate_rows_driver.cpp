// Runs every float64 SSIM row kernel of every path this processor has
// against the portable kernels (single lanes, plain C++: the path off
// x86-64) on the same random rows, over widths of 0, 1, below a vector, a
// vector and around it, and around one and two chunks of columns, and prints
// one line per path and kernel: "<path> <kernel> ok" or the first case whose
// bits differ. Linked with the kernels' own translation units, each compiled
// with its flags; the portable kernels are instantiated here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "morvane/extension_frame/lanes/scalar.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows_impl.hpp"

namespace {

using morvane::structural::accurate_row_kernels;
using morvane::structural::block_input;
using morvane::structural::block_scratch_doubles;
using morvane::structural::chunk_columns;
using morvane::structural::map_constants;
using morvane::structural::max_block_rows;
using morvane::sample_type;
using morvane::sample_type_count;
using morvane::structural::window_kind;
using morvane::structural::window_taps;

// Output widths: within a vector, around it and its multiples, and around
// one and two chunks.
const std::int64_t widths[] = {0,  1,  2,  3,  5,  7,   8,   9,  15,
                               16, 17, 23, 31, 33, 63, 64, 65, 127, 129,
                               chunk_columns - 1, chunk_columns, chunk_columns + 1,
                               2 * chunk_columns - 1, 2 * chunk_columns + 1};
// 3 and 5 have kernels of their own.
const std::int64_t radii[] = {0, 1, 2, 3, 5, 7, 40};
std::mt19937_64 random_bits(7);

std::vector<double> random_doubles(std::size_t count, double low, double high) {
    std::uniform_real_distribution<double> value(low, high);
    std::vector<double> values(count);
    for (double& v : values) v = value(random_bits);
    return values;
}

// Bytes of samples of every type, whatever the type reads them as.
std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random_bits());
    return bytes;
}

// `count` samples of sample type `type`, as bytes. Floating samples drawn
// as bytes could be NaN or huge; these are finite.
std::vector<unsigned char> samples(int type, std::size_t count) {
    if (type == static_cast<int>(morvane::sample_type::float32)) {
        std::vector<float> values(count);
        const std::vector<double> wide = random_doubles(count, -300, 300);
        for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(wide[i]);
        std::vector<unsigned char> bytes(count * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    if (type == static_cast<int>(morvane::sample_type::float64)) {
        const std::vector<double> values = random_doubles(count, -1e4, 1e4);
        std::vector<unsigned char> bytes(count * sizeof(double));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    return random_bytes(count * 8);
}

// The same bits, or NaN on both sides: samples read at odd strides are any
// bit patterns, and which NaN an operation passes on differs between
// instruction sets.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
        if (!both_nan && std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

constexpr std::int64_t sample_sizes[sample_type_count] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// Whether the path has kernels for the types that the reference has, and
// for no others: the types this path does not read have none, on every path.
bool same_types(const accurate_row_kernels& path, const accurate_row_kernels& reference,
                int type) {
    return (path.row_mean[type] == nullptr) == (reference.row_mean[type] == nullptr) &&
           (path.halve[type] == nullptr) == (reference.halve[type] == nullptr);
}

std::vector<std::int64_t> strides(int type) {
    const std::int64_t size = sample_sizes[type];
    return {size, 3 * size, size + 1};
}

// Room for `count` samples of `type`, every `stride` bytes the first sample
// of `row`.
std::vector<unsigned char> flat_row(int type, const std::vector<unsigned char>& row,
                                    std::size_t count, std::int64_t stride) {
    const std::size_t size = sample_sizes[type];
    std::vector<unsigned char> flat(count * size);
    for (std::size_t at = 0; at + size <= flat.size(); at += stride) {
        std::memcpy(flat.data() + at, row.data(), size);
    }
    return flat;
}

// Random symmetric ratios, or a uniform window's.
std::vector<double> symmetric_ratios(std::int64_t radius, window_kind kind) {
    if (kind != window_kind::weighted) return std::vector<double>(2 * radius + 1, 1.0);
    std::vector<double> ratios = random_doubles(2 * radius + 1, 0.0, 1.0);
    ratios[radius] = 1.0;
    for (std::int64_t j = 0; j < radius; ++j) ratios[2 * radius - j] = ratios[j];
    return ratios;
}

bool is_integer(int type) { return type <= static_cast<int>(sample_type::int16); }

// Windows and constants: the kind the path is given (the reference sums a
// running window anew, as a uniform one: the running sums must give the
// same bits), and c1 and c2 so small that one quotient never serves.
struct window_case {
    window_kind kind;
    bool tiny_constants;
    const char* name;
};
const window_case window_cases[] = {
    {window_kind::weighted, false, "weighted"},
    {window_kind::uniform, false, "uniform"},
    {window_kind::running, false, "running"},
    {window_kind::uniform, true, "uniform, tiny c1 and c2"},
};

// Rows of random samples; flat rows, where the variances' clamp at 0 is
// taken; and random float64 rows whose last is 1e80 times larger, where the
// last output row's products d1 d2 overflow and the others' do not.
enum class rows_of { random, flat, huge_last };

// The row sums of every row of 8 output rows, in one call of the path's
// blocks (one block on AVX-512, several on the narrower paths) against
// single rows of the reference, on rows of samples starting at an odd
// address, `stride` bytes apart (neighbours, every third sample, and one
// byte more than a sample). Running windows take integer samples, whose
// sums under a scale of 2^-8 and centring offsets of whole 2^-10 are exact.
std::string check_block(const accurate_row_kernels& path, const accurate_row_kernels& reference) {
    std::vector<double> scratch(
        block_scratch_doubles(*std::max_element(std::begin(radii), std::end(radii))) + 8);
    double* aligned = reinterpret_cast<double*>(
        (reinterpret_cast<std::uintptr_t>(scratch.data()) + 63) / 64 * 64);
    for (int type = 0; type < sample_type_count; ++type) {
        if (!same_types(path, reference, type)) {
            return "type " + std::to_string(type) + " has kernels on one path only";
        }
        if (reference.row_mean[type] == nullptr) {
            continue;
        }
        for (const window_case& window_case : window_cases)  // with each of:
        for (std::int64_t radius : radii) {
            for (std::int64_t out_w : widths) {
                for (std::int64_t stride : strides(type)) {
                    for (rows_of kind_of_rows :
                         {rows_of::random, rows_of::flat, rows_of::huge_last}) {
                        const bool flat = kind_of_rows == rows_of::flat;
                        // The window's kind does not change how samples are read.
                        const bool read_as_ever = window_case.kind == window_kind::weighted ||
                                                  stride == sample_sizes[type];
                        const bool overflows_once =
                            kind_of_rows != rows_of::huge_last ||
                            (type == static_cast<int>(sample_type::float64) &&
                             window_case.kind == window_kind::uniform &&
                             !window_case.tiny_constants);
                        if ((window_case.kind == window_kind::running && !is_integer(type)) ||
                            !read_as_ever || !overflows_once) {
                            continue;
                        }
                        const std::int64_t width = out_w + 2 * radius;
                        const std::int64_t rows = max_block_rows + 2 * radius;
                        std::vector<std::vector<unsigned char>> x, y;
                        for (std::int64_t i = 0; i < rows; ++i) {
                            x.push_back(samples(type, width * 3 + 1));
                            y.push_back(samples(type, width * 3 + 1));
                            if (flat) {
                                x.back() = flat_row(type, x.front(), width * 3 + 1, stride);
                                y.back() = flat_row(type, y.front(), width * 3 + 1, stride);
                            }
                        }
                        if (kind_of_rows == rows_of::huge_last) {
                            for (auto* row : {&x.back(), &y.back()}) {
                                std::vector<double> values(width * 3 + 1);
                                std::memcpy(values.data(), row->data(), row->size());
                                for (double& value : values) value *= 1e80;
                                std::memcpy(row->data(), values.data(), row->size());
                            }
                        }
                        std::vector<const void*> x_rows(rows), y_rows(rows);
                        for (std::int64_t i = 0; i < rows; ++i) {
                            // Every sample unaligned but for one-byte ones.
                            std::vector<unsigned char>& xs = x[i];
                            std::vector<unsigned char>& ys = y[i];
                            xs.insert(xs.begin(), 1);
                            ys.insert(ys.begin(), 1);
                            x_rows[i] = xs.data() + 1;
                            y_rows[i] = ys.data() + 1;
                        }
                        const std::vector<double> ratios =
                            symmetric_ratios(radius, window_case.kind);
                        const window_taps window{ratios.data(), radius, window_case.kind};
                        const window_taps reference_window{
                            ratios.data(), radius,
                            window_case.kind == window_kind::running ? window_kind::uniform
                                                                     : window_case.kind};
                        const double c_scale = window_case.tiny_constants ? 1e-160 : 1.0;
                        const double x_offset = 0.25;
                        const double y_offset = -0.5;
                        const map_constants constants{
                            0.07, (x_offset + y_offset) / 0.07, (x_offset - y_offset) / 0.07,
                            c_scale * 1e-4 / (0.07 * 0.07), c_scale * 1e-3 / 0.07};
                        const auto sums = [&](const accurate_row_kernels& kernels,
                                              const window_taps& window,
                                              std::int64_t first_row, std::int64_t blocks,
                                              double* ssim, double* cs) {
                            const block_input input{x_rows.data() + first_row,
                                                    y_rows.data() + first_row,
                                                    stride,
                                                    stride,
                                                    width,
                                                    static_cast<sample_type>(type),
                                                    0.00390625,
                                                    x_offset,
                                                    y_offset,
                                                    blocks};
                            kernels.block(input, window, constants, aligned, ssim, cs);
                        };
                        std::vector<double> got(2 * max_block_rows, -1.0);
                        std::vector<double> expected = got;
                        sums(path, window, 0, max_block_rows / path.rows_per_block, got.data(),
                             got.data() + max_block_rows);
                        for (std::int64_t r = 0; r < max_block_rows; ++r) {
                            sums(reference, reference_window, r, 1, expected.data() + r,
                                 expected.data() + max_block_rows + r);
                        }
                        if (!same_bits(got, expected)) {
                            const char* rows_name[] = {"", " flat", " huge last row"};
                            return std::string(window_case.name) + " type " +
                                   std::to_string(type) + " radius " + std::to_string(radius) +
                                   " out_w " + std::to_string(out_w) + " stride " +
                                   std::to_string(stride) +
                                   rows_name[static_cast<int>(kind_of_rows)];
                        }
                    }
                }
            }
        }
    }
    return "";
}

// The 2 x 2 means as the kernels define them, ((a0 s + b0 s) + (a1 s + b1
// s)) * 0.25, one output at a time: the kernels' own single lanes may take
// shortcuts (integer sums) that this does not.
template <class T>
std::vector<double> defined_halving(const unsigned char* a, const unsigned char* b,
                                    std::int64_t stride, std::int64_t width, double scale) {
    using morvane::structural::sample_at;
    const auto column = [&](std::int64_t i) {
        const std::int64_t at = std::min(i, width - 1) * stride;
        return sample_at<T>(a, at) * scale + sample_at<T>(b, at) * scale;
    };
    std::vector<double> means;
    for (std::int64_t i = 0; i < width; i += 2) means.push_back((column(i) + column(i + 1)) * 0.25);
    return means;
}

using defined_halving_fn = std::vector<double> (*)(const unsigned char*, const unsigned char*,
                                                   std::int64_t, std::int64_t, double);
constexpr defined_halving_fn defined_halving_of[sample_type_count] = {
    defined_halving<std::uint8_t>, defined_halving<std::int8_t>, defined_halving<std::uint16_t>,
    defined_halving<std::int16_t>, nullptr, nullptr, nullptr, nullptr, defined_halving<float>,
    defined_halving<double>};

// Powers of two, which integer samples may sum exactly under, beside one
// that is not, and ones that take the scaled samples to the ends of the
// floats' range.
const double halving_scales[] = {0.5, 0.3, 0x1p-16, 0x1p-1021, 0x1p1010};

std::string check_halve(const accurate_row_kernels& path, const accurate_row_kernels& reference) {
    for (int type = 0; type < sample_type_count; ++type) {
        if (reference.halve[type] == nullptr) {
            continue;
        }
        for (std::int64_t width : widths) {
            for (std::int64_t stride : strides(type)) {
                for (double scale : halving_scales) {
                    const std::vector<unsigned char> a = samples(type, width * 3 + 1);
                    const std::vector<unsigned char> b = samples(type, width * 3 + 1);
                    std::vector<double> got((width + 1) / 2 + 1, -1.0);
                    std::vector<double> expected = got;
                    path.halve[type](a.data() + 1, b.data() + 1, stride, width, scale,
                                     got.data());
                    reference.halve[type](a.data() + 1, b.data() + 1, stride, width, scale,
                                          expected.data());
                    std::vector<double> defined =
                        defined_halving_of[type](a.data() + 1, b.data() + 1, stride, width, scale);
                    defined.push_back(-1.0);
                    const bool as_defined = same_bits(expected, defined);
                    got.push_back(path.row_mean[type](a.data() + 1, stride, width, scale));
                    expected.push_back(
                        reference.row_mean[type](a.data() + 1, stride, width, scale));
                    if (!same_bits(got, expected) || !as_defined) {
                        char scale_text[32];
                        std::snprintf(scale_text, sizeof scale_text, "%a", scale);
                        return "type " + std::to_string(type) + " width " +
                               std::to_string(width) + " stride " + std::to_string(stride) +
                               " scale " + scale_text;
                    }
                }
            }
        }
    }
    return "";
}

void report(const char* path_name, const accurate_row_kernels& path,
            const accurate_row_kernels& reference) {
    const struct {
        const char* name;
        std::string (*check)(const accurate_row_kernels&, const accurate_row_kernels&);
    } kernels[] = {{"block", check_block}, {"halve and mean", check_halve}};
    for (const auto& kernel : kernels) {
        const std::string mismatch = kernel.check(path, reference);
        std::printf("%s %s %s\n", path_name, kernel.name,
                    mismatch.empty() ? "ok" : ("differs at " + mismatch).c_str());
    }
}

}  // namespace

int main() {
    using namespace morvane::structural;
    const accurate_row_kernels reference =
        accurate_row_kernels_over<morvane::lanes::scalar_doubles>();
    __builtin_cpu_init();
    report("baseline", baseline_accurate_row_kernels(), reference);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        report("avx2", avx2_accurate_row_kernels(), reference);
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        report("avx512", avx512_accurate_row_kernels(), reference);
    }
    return 0;
}
