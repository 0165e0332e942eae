#include "support/numbers.hpp"

namespace tesvan::support {

double as_double(py::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

bool small_int(py::handle value, long long &number) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && number >= 0 && number < (1LL << 40);
}

bool integer_within(py::handle integer, long long low, long long high, long long &value) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(integer.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= low && value <= high;
}

py::object bit_field(py::handle value, int shift, long mask) {
    long long number = 0;
    if (small_int(value, number)) return py::int_((number >> shift) & mask);
    return (py::reinterpret_borrow<py::object>(value) >> py::int_(shift)) & py::int_(mask);
}

}  // namespace tesvan::support
