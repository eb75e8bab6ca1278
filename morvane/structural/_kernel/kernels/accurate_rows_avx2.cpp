// The float64 SSIM row kernels on AVX2 and FMA, blocks of four rows.
#include "accurate_rows_impl.hpp"

namespace morvane::structural {

accurate_row_kernels avx2_accurate_row_kernels() noexcept {
    return row_kernels<avx2_double_lanes>();
}

}  // namespace morvane::structural
