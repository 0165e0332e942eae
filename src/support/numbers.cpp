#include "support/numbers.hpp"

namespace tesvan::support {

double as_double(py::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

}  // namespace tesvan::support
