// The squared-error kernels on AVX-512; meson.build compiles this unit for
// AVX-512 (F, BW, VL).
#include "squared_errors_impl.hpp"

#if !defined(__AVX512F__)
#error "squared_errors_avx512.cpp must be compiled with AVX-512 enabled (-mavx512f)"
#endif

namespace morvane::pixelwise {

squared_error_kernels avx512_squared_error_kernels() noexcept {
    return this_unit_squared_error_kernels();
}

}  // namespace morvane::pixelwise
