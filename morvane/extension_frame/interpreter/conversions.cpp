/*
 * Converts Python numbers to the scalar types the kernels take. Doubles come through the float
 * protocol, and float32 values are that double narrowed. Int32 values come straight from an int,
 * or through the type's __int__ slot, and are then range-checked. Each conversion returns 0, or -1
 * with an exception set.
 */
#include "conversions.hpp"

#include <climits>

#include "object_ref.hpp"

namespace morvane {
namespace {

int int_to_int32(PyObject* integer, std::int32_t& value) noexcept {
    const long wide = PyLong_AsLong(integer);
    // -1 is also a valid result, so only a pending exception marks a failure.
    if (wide == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Where long is wider than 32 bits, values such as 2**31 pass PyLong_AsLong and are refused
    // here with OverflowError.
    if (wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return -1;
    }
    value = static_cast<std::int32_t>(wide);
    return 0;
}

// The int that the type's __int__ slot makes of `object`, as a new reference.
PyObject* int_from_slot(PyObject* object) noexcept {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    object_ref result(number->nb_int(object));
    // Either a failure with its exception already set or an exact int, which is returned as it is.
    if (!result || PyLong_CheckExact(result.get())) {
        return result.release();
    }
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    // A strict int subclass is accepted with a DeprecationWarning, but the call fails if warnings
    // are turned into errors.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return "
                         "an instance of a strict subclass of int is deprecated, and may "
                         "be removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
        return nullptr;
    }
    return result.release();
}

}  // namespace

int convert_double(PyObject* object, double& value) noexcept {
    // Exact floats are read directly; other objects go through the float conversion protocol,
    // where -1.0 is also a valid value, so only a pending exception marks a failure.
    value = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    return value == -1.0 && PyErr_Occurred() ? -1 : 0;
}

int convert_float32(PyObject* object, float& value) noexcept {
    double wide;
    if (convert_double(object, wide) < 0) {
        return -1;
    }
    // Narrowing rounds to the nearest float32; for example, 0.1 becomes about 0.100000001.
    value = static_cast<float>(wide);
    return 0;
}

int convert_int32(PyObject* object, std::int32_t& value) noexcept {
    // Int subclasses, including bool, take the direct path without calling __int__.
    if (PyLong_Check(object)) {
        return int_to_int32(object, value);
    }
    object_ref integer(int_from_slot(object));
    if (!integer) {
        return -1;
    }
    return int_to_int32(integer.get(), value);
}

}  // namespace morvane
