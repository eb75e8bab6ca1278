// The choice among the instruction sets' tile kernels. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel tile_ssd_kernel_for(simd_path path) noexcept {
    static constexpr instruction_set_unit<tile_ssd_kernel> units[] = {
        {simd_path::baseline, baseline_tile_ssd_kernel},
#if defined(__x86_64__)
        {simd_path::avx2, avx2_tile_ssd_kernel},
        {simd_path::avx512, avx512_tile_ssd_kernel},
        {simd_path::avx512_vnni, avx512_vnni_tile_ssd_kernel},
#endif
    };
    return table_for(path, units);
}

}  // namespace morvane::pixelwise
