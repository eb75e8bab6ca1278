// `ssim_plane_gradients` of the module morvane._kernels: the gradient of the
// mean SSIM map of each plane pair with respect to its second plane, the map
// taken at every pixel under windows mirrored about the edges, and the mean
// of the map over the valid window positions from the same local moments;
// `ssim_plane_gradient_maps`: the same, and the maps written out.
//
// This file is the functions' interpreter boundary: their parameters, checks,
// NumPy allocations and the passes run with the interpreter lock released.
// The parallel passes are in gradient_passes.cpp, the row kernels in
// kernels/. Traceback entries name the line of this file where the failing
// step stands.

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/structural/_kernel/gradient_passes.hpp"
#include "morvane/structural/_kernel/plane_arguments.hpp"

namespace morvane::structural {
namespace {

// The parameters, in order.
namespace argument {
enum : int { planes1, planes2, taps, c1, c2, covariance_scale, unit_scale, num_threads };
}
// Each entry records its own line, so a failed conversion of that parameter points at it. Plane
// samples must be one of the six element types in plane_sample_elements. The index of the type
// that matched is read back at 774 and looks up plane_sample_types by the same position.
parameter parameters[] = {
    // The kernels read samples as bytes, wherever they lie.
    strided_view_parameter("planes1", plane_sample_elements, 3, __LINE__, element_alignment::any),
    strided_view_parameter("planes2", plane_sample_elements, 3, __LINE__, element_alignment::any),
    typed_view_parameter("taps", const_double_element, 1, __LINE__),
    scalar_parameter("c1", conversion::float64, __LINE__),
    scalar_parameter("c2", conversion::float64, __LINE__),
    scalar_parameter("covariance_scale", conversion::float64, __LINE__),
    scalar_parameter("unit_scale", conversion::float64, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};

// ssim_plane_gradient_maps takes the same parameters and the maps to fill.
namespace map_argument {
// Here maps sits before num_threads, so num_threads is index 8 here but 7 in argument.
// gradients_and_maps reads planes, taps and the four constants through argument:: indices for both
// functions. Only num_threads and maps need map_argument indices.
enum : int { planes1, planes2, taps, c1, c2, covariance_scale, unit_scale, maps, num_threads };
}
// (A parameter is made once and never copied: each table describes its own.)
parameter map_parameters[] = {
    strided_view_parameter("planes1", plane_sample_elements, 3, __LINE__, element_alignment::any),
    strided_view_parameter("planes2", plane_sample_elements, 3, __LINE__, element_alignment::any),
    typed_view_parameter("taps", const_double_element, 1, __LINE__),
    scalar_parameter("c1", conversion::float64, __LINE__),
    scalar_parameter("c2", conversion::float64, __LINE__),
    scalar_parameter("covariance_scale", conversion::float64, __LINE__),
    scalar_parameter("unit_scale", conversion::float64, __LINE__),
    output_view_parameter("maps", double_element, 3, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};
// This guards the shared prefix that gradients_and_maps relies on. If a parameter were added
// before unit_scale in one table only, the leading indices would no longer agree.
static_assert(static_cast<int>(argument::unit_scale) == static_cast<int>(map_argument::unit_scale),
              "the leading parameters are shared");

// These are declared ahead of the function identities because each identity's vector_call_entry
// names its function. The definitions follow in the unnamed namespace below.
PyObject* ssim_plane_gradients(const call_arguments& arguments) noexcept;
PyObject* ssim_plane_gradient_maps(const call_arguments& arguments) noexcept;

// This is the line of the docstring below, passed to ssim_plane_gradients_function as the
// function's definition line.
constexpr int definition_line = __LINE__ + 1;
constexpr char docstring[] =
    "ssim_plane_gradients(planes1, planes2, taps, c1, c2, covariance_scale, unit_scale,\n"
    "                     num_threads)\n"
    "--\n\n"
    "Gradients of the mean SSIM maps of aligned image planes, and the means.\n"
    "\n"
    "For each plane pair (x, y), the gradient with respect to y of the mean\n"
    "over every pixel of the SSIM map whose local moments are taken under the\n"
    "separable window ``taps x taps`` on the planes mirrored about their\n"
    "edges (d c b a | a b c d), the variances and covariance multiplied by\n"
    "``covariance_scale``:\n"
    "``(2 / (H W)) [W(A1 / D) x + W(-S / B2) y + W((ux (A2 - A1) - uy (B2 - B1)\n"
    "S) / D)]``, with W the same window, computed in float64 from samples\n"
    "centred on an offset of each plane, a multiple of ``1 / (1024 unit_scale)``.\n"
    "The mean of each map over the window positions inside the planes (the\n"
    "SSIM score) comes from the same moments, the map's values summed in\n"
    "partial sums of eight interleaved columns per row, then row after row.\n"
    "The results are the same for every ``num_threads`` and instruction set.\n"
    "\n"
    ":param planes1: ``(N, H, W)`` planes of uint8, int8, uint16, int16,\n"
    "    float32 or float64 samples, any strides, at any address.\n"
    ":param planes2: Planes of the same shape and sample type.\n"
    ":param taps: Odd number of symmetric float64 window taps summing to 1,\n"
    "    the centre one positive.\n"
    ":param c1: Luminance constant ``(k1 * L) ** 2``.\n"
    ":param c2: Contrast constant ``(k2 * L) ** 2``.\n"
    ":param covariance_scale: Factor of the local variances and covariance.\n"
    ":param unit_scale: Power of two that brings the data range near 1.\n"
    ":param num_threads: Threads to compute with, at least 1.\n"
    ":return: ``(means, gradients)``: the ``(N,)`` means and the\n"
    "    ``(N, H, W)`` gradients, float64.\n"
    ":raises ValueError: If the planes differ in shape or sample type, the\n"
    "    taps are not odd in number and symmetric with a positive centre,\n"
    "    ``num_threads`` is below 1, or a plane is smaller than the window.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the gradients are computed, which stops within a small part of a\n"
    "    second.\n";

// This is the line of map_docstring, passed to ssim_plane_gradient_maps_function in the same way.
constexpr int map_definition_line = __LINE__ + 1;
constexpr char map_docstring[] =
    "ssim_plane_gradient_maps(planes1, planes2, taps, c1, c2, covariance_scale, unit_scale,\n"
    "                         maps, num_threads)\n"
    "--\n\n"
    "Gradients of the mean SSIM maps of aligned image planes, the means, and\n"
    "the maps.\n"
    "\n"
    "``ssim_plane_gradients``, and the SSIM maps whose mean the gradients are\n"
    "of, taken at every pixel under windows mirrored about the edges, written\n"
    "out to ``maps``: each value has the bits that the means add up at the\n"
    "valid window positions, and is the same for every ``num_threads`` and\n"
    "instruction set.\n"
    "\n"
    ":param planes1, planes2, taps, c1, c2, covariance_scale, unit_scale,\n"
    "    num_threads: As for ``ssim_plane_gradients``.\n"
    ":param maps: Writable C-contiguous float64 array of the planes' shape\n"
    "    ``(N, H, W)``, which the call fills.\n"
    ":return: ``(means, gradients)`` as ``ssim_plane_gradients`` returns them.\n"
    ":raises ValueError: As ``ssim_plane_gradients``, and if ``maps`` has\n"
    "    another shape.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the gradients are computed, which stops within a small part of a\n"
    "    second; ``maps`` is then partly written.\n";

}  // namespace

// The identity ties together name, docstring, entry point, parameter table, file and line. The
// entry template takes this very object as an argument, which works because an object's address is
// usable within its own initializer.
extern const function_identity ssim_plane_gradients_function{
    "ssim_plane_gradients", docstring,
    vector_call_entry<ssim_plane_gradients_function, ssim_plane_gradients>, parameters,
    "morvane/structural/_kernel/ssim_plane_gradients.cpp", definition_line};

// The same binding for the maps variant, with its own parameter table. The two tables differ only
// from maps onward.
extern const function_identity ssim_plane_gradient_maps_function{
    "ssim_plane_gradient_maps", map_docstring,
    vector_call_entry<ssim_plane_gradient_maps_function, ssim_plane_gradient_maps>,
    map_parameters, "morvane/structural/_kernel/ssim_plane_gradients.cpp", map_definition_line};

namespace {

// Sets a ValueError with a fixed message and hands the line to arguments.failure. Checks that need
// formatted messages call PyErr_Format themselves and then failure directly.
PyObject* raise(const call_arguments& arguments, const char* message, int line) noexcept {
    PyErr_SetString(PyExc_ValueError, message);
    return arguments.failure(line);
}

// The mean of each plane's map: its band sums added in band order, over its
// valid window positions.
void mean_of_bands(const double* band_sums, std::int64_t planes, std::int64_t bands,
                   double positions, double* means) noexcept {
    // Plane n's band sums lie at band_sums[n * bands + b]. They are added from 0.0 in band order,
    // so the mean does not depend on how the bands were spread over threads. For example, bands 1,
    // 2, 3 give ((0 + 1) + 2) + 3 = 6.
    for (std::int64_t n = 0; n < planes; ++n) {
        double sum = 0.0;
        for (std::int64_t b = 0; b < bands; ++b) {
            sum = sum + band_sums[n * bands + b];
        }
        // positions is the count of valid window positions, so for the sum 6 over 64 positions the
        // mean is 0.09375.
        means[n] = sum / positions;
    }
}

// The passes of both functions: the means and gradients, and the maps
// unless `maps` is null.
PyObject* gradients_and_maps(const call_arguments& arguments, std::int32_t num_threads,
                             const typed_view* maps) noexcept {
    const typed_view& planes1 = arguments.view(argument::planes1);
    const typed_view& planes2 = arguments.view(argument::planes2);
    const typed_view& window = arguments.view(argument::taps);
    const int samples = arguments.choice(argument::planes1);
    const std::int64_t planes = planes1.shape[0];
    const std::int64_t height = planes1.shape[1];
    const std::int64_t width = planes1.shape[2];
    const std::int64_t taps = window.shape[0];

    // same_plane_shapes has already set the ValueError, so only the failure line is added here.
    if (!same_plane_shapes(planes1, planes2)) {
        return arguments.failure(__LINE__);
    }
    if (samples != arguments.choice(argument::planes2)) {
        return raise(arguments, "planes1 and planes2 must hold the same sample type.", __LINE__);
    }
    // The half-width taps / 2 is what the scratch size and the pass record are given. This check
    // guarantees that taps is odd, so the window is 2 * (taps / 2) + 1 wide.
    if (!symmetric_odd_with_positive_centre(window)) {
        return raise(arguments,
                     "taps must be an odd number of symmetric taps with a positive centre.",
                     __LINE__);
    }
    // Each extent must hold at least one window, so (height - taps + 1) * (width - taps + 1) at
    // 868 is at least 1. For example, height 10 with 11 taps is rejected.
    if (height < taps || width < taps) {
        PyErr_Format(PyExc_ValueError,
                     "Planes of size %lldx%lld are smaller than the %lldx%lld window.",
                     static_cast<long long>(height), static_cast<long long>(width),
                     static_cast<long long>(taps), static_cast<long long>(taps));
        return arguments.failure(__LINE__);
    }
    // threads is the largest team that may run. The scratch gets one row per thread, and the team
    // chosen at 864 is capped at it. The size product below is formed in double so that the test
    // itself cannot wrap.
    const std::int64_t threads = max_team_size(num_threads);
    // Planes that no memory holds (views with zero strides) could make the
    // scratch sizes wrap around 64 bits into a small, wrong allocation.
    if (static_cast<double>(threads) * static_cast<double>(width + taps) *
            static_cast<double>(5 * taps + 10) > 0x1p60) {
        PyErr_Format(PyExc_ValueError, "Planes of size %lldx%lld are too large.",
                     static_cast<long long>(height), static_cast<long long>(width));
        return arguments.failure(__LINE__);
    }

    // Released in this order on every exit: the array references, then their views.
    typed_view means;
    typed_view gradients;
    typed_view band_sums;
    typed_view scratch;
    // The references are declared after the views, so C++ destroys them first on every return,
    // giving the release order stated above. A failed allocation leaves the arrays already made to
    // be released this way.
    object_ref means_arr;
    object_ref gradients_arr;
    object_ref band_sums_arr;
    object_ref scratch_arr;
    // There is one band sum per plane and band. The passes fill them, and mean_of_bands combines
    // them per plane.
    const std::int64_t bands = gradient_bands(height);
    if (allocate_doubles(means_arr, means, {planes}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (allocate_doubles(gradients_arr, gradients, {planes, height, width}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (allocate_doubles(band_sums_arr, band_sums, {planes, bands}) < 0) {
        return arguments.failure(__LINE__);
    }
    // Each possible thread gets its own row of gradient_scratch_doubles(width, taps / 2) float64
    // values.
    if (allocate_doubles(scratch_arr, scratch,
                         {threads, gradient_scratch_doubles(width, taps / 2)}) < 0) {
        return arguments.failure(__LINE__);
    }
    // Only the extents of maps are checked here. The output parameter already fixed its element
    // type and three dimensions.
    if (maps != nullptr &&
        (maps->shape[0] != planes || maps->shape[1] != height || maps->shape[2] != width)) {
        PyErr_Format(PyExc_ValueError,
                     "maps must have the shape (%lld, %lld, %lld) of the planes, got "
                     "(%lld, %lld, %lld).",
                     static_cast<long long>(planes), static_cast<long long>(height),
                     static_cast<long long>(width), static_cast<long long>(maps->shape[0]),
                     static_cast<long long>(maps->shape[1]),
                     static_cast<long long>(maps->shape[2]));
        return arguments.failure(__LINE__);
    }

    // With no planes, the passes are skipped and finished stays true. The call then returns an
    // empty means array and (0, H, W) gradients.
    bool finished = true;
    if (planes > 0) {
        // The lock is released only for this block. Everything the passes read is gathered into
        // the record beforehand, from views acquired while the lock was held.
        interpreter_lock_released unlocked;
        const gradient_pass_record record{
            planes1,
            planes2,
            plane_sample_types[samples],
            window.elements<const double>(),
            taps / 2,
            planes,
            height,
            width,
            arguments.float64(argument::c1),
            arguments.float64(argument::c2),
            arguments.float64(argument::covariance_scale),
            arguments.float64(argument::unit_scale),
            scratch,
            gradients.elements<double>(),
            band_sums.elements<double>(),
            maps != nullptr ? maps->elements<double>() : nullptr,
        };
        // planes * bands units of work bound the team through loop_team_size. The minimum with
        // threads keeps the team within the scratch rows allocated at 827.
        const int team = static_cast<int>(
            std::min<std::int64_t>(threads, loop_team_size(num_threads, planes * bands)));
        // A false result means the passes stopped early, as the docstring describes for a raised
        // KeyboardInterrupt. In that case the means are left unset and the error is returned at
        // 875.
        finished = gradient_passes(record, team, unlocked);
        if (finished) {
            // For example, 64x64 planes with 11 taps give 54 * 54 = 2916 positions.
            mean_of_bands(band_sums.elements<const double>(), planes, bands,
                          static_cast<double>(height - taps + 1) *
                              static_cast<double>(width - taps + 1),
                          means.elements<double>());
        }
    }
    // By this point the lock-release object has gone out of scope, so the failure path runs with
    // the interpreter lock held again.
    if (!finished) {
        return arguments.failure(__LINE__);
    }
    // PyTuple_Pack takes new references to both arrays. When the object_refs drop their own
    // references on return, the tuple keeps the arrays alive.
    PyObject* result = PyTuple_Pack(2, means_arr.get(), gradients_arr.get());
    return result != nullptr ? result : arguments.failure(__LINE__);
}

// A null maps pointer puts a null map pointer into the pass record, so no map is written.
PyObject* ssim_plane_gradients(const call_arguments& arguments) noexcept {
    return gradients_and_maps(arguments, arguments.int32(argument::num_threads), nullptr);
}

// Both num_threads and the maps view come from map_argument indices, since maps shifts num_threads
// to index 8.
PyObject* ssim_plane_gradient_maps(const call_arguments& arguments) noexcept {
    return gradients_and_maps(arguments, arguments.int32(map_argument::num_threads),
                              &arguments.view(map_argument::maps));
}

}  // namespace
}  // namespace morvane::structural
