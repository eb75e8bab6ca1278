// The difference-kernel module: `ssd_matrix`, the exact N x M matrix of
// summed squared differences between two batches of 8-bit images.
//
// This file is the interpreter boundary of the module: argument binding and
// checks, NumPy allocation and the module's identity. The parallel loop is in
// block_loop.cpp, the pixel kernels in kernels/.

#include <Python.h>

#include <cstdint>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/interpreter/value_error.hpp"
#include "morvane/pixelwise/_kernel/block_loop.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"

namespace morvane::pixelwise {
namespace {

// Source lines that traceback entries name, one per failing step.
enum source_line : int {
    line_all = 14,
    line_numpy_import = 10,
    line_binding = 22,
    line_flat1 = 23,
    line_flat2 = 24,
    line_num_threads = 25,
    line_pixel_count_check = 44,
    line_pixel_count_message = 45,
    line_team_size_check = 49,
    line_empty_problem = 51,
    line_partials_allocation = 55,
    line_partials_view = 56,
    line_reduction = 76,
};

// The parameters, in order; num_threads is checked after the pixel counts.
namespace argument {
// These indices pick the arguments in `ssd_matrix` and must follow the order of `parameters`
// below; reordering one without the other would read the wrong argument.
enum : int { flat1, flat2, num_threads };
}
// Both batches are bound as two-dimensional views of const unsigned bytes, and num_threads as a
// 32-bit integer; each entry carries the source line its binding failure reports.
parameter parameters[] = {
    typed_view_parameter("flat1", const_unsigned_char_element, 2, line_flat1),
    typed_view_parameter("flat2", const_unsigned_char_element, 2, line_flat2),
    scalar_parameter("num_threads", conversion::int32, line_num_threads),
};

// Declared ahead because `ssd_matrix_function` names it as a template argument before its body
// appears.
PyObject* ssd_matrix(const call_arguments& arguments) noexcept;

// The first line, followed by "--" and a blank line, is CPython's text-signature form, so the
// function's signature can be read from its docstring.
constexpr char docstring[] =
    "ssd_matrix(flat1, flat2, num_threads)\n--\n\n"
    "\n"
    "    Compute the pairwise summed-squared-difference matrix of two batches.\n"
    "\n"
    "    :param flat1: First batch flattened to a C-contiguous ``(N, P)``\n"
    "        ``uint8`` array.\n"
    "    :param flat2: Second batch flattened to a C-contiguous ``(M, P)``\n"
    "        ``uint8`` array.\n"
    "    :param num_threads: OpenMP team size used for the block loop.\n"
    "    :return: The ``(N, M)`` ``int64`` matrix of summed squared pixel\n"
    "        differences.\n"
    "    :raises ValueError: If the batches differ in pixel count or\n"
    "        ``num_threads`` is not positive.\n"
    "    ";

constexpr char source_path[] = "morvane/pixelwise/_kernel/_difference_kernel.cpp";

const function_identity ssd_matrix_function{
    "ssd_matrix", docstring, vector_call_entry<ssd_matrix_function, ssd_matrix>, parameters,
    source_path, line_binding};
const function_identity* const functions[] = {&ssd_matrix_function};

const module_identity identity{
    "morvane.pixelwise._kernel._difference_kernel",
    "_difference_kernel",
    "\nCompiled kernel for the pixel-wise PSNR metric.",
    source_path,
    line_numpy_import,
    line_all,
    functions,
};

// The partial sums number N * M * blocks; an overflowing count would make an
// undersized array that the loop writes past.
bool work_count_fits(std::int64_t count1, std::int64_t count2, std::int64_t blocks) noexcept {
    // Both products are checked, not just N * M: with count1 = count2 = 2^31 the pairs number
    // 2^62, which fits, but two blocks give 2^63, which does not fit in a signed 64-bit count.
    std::int64_t pairs, work_count;
    return !__builtin_mul_overflow(count1, count2, &pairs) &&
           !__builtin_mul_overflow(pairs, blocks, &work_count);
}

PyObject* ssd_matrix(const call_arguments& arguments) noexcept {
    const typed_view& flat1 = arguments.view(argument::flat1);
    const typed_view& flat2 = arguments.view(argument::flat2);
    const std::int32_t num_threads = arguments.int32(argument::num_threads);

    // When the message itself cannot be built, Python's own error from PyUnicode_FromFormat is
    // left standing and a separate source line is reported.
    if (flat1.shape[1] != flat2.shape[1]) {
        object_ref message(
            PyUnicode_FromFormat("Batches must share the pixel count, got %lld and %lld.",
                                 static_cast<long long>(flat1.shape[1]),
                                 static_cast<long long>(flat2.shape[1])));
        if (!message) {
            return arguments.failure(line_pixel_count_message);
        }
        raise_value_error(message.get());
        return arguments.failure(line_pixel_count_check);
    }
    // If formatting fails here, the formatting error stands instead of the ValueError, under the
    // same source line.
    if (num_threads < 1) {
        object_ref message(
            PyUnicode_FromFormat("num_threads must be positive, got %d.", num_threads));
        if (message) {
            raise_value_error(message.get());
        }
        return arguments.failure(line_team_size_check);
    }
    const std::int64_t count1 = flat1.shape[0];
    const std::int64_t count2 = flat2.shape[0];
    const std::int64_t pixels = flat1.shape[1];

    // Any zero dimension gives an all-zero (count1, count2) int64 matrix, for example (0, 5), or
    // (3, 4) when there are no pixels. The block loop never runs with zero blocks or zero pairs.
    if (count1 == 0 || count2 == 0 || pixels == 0) {
        object_ref shape(Py_BuildValue("(LL)", static_cast<long long>(count1),
                                       static_cast<long long>(count2)));
        PyObject* zeros = shape ? numpy::zeros(shape.get(), numpy::dtype::int64) : nullptr;
        return zeros != nullptr ? zeros : arguments.failure(line_empty_problem);
    }

    // Ceiling division: with block size B, pixels = 2B + 1 gives three blocks, the last holding
    // one pixel.
    const std::int64_t blocks = (pixels + block_pixels - 1) / block_pixels;
    if (!work_count_fits(count1, count2, blocks)) {
        PyErr_Format(PyExc_OverflowError,
                     "The difference matrix of %lld x %lld images of %lld pixels is too "
                     "large: %lld x %lld x %lld block sums overflow a 64-bit count.",
                     static_cast<long long>(count1), static_cast<long long>(count2),
                     static_cast<long long>(pixels), static_cast<long long>(count1),
                     static_cast<long long>(count2), static_cast<long long>(blocks));
        return arguments.failure(line_partials_allocation);
    }
    // Cannot overflow: work_count_fits has already checked this product.
    const std::int64_t work_items = count1 * count2;

    // Released in this order on every exit: the array reference, then its view.
    typed_view partials;
    object_ref partials_arr;
    {
        // The shape tuple lives only in this block and is released once the array is made.
        object_ref shape(Py_BuildValue("(LL)", static_cast<long long>(work_items),
                                       static_cast<long long>(blocks)));
        if (!shape) {
            return arguments.failure(line_partials_allocation);
        }
        partials_arr.reset(numpy::empty(shape.get(), numpy::dtype::int64));
        if (!partials_arr) {
            return arguments.failure(line_partials_allocation);
        }
    }
    // The extents check confirms the array is (work_items, blocks) before the loop writes into it
    // without bounds checks.
    if (partials.acquire(partials_arr.get(), long_long_element, 2, view_access::writable) < 0 ||
        check_allocated_extents(partials, {work_items, blocks}) < 0) {
        return arguments.failure(line_partials_view);
    }

    {
        // The interpreter lock stays released only for this block, while the loop reads the views.
        // It is taken back before numpy::sum_and_reshape, which calls into NumPy.
        interpreter_lock_released unlocked;
        const block_loop_inputs inputs{flat1, flat2, count1, count2, pixels, blocks, partials};
        run_block_loop(inputs, num_threads);
    }

    // Reduces each pair's block sums into the (count1, count2) int64 matrix that the docstring
    // promises.
    PyObject* matrix = numpy::sum_and_reshape(partials_arr.get(), 1, count1, count2);
    return matrix != nullptr ? matrix : arguments.failure(line_reduction);
}

}  // namespace
}  // namespace morvane::pixelwise

// CPython finds the initialiser by the name PyInit_ plus the module's last name component, here
// "_difference_kernel", so renaming the module means renaming this function.
PyMODINIT_FUNC PyInit__difference_kernel() {
    return morvane::module_init(morvane::pixelwise::identity);
}
