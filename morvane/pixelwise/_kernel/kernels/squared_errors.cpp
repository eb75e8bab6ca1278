// The choice among the instruction sets' squared-error kernels. Compiled with
// the baseline flags: it only names the units compiled for the wider sets.
#include "morvane/pixelwise/_kernel/kernels/squared_errors.hpp"

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace morvane::pixelwise {

squared_error_kernels squared_error_kernels_for(simd_path path) noexcept {
    static constexpr instruction_set_unit<squared_error_kernels> units[] = {
        {simd_path::baseline, baseline_squared_error_kernels},
#if defined(__x86_64__)
        {simd_path::avx2, avx2_squared_error_kernels},
        {simd_path::avx512, avx512_squared_error_kernels},
#endif
    };
    return table_for(path, units);
}

}  // namespace morvane::pixelwise
