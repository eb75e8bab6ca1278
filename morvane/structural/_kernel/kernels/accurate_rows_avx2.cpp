// The float64 SSIM row kernels on the avx2 lanes, compiled with that set's
// flags (meson.build).
#include "morvane/extension_frame/lanes/avx2.hpp"
#include "morvane/structural/_kernel/kernels/accurate_rows_impl.hpp"

namespace morvane::structural {

accurate_row_kernels avx2_accurate_row_kernels() noexcept {
    return accurate_row_kernels_over<lanes::avx2_doubles>();
}

}  // namespace morvane::structural
