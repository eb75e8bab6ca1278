// The lanes of the instruction set that every processor of the target
// architecture has, for the baseline units: SSE2 on x86-64, single lanes
// (plain C++) elsewhere. An architecture's own baseline set (NEON on aarch64,
// say) is its lanes header and one branch here.
#pragma once

#if defined(__SSE2__)
#include "morvane/extension_frame/lanes/sse2.hpp"
#else
#include "morvane/extension_frame/lanes/scalar.hpp"
#endif

namespace morvane::lanes {
namespace {

#if defined(__SSE2__)
using baseline_floats = sse2_floats;
using baseline_doubles = sse2_doubles;
using baseline_pixels = sse2_pixels;
#else
using baseline_floats = scalar_floats;
using baseline_doubles = scalar_doubles;
using baseline_pixels = scalar_pixels;
#endif

}  // namespace
}  // namespace morvane::lanes
