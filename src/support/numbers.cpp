/*
 * Converts Python numbers to C++ values or Python ints, keeping the results and errors Python
 * arithmetic would give. small_int is the fast path tried first; whatever it rejects falls back to
 * the C API's general conversions or to Python's operators.
 */
#include "support/numbers.hpp"

namespace tesvan::support {

double as_double(py::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a real result, so failure is known only by a pending error.
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

bool small_int(py::handle value, long long &number) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A negative or overflowing int answers false, and so does 2**40 itself, since the bound is
    // exclusive.
    return overflow == 0 && number >= 0 && number < (1LL << 40);
}

bool integer_within(py::handle integer, long long low, long long high, long long &value) {
    // PyNumber_Index raises TypeError for a float or a str and accepts any object with __index__.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(integer.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Overflow means the value lies beyond long long, and so outside any [low, high].
    return overflow == 0 && value >= low && value <= high;
}

py::object bit_field(py::handle value, int shift, long mask) {
    long long number = 0;
    // For example, 0x1234 with shift 8 and mask 0xFF gives 0x12.
    if (small_int(value, number)) return py::int_((number >> shift) & mask);
    return (py::reinterpret_borrow<py::object>(value) >> py::int_(shift)) & py::int_(mask);
}

namespace {

[[noreturn]] void wrong_type(py::handle value, const char *parameter, const char *expected) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %.200s)", parameter, expected,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object steal_or_throw(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object int_argument(py::handle value, const char *parameter) {
    PyObject *object = value.ptr();
    if (PyLong_CheckExact(object)) return py::reinterpret_borrow<py::object>(value);
    PyNumberMethods *numbers = Py_TYPE(object)->tp_as_number;
    // Int subclasses and objects with __int__ or __index__ go through int()'s own conversion.
    if (PyLong_Check(object) || (numbers && (numbers->nb_int || numbers->nb_index)))
        return steal_or_throw(PyNumber_Long(object));
    if (numbers && numbers->nb_float) return steal_or_throw(PyNumber_Long(steal_or_throw(PyNumber_Float(object)).ptr()));
    wrong_type(value, parameter, "int");
}

void require_str(py::handle value, const char *parameter) {
    if (!PyUnicode_CheckExact(value.ptr())) wrong_type(value, parameter, "str");
}

}  // namespace tesvan::support
