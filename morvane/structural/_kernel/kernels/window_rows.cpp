// The choice among the instruction sets' row kernels. Compiled with the
// baseline flags: it only names the units compiled for the wider sets.
#include "morvane/structural/_kernel/kernels/window_rows.hpp"

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace morvane::structural {

window_row_kernels window_row_kernels_for(simd_path path) noexcept {
    static constexpr instruction_set_unit<window_row_kernels> units[] = {
        {simd_path::baseline, baseline_window_row_kernels},
#if defined(__x86_64__)
        {simd_path::avx2, avx2_window_row_kernels},
        {simd_path::avx512, avx512_window_row_kernels},
#endif
    };
    return table_for(path, units);
}

}  // namespace morvane::structural
