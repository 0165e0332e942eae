#include "support/python_class.hpp"

namespace tesvan::support {

py::object instance_method(py::handle function) {
    PyObject *method = PyInstanceMethod_New(function.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

bool is_own_method(py::handle instance, const Name &name, py::handle method) {
    PyTypeObject *type = Py_TYPE(instance.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // What the class's MRO holds under the name (the type's attribute cache
    // answers). The method is a non-data descriptor, so an instance attribute
    // of the same name would come before it.
    if (_PyType_Lookup(type, name.get().ptr()) != method.ptr()) return false;
    PyObject *dict = PyObject_GenericGetDict(instance.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // instances without a __dict__ cannot shadow it
        return true;
    }
    const int shadowed = PyDict_Contains(dict, name.get().ptr());
    Py_DECREF(dict);
    if (shadowed < 0) throw py::error_already_set();
    return shadowed == 0;
}

PythonClass::PythonClass(const py::module_ &module, const char *name, const char *doc)
    : module_(module), name_(name), doc_(doc) {
    body_["__module__"] = module.attr("__name__");
    body_["__qualname__"] = name;
    body_["__doc__"] = doc;
}

py::object PythonClass::method(const char *name, std::vector<Parameter> parameters, const char *summary,
                              FastBody body) {
    const std::string qualname = name_ + "." + name;
    if (std::string(name) == "__init__") init_parameters_ = parameters;
    py::object method = instance_method(
        make_fast(module_, name, qualname.c_str(), std::move(parameters), summary, std::move(body)));
    body_[name] = method;
    return method;
}

void PythonClass::static_method(const char *name, std::vector<Parameter> parameters, const char *summary,
                                FastBody body) {
    const std::string qualname = name_ + "." + name;
    body_[name] = py::staticmethod(
        make_fast(module_, name, qualname.c_str(), std::move(parameters), summary, std::move(body)));
}

void PythonClass::attribute(const char *name, py::handle value) { body_[name] = value; }

py::object PythonClass::create() {
    // The signature goes into tp_doc, copied from __doc__ as the type is made;
    // the parameters after self, so that both routes of inspect agree.
    const bool has_init = !init_parameters_.empty();
    if (has_init) body_["__doc__"] = text_signature(name_, init_parameters_, 1) + doc_;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(name_, py::make_tuple(py::reinterpret_borrow<py::object>(
                                     reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
                          body_);
    if (has_init) cls.attr("__doc__") = doc_;
    module_.add_object(name_.c_str(), cls);
    return cls;
}

}  // namespace tesvan::support
