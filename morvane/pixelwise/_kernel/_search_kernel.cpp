// The search-kernel module: `nearest_candidates`, for each image of a batch
// its k best candidates of another batch (or of its own) by summed squared
// difference, from the exact sums of every pair without a matrix of them.
//
// This file is the interpreter boundary of the module: argument binding and
// checks, NumPy allocation and the module's identity. The parallel loop is in
// nearest_loop.cpp, the pixel kernels in kernels/. Traceback entries name the
// line of the step that failed, here taken with __LINE__.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/conversions.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/pixelwise/_kernel/nearest_loop.hpp"

namespace morvane::pixelwise {
namespace {

// Line numbers passed to the module identity for the traceback entries of the execute step's
// bindings. Each takes the line it is declared on.
constexpr int line_numpy_import = __LINE__;  // the execute step binds np
constexpr int line_all = __LINE__;           // and __all__

interned_name rows1_name("rows1");
interned_name rows2_name("rows2");
interned_name k_name("k");
interned_name both_sides_name("both_sides");
interned_name num_threads_name("num_threads");
// The order of this array is the binding order, so bound[0] to bound[4] are rows1, rows2, k,
// both_sides and num_threads. The count 5 in identity has to match it.
interned_name* const parameters[] = {&rows1_name, &rows2_name, &k_name, &both_sides_name,
                                     &num_threads_name};

// Owns one call's bound references and views. rows2 is acquired only when a second batch is given;
// otherwise it stays empty and rows1 serves on both sides.
struct nearest_candidates_arguments {
    bound_arguments<5> bound;
    typed_view rows1;
    typed_view rows2;
    bool self_search = false;
    std::int32_t k = 0;
    // Stays false in a self search even when the caller passes true.
    bool both_sides = false;
    std::int32_t num_threads = 0;

    ~nearest_candidates_arguments() { release(); }

    int bind_and_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

    void release() noexcept {
        bound.clear();
        rows1.release();
        rows2.release();
    }
};

PyObject* nearest_candidates(const nearest_candidates_arguments& arguments) noexcept;

constexpr int line_definition = __LINE__ + 1;
constexpr char docstring[] =
    "nearest_candidates(rows1, rows2, k, both_sides, num_threads)\n--\n\n"
    "For each image of a batch, its k best candidates of another by summed\n"
    "squared difference (SSD).\n"
    "\n"
    ":param rows1: C-contiguous ``(N, P)`` uint8 array, an image per row.\n"
    ":param rows2: C-contiguous ``(M, P)`` uint8 array, or None to search\n"
    "    rows1 among itself, where each image's pairs with the others are\n"
    "    summed once and no image is its own candidate.\n"
    ":param k: Candidates to keep per image, at least 1.\n"
    ":param both_sides: Also the candidates of each row of rows2 among rows1\n"
    "    (ignored when rows2 is None).\n"
    ":param num_threads: Threads to compute with.\n"
    ":return: ``(ssd1, index1, ssd2, index2)``: ``(N, k)`` int64 arrays of the\n"
    "    exact SSDs of each row's candidates, ascending, and their row\n"
    "    indices, a lower index first among equal SSDs; ssd2 and index2 the\n"
    "    same ``(M, k)`` for rows2 with both_sides, otherwise None. Slots\n"
    "    beyond a row's candidates hold 2**63 - 1 in both arrays.\n"
    ":raises ValueError: If the batches differ in pixel count, or k or\n"
    "    ``num_threads`` is not positive.\n";

const module_identity identity{
    "morvane.pixelwise._kernel._search_kernel",
    "_search_kernel",
    "Compiled nearest-match search by summed squared difference.",
    "morvane/pixelwise/_kernel/_search_kernel.cpp",
    line_numpy_import,
    line_all,
    function_identity{"nearest_candidates", docstring,
                      vector_call_entry<nearest_candidates_arguments, nearest_candidates>,
                      parameters, 5, line_definition},
    parameters,
    5,
};

// Binds and converts in parameter order. It returns 0, or the line of the failed step, with
// line_definition for a binding failure. Later steps are not reached once one fails.
int nearest_candidates_arguments::bind_and_convert(PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) noexcept {
    if (bind_arguments(identity.function, args, nargs, kwnames, bound.slots()) < 0) {
        return line_definition;
    }
    // When rows1 is None, the acquire is skipped and no error is set, so the TypeError below is
    // raised. When acquire itself fails, its own error is kept instead.
    if (bound[0] == Py_None ||
        rows1.acquire(bound[0], const_unsigned_char_element, 2, view_access::read_only) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "rows1 must be a (N, P) uint8 array, not None.");
        }
        return __LINE__;
    }
    // None for rows2 selects the self search. rows2 is not acquired then, and nearest_candidates
    // uses rows1 in its place.
    self_search = bound[1] == Py_None;
    if (!self_search &&
        rows2.acquire(bound[1], const_unsigned_char_element, 2, view_access::read_only) < 0) {
        return __LINE__;
    }
    if (convert_int32(bound[2], k) < 0) {
        return __LINE__;
    }
    // Accepts any object by its truth value; -1 means evaluating it raised.
    const int truth = PyObject_IsTrue(bound[3]);
    if (truth < 0) {
        return __LINE__;
    }
    both_sides = truth == 1 && !self_search;
    if (convert_int32(bound[4], num_threads) < 0) {
        return __LINE__;
    }
    return 0;
}

