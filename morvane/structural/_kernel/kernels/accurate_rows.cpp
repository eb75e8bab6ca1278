// Choosing the float64 SSIM row kernels for a SIMD path. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "accurate_rows.hpp"

namespace morvane::structural {

const accurate_row_kernels& accurate_row_kernels_for(simd_path path) noexcept {
    static const accurate_row_kernels baseline = baseline_accurate_row_kernels();
#if defined(__x86_64__)
    static const accurate_row_kernels avx2 = avx2_accurate_row_kernels();
    static const accurate_row_kernels avx512 = avx512_accurate_row_kernels();
    switch (path) {
        case simd_path::avx512_vnni:
        case simd_path::avx512: return avx512;
        case simd_path::avx2: return avx2;
        case simd_path::baseline: break;
    }
#else
    static_cast<void>(path);
#endif
    return baseline;
}

}  // namespace morvane::structural
