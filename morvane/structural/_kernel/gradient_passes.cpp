#include "morvane/structural/_kernel/gradient_passes.hpp"

#include <algorithm>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"

namespace morvane::structural {
namespace {

// Rows of a plane's gradient in one work item. A band makes the term rows
// of its own rows and of `radius` rows either side: longer bands make fewer
// twice (a 7 x 7 window makes 9% more than the rows), shorter ones give a
// team more items to share.
constexpr std::int64_t band_rows = 64;

// The work of a band, in window taps applied: every tap, down and across,
// to five moments on the term rows of its rows and of `radius` rows either
// side, and to three terms on its own rows.
std::int64_t band_work(std::int64_t width, std::int64_t taps) noexcept {
    return (5 * (band_rows + taps - 1) + 3 * band_rows) * 2 * width * taps;
}

gradient_planes pair_of(const gradient_pass_record& record, const gradient_row_kernels& kernels,
                        std::int64_t n) noexcept {
    const view_layout& p1 = record.planes1;
    const view_layout& p2 = record.planes2;
    gradient_planes pair{p1.data + n * p1.strides[0],
                         p2.data + n * p2.strides[0],
                         p1.strides[1],
                         p2.strides[1],
                         p1.strides[2],
                         p2.strides[2],
                         record.samples,
                         record.height,
                         record.width,
                         0.0,
                         0.0};
    // From the middle row, so that every band finds the same offsets by itself.
    const auto offset = kernels.offset[static_cast<int>(record.samples)];
    const std::int64_t middle = record.height / 2;
    pair.x_offset =
        offset(pair.x + middle * pair.x_row_bytes, pair.x_stride, record.width, record.unit_scale);
    pair.y_offset =
        offset(pair.y + middle * pair.y_row_bytes, pair.y_stride, record.width, record.unit_scale);
    return pair;
}

}  // namespace

std::int64_t gradient_bands(std::int64_t height) noexcept {
    return (height + band_rows - 1) / band_rows;
}

bool gradient_passes(const gradient_pass_record& record, int threads,
                     stop_request& stop) noexcept {
    const gradient_row_kernels kernels = gradient_row_kernels_for(active_simd_path());
    const std::int64_t taps = 2 * record.radius + 1;
    const gradient_constants constants{
        record.taps,
        record.radius,
        record.c1,
        record.c2,
        record.covariance_scale,
        2.0 / (static_cast<double>(record.height) * static_cast<double>(record.width)),
    };
    const std::int64_t bands = gradient_bands(record.height);
    const std::int64_t plane_doubles = record.height * record.width;
    return parallel_items_until_stopped(
        record.planes * bands, band_work(record.width, taps), threads, stop,
        [&](std::int64_t item, int thread) {
            const std::int64_t n = item / bands;
            const std::int64_t first_row = item % bands * band_rows;
            record.band_sums[item] = kernels.rows(
                pair_of(record, kernels, n), constants, first_row,
                std::min(first_row + band_rows, record.height), record.scratch.row<double>(thread),
                record.gradients + n * plane_doubles,
                record.maps != nullptr ? record.maps + n * plane_doubles : nullptr);
        });
}

}  // namespace morvane::structural
