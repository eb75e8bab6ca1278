/*
 * Builds NumPy calls by reading the module global np afresh at each call and calling its
 * attributes through the vector-call protocol, with interned names serving as attribute names and
 * as keyword tuples. make_names must succeed before any call here, because until then every
 * interned_name's object and keyword tuple are null. empty and zeros share make_array, which
 * passes the shape by position and the dtype by keyword. sum_and_reshape chains two method calls
 * on the array. Every call returns a new reference, or null with the failing step's exception
 * pending.
 */
#include "numpy_calls.hpp"

#include "module_definition.hpp"
#include "object_ref.hpp"

namespace morvane::numpy {
namespace {

// Each of these stays null until make_names runs, so its list must name every one of them.
interned_name np_name("np");
interned_name empty_name("empty");
interned_name zeros_name("zeros");
interned_name float32_name("float32");
interned_name float64_name("float64");
interned_name int64_name("int64");
interned_name dtype_name("dtype");
interned_name sum_name("sum");
interned_name axis_name("axis");
interned_name reshape_name("reshape");

// int64 breaks out of the switch instead of returning, so the return after the switch also answers
// a value outside the three enumerators.
const interned_name& dtype_attribute(dtype type) noexcept {
    switch (type) {
        case dtype::float32: return float32_name;
        case dtype::float64: return float64_name;
        case dtype::int64: break;
    }
    return int64_name;
}

PyObject* make_array(const interned_name& function, PyObject* shape, dtype type) noexcept {
    object_ref np(module_global(np_name));
    if (!np) {
        return nullptr;
    }
    object_ref make(PyObject_GetAttr(np.get(), function.get()));
    if (!make) {
        return nullptr;
    }
    object_ref element(PyObject_GetAttr(np.get(), dtype_attribute(type).get()));
    if (!element) {
        return nullptr;
    }
    // With nargs 1, shape is the only positional argument; element is read as the keyword named by
    // the 1-tuple ('dtype',).
    PyObject* arguments[] = {shape, element.get()};
    return PyObject_Vectorcall(make.get(), arguments, 1, dtype_name.as_keywords());
}

}  // namespace

// Stops at the first failure with its exception set; names made before it stay made.
int make_names() noexcept {
    for (interned_name* name : {&np_name, &empty_name, &zeros_name, &float32_name,
                                &float64_name, &int64_name, &dtype_name, &sum_name,
                                &axis_name, &reshape_name}) {
        if (name->make() < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject* empty(PyObject* shape, dtype type) noexcept {
    return make_array(empty_name, shape, type);
}

PyObject* zeros(PyObject* shape, dtype type) noexcept {
    return make_array(zeros_name, shape, type);
}

// For extents {3, 4} this builds (3, 4) and calls empty(shape, type); an empty list gives (), a
// zero-dimensional array.
PyObject* empty(std::initializer_list<std::int64_t> extents, dtype type) noexcept {
    object_ref shape(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    if (!shape) {
        return nullptr;
    }
    Py_ssize_t d = 0;
    for (std::int64_t extent : extents) {
        PyObject* item = PyLong_FromLongLong(extent);
        if (item == nullptr) {
            return nullptr;
        }
        // PyTuple_SET_ITEM steals item, so the tuple owns it from here on.
        PyTuple_SET_ITEM(shape.get(), d++, item);
    }
    return empty(shape.get(), type);
}

PyObject* sum_and_reshape(PyObject* array, long axis, std::int64_t rows,
                          std::int64_t columns) noexcept {
    object_ref axis_value(PyLong_FromLong(axis));
    if (!axis_value) {
        return nullptr;
    }
    // The array is the one positional argument (self); `axis` a keyword.
    PyObject* sum_arguments[] = {array, axis_value.get()};
    // Here arguments[0] is self and nargs 1 counts only it, so axis_value is passed as axis=.
    object_ref sums(PyObject_VectorcallMethod(sum_name.get(), sum_arguments, 1,
                                              axis_name.as_keywords()));
    if (!sums) {
        return nullptr;
    }
    object_ref row_count(PyLong_FromLongLong(rows));
    object_ref column_count(PyLong_FromLongLong(columns));
    if (!row_count || !column_count) {
        return nullptr;
    }
    PyObject* reshape_arguments[] = {sums.get(), row_count.get(), column_count.get()};
    // The array's reshape gets two positional extents and no keywords; NumPy raises unless rows *
    // columns equals the size of the sums.
    return PyObject_VectorcallMethod(reshape_name.get(), reshape_arguments,
                                     3, nullptr);
}

}  // namespace morvane::numpy
