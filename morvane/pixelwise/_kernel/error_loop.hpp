// The parallel loop of the error kernels over (image, block of samples) work
// items, and the reduction of the blocks of each image.
#pragma once

#include <cstdint>

#include "morvane/extension_frame/parallel/sample_type.hpp"
#include "morvane/extension_frame/parallel/stop_request.hpp"
#include "morvane/extension_frame/parallel/view_layout.hpp"

namespace morvane::pixelwise {

// Each image's samples, taken row after row, are cut into blocks of this many
// (the last possibly shorter): the work items, and the order of the sums.
inline constexpr std::int64_t block_samples = 65536;

// The blocks of an image of `samples` samples.
inline std::int64_t blocks_of(std::int64_t samples) noexcept {
    return samples / block_samples + (samples % block_samples != 0);
}

// Bytes of the partial-sum slot of one work item: room for the widest sum.
inline constexpr std::int64_t partial_slot_bytes = 16;

struct error_loop_inputs {
    sample_type type;
    const view_layout& images1;   // (N, R, C) samples of `type`, any steps
    const view_layout& images2;   // the same shape and type
    double scale;
    std::int64_t blocks;          // per image: blocks_of(R * C)
    const view_layout& partials;  // (N * blocks, 2) slots of partial_slot_bytes, scratch
    const view_layout& sums;      // (N,) float64, written here
};

// sums[n] = the sum over image n of (scale (images1 - images2))^2, formed as
// error_sum of the sample type: block by block on a team of at most
// `requested_threads` (>= 1) threads, then over the blocks in their order, so
// that the result does not depend on the team. The blocks are computed in
// chunks, asking `stop` between two; returns false, the sums unwritten, when
// it said to stop.
bool run_error_loop(const error_loop_inputs& inputs, std::int32_t requested_threads,
                    stop_request& stop) noexcept;

}  // namespace morvane::pixelwise
