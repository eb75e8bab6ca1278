// The module morvane._kernels: the package's own compiled functions, one
// entry each in the table below. A function's driver (its parameters, checks
// and allocations) sits beside the parallel passes it runs, in the
// subpackage of its metric; adding a function is one more entry here and its
// driver's sources in meson.build.

#include <Python.h>

#include "morvane/extension_frame/interpreter/module_definition.hpp"

namespace morvane {
namespace structural {
extern const function_identity ssim_plane_means_function;  // ssim_plane_means.cpp
extern const function_identity ssim_plane_maps_function;   // ssim_plane_means.cpp
extern const function_identity ssim_plane_gradients_function;  // ssim_plane_gradients.cpp
extern const function_identity ssim_plane_gradient_maps_function;  // ssim_plane_gradients.cpp
}
namespace pixelwise {
extern const function_identity squared_error_sums_function;  // squared_error_sums.cpp
extern const function_identity nearest_candidates_function;  // nearest_candidates.cpp
extern const function_identity nearest_candidates_within_function;  // nearest_candidates.cpp
}

namespace {

constexpr int numpy_import_line = __LINE__;  // the execute step binds np
constexpr int all_line = __LINE__;           // and __all__

const function_identity* const functions[] = {
    &structural::ssim_plane_means_function,
    &structural::ssim_plane_maps_function,
    &structural::ssim_plane_gradients_function,
    &structural::ssim_plane_gradient_maps_function,
    &pixelwise::squared_error_sums_function,
    &pixelwise::nearest_candidates_function,
    &pixelwise::nearest_candidates_within_function,
};

const module_identity identity{
    "morvane._kernels",
    "_kernels",
    "Compiled kernels of the similarity metrics.",
    "morvane/_kernels.cpp",
    numpy_import_line,
    all_line,
    functions,
};

}  // namespace
}  // namespace morvane

PyMODINIT_FUNC PyInit__kernels() { return morvane::module_init(morvane::identity); }
