// Binding and converting the arguments of a vector call, by one declarative
// description of a function's parameters: each names the parameter, the
// conversion its argument takes and the source line that a failure of that
// conversion names. Arguments are bound first, then converted in parameter
// order; the first failure ends the call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "format_match.hpp"
#include "module_definition.hpp"
#include "typed_view.hpp"

namespace morvane {

enum class conversion {
    // A read-only typed view of one element type (None: a view of extents 0).
    typed_view,
    // A writable typed view of one element type: an array the call fills.
    output_view,
    // A read-only view of any strides whose elements are one of several types.
    strided_view,
    // A Python number as a float32 or a double.
    float32,
    float64,
    // A Python integer, or an object with __int__, as a signed 32-bit integer.
    int32,
    // An int32 that is at least 1: the number of threads to compute with.
    // Below 1 is a ValueError naming the parameter; the callers in Python
    // resolve "every core" to a count before they call.
    thread_count,
};

// One parameter of a function. A function's parameters are an array of
// these, in order, made by the functions below; the import makes their names.
struct parameter {
    interned_name name;
    conversion kind;
    int rank;                            // of a view
    const element_type* element;         // of a typed_view
    const element_type* const* choices;  // of a strided_view
    std::size_t choice_count;
    int line;  // the line a failure to convert the argument names
    // Of a strided_view: whether its elements must be aligned to their size.
    element_alignment alignment;
};

constexpr parameter typed_view_parameter(const char* name, const element_type& element,
                                         int rank, int line) noexcept {
    return {interned_name(name), conversion::typed_view, rank, &element, nullptr, 0, line,
            element_alignment::required};
}

constexpr parameter output_view_parameter(const char* name, const element_type& element,
                                          int rank, int line) noexcept {
    return {interned_name(name), conversion::output_view, rank, &element, nullptr, 0, line,
            element_alignment::required};
}

template <std::size_t N>
constexpr parameter strided_view_parameter(
    const char* name, const element_type* const (&choices)[N], int rank, int line,
    element_alignment alignment = element_alignment::required) noexcept {
    return {interned_name(name), conversion::strided_view, rank, nullptr, choices, N, line,
            alignment};
}

constexpr parameter scalar_parameter(const char* name, conversion kind, int line) noexcept {
    return {interned_name(name), kind, 0, nullptr, nullptr, 0, line,
            element_alignment::required};
}

// The converted arguments of one call, by parameter position. The bound
// argument references are dropped first, then the views released in
// parameter order (by release(), or on destruction).
class call_arguments {
public:
    explicit call_arguments(const function_identity& function) noexcept : function_(function) {}
    call_arguments(const call_arguments&) = delete;
    call_arguments& operator=(const call_arguments&) = delete;
    ~call_arguments() { release(); }

    // Binds positional arguments and keywords (kwnames: null or a tuple of
    // names whose values follow the positional ones in `args`) to the
    // parameters, then converts them in parameter order. Returns 0, or the
    // line of the failing step with its exception set.
    int bind_and_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

    void release() noexcept;

    const typed_view& view(int position) const noexcept { return values_[position].view; }
    // Which of a strided view's element types the argument's elements are.
    int choice(int position) const noexcept { return values_[position].choice; }
    float float32(int position) const noexcept { return values_[position].single; }
    double float64(int position) const noexcept { return values_[position].real; }
    // An int32 or thread_count argument.
    std::int32_t int32(int position) const noexcept { return values_[position].integer; }

    // Ends the failing call: adds the function's traceback entry naming
    // `line` and returns null.
    PyObject* failure(int line) const noexcept { return function_failure(function_, line); }

private:
    struct converted {
        typed_view view;
        int choice = 0;
        float single = 0.0f;
        double real = 0.0;
        std::int32_t integer = 0;
    };

    static int convert(const parameter& description, PyObject* argument,
                       converted& value) noexcept;

    const function_identity& function_;
    PyObject* bound_[max_parameters] = {};
    converted values_[max_parameters];
};

// The vector call entry of `function`: binds and converts its arguments, then
// runs `body` on them. The body adds its own traceback entry when it fails.
template <const function_identity& function, PyObject* (*body)(const call_arguments&)>
PyObject* vector_call_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    call_arguments arguments(function);
    if (const int failing_line = arguments.bind_and_convert(args, nargs, kwnames)) {
        arguments.release();
        return function_failure(function, failing_line);
    }
    return body(arguments);
}

}  // namespace morvane
