// The tile kernel on the avx2 lanes, compiled with that set's flags
// (meson.build). Tiles of 2 x 3: their sums and rows fill the 16 vector
// registers.
#include "morvane/extension_frame/lanes/avx2.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd_impl.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel avx2_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<difference_tiles<lanes::avx2_pixels>, 2, 3>();
}

}  // namespace morvane::pixelwise
