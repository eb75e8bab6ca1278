// The accurate-kernels module: `ssim_plane_means`, per-plane means of the
// SSIM and contrast-structure maps computed in float64 on centred samples,
// at one scale or at every scale of MS-SSIM.
//
// This file is the interpreter boundary of the module: argument binding and
// checks, NumPy allocation, the passes with the interpreter lock released,
// the final sums and the module's identity. The parallel passes are in
// accurate_passes.cpp, the row kernels in kernels/. Traceback entries name
// the line of this file where the failing step stands.

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/conversions.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/structural/_kernel/accurate_passes.hpp"

namespace morvane::structural {
namespace {

// The line recorded in the module identity for a failure to import NumPy at module initialisation.
constexpr int numpy_import_line = __LINE__;
// The line that binding failures name: bind_and_convert returns it when bind_arguments fails.
constexpr int definition_line = __LINE__;

// Interned keyword names. Their order is the order of the bound slots, so bound[0] is planes1 and
// bound[7] is num_threads.
interned_name planes1_name("planes1");
interned_name planes2_name("planes2");
interned_name taps_name("taps");
interned_name c1_name("c1");
interned_name c2_name("c2");
interned_name scale_name("scale");
interned_name scales_name("scales");
interned_name num_threads_name("num_threads");
// Shared by the function identity and the module identity. The order must match the bound[i]
// indices used in bind_and_convert.
interned_name* const parameters[] = {&planes1_name, &planes2_name, &taps_name,
                                     &c1_name,      &c2_name,      &scale_name,
                                     &scales_name,  &num_threads_name};
// Must equal the length of `parameters`. It also sizes bound_arguments and the identity's
// parameter count.
constexpr Py_ssize_t parameter_count = 8;

// The sample types the planes may hold: their elements, types and sizes.
const element_type* const sample_elements[] = {
    &const_unsigned_char_element,  &const_signed_char_element, &const_unsigned_short_element,
    &const_short_element,          &const_float_element,       &const_double_element,
};
// The length of sample_elements, passed to acquire_strided so that it tries every entry.
constexpr std::size_t sample_element_count = 6;
// Parallel to sample_elements: the index that acquire_strided returns selects one entry of each
// table. A float32 view gives index 4, so sample_type::float32 and 4 bytes.
constexpr sample_type sample_types[] = {sample_type::uint8,   sample_type::int8,
                                        sample_type::uint16,  sample_type::int16,
                                        sample_type::float32, sample_type::float64};
// Bytes per sample, passed to the passes with the sample type.
constexpr std::int64_t sample_sizes[] = {1, 1, 2, 2, 4, 8};

// The converted arguments of one call: the bound objects, the three views and the scalars. Its
// destructor releases them whatever step failed.
struct ssim_plane_means_arguments {
    bound_arguments<parameter_count> bound;
    typed_view planes1;
    typed_view planes2;
    typed_view taps;
    // Indices into the sample tables, or negative when acquiring the view failed.
    int samples1 = 0;
    int samples2 = 0;
    double c1 = 0.0;
    double c2 = 0.0;
    double scale = 0.0;
    std::int32_t scales = 0;
    std::int32_t num_threads = 0;

    ~ssim_plane_means_arguments() { release(); }

    // Returns 0 on success, otherwise the source line of the failing step, for the traceback
    // entry.
    int bind_and_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

