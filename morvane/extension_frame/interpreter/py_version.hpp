// The few interpreter interfaces whose form changes between CPython versions
// (3.10 to 3.15; of those the modules use, 3.14 and 3.15 changed none: they
// build without deprecation warnings and keep every traceback entry and
// import rule). Everything version-specific stays here.
#pragma once

#include <Python.h>

#include <cstdint>

namespace morvane::py_version {

// Identifier of the running interpreter, or -1 with an exception set.
inline std::int64_t current_interpreter_id() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// The module's declaration that it cannot live in more than one interpreter
// of a process, for its definition's slots. From 3.12 the interpreter reads it
// and refuses an isolated subinterpreter before the module's create step runs;
// before 3.12 there is no such slot, and this one ends the slot list (the
// create step's own check refuses a second interpreter on every version).
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr PyModuleDef_Slot single_interpreter_slot = {
    Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
inline constexpr PyModuleDef_Slot single_interpreter_slot = {0, nullptr};
#endif

// Holds the pending exception aside, from construction until restore() or
// discard(); the interpreter's own exception state is clear meanwhile.
class pending_exception {
public:
    pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    pending_exception(const pending_exception&) = delete;
    pending_exception& operator=(const pending_exception&) = delete;
    ~pending_exception() { discard(); }

    // Makes the held exception the pending one again.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = traceback_ = nullptr;
#endif
        value_ = nullptr;
    }

    // Drops the held exception.
    void discard() noexcept {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
    }

private:
    // From 3.12 the exception is one object, in value_.
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace morvane::py_version
