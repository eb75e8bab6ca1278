#include "traceback_entry.hpp"

#include <frameobject.h>

#include "object_ref.hpp"
#include "py_version.hpp"

namespace morvane {
namespace {

// A frame of an empty code object whose first line is `line`. A frame that
// has run none of its code reports its code's first line on every version,
// which is how the entry names its line: from 3.11 a frame's line cannot be
// set from outside. Made while no exception is pending: the frame looks up
// its builtins, which fails outright with an exception pending.
PyFrameObject* make_frame(const char* function_name, const char* source_path, int line,
                          PyObject* globals) noexcept {
    object_ref code(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(source_path, function_name, line)));
    if (!code) {
        return nullptr;
    }
    return PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                       globals, nullptr);
}

}  // namespace

void add_traceback_entry(const char* function_name, const char* source_path, int line,
                         PyObject* globals) noexcept {
    py_version::pending_exception failure;
    PyFrameObject* frame = make_frame(function_name, source_path, line, globals);
    if (frame == nullptr) {
        // The memory error replaces the exception the entry was for.
        return;
    }
    failure.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace morvane
