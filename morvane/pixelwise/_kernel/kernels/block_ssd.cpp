// The choice among the instruction sets' tile kernels. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "block_ssd.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel tile_ssd_kernel_for(simd_path path) noexcept {
#if defined(__x86_64__)
    switch (path) {
        case simd_path::avx512_vnni: return avx512_vnni_tile_ssd_kernel();
        case simd_path::avx512: return avx512_tile_ssd_kernel();
        case simd_path::avx2: return avx2_tile_ssd_kernel();
        case simd_path::baseline: break;
    }
#else
    static_cast<void>(path);
#endif
    return baseline_tile_ssd_kernel();
}

}  // namespace morvane::pixelwise
