// The choice among the instruction sets' squared-error kernels. Compiled with
// the baseline flags: it only names the units compiled for the wider sets.
#include "squared_errors.hpp"

namespace morvane::pixelwise {

squared_error_kernels squared_error_kernels_for(simd_path path) noexcept {
#if defined(__x86_64__)
    switch (path) {
        case simd_path::avx512_vnni:
        case simd_path::avx512: return avx512_squared_error_kernels();
        case simd_path::avx2: return avx2_squared_error_kernels();
        case simd_path::baseline: break;
    }
#else
    static_cast<void>(path);
#endif
    return baseline_squared_error_kernels();
}

}  // namespace morvane::pixelwise
