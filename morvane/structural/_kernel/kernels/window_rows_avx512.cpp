// The row kernels on the avx512 lanes, compiled with that set's flags
// (meson.build).
#include "morvane/extension_frame/lanes/avx512.hpp"
#include "morvane/structural/_kernel/kernels/window_rows_impl.hpp"

namespace morvane::structural {

window_row_kernels avx512_window_row_kernels() noexcept {
    return window_row_kernels_over<lanes::avx512_floats>();
}

}  // namespace morvane::structural
