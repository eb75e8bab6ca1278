// `ssim_plane_means` and `ssim_plane_maps` of the module morvane._kernels:
// per-plane means of the SSIM and contrast-structure maps computed in float64
// on centred samples, at one scale or at every scale of MS-SSIM, and the
// SSIM maps themselves at one scale. Both run the same passes, the second
// with the map's rows written out.
//
// This file is the functions' interpreter boundary: its parameters, checks,
// NumPy allocation, the passes run with the interpreter lock released and the
// final sums. The parallel passes are in accurate_passes.cpp, the row kernels
// in kernels/. Traceback entries name the line of this file where the
// failing step stands.

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/structural/_kernel/accurate_passes.hpp"
#include "morvane/structural/_kernel/plane_arguments.hpp"

namespace morvane::structural {
namespace {

// The parameters, in order.
namespace argument {
// Indices of the parameters in `parameters`, in table order; `call_arguments` looks up each
// converted value by this index, so the enumerators and the table entries must stay in step.
enum : int { planes1, planes2, taps, c1, c2, unit_scale, scale_count, num_threads };
}
// Entry i describes the parameter of index i. `planes1` and `planes2` are 3-D strided views of any
// sample type in `plane_sample_elements`, and `taps` is a 1-D view of doubles. Each entry records
// its own line so that a conversion failure can name it.
parameter parameters[] = {
    // The kernels read samples as bytes, wherever they lie.
    strided_view_parameter("planes1", plane_sample_elements, 3, __LINE__, element_alignment::any),
    strided_view_parameter("planes2", plane_sample_elements, 3, __LINE__, element_alignment::any),
    typed_view_parameter("taps", const_double_element, 1, __LINE__),
    scalar_parameter("c1", conversion::float64, __LINE__),
    scalar_parameter("c2", conversion::float64, __LINE__),
    scalar_parameter("unit_scale", conversion::float64, __LINE__),
    scalar_parameter("scale_count", conversion::int32, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};

// ssim_plane_maps takes the same parameters but scale_count, and the maps
// to fill.
namespace map_argument {
// These indices match `argument` up to `unit_scale`. That lets `means_and_maps` read the shared
// parameters through `argument::` for either function. Slot 6 holds `maps` here and `scale_count`
// there, so only the callers read slot 6 and `num_threads`, each through its own enum.
enum : int { planes1, planes2, taps, c1, c2, unit_scale, maps, num_threads };
}
// (A parameter is made once and never copied: each table describes its own.)
parameter map_parameters[] = {
    strided_view_parameter("planes1", plane_sample_elements, 3, __LINE__, element_alignment::any),
    strided_view_parameter("planes2", plane_sample_elements, 3, __LINE__, element_alignment::any),
    typed_view_parameter("taps", const_double_element, 1, __LINE__),
    scalar_parameter("c1", conversion::float64, __LINE__),
    scalar_parameter("c2", conversion::float64, __LINE__),
    scalar_parameter("unit_scale", conversion::float64, __LINE__),
    output_view_parameter("maps", double_element, 3, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};
// The check guards the shared slots; the enumerators before `unit_scale` share it only because
// both enums list the same names in the same order.
static_assert(static_cast<int>(argument::unit_scale) == static_cast<int>(map_argument::unit_scale),
              "the leading parameters are shared");

// These are declared ahead of their definitions because the function identities below take them as
// template arguments.
PyObject* ssim_plane_means(const call_arguments& arguments) noexcept;
PyObject* ssim_plane_maps(const call_arguments& arguments) noexcept;

// The line handed to `function_identity` as the place where the function is defined: the line of
// the docstring that follows.
constexpr int definition_line = __LINE__ + 1;
// The first line and the "--" separator after it follow CPython's convention: CPython reads the
// text before "--" as the function's signature and shows only the rest as its docstring.
constexpr char docstring[] =
    "ssim_plane_means(planes1, planes2, taps, c1, c2, unit_scale, scale_count, num_threads)\n"
    "--\n\n"
    "Means of the SSIM and contrast-structure maps of aligned image planes.\n"
    "\n"
    "Every sample is multiplied by ``unit_scale`` and centred on an offset of\n"
    "its plane before the local moments are formed in float64 under the\n"
    "separable window ``taps x taps`` in \"valid\" mode. With ``scale_count``\n"
    "above 1 each further scale halves the previous one by 2 x 2 means (an odd\n"
    "last row or column paired with itself). The results agree with a float64\n"
    "evaluation of the same definition to within 1e-6 for samples within a\n"
    "range of about 1 / unit_scale, and are the same for every ``num_threads``\n"
    "and instruction set.\n"
    "\n"
    ":param planes1: ``(N, H, W)`` planes of uint8, int8, uint16, int16,\n"
    "    float32 or float64 samples, any strides, at any address.\n"
    ":param planes2: Planes of the same shape and sample type.\n"
    ":param taps: Odd number of symmetric float64 window taps, the centre one\n"
    "    positive.\n"
    ":param c1: Luminance constant ``(k1 * L * unit_scale) ** 2``.\n"
    ":param c2: Contrast constant ``(k2 * L * unit_scale) ** 2``.\n"
    ":param unit_scale: Power of two that brings the data range near 1.\n"
    ":param scale_count: Number of scales, at least 1.\n"
    ":param num_threads: Threads to compute with, at least 1.\n"
    ":return: A ``(mean_ssim, mean_cs)`` tuple of ``(scale_count, N)``\n"
    "    float64 arrays.\n"
    ":raises ValueError: If the planes differ in shape or sample type, the\n"
    "    taps are not odd in number and symmetric with a positive centre,\n"
    "    ``scale_count`` is below 1, ``num_threads`` is below 1, or a plane is\n"
    "    smaller than the window at the last scale.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the means are computed, which stops within a small part of a second.\n";

constexpr int map_definition_line = __LINE__ + 1;
constexpr char map_docstring[] =
    "ssim_plane_maps(planes1, planes2, taps, c1, c2, unit_scale, maps, num_threads)\n"
    "--\n\n"
    "SSIM maps of aligned image planes, and their means.\n"
    "\n"
    "The map of ``ssim_plane_means`` at one scale, written out to ``maps``:\n"
    "each value has the bits that the mean adds up, with the same accuracy,\n"
    "and is the same for every ``num_threads`` and instruction set. Besides\n"
    "the maps the call needs a few rows of scratch per thread. The caller\n"
    "allocates the maps, so that it may give memory whose pages are already\n"
    "in place: the system's zeroing of fresh pages costs about a quarter of\n"
    "the pass on one thread.\n"
    "\n"
    ":param planes1, planes2, taps, c1, c2, unit_scale, num_threads: As for\n"
    "    ``ssim_plane_means``.\n"
    ":param maps: Writable C-contiguous float64 array of shape\n"
    "    ``(N, H - k + 1, W - k + 1)`` for ``k`` taps, which the call fills.\n"
    ":return: The ``(N,)`` float64 means of the maps.\n"
    ":raises ValueError: As ``ssim_plane_means`` at one scale, and if ``maps``\n"
    "    has another shape.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the maps are computed, which stops within a small part of a second;\n"
    "    ``maps`` is then partly written.\n";

}  // namespace

// These have external linkage so that the module's method table elsewhere can list them.
// `vector_call_entry` takes this identity and the implementation and binds them into the entry
// that the interpreter calls.
extern const function_identity ssim_plane_means_function{
    "ssim_plane_means", docstring, vector_call_entry<ssim_plane_means_function, ssim_plane_means>,
    parameters, "morvane/structural/_kernel/ssim_plane_means.cpp", definition_line};

extern const function_identity ssim_plane_maps_function{
    "ssim_plane_maps", map_docstring, vector_call_entry<ssim_plane_maps_function, ssim_plane_maps>,
    map_parameters, "morvane/structural/_kernel/ssim_plane_means.cpp", map_definition_line};

namespace {

// The arrays a call makes and their views; on every exit the array
// references are dropped first, then the views released.
struct call_arrays {
    // The owning references to the NumPy arrays that the call allocates; each is paired with the
    // view of the same name on the next line.
    object_ref mean_ssim_arr, mean_cs_arr, band_sums_arr, halved_arr, scratch_arr;
    typed_view mean_ssim, mean_cs, band_sums, halved, scratch;

    call_arrays() noexcept = default;
    // Copying is deleted, so each reference is dropped and each view released exactly once, by the
    // one destructor.
    call_arrays(const call_arrays&) = delete;
    call_arrays& operator=(const call_arrays&) = delete;
    ~call_arrays() {
        for (object_ref* array :
             {&mean_ssim_arr, &mean_cs_arr, &band_sums_arr, &halved_arr, &scratch_arr}) {
            array->reset();
        }
        for (typed_view* view : {&mean_ssim, &mean_cs, &band_sums, &halved, &scratch}) {
            view->release();
        }
    }
};

// This sets a Python exception with a fixed message, then returns whatever `failure` returns for
// the given line.
PyObject* raise(const call_arguments& arguments, PyObject* type, const char* message,
                int line) noexcept {
    PyErr_SetString(type, message);
    return arguments.failure(line);
}

// The means of every map: its band sums added in band order, over its pixels.
void sum_bands(const call_arrays& a, std::int64_t planes, std::int64_t height,
               std::int64_t width, std::int64_t taps, std::int64_t scales,
               std::int64_t bands) noexcept {
    // `band_sums` is laid out as (planes, scales, bands, 2). The pair for plane n, scale s and
    // band b starts at 2 * ((n * scales + s) * bands + b) and holds the SSIM sum, then the
    // contrast-structure sum. `bands` is counted for the output height at scale 0. Later scales
    // have fewer output rows, so only their first `bands_of(out_h)` pairs are read.
    const double* band_sums = a.band_sums.elements<const double>();
    for (std::int64_t n = 0; n < planes; ++n) {
        for (std::int64_t s = 0; s < scales; ++s) {
            const std::int64_t out_h = side_at_scale(height, s) - taps + 1;
            const std::int64_t out_w = side_at_scale(width, s) - taps + 1;
            const double* sums = band_sums + 2 * (n * scales + s) * bands;
            double sum_ssim = 0.0;
            double sum_cs = 0.0;
            // The band sums are added one after another in a fixed order. The mean therefore
            // depends only on the per-band sums and not on which thread produced each one.
            for (std::int64_t b = 0; b < bands_of(out_h); ++b) {
                sum_ssim = sum_ssim + sums[2 * b];
                sum_cs = sum_cs + sums[2 * b + 1];
            }
            // Each sum is divided by the pixel count of the map at that scale. For example, a 64 x
            // 64 plane with 7 taps gives a 58 x 58 map at scale 0, which is 3364 pixels.
            const double pixels = static_cast<double>(out_h) * static_cast<double>(out_w);
            // The results are indexed s * planes + n, which matches the (scales, planes) arrays.
            // For the maps, `scales` is 1 and `mean_ssim` has the shape (planes,), so the index
            // reduces to n.
            a.mean_ssim.elements<double>()[s * planes + n] = sum_ssim / pixels;
            a.mean_cs.elements<double>()[s * planes + n] = sum_cs / pixels;
        }
    }
}

// The passes of both functions: the means at `scales` scales, and with
// `with_maps` (at one scale) the maps.
PyObject* means_and_maps(const call_arguments& arguments, std::int64_t scales,
                         std::int32_t num_threads, bool with_maps) noexcept {
    // Both functions read their shared parameters through the `argument` indices, which the
    // static_assert above keeps valid for `map_arguments`.
    const typed_view& planes1 = arguments.view(argument::planes1);
    const typed_view& planes2 = arguments.view(argument::planes2);
    const typed_view& window = arguments.view(argument::taps);
    // `choice` gives the index of the sample type accepted for `planes1`. The same index later
    // selects the entry of `plane_sample_types` that the passes read with.
    const int samples = arguments.choice(argument::planes1);
    const std::int64_t planes = planes1.shape[0];
    const std::int64_t height = planes1.shape[1];
    const std::int64_t width = planes1.shape[2];
    const std::int64_t taps = window.shape[0];

    // No error message is set at this return; only the line is passed to `failure`.
    if (!same_plane_shapes(planes1, planes2)) {
        return arguments.failure(__LINE__);
    }
    if (samples != arguments.choice(argument::planes2)) {
        return raise(arguments, PyExc_ValueError, "planes1 and planes2 must hold the same sample type.",
                     __LINE__);
    }
    if (!symmetric_odd_with_positive_centre(window)) {
        return raise(arguments, PyExc_ValueError,
                     "taps must be an odd number of symmetric taps with a positive centre.",
                     __LINE__);
    }
    // This is checked before the size test below, which calls `side_at_scale(..., scales - 1)`.
    if (scales < 1) {
        return raise(arguments, PyExc_ValueError, "scale_count must be at least 1.", __LINE__);
    }
    // `scales > max_scales` is tested first, so the short-circuit never asks for a scale beyond
    // the limit. Only the last scale is compared with the window, since the docstring states that
    // each scale halves the previous one.
    if (scales > max_scales || side_at_scale(height, scales - 1) < taps ||
        side_at_scale(width, scales - 1) < taps) {
        PyErr_Format(PyExc_ValueError,
                     "Planes of size %lldx%lld are smaller than the %lldx%lld window at "
                     "scale %d.",
                     static_cast<long long>(height), static_cast<long long>(width),
                     static_cast<long long>(taps), static_cast<long long>(taps),
                     static_cast<int>(scales));
        return arguments.failure(__LINE__);
    }

    const std::int64_t threads = max_team_size(num_threads);
    // The band count comes from the output height at scale 0 and sizes `band_sums` for every
    // scale.
    const std::int64_t bands = bands_of(height - taps + 1);
    // Planes that no memory holds (views with zero strides) could make the
    // scratch sizes wrap around 64 bits into a small, wrong allocation.
    const double side = static_cast<double>(std::max(height, width));
    // The estimate is computed in double so that it cannot wrap. With 8 threads, 4096-pixel sides
    // and 11 taps it is 8 * 4096 * 4151 = 136,019,968, far below the bound of 2^60.
    const double largest_scratch =
        static_cast<double>(threads) * side * (side + 5.0 * static_cast<double>(taps));
    if (largest_scratch > 0x1p60) {
        PyErr_Format(PyExc_ValueError, "Planes of size %lldx%lld are too large.",
                     static_cast<long long>(height), static_cast<long long>(width));
        return arguments.failure(__LINE__);
    }
    // Every return from here on frees whatever has been allocated so far, through the destructor
    // of `call_arrays`.
    call_arrays a;
    // The maps' means are one per plane (the passes fill them as a single scale).
    if ((with_maps ? allocate_doubles(a.mean_ssim_arr, a.mean_ssim, {planes})
                   : allocate_doubles(a.mean_ssim_arr, a.mean_ssim, {scales, planes})) < 0) {
        return arguments.failure(__LINE__);
    }
    if (allocate_doubles(a.mean_cs_arr, a.mean_cs, {scales, planes}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (allocate_doubles(a.band_sums_arr, a.band_sums, {planes, scales, bands, 2}) < 0) {
        return arguments.failure(__LINE__);
    }
    // Whole halved planes for the pairs the team computes together, then a
    // ring of halved rows for each thread.
    const std::int64_t whole_planes = halved_plane_doubles(height, width, scales);
    const std::int64_t ring = halved_ring_doubles(height, width, scales, taps);
    // A single buffer holds both parts: `whole_planes` doubles first, then one ring per thread.
    // The record below is given pointers to the start of the buffer and to `whole_planes` past it.
    if (allocate_doubles(a.halved_arr, a.halved, {whole_planes + threads * ring}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (allocate_doubles(a.scratch_arr, a.scratch, {threads, thread_scratch_doubles(taps)}) <
        0) {
        return arguments.failure(__LINE__);
    }
    const typed_view* maps = with_maps ? &arguments.view(map_argument::maps) : nullptr;
    // Only the shape of `maps` is compared here; its element type, rank and writability come from
    // its parameter entry.
    if (maps != nullptr && (maps->shape[0] != planes || maps->shape[1] != height - taps + 1 ||
                            maps->shape[2] != width - taps + 1)) {
        PyErr_Format(PyExc_ValueError,
                     "maps must have the shape (%lld, %lld, %lld) of the planes' maps, got "
                     "(%lld, %lld, %lld).",
                     static_cast<long long>(planes), static_cast<long long>(height - taps + 1),
                     static_cast<long long>(width - taps + 1),
                     static_cast<long long>(maps->shape[0]),
                     static_cast<long long>(maps->shape[1]),
                     static_cast<long long>(maps->shape[2]));
        return arguments.failure(__LINE__);
    }

    // With zero planes no pass runs, and the empty arrays allocated above are returned.
    bool finished = true;
    if (planes > 0) {
        // The lock stays released for this block, and `unlocked` is handed to the passes.
        // `accurate_passes` returns false when it stops early, which the docstring ties to a
        // signal handler raising.
        interpreter_lock_released unlocked;
        // Two values here are derived rather than passed through. `taps / 2` is the half-width of
        // the window, 3 for 7 taps. The record holds twice `c1` and twice `c2`, so the passes must
        // work with the doubled constants.
        const accurate_pass_record record{
            planes1,
            planes2,
            plane_sample_types[samples],
            window.elements<const double>(),
            taps / 2,
            planes,
            height,
            width,
            scales,
            arguments.float64(argument::unit_scale),
            2.0 * arguments.float64(argument::c1),
            2.0 * arguments.float64(argument::c2),
            a.halved.elements<double>(),
            a.halved.elements<double>() + whole_planes,
            a.scratch,
            a.band_sums.elements<double>(),
            maps != nullptr ? maps->elements<double>() : nullptr,
        };
        // With one scale, every band of every plane is a separate unit of work. For example, 4
        // planes of 3 bands give 12 units. With several scales the team takes the planes one pair
        // at a time, so the units are the bands of a single plane. The team is never larger than
        // `threads`, the count the scratch buffers were sized for.
        const std::int64_t work = scales == 1 ? planes * bands : bands;
        const int team =
            static_cast<int>(std::min<std::int64_t>(threads, loop_team_size(num_threads, work)));
        finished = accurate_passes(record, team, unlocked);
        // The sums are made only after a complete run, because an interrupted run leaves some band
        // sums unwritten.
        if (finished) {
            sum_bands(a, planes, height, width, taps, scales, bands);
        }
    }
    if (!finished) {
        return arguments.failure(__LINE__);
    }

    // For the maps, the view is released before ownership of the array passes to the caller. The
    // destructor then has a null reference to drop.
    if (with_maps) {
        a.mean_ssim.release();
        return a.mean_ssim_arr.release();
    }
    // `PyTuple_Pack` takes its own references to both arrays. The references owned by `a` are
    // still dropped by its destructor.
    PyObject* result = PyTuple_Pack(2, a.mean_ssim_arr.get(), a.mean_cs_arr.get());
    return result != nullptr ? result : arguments.failure(__LINE__);
}

PyObject* ssim_plane_means(const call_arguments& arguments) noexcept {
    return means_and_maps(arguments, arguments.int32(argument::scale_count),
                          arguments.int32(argument::num_threads), false);
}

PyObject* ssim_plane_maps(const call_arguments& arguments) noexcept {
    // `ssim_plane_maps` always runs at one scale: it has no `scale_count`, and it reads
    // `num_threads` through its own index, 7.
    return means_and_maps(arguments, 1, arguments.int32(map_argument::num_threads), true);
}

}  // namespace
}  // namespace morvane::structural
