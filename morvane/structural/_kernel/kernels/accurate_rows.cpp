// Choosing the float64 SSIM row kernels for a SIMD path. Compiled with the
// baseline flags: it only hands out tables.
#include "accurate_rows.hpp"

namespace morvane::structural {

const accurate_row_kernels& accurate_row_kernels_for(simd_path path) noexcept {
#if defined(__x86_64__)
    static const accurate_row_kernels sse2 = accurate_row_kernels_sse2();
    static const accurate_row_kernels avx2 = accurate_row_kernels_avx2();
    static const accurate_row_kernels avx512 = accurate_row_kernels_avx512();
    switch (path) {
        case simd_path::avx512:
        case simd_path::avx512_vnni: return avx512;
        case simd_path::avx2: return avx2;
        case simd_path::baseline: break;
    }
    return sse2;
#else
    static_cast<void>(path);
    static const accurate_row_kernels portable = accurate_row_kernels_portable();
    return portable;
#endif
}

}  // namespace morvane::structural
