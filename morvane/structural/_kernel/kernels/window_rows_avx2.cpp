// The row kernels on the avx2 lanes, compiled with that set's flags
// (meson.build).
#include "morvane/extension_frame/lanes/avx2.hpp"
#include "morvane/structural/_kernel/kernels/window_rows_impl.hpp"

namespace morvane::structural {

window_row_kernels avx2_window_row_kernels() noexcept {
    return window_row_kernels_over<lanes::avx2_floats>();
}

}  // namespace morvane::structural
