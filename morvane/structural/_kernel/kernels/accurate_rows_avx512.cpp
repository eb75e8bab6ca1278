// The float64 SSIM row kernels on AVX-512, blocks of eight rows.
#include "accurate_rows_impl.hpp"

namespace morvane::structural {

accurate_row_kernels avx512_accurate_row_kernels() noexcept {
    return row_kernels<avx512_double_lanes>();
}

}  // namespace morvane::structural
