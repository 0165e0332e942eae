// Numbers as Python arithmetic sees them.
#pragma once

#include <pybind11/pybind11.h>

namespace tesvan::support {

namespace py = pybind11;

// The value of a real number (float, int, bool, or an object with __float__ or
// __index__) as a double. Text is refused with TypeError, as arithmetic would
// refuse it; py::float_ would parse it instead.
double as_double(py::handle value);

}  // namespace tesvan::support