// An int64 array made here and the writable view the loop writes it through;
// the reference is dropped before the view is released.
struct int64_array {
    typed_view view;
    object_ref array;

    // Allocates an uninitialised int64 array with these extents and takes a writable view of rank
    // equal to their number. On failure, whatever was made is dropped by the members' destructors.
    int make(std::initializer_list<std::int64_t> extents) noexcept {
        array.reset(numpy::empty(extents, numpy::dtype::int64));
        if (!array) {
            return -1;
        }
        const int rank = static_cast<int>(extents.size());
        if (view.acquire(array.get(), long_long_element, rank, view_access::writable) < 0 ||
            check_allocated_extents(view, extents) < 0) {
            return -1;
        }
        return 0;
    }

    // The array for the caller, or None when it was never made.
    PyObject* result() noexcept {
        // The view is released first because the array reference is handed away next. An array
        // never made yields a new reference to None, which is what ssd2 and index2 are without
        // both_sides.
        view.release();
        return array ? array.release() : Py_NewRef(Py_None);
    }
};

// Checks the arguments and sizes every output, then allocates the result arrays and, when needed,
// the per-thread lists. It runs the search loop without the interpreter lock and packs the four
// results into a tuple.
PyObject* nearest_candidates(const nearest_candidates_arguments& arguments) noexcept {
    const typed_view& rows1 = arguments.rows1;
    // In a self search, rows2 aliases rows1, so count2 equals count1 and the pixel check below
    // always passes.
    const typed_view& rows2 = arguments.self_search ? arguments.rows1 : arguments.rows2;
    if (rows1.shape[1] != rows2.shape[1]) {
        PyErr_Format(PyExc_ValueError, "Batches must share the pixel count, got %lld and %lld.",
                     static_cast<long long>(rows1.shape[1]),
                     static_cast<long long>(rows2.shape[1]));
        return function_failure(__LINE__);
    }
    if (arguments.k < 1) {
        PyErr_Format(PyExc_ValueError, "k must be at least 1, got %d.", arguments.k);
        return function_failure(__LINE__);
    }
    if (arguments.num_threads < 1) {
        PyErr_Format(PyExc_ValueError, "num_threads must be positive, got %d.",
                     arguments.num_threads);
        return function_failure(__LINE__);
    }
    const std::int64_t count1 = rows1.shape[0];
    const std::int64_t count2 = rows2.shape[0];
    const std::int64_t k = arguments.k;
    // Only a self search or both_sides allocates the per-thread lists, one (count2, k) slab for
    // each of up to team_size threads.
    const bool mirrored = arguments.self_search || arguments.both_sides;
    // The per-thread arrays are sized for the largest team that max_team_size allows for this
    // request.
    const int team_size = max_team_size(arguments.num_threads);
    std::int64_t slots1, slots2, thread_slots;
    // Covers every allocated extent product: N*k, M*k and team*M*k. For example, N = 2**62 with k
    // = 4 overflows the first.
    if (__builtin_mul_overflow(count1, k, &slots1) ||
        __builtin_mul_overflow(count2, k, &slots2) ||
        __builtin_mul_overflow(slots2, std::int64_t{team_size}, &thread_slots)) {
        PyErr_SetString(PyExc_OverflowError,
                        "The candidate lists hold more slots than a 64-bit count.");
        return function_failure(__LINE__);
    }

    // Arrays never made stay empty; result() turns them into None, and the destructors ignore
    // them.
    int64_array ssd1, index1, ssd2, index2, thread_ssd, thread_index;
    if (ssd1.make({count1, k}) < 0 || index1.make({count1, k}) < 0) {
        return function_failure(__LINE__);
    }
    if (arguments.both_sides && (ssd2.make({count2, k}) < 0 || index2.make({count2, k}) < 0)) {
        return function_failure(__LINE__);
    }
    if (mirrored && (thread_ssd.make({team_size, count2, k}) < 0 ||
                     thread_index.make({team_size, count2, k}) < 0)) {
        return function_failure(__LINE__);
    }

    {
        interpreter_lock_released unlocked;
        const nearest_loop_inputs inputs{rows1,
                                         rows2,
                                         count1,
                                         count2,
                                         rows1.shape[1],
                                         arguments.k,
                                         arguments.self_search,
                                         arguments.both_sides,
                                         ssd1.view,
                                         index1.view,
                                         ssd2.view,
                                         index2.view,
                                         thread_ssd.view,
                                         thread_index.view};
        // The team is chosen from num_threads and the count of rows1.
        run_nearest_loop(inputs, loop_team_size(arguments.num_threads, count1));
    }
    // The per-thread arrays are scratch. Their views are released here and their references are
    // dropped on return, not returned.
    thread_ssd.view.release();
    thread_index.view.release();
    // Each result is wrapped so its reference is released at scope end. PyTuple_Pack takes its own
    // references, so this holds whether the pack succeeds or fails.
    const object_ref results[] = {object_ref(ssd1.result()), object_ref(index1.result()),
                                  object_ref(ssd2.result()), object_ref(index2.result())};
    PyObject* candidates = PyTuple_Pack(4, results[0].get(), results[1].get(),
                                        results[2].get(), results[3].get());
    // On failure, the wrapped results are still released as results goes out of scope.
    return candidates != nullptr ? candidates : function_failure(__LINE__);
}

}  // namespace
}  // namespace morvane::pixelwise

// Import entry point; module_init builds the module from identity.
PyMODINIT_FUNC PyInit__search_kernel() {
    return morvane::module_init(morvane::pixelwise::identity);
}