    // The bound objects are cleared before the views are released.
    void release() noexcept {
        bound.clear();
        planes1.release();
        planes2.release();
        taps.release();
    }
};

// Declared ahead of its definition because `identity` names it as a template argument.
PyObject* ssim_plane_means(const ssim_plane_means_arguments& arguments) noexcept;

constexpr char docstring[] =
    "ssim_plane_means(planes1, planes2, taps, c1, c2, scale, scales, num_threads)\n--\n\n"
    "Means of the SSIM and contrast-structure maps of aligned image planes.\n"
    "\n"
    "Every sample is multiplied by ``scale`` and centred on an offset of its\n"
    "plane before the local moments are formed in float64 under the separable\n"
    "window ``taps x taps`` in \"valid\" mode. With ``scales`` above 1 each\n"
    "further scale halves the previous one by 2 x 2 means (an odd last row or\n"
    "column paired with itself). The results agree with a float64 evaluation\n"
    "of the same definition to within 1e-6 for samples within a range of\n"
    "about 1 / scale, and are the same for every ``num_threads`` and\n"
    "instruction set.\n"
    "\n"
    ":param planes1: ``(N, H, W)`` planes of uint8, int8, uint16, int16,\n"
    "    float32 or float64 samples, any strides.\n"
    ":param planes2: Planes of the same shape and sample type.\n"
    ":param taps: Odd number of symmetric float64 window taps.\n"
    ":param c1: Luminance constant ``(k1 * L * scale) ** 2``.\n"
    ":param c2: Contrast constant ``(k2 * L * scale) ** 2``.\n"
    ":param scale: Power of two that brings the data range near 1.\n"
    ":param scales: Number of scales, at least 1.\n"
    ":param num_threads: Threads to compute with (0: the runtime's default).\n"
    ":return: A ``(mean_ssim, mean_cs)`` tuple of ``(scales, N)`` float64\n"
    "    arrays.\n"
    ":raises ValueError: If the planes differ in shape or sample type, the\n"
    "    taps are not odd in number and symmetric, ``scales`` is below 1, or a\n"
    "    plane is smaller than the window at the last scale.\n";

// The module's names, docstring and source path, its NumPy import line and its single function
// with that function's parameters and definition line; module_init builds the module from it.
const module_identity identity{
    "morvane.structural._kernel._accurate_kernels",
    "_accurate_kernels",
    "Compiled float64 kernel for the structural similarity metrics.",
    "morvane/structural/_kernel/_accurate_kernels.cpp",
    numpy_import_line,
    0,  // no __all__
    function_identity{"ssim_plane_means", docstring,
                      vector_call_entry<ssim_plane_means_arguments, ssim_plane_means>,
                      parameters, parameter_count, definition_line},
    parameters,
    static_cast<std::size_t>(parameter_count),
};

// Binds the positional and keyword arguments to slots, then acquires or converts them in parameter
// order. It stops at the first failure; a binding failure reports definition_line, and the others
// report their own line.
int ssim_plane_means_arguments::bind_and_convert(PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) noexcept {
    if (bind_arguments(identity.function, args, nargs, kwnames, bound.slots()) < 0) {
        return definition_line;
    }
    // Any strides are accepted. The returned value is the index of the matched element type.
    samples1 = planes1.acquire_strided(bound[0], sample_elements, sample_element_count, 3);
    if (samples1 < 0) {
        return __LINE__;
    }
    samples2 = planes2.acquire_strided(bound[1], sample_elements, sample_element_count, 3);
    if (samples2 < 0) {
        return __LINE__;
    }
    // The taps must be a readable 1-D float64 array; their count and symmetry are checked later.
    if (taps.acquire(bound[2], const_double_element, 1, view_access::read_only) < 0) {
        return __LINE__;
    }
    if (convert_double(bound[3], c1) < 0) {
        return __LINE__;
    }
    if (convert_double(bound[4], c2) < 0) {
        return __LINE__;
    }
    if (convert_double(bound[5], scale) < 0) {
        return __LINE__;
    }
    // No range is checked here: scales is checked in ssim_plane_means, and num_threads goes to the
    // team-size functions, where 0 means the runtime's default.
    if (convert_int32(bound[6], scales) < 0) {
        return __LINE__;
    }
    if (convert_int32(bound[7], num_threads) < 0) {
        return __LINE__;
    }
    return 0;
}

// The arrays a call makes and their views; on every exit the array
// references are dropped first, then the views released.
struct call_arrays {
    object_ref mean_ssim_arr, mean_cs_arr, block_sums_arr, halved_arr, scratch_arr;
    // The views are released after the array references, in the explicit order of the destructor.
    typed_view mean_ssim, mean_cs, block_sums, halved, scratch;

