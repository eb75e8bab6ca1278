// The error-kernels module: `squared_error_sums`, per image pair the sum of
// squared differences of two aligned batches of images of any real sample
// type, read where they lie.
//
// This file is the interpreter boundary of the module: argument binding and
// checks, NumPy allocation and the module's identity. The parallel loop is in
// error_loop.cpp, the sample kernels in kernels/. Traceback entries name the
// line of the step that failed, here taken with __LINE__.

#include <Python.h>

#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/conversions.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/interpreter/value_error.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/pixelwise/_kernel/error_loop.hpp"

namespace morvane::pixelwise {
namespace {

// Line numbers passed to the module identity for the traceback entries of the execute step's
// bindings. Each takes the line it is declared on.
constexpr int line_numpy_import = __LINE__;  // the execute step binds np
constexpr int line_all = __LINE__;           // and __all__

// The order of this array is the binding order, so bound[0] to bound[3] in bind_and_convert are
// images1, images2, scale and num_threads. The count 4 given to identity has to match it.
interned_name images1_name("images1");
interned_name images2_name("images2");
interned_name scale_name("scale");
interned_name num_threads_name("num_threads");
interned_name* const parameters[] = {&images1_name, &images2_name, &scale_name,
                                     &num_threads_name};

// The element types of the samples, in the order of sample_type.
const element_type* const sample_elements[] = {
    &const_unsigned_char_element, &const_signed_char_element,
    &const_unsigned_short_element, &const_short_element,
    &const_unsigned_int_element,  &const_int_element,
    &const_unsigned_long_long_element, &const_long_long_element,
    &const_float_element,         &const_double_element,
};
// The index that acquire_strided returns into this table is kept as type1 or type2 and later cast
// to sample_type. Reordering the table would therefore send samples to the wrong kernel.
constexpr std::size_t sample_element_count = sizeof sample_elements / sizeof sample_elements[0];

// Owns one call's bound argument references and the read views over both image batches. The
// destructor's release drops them on every exit, including after a failed bind_and_convert.
struct squared_error_sums_arguments {
    bound_arguments<4> bound;
    typed_view images1;
    typed_view images2;
    // An index into sample_elements; acquire_strided returns a negative value on failure.
    int type1 = 0;
    int type2 = 0;
    double scale = 0.0;
    std::int32_t num_threads = 0;

    ~squared_error_sums_arguments() { release(); }

    int bind_and_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

