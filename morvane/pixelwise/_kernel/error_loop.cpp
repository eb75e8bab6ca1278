/*
 * Computes per-image sums of squared scaled differences in two passes. A parallel pass stores each
 * (image, block) sum in its own row of the partials array, and a serial pass then adds each
 * image's partials in block order and writes the total. run_error_loop picks the SIMD kernel set
 * once and dispatches on the sample type to run_typed_loop, which uses error_sum<T> as the sum
 * type. Blocks cut each image's flattened R*C samples, so block_sum walks a block as runs along
 * the rows it meets. If a stop request ends the parallel pass early, no sums are written and false
 * is returned.
 */
#include "morvane/pixelwise/_kernel/error_loop.hpp"

#include <algorithm>
#include <cstring>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/pixelwise/_kernel/kernels/squared_errors.hpp"

namespace morvane::pixelwise {
namespace {

// Each sum is copied bytewise into a partials row of partial_slot_bytes, so both sum types must
// fit one row.
static_assert(sizeof(exact_sum) <= partial_slot_bytes &&
              sizeof(float_sum) <= partial_slot_bytes);

// Strides are in bytes because they are added to a char pointer. Zero strides, as in broadcast
// arrays, simply read the same sample again.
const char* sample_address(const view_layout& images, std::int64_t image, std::int64_t row,
                           std::int64_t column) noexcept {
    return images.data + image * images.strides[0] + row * images.strides[1] +
           column * images.strides[2];
}

// The sum of one block of one image: the runs of the block's samples along
// the image rows it meets.
template <class T>
error_sum<T> block_sum(const error_loop_inputs& inputs, squared_errors_function<T> add_errors,
                       std::int64_t image, std::int64_t block) noexcept {
    const view_layout& first = inputs.images1;
    const view_layout& second = inputs.images2;
    const std::int64_t columns = first.shape[2];
    const std::int64_t begin = block * block_samples;
    // The last block of an image is cut short at R*C samples.
    const std::int64_t end = std::min(begin + block_samples, first.shape[1] * columns);
    error_sum<T> sum;
    // Example: with 5 columns, a block covering samples 8 to 16 runs as row 1 from column 3 (2
    // samples), then row 2 (5 samples), then row 3 from column 0 (2 samples).
    for (std::int64_t sample = begin; sample < end;) {
        const std::int64_t row = sample / columns;
        const std::int64_t column = sample % columns;
        const std::int64_t count = std::min(columns - column, end - sample);
        add_errors(sample_address(first, image, row, column), first.strides[2],
                   sample_address(second, image, row, column), second.strides[2], count,
                   inputs.scale, sum);
        sample += count;
    }
    return sum;
}

template <class T>
bool run_typed_loop(const error_loop_inputs& inputs, squared_errors_function<T> add_errors,
                    std::int32_t requested_threads, stop_request& stop) noexcept {
    using sum_type = error_sum<T>;
    const std::int64_t images = inputs.images1.shape[0];
    const std::int64_t items = images * inputs.blocks;
    // Each item writes only its own partials row (image * blocks + block), so threads never share
    // an output.
    const bool finished = parallel_items_until_stopped(
        items, block_samples, loop_team_size(requested_threads, items), stop,
        [&](std::int64_t item, int) {
            const sum_type sum =
                block_sum<T>(inputs, add_errors, item / inputs.blocks, item % inputs.blocks);
            std::memcpy(inputs.partials.row<char>(item), &sum, sizeof sum);
        });
    // After a stop, some partial rows may be unwritten, so the sums are left untouched.
    if (!finished) {
        return false;
    }
    // Serial and in fixed block order, so the rounding of each total does not depend on how the
    // items were shared among threads.
    for (std::int64_t image = 0; image < images; ++image) {
        sum_type total;
        for (std::int64_t block = 0; block < inputs.blocks; ++block) {
            sum_type partial;
            std::memcpy(&partial, inputs.partials.row<char>(image * inputs.blocks + block),
                        sizeof partial);
            total.add(partial);
        }
        inputs.sums.elements<double>()[image] = total.total(inputs.scale);
    }
    return true;
}

}  // namespace

bool run_error_loop(const error_loop_inputs& inputs, std::int32_t requested_threads,
                    stop_request& stop) noexcept {
    // The kernel set is chosen once per call and shared by all threads.
    const squared_error_kernels kernels = squared_error_kernels_for(active_simd_path());
    switch (inputs.type) {
        case sample_type::uint8:
            return run_typed_loop<std::uint8_t>(inputs, kernels.uint8, requested_threads, stop);
        case sample_type::int8:
            return run_typed_loop<std::int8_t>(inputs, kernels.int8, requested_threads, stop);
        case sample_type::uint16:
            return run_typed_loop<std::uint16_t>(inputs, kernels.uint16, requested_threads, stop);
        case sample_type::int16:
            return run_typed_loop<std::int16_t>(inputs, kernels.int16, requested_threads, stop);
        case sample_type::uint32:
            return run_typed_loop<std::uint32_t>(inputs, kernels.uint32, requested_threads, stop);
        case sample_type::int32:
            return run_typed_loop<std::int32_t>(inputs, kernels.int32, requested_threads, stop);
        case sample_type::uint64:
            return run_typed_loop<std::uint64_t>(inputs, kernels.uint64, requested_threads, stop);
        case sample_type::int64:
            return run_typed_loop<std::int64_t>(inputs, kernels.int64, requested_threads, stop);
        case sample_type::float32:
            return run_typed_loop<float>(inputs, kernels.float32, requested_threads, stop);
        case sample_type::float64:
            return run_typed_loop<double>(inputs, kernels.float64, requested_threads, stop);
    }
    return true;  // not reached: every sample type has its case
}

}  // namespace morvane::pixelwise
