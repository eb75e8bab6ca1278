// The float64 SSIM row kernels on the instruction set that every processor
// of the target architecture has: SSE2, two rows of a block per vector, on
// x86-64 (its fused multiply-adds lane by lane through std::fma); single
// lanes elsewhere. Compiled with the baseline flags.
#include "accurate_rows_impl.hpp"

namespace morvane::structural {

accurate_row_kernels baseline_accurate_row_kernels() noexcept {
#if defined(__SSE2__)
    return row_kernels<sse2_double_lanes>();
#else
    return row_kernels<scalar_double_lanes>();
#endif
}

}  // namespace morvane::structural
