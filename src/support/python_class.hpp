// Ordinary Python classes with methods written in C++.
//
// Classes that hosts subclass, inspect or extend with attributes are built as
// `type(name, (object,), body)`, so instances carry a plain __dict__ and the
// class behaves like one written in Python. pybind11 reserves `__init__` for
// its own classes, so methods here are builtin functions wrapped as
// instance methods.
//
// inspect.signature(cls) of such a class shows the parameters of its
// __init__ (without self) on every supported Python: 3.13 and later bind the
// builtin __init__ to the class, earlier versions skip builtins and read the
// text signature at the head of the type's own docstring (tp_doc). create()
// puts it there and then sets the clean docstring, which for a class built by
// type() replaces only the __doc__ entry: help() shows the text as written,
// and a subclass reads its own __init__ or, lacking one, finds this one.
#pragma once

#include <pybind11/pybind11.h>

#include "support/fast_call.hpp"
#include "support/fast_function.hpp"

namespace tesvan::support {

namespace py = pybind11;

class PythonClass {
public:
    PythonClass(const py::module_ &module, const char *name, const char *doc);

    // A method whose first parameter is the instance (name it "self"). Returns
    // the class attribute, for is_own_method. "__init__" also gives the
    // class its signature.
    py::object method(const char *name, std::vector<Parameter> parameters, const char *summary, FastBody body);
    // A static method taking the given parameters.
    void static_method(const char *name, std::vector<Parameter> parameters, const char *summary, FastBody body);
    // Any other class attribute (constants, pybind11 functions already wrapped).
    void attribute(const char *name, py::handle value);

    // Creates the class and adds it to the module.
    py::object create();

private:
    py::module_ module_;
    std::string name_;
    std::string doc_;
    py::dict body_;
    std::vector<Parameter> init_parameters_;  // empty until __init__ (whose first is self) is added
};

// Wraps a builtin function so that it binds to instances like a Python function.
py::object instance_method(py::handle function);

// True when `instance.<name>` would give `method` (a class attribute that
// PythonClass::method returned) bound to `instance`: the type keeps the
// ordinary attribute look-up, neither the class nor a subclass puts another
// object under that name, and no instance attribute shadows it. Callers may
// then run the method's C++ body directly, skipping the bound method and the
// call protocol; otherwise they must look the attribute up and call it, so an
// override is honoured exactly as in Python code. The test is one of
// identity: callers keep `method` alive for as long as they ask.
bool is_own_method(py::handle instance, const Name &name, py::handle method);

}  // namespace tesvan::support
