// The float64 SSIM row kernels on the baseline lanes (SSE2 on x86-64, single
// lanes elsewhere), compiled with the baseline flags.
#include "morvane/extension_frame/lanes/baseline.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows_impl.hpp"

namespace morvane::structural {

accurate_row_kernels baseline_accurate_row_kernels() noexcept {
    return accurate_row_kernels_over<lanes::baseline_doubles>();
}

}  // namespace morvane::structural
