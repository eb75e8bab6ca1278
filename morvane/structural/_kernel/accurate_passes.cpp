#include "morvane/structural/_kernel/accurate_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"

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
    std::int64_t x_stride;  // bytes between neighbours within a row
    std::int64_t y_stride;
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
    return {p1.data + n * p1.strides[0],
            p2.data + n * p2.strides[0],
            p1.strides[1],
            p2.strides[1],
            p1.strides[2],
            p2.strides[2],
            record.samples,
            record.scale,
            record.height,
            record.width};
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
            row_bytes, row_bytes, sizeof(double), sizeof(double), sample_type::float64, 1.0, height,
            width};
}

// The centring offset of a plane: the rounded mean of its middle row, so
// that every thread finds the same one by itself.
double centring_offset(const accurate_row_kernels& kernels, const plane_pair& pair,
                       const char* row, std::int64_t stride) noexcept {
    const double mean =
        kernels.row_mean[static_cast<int>(pair.samples)](row, stride, pair.width, pair.scale);
    const double offset = std::nearbyint(mean * offset_units) / offset_units;
    // Samples far outside the data range can overflow the mean; any finite
    // offset keeps the results right, only less precise.
    return std::isfinite(offset) ? offset : 0.0;
}

// The band sums of one plane pair at one scale, by one thread with scratch
// of its own: the centring offsets and the window's constants found once.
// Runners of the same window may share the scratch.
class band_runner {
public:
    band_runner(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                const plane_pair& pair, double* scratch) noexcept
        : kernels_(kernels), pair_(pair), radius_(record.radius) {
        const std::int64_t input_rows = kernels.rows_per_block + 2 * radius_;
        block_scratch_ = aligned_start(scratch);
        double* ratios = block_scratch_ + block_scratch_doubles(radius_);
        x_rows_ = reinterpret_cast<const void**>(ratios + 2 * radius_ + 1);
        y_rows_ = x_rows_ + input_rows;
        // The sums come out divided by the centre tap once per direction.
        const double centre_tap = record.taps[radius_];
        for (std::int64_t j = 0; j <= 2 * radius_; ++j) {
            ratios[j] = record.taps[j] / centre_tap;
        }
        const double kappa = centre_tap * centre_tap;
        const double x_offset =
            centring_offset(kernels, pair, pair.x_row(pair.height / 2), pair.x_stride);
        const double y_offset =
            centring_offset(kernels, pair, pair.y_row(pair.height / 2), pair.y_stride);
        input_ = {x_rows_,      y_rows_,    pair.x_stride, pair.y_stride, pair.width,
                  pair.samples, pair.scale, x_offset,      y_offset};
        window_ = {ratios, radius_};
        constants_ = {kappa, (x_offset + y_offset) / kappa, (x_offset - y_offset) / kappa,
                      record.c1x2 / (kappa * kappa), record.c2x2 / kappa};
    }

    // The rows 0 <= row < rows_read(band) that a band reads.
    std::int64_t rows_read(std::int64_t band) const noexcept {
        return end_row(band) + 2 * radius_;
    }

    // Band sums of the bands first_band <= b < end_band into
    // sums[2 (b - first_band)], each row's sums added in row order.
    void run(std::int64_t first_band, std::int64_t end_band, double* sums) const noexcept {
        const std::int64_t input_rows = kernels_.rows_per_block + 2 * radius_;
        for (std::int64_t band = first_band; band < end_band; ++band) {
            double band_ssim = 0.0;
            double band_cs = 0.0;
            for (std::int64_t row = band * rows_per_band; row < end_row(band);
                 row += kernels_.rows_per_block) {
                // A last block that runs past the plane reads its last row
                // again for the rows it does not keep.
                for (std::int64_t i = 0; i < input_rows; ++i) {
                    const std::int64_t h = std::min(row + i, pair_.height - 1);
                    x_rows_[i] = pair_.x_row(h);
                    y_rows_[i] = pair_.y_row(h);
                }
                double ssim_rows[max_block_rows];
                double cs_rows[max_block_rows];
                kernels_.block(input_, window_, constants_, block_scratch_, ssim_rows, cs_rows);
                const std::int64_t kept = std::min(kernels_.rows_per_block, end_row(band) - row);
                for (std::int64_t r = 0; r < kept; ++r) {
                    band_ssim = band_ssim + ssim_rows[r];
                    band_cs = band_cs + cs_rows[r];
                }
            }
            sums[2 * (band - first_band)] = band_ssim;
            sums[2 * (band - first_band) + 1] = band_cs;
        }
    }

private:
    std::int64_t end_row(std::int64_t band) const noexcept {
        return std::min((band + 1) * rows_per_band, pair_.height - 2 * radius_);
    }

