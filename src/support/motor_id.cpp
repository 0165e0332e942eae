/*
 * Turns a Python motor id into the one-byte target field of a command identifier. motor_id_field
 * takes a fast path for small exact ints and lets non-integers fail in the host's arithmetic.
 * Every other integer goes through byte_value's range test, which refuse_motor_id_outside_byte
 * applies on its own.
 */
#include "support/motor_id.hpp"

#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"

namespace tesvan::support {

namespace {

// The value of an integer id; ValueError when it does not fit one byte.
long long byte_value(py::handle motor_id) {
    long long value = 0;
    if (!integer_within(motor_id, 0, 255, value))
        raise_builtin(PyExc_ValueError, ("电机ID " + text_of(motor_id) + " 超出有效范围 (0-255)").c_str());
    return value;
}

}  // namespace

std::uint8_t motor_id_field(py::handle motor_id, std::uint32_t rest, IdJoin join) {
    long long value = 0;
    // Only an exact int in 0..255 takes this path; 300 or -1 fails the test and reaches
    // byte_value's ValueError.
    if (small_int(motor_id, value) && value <= 255) return static_cast<std::uint8_t>(value);
    if (!PyIndex_Check(motor_id.ptr())) {
        py::int_ fields(rest);
        PyObject *combined = join == IdJoin::Add ? PyNumber_Add(fields.ptr(), motor_id.ptr())
                                                 : PyNumber_Or(fields.ptr(), motor_id.ptr());
        // The combination serves only to raise the arithmetic's own TypeError; when it succeeds (a
        // float), the result is dropped and TypeError is raised instead.
        if (!combined) throw py::error_already_set();
        Py_DECREF(combined);
        throw py::type_error("电机ID " + text_of(py::repr(motor_id)) + " 不是整数");
    }
    return static_cast<std::uint8_t>(byte_value(motor_id));
}

void refuse_motor_id_outside_byte(py::handle motor_id) {
    if (PyIndex_Check(motor_id.ptr())) byte_value(motor_id);
}

}  // namespace tesvan::support
