// `nearest_candidates` and `nearest_candidates_within` of the module
// morvane._kernels: for each image of a batch its k best candidates of
// another batch, or of its own, by summed squared difference (SSD), from the
// exact sums of every pair and without any matrix of them.
//
// This file is the functions' interpreter boundary: their parameters,
// checks, NumPy allocation and the loop run with the interpreter lock
// released. The parallel loop is in nearest_loop.cpp, the pixel kernels in
// kernels/. Traceback entries name the line of this file where the failing
// step stands.

#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "morvane/extension_frame/interpreter/call_binding.hpp"
#include "morvane/extension_frame/interpreter/interpreter_lock.hpp"
#include "morvane/extension_frame/interpreter/module_definition.hpp"
#include "morvane/extension_frame/interpreter/numpy_calls.hpp"
#include "morvane/extension_frame/interpreter/object_ref.hpp"
#include "morvane/extension_frame/interpreter/typed_view.hpp"
#include "morvane/extension_frame/parallel/team_size.hpp"
#include "morvane/pixelwise/_kernel/nearest_loop.hpp"

namespace morvane::pixelwise {
namespace {

// The parameters of each function, in order.
namespace across {
enum : int { rows1, rows2, k, both_sides, num_threads };
}
// Each entry carries the __LINE__ it stands on, as every step of this file does, so a failing
// conversion of that argument can name its own line.
parameter across_parameters[] = {
    typed_view_parameter("rows1", const_unsigned_char_element, 2, __LINE__),
    typed_view_parameter("rows2", const_unsigned_char_element, 2, __LINE__),
    scalar_parameter("k", conversion::int32, __LINE__),
    scalar_parameter("both_sides", conversion::int32, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};
namespace within {
// The same rule holds here: rows, k and num_threads index within_parameters in this order.
enum : int { rows, k, num_threads };
}
parameter within_parameters[] = {
    typed_view_parameter("rows", const_unsigned_char_element, 2, __LINE__),
    scalar_parameter("k", conversion::int32, __LINE__),
    scalar_parameter("num_threads", conversion::thread_count, __LINE__),
};

// Declared ahead because the function_identity objects below name them as template arguments of
// vector_call_entry before their definitions.
PyObject* nearest_candidates(const call_arguments& arguments) noexcept;
PyObject* nearest_candidates_within(const call_arguments& arguments) noexcept;

// __LINE__ + 1 is the line of the docstring just below, which function_identity records as where
// the function is defined.
constexpr int across_definition_line = __LINE__ + 1;
// The first line, the signature followed by "--" and a blank line, is the form CPython reads as
// the text signature of a built-in function.
constexpr char across_docstring[] =
    "nearest_candidates(rows1, rows2, k, both_sides, num_threads)\n--\n\n"
    "For each image of a batch, its k best candidates of another by summed\n"
    "squared difference (SSD).\n"
    "\n"
    ":param rows1: C-contiguous ``(N, P)`` uint8 array, an image per row.\n"
    ":param rows2: C-contiguous ``(M, P)`` uint8 array.\n"
    ":param k: Candidates to keep per image, at least 1.\n"
    ":param both_sides: True (non-zero) for the candidates of each row of\n"
    "    rows2 among rows1 too.\n"
    ":param num_threads: Threads to compute with, at least 1.\n"
    ":return: ``(ssd1, index1, ssd2, index2)``: ``(N, k)`` int64 arrays of the\n"
    "    exact SSDs of each row's candidates, ascending, and their row\n"
    "    indices, a lower index first among equal SSDs; ssd2 and index2 the\n"
    "    same ``(M, k)`` for rows2 with both_sides, otherwise None. Slots\n"
    "    beyond a row's candidates hold 2**63 - 1 in both arrays. The result\n"
    "    does not depend on the thread count.\n"
    ":raises ValueError: If the batches differ in pixel count, or k or\n"
    "    ``num_threads`` is not positive.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the sums are computed, which stops within a small part of a second.\n";

constexpr int within_definition_line = __LINE__ + 1;
constexpr char within_docstring[] =
    "nearest_candidates_within(rows, k, num_threads)\n--\n\n"
    "For each image of a batch, its k best candidates among the others by\n"
    "summed squared difference (SSD), each pair summed once.\n"
    "\n"
    ":param rows: C-contiguous ``(N, P)`` uint8 array, an image per row.\n"
    ":param k: Candidates to keep per image, at least 1.\n"
    ":param num_threads: Threads to compute with, at least 1.\n"
    ":return: ``(ssd, index)``: ``(N, k)`` int64 arrays as the first two of\n"
    "    ``nearest_candidates``; no image is its own candidate, an equal\n"
    "    image at another index is.\n"
    ":raises ValueError: If k or ``num_threads`` is not positive.\n"
    ":raises KeyboardInterrupt: If a signal handler raises it (Ctrl-C) while\n"
    "    the sums are computed, which stops within a small part of a second.\n";

}  // namespace

// A const object at namespace scope has internal linkage unless declared extern; here it is also
// referenced in its own initializer as the template argument of vector_call_entry.
extern const function_identity nearest_candidates_function{
    "nearest_candidates", across_docstring,
    vector_call_entry<nearest_candidates_function, nearest_candidates>, across_parameters,
    "morvane/pixelwise/_kernel/nearest_candidates.cpp", across_definition_line};

extern const function_identity nearest_candidates_within_function{
    "nearest_candidates_within", within_docstring,
    vector_call_entry<nearest_candidates_within_function, nearest_candidates_within>,
    within_parameters, "morvane/pixelwise/_kernel/nearest_candidates.cpp",
    within_definition_line};

namespace {

// An int64 array made here and the writable view the loop writes it through;
// the reference is dropped before the view is released.
struct int64_array {
    // The view is declared before the array, so the array's reference is destroyed first and the
    // view afterwards.
    typed_view view;
    object_ref array;

