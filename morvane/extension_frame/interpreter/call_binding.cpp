/*
 * Turns the arguments of a vector call into the typed values a function's body reads.
 * bind_arguments puts the positional arguments, then each keyword found by find_parameter, into
 * one slot per parameter, and each slot holds a new reference. call_arguments::bind_and_convert
 * then converts the slots in parameter order through convert, which dispatches on each parameter's
 * conversion kind. A binding failure reports the function's definition line, and a conversion
 * failure reports that parameter's line; release then drops the slot references and the views.
 */
#include "call_binding.hpp"

#include "conversions.hpp"

namespace morvane {
namespace {

// The count is always phrased "exactly" because every parameter is required; `given` is either the
// caller's positional count or, from the check for unbound parameters, the index of the first
// empty slot.
int raise_positional_count(const function_identity& function, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function.name, "exactly", function.parameter_count,
                 function.parameter_count == 1 ? "" : "s", given);
    return -1;
}

// Same text: same hash, length, character width and characters.
bool same_text(PyObject* a, PyObject* b) noexcept {
    // Cheap checks come first: a different length or character width settles the result without
    // reading any characters. When the kinds are equal, length times kind is the byte size of both
    // buffers.
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) ||
        PyUnicode_KIND(a) != PyUnicode_KIND(b) || PyObject_Hash(a) != PyObject_Hash(b)) {
        return false;
    }
    return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                  static_cast<size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
}

// The position in [first, last) of the parameter named `keyword`: -1 for none,
// -2 with an exception set when a str subclass's comparison fails.
Py_ssize_t find_parameter(const function_identity& function, PyObject* keyword,
                          Py_ssize_t first, Py_ssize_t last) noexcept {
    // An identity pass runs first, because keyword names are usually interned and then are the
    // same object as the names made by interned_name::make, so no text is compared.
    for (Py_ssize_t i = first; i < last; ++i) {
        if (function.parameters[i].name.get() == keyword) {
            return i;
        }
    }
    // An exact str is compared bytewise without calling back into Python; a str subclass goes
    // through rich comparison, which can run its own __eq__ and fail.
    const bool exact_str = PyUnicode_CheckExact(keyword);
    for (Py_ssize_t i = first; i < last; ++i) {
        PyObject* parameter = function.parameters[i].name.get();
        if (exact_str) {
            if (same_text(keyword, parameter)) {
                return i;
            }
            continue;
        }
        const int equal = PyObject_RichCompareBool(keyword, parameter, Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

int bind_keyword(const function_identity& function, PyObject* keyword, PyObject* value,
                 Py_ssize_t nargs, PyObject** slots) noexcept {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function.name);
        return -1;
    }
    // Only parameters from nargs on can take a keyword, since those before them are already bound
    // by position.
    Py_ssize_t position = find_parameter(function, keyword, nargs, function.parameter_count);
    if (position == -2) {
        return -1;
    }
    // An occupied slot means the same name appeared earlier in kwnames, so the call falls through
    // to the duplicate-value error.
    if (position >= 0 && slots[position] == nullptr) {
        Py_INCREF(value);
        slots[position] = value;
        return 0;
    }
    // A keyword repeated in the names tuple (possible only from C) counts as
    // given twice, like one naming a positional argument.
    if (position < 0) {
        // Searching the positionally bound parameters tells a keyword that repeats a positional
        // argument (a duplicate) apart from a name no parameter has.
        position = find_parameter(function, keyword, 0, nargs);
        if (position == -2) {
            return -1;
        }
    }
    if (position >= 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     function.name, keyword);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     function.name, keyword);
    }
    return -1;
}

// Fills `slots` with new references to the arguments, one per parameter.
// Returns 0, or -1 with TypeError set; slots bound before a failure stay for
// the caller to drop.
int bind_arguments(const function_identity& function, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) noexcept {
    const Py_ssize_t count = function.parameter_count;
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // With no keywords the positional count must match exactly; with keywords it only must not
    // exceed the count, and the loop below finds gaps. For example, with 3 parameters, 2
    // positional arguments plus a keyword for the third bind fully, while 4 positional arguments
    // fail here.
    if (keyword_count == 0 ? nargs != count : nargs > count) {
        return raise_positional_count(function, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        // By the vectorcall layout, the value of the k-th keyword sits right after the positional
        // arguments, at args[nargs + k].
        if (bind_keyword(function, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs,
                         slots) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = nargs; i < count; ++i) {
        if (slots[i] == nullptr) {
            // Reaching here means some parameter got neither a positional nor a keyword argument;
            // its index is reported as the number given.
            return raise_positional_count(function, i);
        }
    }
    return 0;
}


int convert_thread_count(const parameter& description, PyObject* argument,
                         std::int32_t& value) noexcept {
    if (convert_int32(argument, value) < 0) {
        return -1;
    }
    // The value is already within int32 range here; 0 or any negative count is refused with a
    // message naming the parameter.
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be positive, got %d.",
                     description.name.text(), value);
        return -1;
    }
    return 0;
}

}  // namespace

int call_arguments::bind_and_convert(PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    if (bind_arguments(function_, args, nargs, kwnames, bound_) < 0) {
        // No single parameter is at fault when binding fails, so the function's definition line is
        // reported; slots bound before the failure stay set for release.
        return function_.definition_line;
    }
    for (Py_ssize_t i = 0; i < function_.parameter_count; ++i) {
        const parameter& description = function_.parameters[i];
        // Conversion stops at the first failing parameter, leaving the later values at their
        // defaults.
        if (convert(description, bound_[i], values_[i]) < 0) {
            return description.line;
        }
    }
    return 0;
}

int call_arguments::convert(const parameter& description, PyObject* argument,
                            converted& value) noexcept {
    switch (description.kind) {
        case conversion::typed_view:
            return value.view.acquire(argument, *description.element, description.rank,
                                      view_access::read_only);
        case conversion::output_view:
            return value.view.acquire(argument, *description.element, description.rank,
                                      view_access::writable);
        case conversion::strided_view:
            // The result is the index into `choices` of the element type the argument matched,
            // kept for choice(); a negative result is a failure.
            value.choice = value.view.acquire_strided(argument, description.choices,
                                                      description.choice_count,
                                                      description.rank, description.alignment);
            return value.choice < 0 ? -1 : 0;
        case conversion::float32:
            return convert_float32(argument, value.single);
        case conversion::float64:
            return convert_double(argument, value.real);
        case conversion::int32:
            return convert_int32(argument, value.integer);
        case conversion::thread_count:
            return convert_thread_count(description, argument, value.integer);
    }
    return 0;
}

void call_arguments::release() noexcept {
    for (PyObject*& slot : bound_) {
        // Py_CLEAR nulls each slot, so a release followed by the destructor's release drops no
        // reference twice.
        Py_CLEAR(slot);
    }
    for (converted& value : values_) {
        value.view.release();
    }
}

}  // namespace morvane
