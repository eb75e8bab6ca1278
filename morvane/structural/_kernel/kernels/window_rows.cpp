// The choice among the instruction sets' row kernels. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "window_rows.hpp"

namespace morvane::structural {

window_row_kernels window_row_kernels_for(simd_path path) noexcept {
#if defined(__x86_64__)
    switch (path) {
        case simd_path::avx512_vnni:
        case simd_path::avx512: return avx512_window_row_kernels();
        case simd_path::avx2: return avx2_window_row_kernels();
        case simd_path::baseline: break;
    }
#else
    static_cast<void>(path);
#endif
    return baseline_window_row_kernels();
}

}  // namespace morvane::structural
