// Numbers as Python arithmetic sees them.
#pragma once

#include <pybind11/pybind11.h>

namespace tesvan::support {

namespace py = pybind11;

// The value of a real number (float, int, bool, or an object with __float__ or
// __index__) as a double. Text is refused with TypeError, as arithmetic would
// refuse it; py::float_ would parse it instead.
double as_double(py::handle value);

// An exact int in 0..2^40 as a C++ number (the common case of ids, codes and
// bytes); false for anything else, which then keeps Python's own operators.
bool small_int(py::handle value, long long &number);

// An integer's value when it lies in [low, high]; false when it lies outside
// (however large the Python integer is). TypeError for a non-integer.
bool integer_within(py::handle integer, long long low, long long high, long long &value);

// (value >> shift) & mask with Python's semantics for any operand.
py::object bit_field(py::handle value, int shift, long mask);

// A parameter declared as an integer: an int unchanged, any other number
// converted as int() converts it (a float truncated toward zero, an object
// with only __float__ through float first); anything else is refused with
// TypeError naming the parameter. Errors of the conversion (NaN) pass.
py::object int_argument(py::handle value, const char *parameter);

// A parameter declared as a string must be exactly a str (no subclass).
void require_str(py::handle value, const char *parameter);

}  // namespace tesvan::support
