// Calls into Python on hot paths (one frame exchange per motor command).
//
// pybind11's keyword calls build a fresh dict with fresh key strings on every
// call; these helpers use interned names and vectorcall instead.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tesvan::support {

namespace py = pybind11;

// An interned attribute or keyword name, created once and kept for the life of
// the process (never released, so nothing runs after interpreter finalisation).
class Name {
public:
    explicit Name(const char *text) : text_(text) {}
    py::handle get() const;  // creates the interned string on first use (GIL held)

private:
    const char *text_;
    mutable PyObject *interned_ = nullptr;
};

// A tuple of keyword names for vectorcall, created on first use and kept.
class KeywordNames {
public:
    KeywordNames(std::initializer_list<const char *> names);
    py::handle get() const;
    std::size_t size() const { return count_; }

private:
    const char *names_[12]{};
    std::size_t count_ = 0;
    mutable PyObject *tuple_ = nullptr;
};

py::object get_attr(py::handle object, const Name &name);

// callable(*positional, **dict(zip(keywords, keyword_values)))
py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                const KeywordNames &keywords, std::initializer_list<py::handle> keyword_values);
py::object call(py::handle callable, std::initializer_list<py::handle> positional);

// object.name(*positional, **keywords) without a bound-method object.
py::object call_method(py::handle object, const Name &name, std::initializer_list<py::handle> positional,
                       const KeywordNames &keywords, std::initializer_list<py::handle> keyword_values);
py::object call_method(py::handle object, const Name &name, std::initializer_list<py::handle> positional);

}  // namespace tesvan::support
