// Choosing the SSIM gradient's row kernels for a SIMD path. Compiled with
// the baseline flags: it only names the units compiled for the wider sets.
#include "morvane/structural/_kernel/kernels/gradient_rows.hpp"

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace morvane::structural {

gradient_row_kernels gradient_row_kernels_for(simd_path path) noexcept {
    static constexpr instruction_set_unit<gradient_row_kernels> units[] = {
        {simd_path::baseline, baseline_gradient_row_kernels},
#if defined(__x86_64__)
        {simd_path::avx2, avx2_gradient_row_kernels},
        {simd_path::avx512, avx512_gradient_row_kernels},
#endif
    };
    return table_for(path, units);
}

}  // namespace morvane::structural