    void release() noexcept {
        bound.clear();
        images1.release();
        images2.release();
    }
};

PyObject* squared_error_sums(const squared_error_sums_arguments& arguments) noexcept;

constexpr int line_definition = __LINE__ + 1;
constexpr char docstring[] =
    "squared_error_sums(images1, images2, scale, num_threads)\n--\n\n"
    "Sum of squared differences of each image pair of two aligned batches.\n"
    "\n"
    ":param images1: ``(N, R, C)`` array of N images of R rows of C samples,\n"
    "    of any real type of 8 to 64 bits, with any strides that are whole\n"
    "    numbers of samples (sliced, transposed and broadcast arrays are read\n"
    "    in place).\n"
    ":param images2: An array of the same shape and type.\n"
    ":param scale: Factor of every difference, a float.\n"
    ":param num_threads: Threads to compute with.\n"
    ":return: The ``(N,)`` float64 array of the sums over each image pair of\n"
    "    ``(scale * (images1 - images2))**2``. Integer samples of up to 32 bits\n"
    "    are summed exactly, then rounded once and multiplied by ``scale**2``;\n"
    "    floats and 64-bit integers are summed in float64, block by block.\n"
    "    The result does not depend on the thread count.\n"
    ":raises ValueError: If the images differ in shape or type or\n"
    "    ``num_threads`` is not positive.\n";

const module_identity identity{
    "morvane.pixelwise._kernel._error_kernels",
    "_error_kernels",
    "Compiled kernel for PSNR of aligned image pairs.",
    "morvane/pixelwise/_kernel/_error_kernels.cpp",
    line_numpy_import,
    line_all,
    function_identity{"squared_error_sums", docstring,
                      vector_call_entry<squared_error_sums_arguments, squared_error_sums>,
                      parameters, 4, line_definition},
    parameters,
    4,
};

// Binds and converts in parameter order. It returns 0, or the line of the step that failed, for
// the traceback entry. A binding failure reports line_definition, so the entry points at the
// docstring. Each step returns before the next one runs, so fields after a failed step keep their
// defaults.
int squared_error_sums_arguments::bind_and_convert(PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) noexcept {
    if (bind_arguments(identity.function, args, nargs, kwnames, bound.slots()) < 0) {
        return line_definition;
    }
    // Rank 3 with any of the ten element types; the view is taken where the array lies. Whether
    // the two batches agree in shape and type is checked later, in squared_error_sums.
    type1 = images1.acquire_strided(bound[0], sample_elements, sample_element_count, 3);
    if (type1 < 0) {
        return __LINE__;
    }
    type2 = images2.acquire_strided(bound[1], sample_elements, sample_element_count, 3);
    if (type2 < 0) {
        return __LINE__;
    }
    // Only conversion happens here; whether num_threads is positive is checked in
    // squared_error_sums.
    if (convert_double(bound[2], scale) < 0) {
        return __LINE__;
    }
    if (convert_int32(bound[3], num_threads) < 0) {
        return __LINE__;
    }
    return 0;
}

// Prints both shapes in full so the differing axis shows, e.g. (4, 32, 32) and (4, 32, 31).
void raise_shape_mismatch(const typed_view& images1, const typed_view& images2) noexcept {
    const auto extent = [](const typed_view& view, int axis) {
        return static_cast<long long>(view.shape[axis]);
    };
    PyErr_Format(PyExc_ValueError,
                 "Images must have one shape, got (%lld, %lld, %lld) and (%lld, %lld, %lld).",
                 extent(images1, 0), extent(images1, 1), extent(images1, 2), extent(images2, 0),
                 extent(images2, 1), extent(images2, 2));
}

// Checks shapes, types and the thread count, then sizes and allocates the sums and a scratch array
// of per-block partials. It runs the loop with the interpreter lock released and hands the sums
// array to the caller. Each failure returns function_failure with the line of its step.
PyObject* squared_error_sums(const squared_error_sums_arguments& arguments) noexcept {
    const typed_view& images1 = arguments.images1;
    const typed_view& images2 = arguments.images2;
    for (int d = 0; d < 3; ++d) {
        if (images1.shape[d] != images2.shape[d]) {
            raise_shape_mismatch(images1, images2);
            return function_failure(__LINE__);
        }
    }
    // Both indices are non-negative here because bind_and_convert returned on any negative one, so
    // the lookups for the message stay in range.
    if (arguments.type1 != arguments.type2) {
        PyErr_Format(PyExc_ValueError, "Images must have one sample type, got '%s' and '%s'.",
                     sample_elements[arguments.type1]->name,
                     sample_elements[arguments.type2]->name);
        return function_failure(__LINE__);
    }
    if (arguments.num_threads < 1) {
        PyErr_Format(PyExc_ValueError, "num_threads must be positive, got %d.",
                     arguments.num_threads);
        return function_failure(__LINE__);
    }
    const std::int64_t images = images1.shape[0];
    // samples is R * C per image, and items is the number of partial rows, N times the blocks of
    // one image. Both products are checked before any allocation; e.g. a broadcast shape (1,
    // 2**40, 2**30) overflows the first.
    std::int64_t samples, items;
    // Broadcast arrays can have extents whose products leave 64 bits.
    if (__builtin_mul_overflow(images1.shape[1], images1.shape[2], &samples) ||
        __builtin_mul_overflow(images, blocks_of(samples), &items)) {
        PyErr_SetString(PyExc_OverflowError,
                        "Images have more samples than a 64-bit count holds.");
        return function_failure(__LINE__);
    }
    // Recomputed only after the checked product succeeded, so it equals the factor used in items.
    const std::int64_t blocks = blocks_of(samples);

    // Released in this order on every exit: the array references, then their views.
    typed_view partials;
    typed_view sums;
    // Declared after the views, so reverse destruction drops these references before the views are
    // released.
    object_ref partials_arr;
    object_ref sums_arr;
    // One row per (image, block) item, each partial_slot_bytes wide in int64 words, so either sum
    // type fits a row. np.empty suffices because the loop writes every row before reading it.
    partials_arr.reset(numpy::empty({items, partial_slot_bytes / 8}, numpy::dtype::int64));
    if (!partials_arr) {
        return function_failure(__LINE__);
    }
    sums_arr.reset(numpy::empty({images}, numpy::dtype::float64));
    if (!sums_arr) {
        return function_failure(__LINE__);
    }
    // The writable views check that the new arrays have the requested element type and rank.
    // check_allocated_extents also checks their extents before the loop indexes into them.
    if (partials.acquire(partials_arr.get(), long_long_element, 2, view_access::writable) < 0 ||
        check_allocated_extents(partials, {items, partial_slot_bytes / 8}) < 0) {
        return function_failure(__LINE__);
    }
    if (sums.acquire(sums_arr.get(), double_element, 1, view_access::writable) < 0 ||
        check_allocated_extents(sums, {images}) < 0) {
        return function_failure(__LINE__);
    }

    {
        // Only the loop runs without the lock. The inputs hold views of plain memory, so no Python
        // object is touched until the lock is taken back at the end of this scope.
        interpreter_lock_released unlocked;
        const error_loop_inputs inputs{static_cast<sample_type>(arguments.type1),
                                       images1,
                                       images2,
                                       arguments.scale,
                                       blocks,
                                       partials,
                                       sums};
        run_error_loop(inputs, arguments.num_threads);
    }
    // Views are released before the sums reference is handed to the caller. partials_arr is
    // dropped by its destructor on return.
    partials.release();
    sums.release();
    return sums_arr.release();
}

}  // namespace
}  // namespace morvane::pixelwise

// Import entry point; module_init builds the module from identity.
PyMODINIT_FUNC PyInit__error_kernels() {
    return morvane::module_init(morvane::pixelwise::identity);
}
