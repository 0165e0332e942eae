/*
 * Calls into Python through CPython's vectorcall protocol, with names interned once. Name and
 * KeywordNames create their interned string or tuple on the first get() and keep it in a mutable
 * member, so const instances can fill it; the GIL must be held. Each call lays its arguments out
 * on a fixed stack array with slot 0 spare, and turns a null result into py::error_already_set.
 * Attribute reads on a plain module go straight to its dict.
 */
#include "support/fast_call.hpp"

#include <stdexcept>
#include <vector>

namespace tesvan::support {

namespace {

// One spare slot plus at most 15 arguments, positional and keyword together.
constexpr std::size_t kMaxArguments = 16;

// The wrapped calls return a new reference or null with the Python error set, so the result is
// stolen rather than borrowed.
py::object steal_or_throw(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Lays out [slot, positional..., keyword values...] for vectorcall; slot 0 is
// spare so PY_VECTORCALL_ARGUMENTS_OFFSET may be used.
std::size_t fill(PyObject **stack, std::initializer_list<py::handle> positional,
                 std::initializer_list<py::handle> keyword_values) {
    // For example, 10 positionals and 6 keyword values need 17 slots, so this throws.
    if (positional.size() + keyword_values.size() + 1 > kMaxArguments)
        throw std::length_error("too many arguments for a fast call");
    // Filling starts at 1 and leaves slot 0 free for the caller.
    std::size_t n = 1;
    for (py::handle h : positional) stack[n++] = h.ptr();
    for (py::handle h : keyword_values) stack[n++] = h.ptr();
    return n;
}

}  // namespace

py::handle Name::get() const {
    if (!interned_) {
        interned_ = PyUnicode_InternFromString(text_);
        if (!interned_) throw py::error_already_set();
    }
    return interned_;
}

KeywordNames::KeywordNames(std::initializer_list<const char *> names) {
    // names_ holds 12 pointers, so more names would write past it.
    if (names.size() > 12) throw std::length_error("too many keyword names");
    for (const char *name : names) names_[count_++] = name;
}

py::handle KeywordNames::get() const {
    if (!tuple_) {
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count_));
        if (!tuple) throw py::error_already_set();
        for (std::size_t i = 0; i < count_; ++i) {
            PyObject *name = PyUnicode_InternFromString(names_[i]);
            // Dropping the tuple also releases the names already stored; tuple_ stays null, so the
            // next get() builds it again.
            if (!name) {
                Py_DECREF(tuple);
                throw py::error_already_set();
            }
            // PyTuple_SET_ITEM takes over the reference from PyUnicode_InternFromString.
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
        }
        tuple_ = tuple;
    }
    return tuple_;
}

py::object get_attr(py::handle object, const Name &name) {
    // A plain module's globals are its dict: skip the type's descriptor search.
    if (PyModule_CheckExact(object.ptr())) {
        PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(object.ptr()), name.get().ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        // A null without an error only means the key is absent. The lookup then falls through to
        // PyObject_GetAttr, which raises Python's usual error.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal_or_throw(PyObject_GetAttr(object.ptr(), name.get().ptr()));
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional, const KeywordNames &keywords,
                std::initializer_list<py::handle> keyword_values) {
    // Vectorcall reads the keyword values as the last len(kwnames) stack entries, so the two
    // counts must match.
    if (keyword_values.size() != keywords.size()) throw std::invalid_argument("keyword count mismatch");
    PyObject *stack[kMaxArguments];
    fill(stack, positional, keyword_values);
    // Passing stack + 1 with the offset flag lets the callee use the slot before it. nargs counts
    // only the positionals.
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                              positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              keywords.size() ? keywords.get().ptr() : nullptr));
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional) {
    PyObject *stack[kMaxArguments];
    fill(stack, positional, {});
    return steal_or_throw(
        PyObject_Vectorcall(callable.ptr(), stack + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_method(py::handle object, const Name &name, std::initializer_list<py::handle> positional,
                       const KeywordNames &keywords, std::initializer_list<py::handle> keyword_values) {
    if (keyword_values.size() != keywords.size()) throw std::invalid_argument("keyword count mismatch");
    PyObject *stack[kMaxArguments];
    // The object is the first argument of the method call, and fill starts at 1, so it stays in
    // place.
    stack[0] = object.ptr();
    fill(stack, positional, keyword_values);
    return steal_or_throw(PyObject_VectorcallMethod(name.get().ptr(), stack,
                                                    (positional.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    keywords.size() ? keywords.get().ptr() : nullptr));
}

py::object call_method(py::handle object, const Name &name, std::initializer_list<py::handle> positional) {
    // Module functions are entries in the module's dict, so they are fetched through get_attr's
    // dict path and called directly.
    if (PyModule_CheckExact(object.ptr())) return call(get_attr(object, name), positional);
    // Holds no names, so get() never builds a tuple and null kwnames is passed.
    static const KeywordNames none{};
    return call_method(object, name, positional, none, {});
}

}  // namespace tesvan::support
