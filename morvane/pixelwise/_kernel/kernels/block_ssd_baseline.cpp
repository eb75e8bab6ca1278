// The tile kernel on the instruction set that every processor of the target
// architecture has: SSE2 on x86-64, one pixel at a time (plain C++)
// elsewhere. Tiles of 2 x 3: their sums and rows fill the 16 vector
// registers of SSE2.
#include "block_ssd_impl.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel baseline_tile_ssd_kernel() noexcept {
#if defined(__SSE2__)
    return tile_ssd_kernel_over<difference_tiles<sse2_pixels>, 2, 3>();
#else
    return tile_ssd_kernel_over<difference_tiles<scalar_pixels>, 2, 3>();
#endif
}

}  // namespace morvane::pixelwise
