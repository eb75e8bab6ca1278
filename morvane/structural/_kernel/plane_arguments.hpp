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
#include "morvane/extension_frame/parallel/sample_type.hpp"

namespace morvane::structural {

// The sample types the planes may hold: their elements, and the same types
// in the same order.
inline constexpr const element_type* plane_sample_elements[] = {
    &const_unsigned_char_element,  &const_signed_char_element, &const_unsigned_short_element,
    &const_short_element,          &const_float_element,       &const_double_element,
};
inline constexpr sample_type plane_sample_types[] = {sample_type::uint8,   sample_type::int8,
                                                     sample_type::uint16,  sample_type::int16,
                                                     sample_type::float32, sample_type::float64};

// Whether two (N, H, W) views of planes have one shape; false with
// ValueError set when they do not.
inline bool same_plane_shapes(const typed_view& planes1, const typed_view& planes2) noexcept {
    if (planes1.shape[0] == planes2.shape[0] && planes1.shape[1] == planes2.shape[1] &&
        planes1.shape[2] == planes2.shape[2]) {
        return true;
    }
    PyErr_Format(PyExc_ValueError,
                 "planes1 and planes2 must have the same shape, got (%lld, %lld, %lld) vs "
                 "(%lld, %lld, %lld).",
                 static_cast<long long>(planes1.shape[0]),
                 static_cast<long long>(planes1.shape[1]),
                 static_cast<long long>(planes1.shape[2]),
                 static_cast<long long>(planes2.shape[0]),
                 static_cast<long long>(planes2.shape[1]),
                 static_cast<long long>(planes2.shape[2]));
    return false;
}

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
