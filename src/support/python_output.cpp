/*
 * Produces text and console output by calling into the interpreter, so formatting and printing
 * follow whatever the host's objects and builtins do.
 */
#include "support/python_output.hpp"

namespace tesvan::support {

void print_line(py::handle text) {
    // print is looked up on every call, so a replaced builtins.print is honoured.
    py::module_::import("builtins").attr("print")(text);
}

void print_line(const std::string &text) { print_line(py::str(text)); }

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

std::string format_value(py::handle value, const char *spec) {
    return py::reinterpret_steal<py::str>(
               [&] {
                   PyObject *result = PyObject_Format(value.ptr(), py::str(spec).ptr());
                   if (!result) throw py::error_already_set();
                   return result;
               }())
        .cast<std::string>();
}

std::string hex_byte_list(py::handle byte_values) {
    py::list items;
    // Each byte goes through format(byte, '02X'), so 10 becomes '0A', and the list's str() quotes
    // each item.
    for (py::handle byte : py::iter(byte_values)) items.append(py::str(format_value(byte, "02X")));
    return text_of(items);
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace tesvan::support
