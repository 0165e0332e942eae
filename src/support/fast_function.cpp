#include "support/fast_function.hpp"

#include <cstring>
#include <stdexcept>

#include "support/python_output.hpp"

namespace tesvan::support {

namespace {

struct FastFunction {
    std::string name;
    std::string qualname;
    std::vector<Parameter> parameters;
    std::size_t positional = 0;  // parameters that may be given positionally
    std::size_t required = 0;    // of those, the ones without a default
    std::string doc;
    FastBody body;
    PyMethodDef method{};
};

[[noreturn]] void type_error(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

void bind(const FastFunction &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Arguments &bound) {
    const std::size_t count = f.parameters.size();
    const std::size_t positional = static_cast<std::size_t>(nargs);
    if (positional > f.positional) {
        const std::size_t allowed = f.positional;
        std::string takes = f.required == allowed
                                ? std::to_string(allowed)
                                : "from " + std::to_string(f.required) + " to " + std::to_string(allowed);
        type_error(f.qualname + "() takes " + takes + " positional argument" + (allowed == 1 ? "" : "s") + " but " +
                   std::to_string(positional) + (positional == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < positional; ++i) bound.slot(i) = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, f.parameters[i].name) == 0) {
                index = i;
                break;
            }
        }
        if (index == count)
            type_error(f.qualname + "() got an unexpected keyword argument '" + text_of(key) + "'");
        if (bound[index])
            type_error(f.qualname + "() got multiple values for argument '" + f.parameters[index].name + "'");
        bound.slot(index) = args[nargs + k];
    }
    // Python names the missing positional parameters first, then the keyword-only ones.
    std::vector<std::string> missing, missing_keywords;
    for (std::size_t i = 0; i < count; ++i) {
        if (bound[i]) continue;
        if (f.parameters[i].default_value)
            bound.slot(i) = f.parameters[i].default_value;
        else
            (i < f.positional ? missing : missing_keywords).emplace_back(f.parameters[i].name);
    }
    const char *kind = "positional";
    if (missing.empty()) {
        missing.swap(missing_keywords);
        kind = "keyword-only";
    }
    if (!missing.empty())
        type_error(f.qualname + "() missing " + std::to_string(missing.size()) + " required " + kind + " argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

PyObject *trampoline(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    auto *f = static_cast<FastFunction *>(PyCapsule_GetPointer(capsule, nullptr));
    try {
        Arguments bound;
        bind(*f, args, PyVectorcall_NARGS(nargs), kwnames, bound);
        return f->body(bound).release().ptr();
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (const py::builtin_exception &error) {
        error.set_error();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

std::string text_signature(const FastFunction &f) {
    std::string text = f.name + "(";
    for (std::size_t i = 0; i < f.parameters.size(); ++i) {
        if (i) text += ", ";
        if (i == f.positional) text += "*, ";
        text += f.parameters[i].name;
        if (f.parameters[i].default_value) text += "=" + py::repr(f.parameters[i].default_value).cast<std::string>();
    }
    return text + ")\n--\n\n";
}

}  // namespace

py::object make_fast(const py::module_ &module, const char *name, const char *qualname,
                     std::vector<Parameter> parameters, const char *summary, FastBody body) {
    if (parameters.size() > Arguments::kCapacity) throw std::length_error("too many parameters for a fast function");
    // Lives as long as the function object (the capsule below owns it).
    auto *f = new FastFunction{name, qualname, std::move(parameters), 0, 0, {}, std::move(body), {}};
    for (const Parameter &p : f->parameters) {
        if (p.keyword_only) break;
        ++f->positional;
        if (!p.default_value) ++f->required;
    }
    f->doc = text_signature(*f) + summary;
    f->method = PyMethodDef{f->name.c_str(),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&trampoline)),
                            METH_FASTCALL | METH_KEYWORDS, f->doc.c_str()};
    py::capsule holder(f, [](void *p) { delete static_cast<FastFunction *>(p); });
    PyObject *function = PyCFunction_NewEx(&f->method, holder.ptr(), module.attr("__name__").ptr());
    if (!function) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

void def_fast(py::module_ &module, const char *name, std::vector<Parameter> parameters, const char *summary,
              FastBody body) {
    module.add_object(name, make_fast(module, name, name, std::move(parameters), summary, std::move(body)));
}

}  // namespace tesvan::support
