// `squared_error_sums` of the module morvane._kernels: per image pair the sum
// of squared differences of two aligned batches of images of any real sample
// type, read where they lie.
//
// This file is the function's interpreter boundary: its parameters, checks,
// NumPy allocation and the loop run with the interpreter lock released. The
// parallel loop is in error_loop.cpp, the sample kernels in kernels/.
// Traceback entries name the line of this file where the failing step stands.

#include <Python.h>

#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/pixelwise/_kernel/error_loop.hpp"

namespace morvane::pixelwise {
namespace {

// The element types of the samples, in the order of sample_type.
constexpr const element_type* sample_elements[] = {
    &const_unsigned_char_element,      &const_signed_char_element,
    &const_unsigned_short_element,     &const_short_element,
    &const_unsigned_int_element,       &const_int_element,
    &const_unsigned_long_long_element, &const_long_long_element,
    &const_float_element,              &const_double_element,
};

// The parameters, in order.
namespace argument {
// Indices of the parameters. view(), choice(), float64() and int32() are asked with these, so the
// order must match the `parameters` array below.
enum : int { images1, images2, unit_scale, num_threads };
}
// Both batches are 3-D strided views whose element type may be any entry of sample_elements.
// choice() later returns the index of the matched entry, and that index is cast to sample_type for
// the loop. Each entry records the line that a binding failure of that parameter names.
parameter parameters[] = {
    strided_view_parameter("images1", sample_elements, 3, __LINE__),
    strided_view_parameter("images2", sample_elements, 3, __LINE__),
    scalar_parameter("unit_scale", conversion::float64, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};

// Declared ahead of its definition because squared_error_sums_function names it as a template
// argument of vector_call_entry.
PyObject* squared_error_sums(const call_arguments& arguments) noexcept;

// The line after this one, where the docstring starts, is the line that the function identity
// records.
constexpr int definition_line = __LINE__ + 1;
constexpr char docstring[] =
    "squared_error_sums(images1, images2, unit_scale, num_threads)\n--\n\n"
    "Sum of squared differences of each image pair of two aligned batches.\n"
    "\n"
    ":param images1: ``(N, R, C)`` array of N images of R rows of C samples,\n"
    "    of any real type of 8 to 64 bits, with any strides that are whole\n"
    "    numbers of samples (sliced, transposed and broadcast arrays are read\n"
    "    in place).\n"
    ":param images2: An array of the same shape and type.\n"
    ":param unit_scale: Factor of every difference, a float: the samples'\n"
    "    unit of measurement.\n"
    ":param num_threads: Threads to compute with, at least 1.\n"
    ":return: The ``(N,)`` float64 array of the sums over each image pair of\n"
    "    ``(unit_scale * (images1 - images2))**2``. Integer samples of up to\n"
    "    32 bits are summed exactly, then rounded once and multiplied by\n"
    "    ``unit_scale**2``; floats and 64-bit integers are summed in float64,\n"
    "    block by block. The result does not depend on the thread count.\n"
    ":raises ValueError: If the images differ in shape or type or\n"
    "    ``num_threads`` is not positive.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the sums are computed, which stops within a small part of a second.\n";

}  // namespace

// Declared extern, so the identity has external linkage and can be named outside this translation
// unit.
extern const function_identity squared_error_sums_function{
    "squared_error_sums", docstring,
    vector_call_entry<squared_error_sums_function, squared_error_sums>, parameters,
    "morvane/pixelwise/_kernel/squared_error_sums.cpp", definition_line};

namespace {

// Each extent is cast to long long to match the %lld conversions of PyErr_Format.
void raise_shape_mismatch(const typed_view& images1, const typed_view& images2) noexcept {
    const auto extent = [](const typed_view& view, int axis) {
        return static_cast<long long>(view.shape[axis]);
    };
    PyErr_Format(PyExc_ValueError,
                 "Images must have one shape, got (%lld, %lld, %lld) and (%lld, %lld, %lld).",
                 extent(images1, 0), extent(images1, 1), extent(images1, 2), extent(images2, 0),
                 extent(images2, 1), extent(images2, 2));
}

// Checks the shapes, the sample types and the 64-bit counts, then allocates the scratch and result
// arrays. It runs the loop with the lock released and returns the (N,) sums. Every failure returns
// through arguments.failure with the line of its step.
PyObject* squared_error_sums(const call_arguments& arguments) noexcept {
    const typed_view& images1 = arguments.view(argument::images1);
    const typed_view& images2 = arguments.view(argument::images2);
    const int type1 = arguments.choice(argument::images1);
    const int type2 = arguments.choice(argument::images2);
    // All three extents must agree: N pairs the images, and R and C pair their samples.
    for (int d = 0; d < 3; ++d) {
        if (images1.shape[d] != images2.shape[d]) {
            raise_shape_mismatch(images1, images2);
            return arguments.failure(__LINE__);
        }
    }
    // Both choices index sample_elements, so the message names each batch's type from the same
    // table.
    if (type1 != type2) {
        PyErr_Format(PyExc_ValueError, "Images must have one sample type, got '%s' and '%s'.",
                     sample_elements[type1]->name, sample_elements[type2]->name);
        return arguments.failure(__LINE__);
    }
    const std::int64_t images = images1.shape[0];
    // samples is R * C, and items is N times the blocks of one image. A broadcast (2, 2^32, 2^32)
    // array needs no memory, yet R * C = 2^64 leaves 64 bits and is refused.
    std::int64_t samples, items;
    // Broadcast arrays can have extents whose products leave 64 bits.
    if (__builtin_mul_overflow(images1.shape[1], images1.shape[2], &samples) ||
        __builtin_mul_overflow(images, blocks_of(samples), &items)) {
        PyErr_SetString(PyExc_OverflowError,
                        "Images have more samples than a 64-bit count holds.");
        return arguments.failure(__LINE__);
    }
    // Recomputed here. The check above has already formed this value without overflow.
    const std::int64_t blocks = blocks_of(samples);

    // Released in this order on every exit: the array references, then their views.
    typed_view partials;
    typed_view sums;
    // Declared after the views, so destruction in reverse order drops the references first.
    object_ref partials_arr;
    object_ref sums_arr;
    // The scratch holds one row of partial_slot_bytes bytes, as int64, for each work item (image
    // and block).
    partials_arr.reset(numpy::empty({items, partial_slot_bytes / 8}, numpy::dtype::int64));
    if (!partials_arr) {
        return arguments.failure(__LINE__);
    }
    sums_arr.reset(numpy::empty({images}, numpy::dtype::float64));
    if (!sums_arr) {
        return arguments.failure(__LINE__);
    }
    // Both views are acquired writable. check_allocated_extents confirms that the new arrays have
    // the extents asked for.
    if (partials.acquire(partials_arr.get(), long_long_element, 2, view_access::writable) < 0 ||
        check_allocated_extents(partials, {items, partial_slot_bytes / 8}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (sums.acquire(sums_arr.get(), double_element, 1, view_access::writable) < 0 ||
        check_allocated_extents(sums, {images}) < 0) {
        return arguments.failure(__LINE__);
    }

    bool finished;
    {
        // Releasing the lock lets other Python threads run during the sums. The guard is also
        // handed to run_error_loop, which returns false when it ended early.
        interpreter_lock_released unlocked;
        const error_loop_inputs inputs{static_cast<sample_type>(type1),
                                       images1,
                                       images2,
                                       arguments.float64(argument::unit_scale),
                                       blocks,
                                       partials,
                                       sums};
        // num_threads was converted as a thread count, at least 1 per the docstring.
        finished = run_error_loop(inputs, arguments.int32(argument::num_threads), unlocked);
    }
    // An early end leaves the sums incomplete, so the call fails and both arrays are dropped on
    // the way out.
    if (!finished) {
        return arguments.failure(__LINE__);
    }
    // The views are released before the array is handed back. sums_arr.release() passes its
    // reference to the caller, and partials_arr drops the scratch at scope exit.
    partials.release();
    sums.release();
    return sums_arr.release();
}

}  // namespace
}  // namespace morvane::pixelwise
