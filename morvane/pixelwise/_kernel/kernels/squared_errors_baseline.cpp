// The squared-error kernels on the instruction set that every processor of
// the target architecture has: SSE2 on x86-64, plain C++ elsewhere.
#include "squared_errors_impl.hpp"

namespace morvane::pixelwise {

squared_error_kernels baseline_squared_error_kernels() noexcept {
    return this_unit_squared_error_kernels();
}

}  // namespace morvane::pixelwise
