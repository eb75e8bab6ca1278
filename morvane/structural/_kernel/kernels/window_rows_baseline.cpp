// The row kernels on the baseline lanes (SSE2 on x86-64, single lanes
// elsewhere), compiled with the baseline flags.
#include "morvane/extension_frame/lanes/baseline.hpp"
#include "morvane/structural/_kernel/kernels/window_rows_impl.hpp"

namespace morvane::structural {

window_row_kernels baseline_window_row_kernels() noexcept {
    return window_row_kernels_over<lanes::baseline_floats>();
}

}  // namespace morvane::structural
