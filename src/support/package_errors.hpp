// The package's error types, bound into a module's globals.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tesvan::support {

namespace py = pybind11;

// Imports `names` from the exceptions module of `module`'s own package
// (`from ..exceptions import ...`). When that import fails with ImportError
// (the module was loaded outside its package, say), stores the package
// directory (two levels above the module's own file) as the module global
// `parent_dir`, puts it first on sys.path and imports the same names from a
// top-level module `exceptions`.
void bind_package_errors(py::module_ &module, std::initializer_list<const char *> names);

// Raises `error_type(*args, **kwargs)` as a Python exception.
[[noreturn]] void raise_error(py::handle error_type, const py::tuple &args,
                              const py::dict &kwargs = py::dict());

// Raises a built-in Python error with a message.
[[noreturn]] void raise_builtin(PyObject *error_type, const char *text);

}  // namespace tesvan::support
