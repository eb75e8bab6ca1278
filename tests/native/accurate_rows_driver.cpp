// Runs every float64 SSIM row kernel of every path this processor has
// against the portable kernels (single lanes, plain C++: the path off
// x86-64) on the same random rows, over sizes 0, 1, below a vector, a vector
// and around it, and prints one line per path and kernel: "<path> <kernel>
// ok" or the first case whose bits differ. Linked with the kernels' own
// translation units, each compiled with its flags; the portable kernels are
// instantiated here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "morvane/structural/_kernel/kernels/accurate_rows_impl.hpp"

namespace {

using morvane::structural::accurate_row_kernels;
using morvane::sample_type_count;
using morvane::structural::window_channels;

const std::int64_t widths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 64, 70};
// 1, 3 and 5 have kernels of their own.
const std::int64_t radii[] = {0, 1, 2, 3, 5, 7};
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

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string check_centre(const accurate_row_kernels& path, const accurate_row_kernels& reference) {
    for (int type = 0; type < sample_type_count; ++type) {
        // The types the path does not read have no kernel, on every path.
        if ((path.centre[type] == nullptr) != (reference.centre[type] == nullptr)) {
            return "type " + std::to_string(type) + " has a kernel on one path only";
        }
        if (reference.centre[type] == nullptr) {
            continue;
        }
        for (std::int64_t width : widths) {
            for (std::int64_t step : {1, 3}) {
                const std::vector<unsigned char> x = samples(type, width * step + 1);
                const std::vector<unsigned char> y = samples(type, width * step + 1);
                std::vector<double> got(window_channels * (width + 1), -1.0);
                std::vector<double> expected = got;
                path.centre[type](x.data(), step, y.data(), step, width, 0.00390625, 0.3, -0.7,
                                  got.data(), width + 1);
                reference.centre[type](x.data(), step, y.data(), step, width, 0.00390625, 0.3,
                                       -0.7, expected.data(), width + 1);
                if (!same_bits(got, expected)) {
                    return "type " + std::to_string(type) + " width " + std::to_string(width) +
                           " step " + std::to_string(step);
                }
            }
        }
    }
    return "";
}

std::vector<double> symmetric_taps(std::int64_t radius) {
    std::vector<double> taps = random_doubles(2 * radius + 1, 0.0, 1.0);
    for (std::int64_t j = 0; j < radius; ++j) taps[2 * radius - j] = taps[j];
    return taps;
}

std::string check_horizontal(const accurate_row_kernels& path,
                             const accurate_row_kernels& reference) {
    for (std::int64_t radius : radii) {
        for (std::int64_t out_w : widths) {
            const std::int64_t width = out_w + 2 * radius;
            const std::vector<double> taps = symmetric_taps(radius);
            // Rows 8 doubles longer than the samples, as the kernel may read.
            const std::int64_t stride = width + 8;
            const std::vector<double> channels = random_doubles(window_channels * stride, -2, 2);
            std::vector<double> got(window_channels * (out_w + 3), -1.0);
            std::vector<double> expected = got;
            path.horizontal(channels.data(), stride, taps.data(), radius, out_w, got.data(),
                            out_w + 3);
            reference.horizontal(channels.data(), stride, taps.data(), radius, out_w,
                                 expected.data(), out_w + 3);
            if (!same_bits(got, expected)) {
                return "radius " + std::to_string(radius) + " out_w " + std::to_string(out_w);
            }
        }
    }
    return "";
}

std::string check_vertical(const accurate_row_kernels& path,
                           const accurate_row_kernels& reference) {
    for (std::int64_t radius : radii) {
        for (std::int64_t out_w : widths) {
            const std::int64_t taps_count = 2 * radius + 1;
            const std::vector<double> taps = symmetric_taps(radius);
            // Squares drawn below the squared means half the time: the
            // variances' clamp at 0 is taken too.
            const std::vector<double> ring =
                random_doubles(taps_count * window_channels * (out_w + 1), -1, 1);
            std::vector<const double*> rows(taps_count);
            for (std::int64_t j = 0; j < taps_count; ++j) {
                // Out of order, as in a ring.
                rows[j] = ring.data() + ((j + radius) % taps_count) * window_channels * (out_w + 1);
            }
            std::vector<double> got(2, -1.0);
            std::vector<double> expected = got;
            path.vertical(rows.data(), out_w + 1, taps.data(), radius, out_w, 0.25, -0.5, 1e-4,
                          1e-3, got.data());
            reference.vertical(rows.data(), out_w + 1, taps.data(), radius, out_w, 0.25, -0.5,
                               1e-4, 1e-3, expected.data());
            if (!same_bits(got, expected)) {
                return "radius " + std::to_string(radius) + " out_w " + std::to_string(out_w);
            }
        }
    }
    return "";
}

std::string check_halve(const accurate_row_kernels& path, const accurate_row_kernels& reference) {
    for (int type = 0; type < sample_type_count; ++type) {
        // The types the path does not read have no kernel, on every path.
        if ((path.halve[type] == nullptr) != (reference.halve[type] == nullptr)) {
            return "type " + std::to_string(type) + " has a kernel on one path only";
        }
        if (reference.halve[type] == nullptr) {
            continue;
        }
        for (std::int64_t width : widths) {
            for (std::int64_t step : {1, 2}) {
                const std::vector<unsigned char> a = samples(type, width * step + 1);
                const std::vector<unsigned char> b = samples(type, width * step + 1);
                std::vector<double> got((width + 1) / 2 + 1, -1.0);
                std::vector<double> expected = got;
                path.halve[type](a.data(), b.data(), step, width, 0.5, got.data());
                reference.halve[type](a.data(), b.data(), step, width, 0.5, expected.data());
                if (!same_bits(got, expected)) {
                    return "type " + std::to_string(type) + " width " + std::to_string(width) +
                           " step " + std::to_string(step);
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
    } kernels[] = {{"centre", check_centre},
                   {"horizontal", check_horizontal},
                   {"vertical", check_vertical},
                   {"halve", check_halve}};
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
    if (__builtin_cpu_supports("avx2")) {
        report("avx2", avx2_accurate_row_kernels(), reference);
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        report("avx512", avx512_accurate_row_kernels(), reference);
    }
    return 0;
}
