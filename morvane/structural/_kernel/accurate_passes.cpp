#include "accurate_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../../extension_frame/parallel/parallel_loop.hpp"

namespace morvane::structural {
namespace {

// Centring offsets are whole multiples of 1 / offset_units of the scaled
// data, whose range lies in [0.5, 1): nothing of the mean is lost that
// matters, and integer samples stay exact when centred, with few enough
// bits that their squares are exact too.
constexpr double offset_units = 1024.0;

// The blocks' scratch starts on a 64-byte boundary, so that whole vectors
// of it never straddle two cache lines.
constexpr std::int64_t scratch_alignment = 8;  // doubles

double* aligned_start(double* scratch) noexcept {
    constexpr std::uintptr_t bytes = scratch_alignment * sizeof(double);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(scratch);
    return reinterpret_cast<double*>((address + bytes - 1) / bytes * bytes);
}

// One plane pair at one scale: where its samples lie and what they are.
struct plane_pair {
    const char* x;
    const char* y;
    std::int64_t x_row_bytes;
    std::int64_t y_row_bytes;
    std::int64_t x_step;  // samples between neighbours within a row
    std::int64_t y_step;
    sample_type samples;
    double scale;
    std::int64_t height;
    std::int64_t width;

    const char* x_row(std::int64_t h) const noexcept { return x + h * x_row_bytes; }
    const char* y_row(std::int64_t h) const noexcept { return y + h * y_row_bytes; }
};

plane_pair caller_planes(const accurate_pass_record& record, std::int64_t n) noexcept {
    const view_layout& p1 = record.planes1;
    const view_layout& p2 = record.planes2;
    return {p1.data + n * p1.strides[0], p2.data + n * p2.strides[0], p1.strides[1],
            p2.strides[1], p1.strides[2] / record.sample_size, p2.strides[2] / record.sample_size,
            record.samples, record.scale, record.height, record.width};
}

// Where a buffer of halved planes (from `buffer`) holds the pair halved to
// scale `scale` >= 1: the first plane, then the second.
double* halved_data(const accurate_pass_record& record, double* buffer,
                    std::int64_t scale) noexcept {
    return buffer + halved_plane_doubles(record.height, record.width, scale);
}

// The pair halved to scale `scale` >= 1 in `buffer`.
plane_pair halved_planes(const accurate_pass_record& record, double* buffer,
                         std::int64_t scale) noexcept {
    const double* at = halved_data(record, buffer, scale);
    const std::int64_t height = side_at_scale(record.height, scale);
    const std::int64_t width = side_at_scale(record.width, scale);
    const std::int64_t row_bytes = width * std::int64_t{sizeof(double)};
    return {reinterpret_cast<const char*>(at), reinterpret_cast<const char*>(at + height * width),
            row_bytes, row_bytes, 1, 1, sample_type::float64, 1.0, height, width};
}

template <class T>
double scaled_row_mean(const char* row, std::int64_t step, std::int64_t width,
                       double scale) noexcept {
    const T* samples = reinterpret_cast<const T*>(row);
    double sum = 0.0;
    for (std::int64_t i = 0; i < width; ++i) {
        sum = sum + static_cast<double>(samples[i * step]) * scale;
    }
    return sum / static_cast<double>(width);
}

// scaled_row_mean of each sample_type, in table order.
constexpr double (*const scaled_row_means[sample_type_count])(const char*, std::int64_t,
                                                              std::int64_t, double) noexcept = {
    scaled_row_mean<std::uint8_t>, scaled_row_mean<std::int8_t>, scaled_row_mean<std::uint16_t>,
    scaled_row_mean<std::int16_t>, scaled_row_mean<float>,        scaled_row_mean<double>,
};

// The centring offset of a plane: the rounded mean of its middle row, so
// that every thread finds the same one by itself.
double centring_offset(const plane_pair& pair, const char* row, std::int64_t step) noexcept {
    const double mean =
        scaled_row_means[static_cast<int>(pair.samples)](row, step, pair.width, pair.scale);
    const double offset = std::nearbyint(mean * offset_units) / offset_units;
    // Samples far outside the data range can overflow the mean; any finite
    // offset keeps the results right, only less precise.
    return std::isfinite(offset) ? offset : 0.0;
}

// Band sums of the bands first_band <= b < end_band of one plane pair into
// sums[2 (b - first_band)], by one thread with `scratch` of its own. Before
// each band, rows_needed(h) with the rows 0 <= row < h that the band reads.
template <class RowsNeeded>
void window_bands(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                  const plane_pair& pair, std::int64_t first_band, std::int64_t end_band,
                  double* scratch, double* sums, const RowsNeeded& rows_needed) noexcept {
    const std::int64_t radius = record.radius;
    const std::int64_t input_rows = kernels.rows_per_block + 2 * radius;
    const std::int64_t out_h = pair.height - 2 * radius;
    double* block_scratch = aligned_start(scratch);
    double* ratios = block_scratch + block_scratch_doubles(radius);
    const void** x_rows = reinterpret_cast<const void**>(ratios + 2 * radius + 1);
    const void** y_rows = x_rows + input_rows;

    // The sums come out divided by the centre tap once per direction.
    const double centre_tap = record.taps[radius];
    for (std::int64_t j = 0; j <= 2 * radius; ++j) {
        ratios[j] = record.taps[j] / centre_tap;
    }
    const double kappa = centre_tap * centre_tap;
    const char* middle_x = pair.x_row(pair.height / 2);
    const char* middle_y = pair.y_row(pair.height / 2);
    const double x_offset = centring_offset(pair, middle_x, pair.x_step);
    const double y_offset = centring_offset(pair, middle_y, pair.y_step);
    const block_input input{x_rows,      y_rows,     pair.x_step, pair.y_step, pair.width,
                            pair.samples, pair.scale, x_offset,    y_offset};
    const window_taps window{ratios, radius};
    const map_constants constants{kappa, (x_offset + y_offset) / kappa,
                                  (x_offset - y_offset) / kappa, record.c1x2 / (kappa * kappa),
                                  record.c2x2 / kappa};

    for (std::int64_t band = first_band; band < end_band; ++band) {
        const std::int64_t end_row = std::min((band + 1) * rows_per_band, out_h);
        rows_needed(end_row + 2 * radius);
        double band_ssim = 0.0;
        double band_cs = 0.0;
        for (std::int64_t row = band * rows_per_band; row < end_row;
             row += kernels.rows_per_block) {
            // A last block that runs past the plane reads its last row again
            // for the rows it does not keep.
            for (std::int64_t i = 0; i < input_rows; ++i) {
                const std::int64_t h = std::min(row + i, pair.height - 1);
                x_rows[i] = pair.x_row(h);
                y_rows[i] = pair.y_row(h);
            }
            double ssim_rows[max_block_rows];
            double cs_rows[max_block_rows];
            kernels.block(input, window, constants, block_scratch, ssim_rows, cs_rows);
            const std::int64_t kept = std::min(kernels.rows_per_block, end_row - row);
            for (std::int64_t r = 0; r < kept; ++r) {
                band_ssim = band_ssim + ssim_rows[r];
                band_cs = band_cs + cs_rows[r];
            }
        }
        sums[2 * (band - first_band)] = band_ssim;
        sums[2 * (band - first_band) + 1] = band_cs;
    }
}

// Rows first_row <= i < end_row of the pair `from` halved into `to` (the
// first plane, then the second, each C-contiguous).
void halve_rows(const accurate_row_kernels& kernels, const plane_pair& from, double* to,
                std::int64_t first_row, std::int64_t end_row) noexcept {
    const auto halve = kernels.halve[static_cast<int>(from.samples)];
    const std::int64_t height = (from.height + 1) / 2;
    const std::int64_t width = (from.width + 1) / 2;
    for (std::int64_t i = first_row; i < end_row; ++i) {
        // An odd last row is paired with itself.
        const std::int64_t lower = std::min(2 * i + 1, from.height - 1);
        halve(from.x_row(2 * i), from.x_row(lower), from.x_step, from.width, from.scale,
              to + i * width);
        halve(from.y_row(2 * i), from.y_row(lower), from.y_step, from.width, from.scale,
              to + (height + i) * width);
    }
}

}  // namespace

std::int64_t halved_plane_doubles(std::int64_t height, std::int64_t width,
                                  std::int64_t scales) noexcept {
    std::int64_t doubles = 0;
    for (std::int64_t s = 1; s < scales; ++s) {
        doubles += 2 * side_at_scale(height, s) * side_at_scale(width, s);
    }
    return doubles;
}

std::int64_t thread_scratch_doubles(std::int64_t taps) noexcept {
    static_assert(sizeof(const void*) == sizeof(double), "a row pointer takes one double");
    const std::int64_t radius = taps / 2;
    return scratch_alignment + block_scratch_doubles(radius) + taps +
           2 * (max_block_rows + 2 * radius);
}

namespace {

constexpr auto all_rows_ready = [](std::int64_t) {};

// Every scale of pair n, by thread `thread` of `team` threads that halve
// into `halved` together (a team of one needs no barriers).
void plane_scales(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                  std::int64_t n, double* halved, int thread, int team,
                  double* scratch) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t bands = bands_of(record.height - taps + 1);
    plane_pair pair = caller_planes(record, n);
    for (std::int64_t s = 0; s < record.scales; ++s) {
        double* sums = record.band_sums + 2 * (n * record.scales + s) * bands;
        if (s == 0) {
            const index_range share = static_share(bands, thread, team);
            window_bands(record, kernels, pair, share.begin, share.end, scratch,
                         sums + 2 * share.begin, all_rows_ready);
            continue;
        }
        const plane_pair from = pair;
        double* to = halved_data(record, halved, s);
        pair = halved_planes(record, halved, s);
        const std::int64_t scale_bands = bands_of(pair.height - taps + 1);
        if (team == 1) {
            // Alone, the thread halves the rows just before their first
            // band reads them, while they are still in its caches (halving
            // the whole plane first made MS-SSIM a fifth slower on 1080p).
            // The middle row comes first: the centring offsets are its mean.
            halve_rows(kernels, from, to, pair.height / 2, pair.height / 2 + 1);
            std::int64_t halved_rows = 0;
            window_bands(record, kernels, pair, 0, scale_bands, scratch, sums,
                         [&](std::int64_t rows) {
                             halve_rows(kernels, from, to, halved_rows, rows);
                             halved_rows = std::max(halved_rows, rows);
                         });
            continue;
        }
        // Nobody may still read the buffer (for the previous pair) when it
        // is overwritten, nor before it is whole.
#pragma omp barrier
        const index_range rows = static_share(pair.height, thread, team);
        halve_rows(kernels, from, to, rows.begin, rows.end);
#pragma omp barrier
        const index_range share = static_share(scale_bands, thread, team);
        window_bands(record, kernels, pair, share.begin, share.end, scratch,
                     sums + 2 * share.begin, all_rows_ready);
    }
}

}  // namespace

