#include "morvane/structural/_kernel/accurate_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"

namespace morvane::structural {
namespace {

// Centring offsets are whole multiples of 1 / offset_units of the scaled
// data, whose range lies in [0.5, 1): nothing of the mean is lost that
// matters, and integer samples stay exact when centred, with few enough
// bits that their squares are exact too.
constexpr double offset_units = 1024.0;

// Rows of the scratch start on 64-byte boundaries (a multiple of 8 doubles
// apart, from an aligned base), so that the vertical sums load whole cache
// lines: a vector load that straddles two lines costs two, and aligning the
// rows made the path about a quarter faster on AVX-512.
constexpr std::int64_t row_alignment = 8;

std::int64_t aligned_row_length(std::int64_t doubles) noexcept {
    return (doubles + row_alignment - 1) / row_alignment * row_alignment;
}

double* aligned_start(double* scratch) noexcept {
    constexpr std::uintptr_t bytes = row_alignment * sizeof(double);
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

// scaled_row_mean of each sample_type, in table order (null for the types
// the row kernels do not read).
constexpr double (*const scaled_row_means[sample_type_count])(const char*, std::int64_t,
                                                              std::int64_t, double) noexcept = {
    scaled_row_mean<std::uint8_t>, scaled_row_mean<std::int8_t>, scaled_row_mean<std::uint16_t>,
    scaled_row_mean<std::int16_t>, nullptr, nullptr, nullptr, nullptr, scaled_row_mean<float>,
    scaled_row_mean<double>,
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

// Block sums of the blocks first_block <= b < end_block of one plane pair
// into sums[2 (b - first_block)], by one thread with `scratch` of its own.
// The thread filters the input rows its output rows need into a ring of
// 2 radius + 1 horizontal rows, finishing each output row as soon as its
// window is complete.
void window_blocks(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                   const plane_pair& pair, std::int64_t first_block, std::int64_t end_block,
                   double* scratch, double* sums) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t out_w = pair.width - taps + 1;
    const std::int64_t first_out = first_block * rows_per_block;
    const std::int64_t end_out = std::min(end_block * rows_per_block, pair.height - taps + 1);
    // Row strides follow the caller's planes, the widest of all scales.
    // The horizontal sums read up to a vector past a row's end.
    const std::int64_t channel_stride = aligned_row_length(record.width + row_alignment);
    const std::int64_t ring_channel_stride = aligned_row_length(record.width - taps + 1);
    const std::int64_t slot_stride = window_channels * ring_channel_stride;
    double* channels = aligned_start(scratch);
    double* ring = channels + window_channels * channel_stride;
    const double** window_rows = reinterpret_cast<const double**>(ring + taps * slot_stride);

    const char* middle_x = pair.x_row(pair.height / 2);
    const char* middle_y = pair.y_row(pair.height / 2);
    const double x_offset = centring_offset(pair, middle_x, pair.x_step);
    const double y_offset = centring_offset(pair, middle_y, pair.y_step);
    const double u_offset = x_offset + y_offset;
    const double v_offset = x_offset - y_offset;
    const auto centre = kernels.centre[static_cast<int>(pair.samples)];

    std::fill(sums, sums + 2 * (end_block - first_block), 0.0);
    for (std::int64_t h = first_out; h < end_out + taps - 1; ++h) {
        centre(pair.x_row(h), pair.x_step, pair.y_row(h), pair.y_step, pair.width, pair.scale,
               x_offset, y_offset, channels, channel_stride);
        kernels.horizontal(channels, channel_stride, record.taps, record.radius, out_w,
                           ring + (h % taps) * slot_stride, ring_channel_stride);
        const std::int64_t out_row = h + 1 - taps;
        if (out_row < first_out) {
            continue;
        }
        for (std::int64_t j = 0; j < taps; ++j) {
            window_rows[j] = ring + ((out_row + j) % taps) * slot_stride;
        }
        double row_sums[2];
        kernels.vertical(window_rows, ring_channel_stride, record.taps, record.radius, out_w,
                         u_offset, v_offset, record.c1x2, record.c2x2, row_sums);
        double* block = sums + 2 * (out_row / rows_per_block - first_block);
        block[0] = block[0] + row_sums[0];
        block[1] = block[1] + row_sums[1];
    }
}

// Thread t's share of the rows of the pair `from` halved into `to` (the
// first plane, then the second, each C-contiguous).
void halve_share(const accurate_row_kernels& kernels, const plane_pair& from, double* to,
                 int thread, int threads) noexcept {
    const auto halve = kernels.halve[static_cast<int>(from.samples)];
    const std::int64_t height = (from.height + 1) / 2;
    const std::int64_t width = (from.width + 1) / 2;
    const index_range share = static_share(height, thread, threads);
    for (std::int64_t i = share.begin; i < share.end; ++i) {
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

std::int64_t thread_scratch_doubles(std::int64_t width, std::int64_t taps) noexcept {
    static_assert(sizeof(const double*) == sizeof(double), "a row pointer takes one double");
    return row_alignment + window_channels * aligned_row_length(width + row_alignment) +
           taps * window_channels * aligned_row_length(width - taps + 1) + taps;
}

namespace {

// A window tap applied to a map pixel is a unit of work; the horizontal and
// the vertical pass each apply every tap.
std::int64_t block_work(std::int64_t out_w, std::int64_t taps) noexcept {
    return 2 * rows_per_block * out_w * taps;
}

// Every scale of pair n, by one thread alone, halving into `halved`.
void pair_alone(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                std::int64_t n, double* halved, double* scratch) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t blocks = blocks_of(record.height - taps + 1);
    plane_pair pair = caller_planes(record, n);
    for (std::int64_t s = 0; s < record.scales; ++s) {
        if (s > 0) {
            halve_share(kernels, pair, halved_data(record, halved, s), 0, 1);
            pair = halved_planes(record, halved, s);
        }
        window_blocks(record, kernels, pair, 0, blocks_of(pair.height - taps + 1), scratch,
                      record.block_sums + 2 * (n * record.scales) * blocks + 2 * s * blocks);
    }
}

// Every scale of pair n by the whole team, step by step: the team halves the
// pair into thread 0's buffer, then shares out the blocks of the scale in
// chunks, asking `stop` between two. False when it said to stop.
bool pair_together(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                   std::int64_t n, int threads, stop_request& stop) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t blocks = blocks_of(record.height - taps + 1);
    plane_pair pair = caller_planes(record, n);
    for (std::int64_t s = 0; s < record.scales; ++s) {
        if (s > 0) {
            parallel_team(threads, [&](int thread, int team) {
                halve_share(kernels, pair, halved_data(record, record.halved, s), thread, team);
            });
            pair = halved_planes(record, record.halved, s);
        }
        double* sums = record.block_sums + 2 * (n * record.scales + s) * blocks;
        const std::int64_t work = block_work(pair.width - taps + 1, taps);
        const bool finished = run_in_chunks(
            blocks_of(pair.height - taps + 1), chunk_items(work, threads), stop,
            [&](std::int64_t first, std::int64_t end) {
                parallel_team(threads, [&](int thread, int team) {
                    const index_range share = static_share(end - first, thread, team);
                    if (share.begin < share.end) {
                        window_blocks(record, kernels, pair, first + share.begin,
                                      first + share.end, record.scratch.row<double>(thread),
                                      sums + 2 * (first + share.begin));
                    }
                });
            });
        if (!finished) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool accurate_passes(const accurate_pass_record& record, int threads,
                     stop_request& stop) noexcept {
    const accurate_row_kernels& kernels = accurate_row_kernels_for(active_simd_path());
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t blocks = blocks_of(record.height - taps + 1);
    const std::int64_t work = block_work(record.width - taps + 1, taps);
    if (record.scales == 1) {
        // No halving to wait for: the team shares out the blocks of the
        // whole batch, a thread's run of blocks crossing planes.
        return run_in_chunks(
            record.planes * blocks, chunk_items(work, threads), stop,
            [&](std::int64_t first, std::int64_t end) {
                parallel_team(threads, [&](int thread, int team) {
                    double* scratch = record.scratch.row<double>(thread);
                    const index_range share = static_share(end - first, thread, team);
                    for (std::int64_t item = first + share.begin; item < first + share.end;) {
                        const std::int64_t n = item / blocks;
                        const std::int64_t block = item % blocks;
                        const std::int64_t last =
                            std::min(blocks, block + (first + share.end - item));
                        window_blocks(record, kernels, caller_planes(record, n), block, last,
                                      scratch, record.block_sums + 2 * item);
                        item += last - block;
                    }
                });
            });
    }
    // Pairs of up to a few chunks' work (the scales after the first add a
    // third) go whole to one thread each, which halves into a buffer of its
    // own and waits for nobody, in chunks of as many pairs for every thread:
    // twice the speed of two threads on one pair at a time, scale by scale,
    // on a loaded machine. The last few pairs, and larger ones, whose whole
    // would keep a stop waiting, the team computes together.
    const std::int64_t pair_work = blocks * work * 4 / 3;
    const std::int64_t alone =
        pair_work <= 4 * chunk_work_per_thread ? record.planes - record.planes % threads : 0;
    const std::int64_t halved_doubles =
        halved_plane_doubles(record.height, record.width, record.scales);
    const bool finished = run_in_chunks(
        alone, chunk_items(pair_work, threads, threads), stop,
        [&](std::int64_t first, std::int64_t end) {
            parallel_team(threads, [&](int thread, int team) {
                const index_range own = static_share(end - first, thread, team);
                for (std::int64_t n = first + own.begin; n < first + own.end; ++n) {
                    pair_alone(record, kernels, n, record.halved + thread * halved_doubles,
                               record.scratch.row<double>(thread));
                }
            });
        });
    if (!finished) {
        return false;
    }
    for (std::int64_t n = alone; n < record.planes; ++n) {
        if (n > 0 && stop.stop_requested()) {
            return false;
        }
        if (!pair_together(record, kernels, n, threads, stop)) {
            return false;
        }
    }
    return true;
}

}  // namespace morvane::structural
