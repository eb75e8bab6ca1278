// The tile kernel on the baseline lanes (SSE2 on x86-64, single pixels
// elsewhere), compiled with the baseline flags.
// Tiles of 2 x 3: their sums and rows fill the 16 vector registers of SSE2.
#include "morvane/extension_frame/lanes/baseline.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd_impl.hpp"

namespace morvane::pixelwise {

tile_ssd_kernel baseline_tile_ssd_kernel() noexcept {
    return tile_ssd_kernel_over<difference_tiles<lanes::baseline_pixels>, 2, 3>();
}

}  // namespace morvane::pixelwise