    const accurate_row_kernels& kernels_;
    plane_pair pair_;
    std::int64_t radius_;
    double* block_scratch_;
    const void** x_rows_;
    const void** y_rows_;
    block_input input_;
    window_taps window_;
    map_constants constants_;
};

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
        halve(from.x_row(2 * i), from.x_row(lower), from.x_stride, from.width, from.scale,
              to + i * width);
        halve(from.y_row(2 * i), from.y_row(lower), from.y_stride, from.width, from.scale,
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

// Every scale of pair n by one thread, in a wavefront: after each band of
// a scale, the thread halves the rows of the next scale that the band's rows
// make and runs the next scale's bands that they complete, so that every
// row is read again while it is still in the thread's caches (halving whole
// planes first made MS-SSIM about a fifth slower on 1080p).
class wavefront {
public:
    wavefront(const accurate_pass_record& record, const accurate_row_kernels& kernels,
              std::int64_t n, double* halved, double* scratch) noexcept
        : record_(record), kernels_(kernels), scratch_(scratch) {
        const std::int64_t bands = bands_of(record.height - 2 * record.radius);
        for (std::int64_t s = 0; s < record.scales; ++s) {
            scale& at = scales_[s];
            at.pair = s == 0 ? caller_planes(record, n) : halved_planes(record, halved, s);
            at.to = s == 0 ? nullptr : halved_data(record, halved, s);
            at.halved = s == 0 ? at.pair.height : 0;
            at.bands = bands_of(at.pair.height - 2 * record.radius);
            at.sums = record.band_sums + 2 * (n * record.scales + s) * bands;
        }
    }

    void run() noexcept { run_ready_bands(0); }

private:
    struct scale {
        plane_pair pair;
        double* to;               // where the pair is halved to (scale >= 1)
        std::int64_t halved;      // rows 0 <= row < halved are there
        std::int64_t next_band = 0;
        std::int64_t bands;
        double* sums;
        std::optional<band_runner> runner;
    };

    // Row i of scale s >= 1 out of turn, and first the rows of the scales
    // before that it is made of.
    void make_row(std::int64_t s, std::int64_t i) noexcept {
        const scale& from = scales_[s - 1];
        const std::int64_t lower = std::min(2 * i + 1, from.pair.height - 1);
        for (std::int64_t row = 2 * i; row <= lower && s > 1; ++row) {
            if (row >= from.halved) {
                make_row(s - 1, row);
            }
        }
        halve_rows(kernels_, from.pair, scales_[s].to, i, i + 1);
    }

    void run_ready_bands(std::int64_t s) noexcept {
        scale& at = scales_[s];
        if (!at.runner) {
            // The centring offsets are the mean of the middle row.
            if (s > 0 && at.pair.height / 2 >= at.halved) {
                make_row(s, at.pair.height / 2);
            }
            at.runner.emplace(record_, kernels_, at.pair, scratch_);
        }
        for (; at.next_band < at.bands; ++at.next_band) {
            const std::int64_t rows = at.runner->rows_read(at.next_band);
            if (rows > at.halved) {
                return;
            }
            at.runner->run(at.next_band, at.next_band + 1, at.sums + 2 * at.next_band);
            if (s + 1 < record_.scales) {
                scale& next = scales_[s + 1];
                // Row i of the next scale is made of rows 2 i and 2 i + 1.
                const std::int64_t made = rows == at.pair.height ? next.pair.height : rows / 2;
                if (made > next.halved) {
                    halve_rows(kernels_, at.pair, next.to, next.halved, made);
                    next.halved = made;
                }
                run_ready_bands(s + 1);
            }
        }
    }

    const accurate_pass_record& record_;
    const accurate_row_kernels& kernels_;
    double* scratch_;
    scale scales_[max_scales];
};

// Every scale of pair n, by thread `thread` of `team` threads that halve
// into `halved` together.
void plane_scales(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                  std::int64_t n, double* halved, int thread, int team,
                  double* scratch) noexcept {
    const std::int64_t bands = bands_of(record.height - 2 * record.radius);
    plane_pair pair = caller_planes(record, n);
    for (std::int64_t s = 0; s < record.scales; ++s) {
        if (s > 0) {
            // Nobody may still read the buffer (for the previous pair) when
            // it is overwritten, nor before it is whole.
#pragma omp barrier
            const plane_pair from = pair;
            pair = halved_planes(record, halved, s);
            const index_range rows = static_share(pair.height, thread, team);
            halve_rows(kernels, from, halved_data(record, halved, s), rows.begin, rows.end);
#pragma omp barrier
        }
        const index_range share =
            static_share(bands_of(pair.height - 2 * record.radius), thread, team);
        if (share.begin < share.end) {
            band_runner(record, kernels, pair, scratch)
                .run(share.begin, share.end,
                     record.band_sums + 2 * ((n * record.scales + s) * bands + share.begin));
        }
    }
}

}  // namespace

void accurate_passes(const accurate_pass_record& record, int threads) noexcept {
    const accurate_row_kernels& kernels = accurate_row_kernels_for(active_simd_path());
    const std::int64_t bands = bands_of(record.height - 2 * record.radius);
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
                band_runner(record, kernels, caller_planes(record, n), scratch)
                    .run(first, end, record.band_sums + 2 * item);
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
            wavefront(record, kernels, n, own_buffer, scratch).run();
        }
        for (std::int64_t n = alone; n < record.planes; ++n) {
            plane_scales(record, kernels, n, record.halved, thread, team, scratch);
        }
    });
}

}  // namespace morvane::structural
