// The SSIM gradient's row kernels as the compiler vectorises them for the
// baseline set (SSE2 on x86-64, plain C++ elsewhere), compiled with the
// baseline flags.
#include "morvane/structural/_kernel/kernels/gradient_rows_impl.hpp"

namespace morvane::structural {

gradient_row_kernels baseline_gradient_row_kernels() noexcept {
    return gradient_row_kernels_over();
}

}  // namespace morvane::structural