void accurate_passes(const accurate_pass_record& record, int threads) noexcept {
    const accurate_row_kernels& kernels = accurate_row_kernels_for(active_simd_path());
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t bands = bands_of(record.height - taps + 1);
    parallel_team(threads, [&](int thread, int team) {
        double* scratch = record.scratch.row<double>(thread);
        if (record.scales == 1) {
            // No halving to wait for: the team shares out the bands of the
            // whole batch, a thread's run of bands crossing planes.
            const index_range share = static_share(record.planes * bands, thread, team);
            for (std::int64_t item = share.begin; item < share.end;) {
                const std::int64_t n = item / bands;
                const std::int64_t first = item % bands;
                const std::int64_t end = std::min(bands, first + (share.end - item));
                window_bands(record, kernels, caller_planes(record, n), first, end, scratch,
                             record.band_sums + 2 * item, all_rows_ready);
                item += end - first;
            }
            return;
        }
        // Each thread takes whole pairs, halving into a buffer of its own and
        // waiting for nobody, while there are pairs for every thread; the team
        // shares out the last few, halving together into thread 0's buffer.
        const std::int64_t alone = record.planes - record.planes % team;
        const index_range own = static_share(alone, thread, team);
        double* own_buffer =
            record.halved + thread * halved_plane_doubles(record.height, record.width,
                                                          record.scales);
        for (std::int64_t n = own.begin; n < own.end; ++n) {
            plane_scales(record, kernels, n, own_buffer, 0, 1, scratch);
        }
        for (std::int64_t n = alone; n < record.planes; ++n) {
            plane_scales(record, kernels, n, record.halved, thread, team, scratch);
        }
    });
}

}  // namespace morvane::structural
