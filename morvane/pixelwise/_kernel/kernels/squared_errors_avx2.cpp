// The squared-error kernels on AVX2; meson.build compiles this unit for AVX2.
#include "squared_errors_impl.hpp"

#if !defined(__AVX2__)
#error "squared_errors_avx2.cpp must be compiled with AVX2 enabled (-mavx2)"
#endif

namespace morvane::pixelwise {

squared_error_kernels avx2_squared_error_kernels() noexcept {
    return this_unit_squared_error_kernels();
}

}  // namespace morvane::pixelwise
