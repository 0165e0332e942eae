#include "support/package_errors.hpp"

#include "support/own_path.hpp"

namespace tesvan::support {

namespace {

// The names of a `from <source> import ...`: a name the module lacks is the
// statement's ImportError ("cannot import name ..."); any other error of the
// look-up passes unchanged.
void copy_names(py::module_ &module, py::handle source, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(source.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object source_name = py::getattr(source, "__name__", py::str("<unknown module name>"));
            py::object path = py::getattr(source, "__file__", py::str("unknown location"));
            py::str message = py::str("cannot import name '{}' from '{}' ({})").format(name, source_name, path);
            PyErr_SetImportError(message.ptr(), source_name.ptr(), path.ptr());
            throw py::error_already_set();
        }
        module.attr(name) = py::reinterpret_steal<py::object>(value);
    }
}

// The module's own file as its __file__ gives it (not resolved through
// symbolic links), else the shared library this code lives in.
py::object own_file(const py::module_ &module) {
    py::object file = py::getattr(module, "__file__", py::none());
    if (!file.is_none()) return file;
    return py::str(own_library_path());
}

// `from ..exceptions import <names>` as seen from `module`: resolved against the
// module's own package (__package__ / __spec__), so a module loaded outside
// the package fails here even when `tesvan_driver` itself is importable.
// Gives none, or the ImportError that it caught.
py::object import_from_own_package(py::module_ &module, std::initializer_list<const char *> names) {
    py::list wanted;
    for (const char *name : names) wanted.append(name);
    PyObject *globals = PyModule_GetDict(module.ptr());
    try {
        PyObject *imported = PyImport_ImportModuleLevel("exceptions", globals, globals, wanted.ptr(), 2);
        if (!imported) throw py::error_already_set();
        copy_names(module, py::reinterpret_steal<py::object>(imported), names);
        return py::none();
    } catch (py::error_already_set &error) {
        // Only an import error falls back; any other error of the exceptions
        // module itself fails the load.
        if (!error.matches(PyExc_ImportError)) throw;
        return caught_error(error);
    }
}

}  // namespace

void bind_package_errors(py::module_ &module, std::initializer_list<const char *> names) {
    py::object failure = import_from_own_package(module, names);
    if (failure.is_none()) return;
    // The fallback is the `except ImportError` clause: an error of it comes
    // with the first ImportError as its __context__.
    const Handling handling(failure);
    auto os_path = py::module_::import("os.path");
    py::object file = own_file(module);
    py::object parent_dir = os_path.attr("dirname")(os_path.attr("dirname")(os_path.attr("abspath")(file)));
    module.attr("parent_dir") = parent_dir;
    py::module_::import("sys").attr("path").attr("insert")(0, parent_dir);
    copy_names(module, py::module_::import("exceptions"), names);
}

void raise_error(py::handle error_type, const py::tuple &args, const py::dict &kwargs) {
    raise_instance(error_type(*args, **kwargs));
}

void raise_instance(py::handle error) {
    // The interpreter's own raise: it links the error being handled, if any, as __context__.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle error, py::handle cause) {
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());  // also sets __suppress_context__
    raise_instance(error);
}

py::object caught_error(const py::error_already_set &error) {
    // Before 3.12 the traceback travels beside the error and is only written
    // into it when an `except` clause takes it.
    if (error.trace()) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    return error.value();
}

Handling::Handling(const py::error_already_set &error) : Handling(caught_error(error)) {}

Handling::Handling(py::handle error) {
    if (!error || error.is_none()) return;
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
    PyObject *traceback = PyException_GetTraceback(error.ptr());  // new reference, or null
    auto *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_SetExcInfo(type, error.inc_ref().ptr(), traceback);  // takes the three references
    active_ = true;
}

Handling::~Handling() {
    if (active_) PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_);
}

void raise_builtin(PyObject *error_type, const char *text) {
    PyErr_SetString(error_type, text);
    throw py::error_already_set();
}

}  // namespace tesvan::support
