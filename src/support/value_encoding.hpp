// The 16-bit value code of the joint motors with Python's semantics for its
// arguments: the clamp compares the values as given (any comparable objects),
// only then are they converted to floats.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tesvan::support {

namespace py = pybind11;

// float_to_uint16(value, min, max) as a Python int: a value above max becomes
// max, else one below min becomes min; then (value - min) / (max - min) * 65535
// truncated toward zero. Equal bounds raise ZeroDivisionError, a NaN value
// ValueError, a non-number TypeError.
py::object uint16_code(py::handle value, py::handle min, py::handle max);

// The same code as a C++ number, for a field of a frame: a code outside
// 0..65535 (only objects whose comparisons disagree with their float values
// can produce one) raises ValueError rather than spill into other fields.
std::uint16_t uint16_code_field(py::handle value, py::handle min, py::handle max);

}  // namespace tesvan::support
