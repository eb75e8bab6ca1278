// The squared-error kernels as the compiler vectorises them for the baseline
// set (SSE2 on x86-64, plain C++ elsewhere), compiled with the baseline flags.
#include "morvane/pixelwise/_kernel/kernels/squared_errors_impl.hpp"

namespace morvane::pixelwise {

squared_error_kernels baseline_squared_error_kernels() noexcept {
    return squared_error_kernels_over();
}

}  // namespace morvane::pixelwise
