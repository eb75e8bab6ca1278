// Checks and allocations shared by the drivers of the float64 SSIM
// functions of morvane._kernels (ssim_plane_means.cpp,
// ssim_plane_gradients.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"

namespace morvane::structural {

// np.empty(extents, dtype=np.float64) and its writable view, checked to
// have the extents asked for.
inline int allocate_doubles(object_ref& array, typed_view& view,
                            std::initializer_list<std::int64_t> extents) noexcept {
    array.reset(numpy::empty(extents, numpy::dtype::float64));
    if (!array || view.acquire(array.get(), double_element, static_cast<int>(extents.size()),
                               view_access::writable) < 0) {
        return -1;
    }
    return check_allocated_extents(view, extents);
}

// The windows the float64 passes take: an odd number of symmetric taps, the
// centre one positive (the map's window sums are normalised by it).
inline bool symmetric_odd_with_positive_centre(const typed_view& taps) noexcept {
    const std::int64_t count = taps.shape[0];
    const double* t = taps.elements<const double>();
    if (count % 2 == 0 || !(t[count / 2] > 0.0)) {
        return false;
    }
    for (std::int64_t j = 0; j < count / 2; ++j) {
        if (!(t[j] == t[count - 1 - j])) {
            return false;
        }
    }
    return true;
}

}  // namespace morvane::structural
