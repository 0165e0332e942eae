// Console output and text forms as Python code would produce them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tesvan::support {

namespace py = pybind11;

// print(text) through the host's builtins, so sys.stdout redirects apply.
void print_line(py::handle text);
void print_line(const std::string &text);

// str(value) as UTF-8.
std::string text_of(py::handle value);

// format(value, spec), e.g. spec "08X" for an identifier.
std::string format_value(py::handle value, const char *spec);

// Python's str() of a list of byte values shown as two upper-case hex digits,
// e.g. ['01', '0A', 'FF'].
std::string hex_byte_list(py::handle byte_values);

// PyObject_IsTrue: the truth of a value as `if value:` sees it.
bool truthy(py::handle value);

}  // namespace tesvan::support
