// The row kernels on AVX-512 lanes; meson.build compiles this unit for
// AVX-512 (F, BW, VL).
#include "window_rows_impl.hpp"

#if !defined(__AVX512F__)
#error "window_rows_avx512.cpp must be compiled with AVX-512 enabled (-mavx512f)"
#endif

namespace morvane::structural {

window_row_kernels avx512_window_row_kernels() noexcept {
    return window_row_kernels_over<avx512_lanes>();
}

}  // namespace morvane::structural
