// The tile kernel on AVX2; meson.build compiles this unit for AVX2. Tiles of
// 2 x 3: their sums and rows fill the 16 vector registers.
#include "block_ssd_impl.hpp"

#if !defined(__AVX2__)
#error "block_ssd_avx2.cpp must be compiled with AVX2 enabled (-mavx2)"
#endif

namespace morvane::pixelwise {

tile_ssd_kernel avx2_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<difference_tiles<avx2_pixels>, 2, 3>();
}

}  // namespace morvane::pixelwise
