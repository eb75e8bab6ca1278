// The row kernels on AVX2 lanes; meson.build compiles this unit for AVX2.
#include "window_rows_impl.hpp"

#if !defined(__AVX2__)
#error "window_rows_avx2.cpp must be compiled with AVX2 enabled (-mavx2)"
#endif

namespace morvane::structural {

window_row_kernels avx2_window_row_kernels() noexcept {
    return window_row_kernels_over<avx2_lanes>();
}

}  // namespace morvane::structural
