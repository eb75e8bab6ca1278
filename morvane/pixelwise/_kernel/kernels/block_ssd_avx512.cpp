// The tile kernel on AVX-512; meson.build compiles this unit for AVX-512 (F,
// BW, VL). Tiles of 4 x 4: their sums and rows fit the 32 vector registers.
#include "block_ssd_impl.hpp"

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "block_ssd_avx512.cpp must be compiled with AVX-512 F and BW enabled"
#endif

namespace morvane::pixelwise {

tile_ssd_kernel avx512_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<difference_tiles<avx512_pixels>, 4, 4>();
}

}  // namespace morvane::pixelwise