    call_arrays() noexcept = default;
    call_arrays(const call_arrays&) = delete;
    call_arrays& operator=(const call_arrays&) = delete;
    // Every array reference is reset before any view is released, and each in the order the arrays
    // are made.
    ~call_arrays() {
        for (object_ref* array :
             {&mean_ssim_arr, &mean_cs_arr, &block_sums_arr, &halved_arr, &scratch_arr}) {
            array->reset();
        }
        for (typed_view* view : {&mean_ssim, &mean_cs, &block_sums, &halved, &scratch}) {
            view->release();
        }
    }
};

// np.empty(extents, dtype=np.float64) and its writable view, checked to
// have the extents asked for.
int allocate_doubles(object_ref& array, typed_view& view,
                     std::initializer_list<std::int64_t> extents) noexcept {
    // If np.empty fails, the array is null and acquire is not tried. Either failure returns -1
    // with the exception set.
    array.reset(numpy::empty(extents, numpy::dtype::float64));
    if (!array || view.acquire(array.get(), double_element, static_cast<int>(extents.size()),
                               view_access::writable) < 0) {
        return -1;
    }
    return check_allocated_extents(view, extents);
}

// Sets the exception and returns the failure of the given line, so each check fits in one return.
PyObject* raise(PyObject* type, const char* message, int line) noexcept {
    PyErr_SetString(type, message);
    return function_failure(line);
}

// An even count, zero included, fails. Otherwise each tap is compared with its mirror: for {1, 2,
// 1}, only t[0] against t[2]. The negated == makes a NaN tap fail too.
bool symmetric_odd(const typed_view& taps) noexcept {
    const std::int64_t count = taps.shape[0];
    const double* t = taps.elements<const double>();
    if (count % 2 == 0) {
        return false;
    }
    for (std::int64_t j = 0; j < count / 2; ++j) {
        if (!(t[j] == t[count - 1 - j])) {
            return false;
        }
    }
    return true;
}

// Checks shapes, types, taps and scale sizes, allocates outputs and scratch, runs the passes
// unlocked, then reduces the block sums to means in a fixed order.
PyObject* ssim_plane_means(const ssim_plane_means_arguments& arguments) noexcept {
    const typed_view& planes1 = arguments.planes1;
    const typed_view& planes2 = arguments.planes2;
    const std::int64_t planes = planes1.shape[0];
    const std::int64_t height = planes1.shape[1];
    const std::int64_t width = planes1.shape[2];
    const std::int64_t taps = arguments.taps.shape[0];
    const std::int64_t scales = arguments.scales;

    if (planes2.shape[0] != planes || planes2.shape[1] != height || planes2.shape[2] != width) {
        PyErr_Format(PyExc_ValueError,
                     "planes1 and planes2 must have the same shape, got (%lld, %lld, %lld) vs "
                     "(%lld, %lld, %lld).",
                     static_cast<long long>(planes), static_cast<long long>(height),
                     static_cast<long long>(width), static_cast<long long>(planes2.shape[0]),
                     static_cast<long long>(planes2.shape[1]),
                     static_cast<long long>(planes2.shape[2]));
        return function_failure(__LINE__);
    }
    // Comparing the indices compares the element types, since both index the same table.
    if (arguments.samples1 != arguments.samples2) {
        return raise(PyExc_ValueError, "planes1 and planes2 must hold the same sample type.",
                     __LINE__);
    }
    if (!symmetric_odd(arguments.taps)) {
        return raise(PyExc_ValueError, "taps must be an odd number of symmetric taps.",
                     __LINE__);
    }
    // Checked first, so that scales - 1 below is never negative.
    if (scales < 1) {
        return raise(PyExc_ValueError, "scales must be at least 1.", __LINE__);
    }
    // Capping scales at 62 bounds the scale that side_at_scale is asked for (at most 61). The
    // window must fit the smallest, last scale. With halving by 2 x 2 means, height 100 gives 50,
    // 25, 13, 7 at scale 4, so 11 taps and 5 scales are refused.
    if (scales > 62 || side_at_scale(height, scales - 1) < taps ||
        side_at_scale(width, scales - 1) < taps) {
        PyErr_Format(PyExc_ValueError,
                     "Planes of size %lldx%lld are smaller than the %lldx%lld window at "
                     "scale %d.",
                     static_cast<long long>(height), static_cast<long long>(width),
                     static_cast<long long>(taps), static_cast<long long>(taps),
                     static_cast<int>(scales));
        return function_failure(__LINE__);
    }

    // The largest team that num_threads allows. Every per-thread scratch row is sized for this
    // many threads.
    const std::int64_t threads = max_team_size(arguments.num_threads);
    // The row blocks of the output map at scale 0, which has the most output rows of any scale.
    const std::int64_t blocks = blocks_of(height - taps + 1);
    // Planes that no memory holds (views with zero strides) could make the
    // scratch sizes wrap around 64 bits into a small, wrong allocation.
    const double side = static_cast<double>(std::max(height, width));
    // Formed in double, so the estimate cannot wrap. With 64 threads and a side of 2^27 it is
    // above 2^60 and is refused.
    const double largest_scratch =
        static_cast<double>(threads) * side * (side + 5.0 * static_cast<double>(taps));
    if (largest_scratch > 0x1p60) {
        PyErr_Format(PyExc_ValueError, "Planes of size %lldx%lld are too large.",
                     static_cast<long long>(height), static_cast<long long>(width));
        return function_failure(__LINE__);
    }
    // On every return from here, the destructor drops the arrays made so far.
    call_arrays a;
    if (allocate_doubles(a.mean_ssim_arr, a.mean_ssim, {scales, planes}) < 0) {
        return function_failure(__LINE__);
    }
    if (allocate_doubles(a.mean_cs_arr, a.mean_cs, {scales, planes}) < 0) {
        return function_failure(__LINE__);
    }
    // A pair of sums (SSIM, contrast-structure) per plane, scale and block. Scales with fewer
    // blocks use only the first entries.
    if (allocate_doubles(a.block_sums_arr, a.block_sums, {planes, scales, blocks, 2}) < 0) {
        return function_failure(__LINE__);
    }
    // One span of halved planes for each thread, over all scales.
    if (allocate_doubles(a.halved_arr, a.halved,
                         {threads * halved_plane_doubles(height, width, scales)}) < 0) {
        return function_failure(__LINE__);
    }
    // One row of per-thread scratch, its length set by the width and the tap count.
    if (allocate_doubles(a.scratch_arr, a.scratch,
                         {threads, thread_scratch_doubles(width, taps)}) < 0) {
        return function_failure(__LINE__);
    }

    // With no planes the passes are skipped, and the (scales, 0) arrays are returned empty.
    if (planes > 0) {
        interpreter_lock_released unlocked;
        // The record passes the taps' radius (taps / 2) and the doubled constants c1 and c2 to the
        // passes.
        const accurate_pass_record record{
            planes1,
            planes2,
            sample_types[arguments.samples1],
            sample_sizes[arguments.samples1],
            arguments.taps.elements<const double>(),
            taps / 2,
            planes,
            height,
            width,
            scales,
            arguments.scale,
            2.0 * arguments.c1,
            2.0 * arguments.c2,
            a.halved.elements<double>(),
            a.scratch,
            a.block_sums.elements<double>(),
        };
        // The work items bound the team: plane-blocks when there is one scale, otherwise blocks.
        const std::int64_t work = scales == 1 ? planes * blocks : blocks;
        // The team is capped at `threads`, so it never has more threads than the scratch has rows.
        accurate_passes(record, static_cast<int>(std::min<std::int64_t>(
                                    threads, loop_team_size(arguments.num_threads, work))));
        // Each map's sum: its block sums in block order.
        const double* block_sums = a.block_sums.elements<const double>();
        // Each sum adds the block sums in block order, one at a time, so the means do not depend
        // on the team.
        for (std::int64_t n = 0; n < planes; ++n) {
            for (std::int64_t s = 0; s < scales; ++s) {
                // The valid-mode size of the map at scale s; blocks_of(out_h) of the block sums
                // belong to it.
                const std::int64_t out_h = side_at_scale(height, s) - taps + 1;
                const std::int64_t out_w = side_at_scale(width, s) - taps + 1;
                const double* sums = block_sums + 2 * (n * scales + s) * blocks;
                double sum_ssim = 0.0;
                double sum_cs = 0.0;
                for (std::int64_t b = 0; b < blocks_of(out_h); ++b) {
                    sum_ssim = sum_ssim + sums[2 * b];
                    sum_cs = sum_cs + sums[2 * b + 1];
                }
                // Valid-mode pixels of the map; for 64 x 64 planes and 11 taps, 54 x 54 = 2916.
                const double pixels = static_cast<double>(out_h) * static_cast<double>(out_w);
                // The outputs are laid out (scales, planes), so entry s * planes + n holds scale s
                // of plane n.
                a.mean_ssim.elements<double>()[s * planes + n] = sum_ssim / pixels;
                a.mean_cs.elements<double>()[s * planes + n] = sum_cs / pixels;
            }
        }
    }

    // PyTuple_Pack takes its own references; the destructor of `a` then drops the call's own.
    PyObject* result = PyTuple_Pack(2, a.mean_ssim_arr.get(), a.mean_cs_arr.get());
    return result != nullptr ? result : function_failure(__LINE__);
}

}  // namespace
}  // namespace morvane::structural

// The init entry's name must match the module name _accurate_kernels for the import to find it.
PyMODINIT_FUNC PyInit__accurate_kernels() {
    return morvane::module_init(morvane::structural::identity);
}
