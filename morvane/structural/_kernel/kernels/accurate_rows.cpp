// Choosing the float64 SSIM row kernels for a SIMD path. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "morvane/structural/_kernel/kernels/accurate_rows.hpp"

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace morvane::structural {

accurate_row_kernels accurate_row_kernels_for(simd_path path) noexcept {
    static constexpr instruction_set_unit<accurate_row_kernels> units[] = {
        {simd_path::baseline, baseline_accurate_row_kernels},
#if defined(__x86_64__)
        {simd_path::avx2, avx2_accurate_row_kernels},
        {simd_path::avx512, avx512_accurate_row_kernels},
#endif
    };
    return table_for(path, units);
}

}  // namespace morvane::structural
