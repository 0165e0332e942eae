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

// What Python 3.13 and later add to an unexpected keyword's error: the
// closest parameter name, found by the interpreter's own suggestion routine.
std::string keyword_suggestion(const FastFunction &f, PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    try {
        py::list names;
        for (const Parameter &p : f.parameters) names.append(p.name);
        py::object found = py::module_::import("_suggestions")
                               .attr("_generate_suggestions")(names, py::reinterpret_borrow<py::object>(keyword));
        if (!found.is_none()) return ". Did you mean '" + text_of(found) + "'?";
    } catch (py::error_already_set &) {
        // No suggestion then (the error is cleared); the TypeError is what matters.
    }
#else
    (void)f;
    (void)keyword;
#endif
    return {};
}

// Binds as CPython binds a Python function's arguments, in its order, so the
// first error found and its text are the interpreter's: positionals into
// their slots, then each keyword (unknown or given twice), then a surplus of
// positionals, then missing positional and keyword-only parameters.
void bind(const FastFunction &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Arguments &bound) {
    const std::size_t count = f.parameters.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    const std::size_t placed = given < f.positional ? given : f.positional;
    for (std::size_t i = 0; i < placed; ++i) bound.slot(i) = args[i];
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
            type_error(f.qualname + "() got an unexpected keyword argument '" + text_of(key) + "'" +
                       keyword_suggestion(f, key));
        if (bound[index])
            type_error(f.qualname + "() got multiple values for argument '" + f.parameters[index].name + "'");
        bound.slot(index) = args[nargs + k];
    }
    if (given > f.positional) {
        const std::size_t allowed = f.positional;
        std::size_t keyword_only_given = 0;
        for (std::size_t i = allowed; i < count; ++i) keyword_only_given += bound[i] ? 1 : 0;
        const bool with_defaults = f.required != allowed;
        std::string text = f.qualname + "() takes " +
                           (with_defaults ? "from " + std::to_string(f.required) + " to " : std::string()) +
                           std::to_string(allowed) + " positional argument" +
                           (with_defaults || allowed != 1 ? "s" : "") + " but " + std::to_string(given);
        if (keyword_only_given)
            text += std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                    std::to_string(keyword_only_given) + " keyword-only argument" +
                    (keyword_only_given != 1 ? "s" : "") + ")";
        type_error(text + (given == 1 && !keyword_only_given ? " was" : " were") + " given");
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

// Each function's data rides on its __self__: a small module object of its
// own (named after the defining module) whose state holds the FastFunction
// and frees it with the function. A module as __self__ is what a builtin
// defined by a module carries, so repr(), __qualname__, help() and pickling
// treat these functions as plain module functions.
FastFunction *&state_of(PyObject *holder) { return *static_cast<FastFunction **>(PyModule_GetState(holder)); }

void free_holder(void *holder) {
    delete state_of(static_cast<PyObject *>(holder));
    state_of(static_cast<PyObject *>(holder)) = nullptr;
}

PyModuleDef holder_definition{PyModuleDef_HEAD_INIT, "fast_function", nullptr, sizeof(FastFunction *),
                              nullptr, nullptr, nullptr, nullptr, &free_holder};

py::object make_holder(const py::module_ &module, FastFunction *f) {
    PyObject *holder = PyModule_Create2(&holder_definition, PYTHON_API_VERSION);
    if (!holder) {
        delete f;
        throw py::error_already_set();
    }
    state_of(holder) = f;
    py::object owned = py::reinterpret_steal<py::object>(holder);
    owned.attr("__name__") = module.attr("__name__");
    return owned;
}

PyObject *trampoline(PyObject *holder, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    FastFunction *f = state_of(holder);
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

}  // namespace

std::string text_signature(const std::string &name, const std::vector<Parameter> &parameters, std::size_t first) {
    std::string text = name + "(";
    bool keyword_only = false;
    for (std::size_t i = first; i < parameters.size(); ++i) {
        const Parameter &p = parameters[i];
        if (i > first) text += ", ";
        if (p.keyword_only && !keyword_only) {
            text += "*, ";
            keyword_only = true;
        }
        text += p.name;
        if (p.default_value) text += "=" + py::repr(p.default_value).cast<std::string>();
    }
    return text + ")\n--\n\n";
}

py::object make_fast(const py::module_ &module, const char *name, const char *qualname,
                     std::vector<Parameter> parameters, const char *summary, FastBody body) {
    if (parameters.size() > Arguments::kCapacity) throw std::length_error("too many parameters for a fast function");
    // Lives as long as the function object (its holder owns it).
    auto *f = new FastFunction{name, qualname, std::move(parameters), 0, 0, {}, std::move(body), {}};
    for (const Parameter &p : f->parameters) {
        if (p.keyword_only) break;
        ++f->positional;
        if (!p.default_value) ++f->required;
    }
    f->doc = text_signature(f->name, f->parameters) + summary;
    f->method = PyMethodDef{f->name.c_str(),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&trampoline)),
                            METH_FASTCALL | METH_KEYWORDS, f->doc.c_str()};
    py::object holder = make_holder(module, f);
    PyObject *function = PyCFunction_NewEx(&f->method, holder.ptr(), module.attr("__name__").ptr());
    if (!function) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

void def_fast(py::module_ &module, const char *name, std::vector<Parameter> parameters, const char *summary,
              FastBody body) {
    module.add_object(name, make_fast(module, name, name, std::move(parameters), summary, std::move(body)));
}

}  // namespace tesvan::support