    int make(std::initializer_list<std::int64_t> extents) noexcept {
        // The array is left uninitialised; the loop's first team clears every list before any
        // candidate is offered.
        array.reset(numpy::empty(extents, numpy::dtype::int64));
        if (!array) {
            return -1;
        }
        const int rank = static_cast<int>(extents.size());
        // The view has one dimension per extent, so {count1, k} gives rank 2 and the thread lists
        // get rank 3.
        if (view.acquire(array.get(), long_long_element, rank, view_access::writable) < 0 ||
            check_allocated_extents(view, extents) < 0) {
            return -1;
        }
        return 0;
    }

    // The array for the caller, or None when it was never made.
    PyObject* result() noexcept {
        // The view is released before the reference is handed over; arrays that were never made,
        // such as ssd2 without both_sides, become a new reference to None.
        view.release();
        return array ? array.release() : Py_NewRef(Py_None);
    }
};

// What the two functions ask of the search.
struct search_request {
    const typed_view& rows1;
    const typed_view& rows2;  // rows1 itself in a self search
    std::int32_t k;
    bool self_search;
    bool both_sides;
    std::int32_t num_threads;
};

// The search of both functions: the candidate lists of rows1 and, with
// both_sides, of rows2, as a tuple of `result_count` of (ssd1, index1, ssd2,
// index2).
PyObject* search(const call_arguments& arguments, const search_request& request,
                 Py_ssize_t result_count) noexcept {
    // k is checked before any counts are read or anything is allocated, so k = 0 fails with
    // nothing to undo.
    if (request.k < 1) {
        PyErr_Format(PyExc_ValueError, "k must be at least 1, got %d.", request.k);
        return arguments.failure(__LINE__);
    }
    const std::int64_t count1 = request.rows1.shape[0];
    const std::int64_t count2 = request.rows2.shape[0];
    const std::int64_t k = request.k;
    // A self search also needs per-thread lists for rows2, since each pair i < j is summed once
    // and candidate i must reach row j's list too.
    const bool mirrored = request.self_search || request.both_sides;
    const int team_size = max_team_size(request.num_threads);
    std::int64_t slots1, slots2, thread_slots;
    // The slot counts are computed only to detect overflow. For example, count2 = 2^40 and k =
    // 2^20 give slots2 = 2^60, and a team of 16 would make 2^64, which raises OverflowError.
    if (__builtin_mul_overflow(count1, k, &slots1) ||
        __builtin_mul_overflow(count2, k, &slots2) ||
        __builtin_mul_overflow(slots2, std::int64_t{team_size}, &thread_slots)) {
        PyErr_SetString(PyExc_OverflowError,
                        "The candidate lists hold more slots than a 64-bit count.");
        return arguments.failure(__LINE__);
    }

    // Arrays that are not made keep empty views; those views are what the loop receives for ssd2
    // and index2 without both_sides, and for the thread lists when nothing is mirrored.
    int64_array ssd1, index1, ssd2, index2, thread_ssd, thread_index;
    if (ssd1.make({count1, k}) < 0 || index1.make({count1, k}) < 0) {
        return arguments.failure(__LINE__);
    }
    if (request.both_sides && (ssd2.make({count2, k}) < 0 || index2.make({count2, k}) < 0)) {
        return arguments.failure(__LINE__);
    }
    // The thread lists have one set of count2 lists per thread, so no list of rows2 has two
    // writers. The loop reads the first extent as the number of sets to clear and merge.
    if (mirrored && (thread_ssd.make({team_size, count2, k}) < 0 ||
                     thread_index.make({team_size, count2, k}) < 0)) {
        return arguments.failure(__LINE__);
    }

    bool finished;
    {
        // The lock is released only for this scope. Inside it, only views and plain values are
        // used, and `unlocked` is the stop request that the loop's team polls.
        interpreter_lock_released unlocked;
        const nearest_loop_inputs inputs{request.rows1,
                                         request.rows2,
                                         count1,
                                         count2,
                                         request.rows1.shape[1],
                                         request.k,
                                         request.self_search,
                                         request.both_sides,
                                         ssd1.view,
                                         index1.view,
                                         ssd2.view,
                                         index2.view,
                                         thread_ssd.view,
                                         thread_index.view};
        // The team is sized from rows1, whose runs are what the threads divide among themselves.
        finished = run_nearest_loop(inputs, loop_team_size(request.num_threads, count1), unlocked);
    }
    // A stopped loop returns false here after the lock has been retaken, so the failure is
    // reported with the interpreter lock held.
    if (!finished) {
        return arguments.failure(__LINE__);
    }
    // The thread lists are scratch and are never returned, so their views go first; their array
    // references drop when the function leaves.
    thread_ssd.view.release();
    thread_index.view.release();
    // Each result() gives a new reference owned by object_ref. PyTuple_Pack takes its own
    // references, so these are dropped on return, including the None entries that the two-element
    // tuple leaves out.
    const object_ref results[] = {object_ref(ssd1.result()), object_ref(index1.result()),
                                  object_ref(ssd2.result()), object_ref(index2.result())};
    PyObject* candidates = result_count == 2
                               ? PyTuple_Pack(2, results[0].get(), results[1].get())
                               : PyTuple_Pack(4, results[0].get(), results[1].get(),
                                              results[2].get(), results[3].get());
    return candidates != nullptr ? candidates : arguments.failure(__LINE__);
}

PyObject* nearest_candidates(const call_arguments& arguments) noexcept {
    const typed_view& rows1 = arguments.view(across::rows1);
    const typed_view& rows2 = arguments.view(across::rows2);
    // Only this function compares pixel counts; the within search passes one array as both
    // batches.
    if (rows1.shape[1] != rows2.shape[1]) {
        PyErr_Format(PyExc_ValueError, "Batches must share the pixel count, got %lld and %lld.",
                     static_cast<long long>(rows1.shape[1]),
                     static_cast<long long>(rows2.shape[1]));
        return arguments.failure(__LINE__);
    }
    // self_search is false here, and any non-zero both_sides means true.
    return search(arguments,
                  {rows1, rows2, arguments.int32(across::k), false,
                   arguments.int32(across::both_sides) != 0, arguments.int32(across::num_threads)},
                  4);
}

PyObject* nearest_candidates_within(const call_arguments& arguments) noexcept {
    const typed_view& rows = arguments.view(within::rows);
    // One view serves as both rows1 and rows2, with self_search true and both_sides false. Only
    // pairs i < j are summed, and merging the mirrored lists puts each j's candidates i back into
    // rows1's own lists.
    return search(arguments,
                  {rows, rows, arguments.int32(within::k), true, false,
                   arguments.int32(within::num_threads)},
                  2);
}

}  // namespace
}  // namespace morvane::pixelwise
