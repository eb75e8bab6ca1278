// The tile kernel on the avx512 lanes, compiled with that set's flags
// (meson.build). Tiles of 4 x 4: their sums and rows fit the 32 vector
// registers.
#include "morvane/extension_frame/lanes/avx512.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd_impl.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel avx512_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<difference_tiles<lanes::avx512_pixels>, 4, 4>();
}

}  // namespace morvane::pixelwise
