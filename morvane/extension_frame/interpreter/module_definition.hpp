// What an importer sees of a module: its definition, the create and execute
// steps, its namespace and its function objects, one per entry of its table.
//
// Each library holds exactly one module. Everything the module keeps lives in
// process-wide storage of its library (the module object carries no state), so
// the module can be imported into one interpreter per process only.
#pragma once

#include <Python.h>

#include <cstddef>

namespace morvane {

// A string made once at import and used as a constant by every call:
// parameter names (matched by identity first), attribute names, keywords.
class interned_name {
public:
    constexpr explicit interned_name(const char* text) noexcept : text_(text) {}
    interned_name(const interned_name&) = delete;
    interned_name& operator=(const interned_name&) = delete;

    const char* text() const noexcept { return text_; }
    // The interned str.
    PyObject* get() const noexcept { return object_; }
    // The 1-tuple (name,): keyword names for a vector call passing this one keyword.
    PyObject* as_keywords() const noexcept { return keywords_; }

    // Makes the objects; 0, or -1 with an exception set. Never freed.
    int make() noexcept;

private:
    const char* text_;
    PyObject* object_ = nullptr;
    PyObject* keywords_ = nullptr;
};

using fastcall_entry = PyObject* (*)(PyObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames);

struct parameter;  // call_binding.hpp

// The most parameters a function may have, and functions a module may have:
// the argument slots of a call and the method table live in fixed storage.
inline constexpr std::size_t max_parameters = 12;
inline constexpr std::size_t max_module_functions = 16;

struct function_identity {
    template <std::size_t N>
    constexpr function_identity(const char* name, const char* doc_with_signature,
                                fastcall_entry entry, parameter (&parameters)[N],
                                const char* source_path, int definition_line) noexcept
        : name(name),
          doc_with_signature(doc_with_signature),
          entry(entry),
          parameters(parameters),
          parameter_count(N),
          source_path(source_path),
          definition_line(definition_line) {
        static_assert(N <= max_parameters, "raise max_parameters");
    }

    const char* name;
    // "name(p1, p2, ...)\n--\n\n" followed by the docstring: the interpreter
    // serves the signature to introspection and the rest as __doc__.
    const char* doc_with_signature;
    fastcall_entry entry;
    // Their names are made by the module's import.
    parameter* parameters;
    Py_ssize_t parameter_count;
    // The source file and line of the definition, which traceback entries
    // name: binding failures and a failure to make or bind the function
    // object at import name the line, the function's other failures lines of
    // their own in the same file.
    const char* source_path;
    int definition_line;
};

struct module_identity {
    template <std::size_t N>
    constexpr module_identity(const char* full_name, const char* short_name, const char* doc,
                              const char* source_path, int numpy_import_line, int all_line,
                              const function_identity* const (&functions)[N]) noexcept
        : full_name(full_name),
          short_name(short_name),
          doc(doc),
          source_path(source_path),
          numpy_import_line(numpy_import_line),
          all_line(all_line),
          functions(functions),
          function_count(N) {
        static_assert(N <= max_module_functions, "raise max_module_functions");
    }

    const char* full_name;
    const char* short_name;
    const char* doc;
    // The source path and, below, the lines that traceback entries of the
    // import name.
    const char* source_path;
    int numpy_import_line;
    int all_line;  // 0 when the module has no __all__
    // The module's functions, bound in this order (and listed in __all__).
    const function_identity* const* functions;
    std::size_t function_count;
};

// The body of the library's PyInit_ function: hands the interpreter the
// module definition for this identity (the library's only one).
PyObject* module_init(const module_identity& identity) noexcept;

// The module global `name` as a new reference, looked up in the namespace and
// then in the builtins at each use; null with NameError set when neither has it.
PyObject* module_global(const interned_name& name) noexcept;

// Ends a failing call of `function`: adds its traceback entry, naming `line`
// of its source, to the pending exception and returns null.
PyObject* function_failure(const function_identity& function, int line) noexcept;

}  // namespace morvane
