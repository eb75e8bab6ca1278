// The float64 SSIM row kernels one lane at a time: the path of every
// architecture without a vector set of its own here, and the reference that
// the vector paths must match bit for bit.
#include "accurate_rows_generic.hpp"

namespace morvane::structural {

accurate_row_kernels accurate_row_kernels_portable() noexcept {
    return row_kernels<scalar_lanes>();
}

}  // namespace morvane::structural
