/*
 * Computes the 16-bit value code from a value and its bounds. code_of clamps in C++ when all three
 * are floats or exactly held ints; otherwise it uses Python's comparisons and converts to float
 * afterwards. It then hands value and bounds to protocol::code_before_truncation. uint16_code
 * truncates that result into a Python int, and uint16_code_field first checks that it fits a frame
 * field.
 */
#include "support/value_encoding.hpp"

#include <cmath>

#include "protocol/value_codes.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"

namespace tesvan::support {

namespace {

// A float or an int that a double holds exactly: compared in C++ with the
// same answer as Python's comparison.
bool exact_double(py::handle value, double &number) {
    PyObject *object = value.ptr();
    if (PyFloat_CheckExact(object)) {
        number = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyLong_CheckExact(object)) {
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (integer == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Beyond 2^53 a double no longer holds every integer, so a C++ comparison could disagree
        // with Python's exact one.
        if (overflow != 0 || integer > (1LL << 53) || integer < -(1LL << 53)) return false;
        number = static_cast<double>(integer);
        return true;
    }
    return false;
}

bool compare(py::handle left, py::handle right, int op) {
    const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The code before truncation (NaN for a NaN value).
double code_of(py::handle value, py::handle min, py::handle max) {
    double v = 0, low = 0, high = 0;
    if (exact_double(value, v) && exact_double(min, low) && exact_double(max, high)) {
        if (v > high)
            v = high;
        else if (v < low)
            v = low;
    } else {
        py::handle clamped = value;
        if (compare(value, max, Py_GT))
            clamped = max;
        else if (compare(value, min, Py_LT))
            clamped = min;
        low = as_double(min);
        high = as_double(max);
        v = as_double(clamped);
    }
    // Equal bounds would divide by zero; min = max = 1.0 raises Python's own float division
    // message here.
    if (high - low == 0.0) raise_builtin(PyExc_ZeroDivisionError, "float division by zero");
    return protocol::code_before_truncation(v, low, high);
}

py::object truncated(double code) {
    PyObject *result = PyLong_FromDouble(code);  // toward zero; NaN -> ValueError
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object uint16_code(py::handle value, py::handle min, py::handle max) { return truncated(code_of(value, min, max)); }

std::uint16_t uint16_code_field(py::handle value, py::handle min, py::handle max) {
    const double code = code_of(value, min, max);
    // The negated test also catches NaN; a code in (-1, 0), such as -0.5, still truncates to 0,
    // and 65535.9 truncates to 65535.
    if (!(code > -1.0 && code < 65536.0)) {
        truncated(code);  // raises for NaN and infinities as int() would
        raise_builtin(PyExc_ValueError, "16-bit code out of range");
    }
    return static_cast<std::uint16_t>(code);
}

}  // namespace tesvan::support
