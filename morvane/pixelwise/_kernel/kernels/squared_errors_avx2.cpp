// The squared-error kernels as the compiler vectorises them for the avx2
// set, compiled with that set's flags (meson.build); the lanes header only
// checks that they are.
#include "morvane/extension_frame/lanes/avx2.hpp"
#include "morvane/pixelwise/_kernel/kernels/squared_errors_impl.hpp"

namespace morvane::pixelwise {

squared_error_kernels avx2_squared_error_kernels() noexcept {
    return squared_error_kernels_over();
}

}  // namespace morvane::pixelwise
