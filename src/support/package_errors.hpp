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

// Python's `raise error` for an error object already made.
[[noreturn]] void raise_instance(py::handle error);

// Python's `raise error from cause`.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

// The caught error as `except ... as e` gives it: the error object, with the
// traceback of its way up as its __traceback__.
py::object caught_error(const py::error_already_set &error);

// The body of an `except` (or `finally`) clause written in C++. While a
// Handling lives, the caught error is the one being handled, so whatever is
// raised meanwhile, here or by a callee, takes it as __context__ exactly as a
// raise inside `except` does (the interpreter itself links them). A bare
// rethrow (`throw;`) passes the caught error on as it was. A none or null
// error handles nothing.
class Handling {
public:
    explicit Handling(const py::error_already_set &error);
    explicit Handling(py::handle error);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    bool active_ = false;
    PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_traceback_ = nullptr;
};

// Python's `try: body() finally: cleanup()`: the cleanup runs on every way
// out, and an error of the cleanup itself replaces the body's error (a Python
// error of the body becomes its __context__). Gives what the body returns.
template <typename Body, typename Cleanup>
auto finally(const Body &body, const Cleanup &cleanup) -> decltype(body()) {
    decltype(body()) result;
    try {
        result = body();
    } catch (py::error_already_set &error) {
        const Handling handling(error);
        cleanup();
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

// Raises a built-in Python error with a message.
[[noreturn]] void raise_builtin(PyObject *error_type, const char *text);

}  // namespace tesvan::support
