// The SSIM gradient's row kernels as the compiler vectorises them for the
// avx512 set, compiled with that set's flags (meson.build); the lanes header
// only checks that they are.
#include "morvane/extension_frame/lanes/avx512.hpp"
#include "morvane/structural/_kernel/kernels/gradient_rows_impl.hpp"

namespace morvane::structural {

gradient_row_kernels avx512_gradient_row_kernels() noexcept {
    return gradient_row_kernels_over();
}

}  // namespace morvane::structural
