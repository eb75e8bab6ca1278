// The row kernels on the instruction set that every processor of the target
// architecture has: SSE2 lanes on x86-64, single lanes (plain C++) elsewhere.
#include "window_rows_impl.hpp"

namespace morvane::structural {

window_row_kernels baseline_window_row_kernels() noexcept {
#if defined(__SSE2__)
    return window_row_kernels_over<sse2_lanes>();
#else
    return window_row_kernels_over<scalar_lanes>();
#endif
}

}  // namespace morvane::structural
