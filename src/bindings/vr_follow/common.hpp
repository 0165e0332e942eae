// Helpers that every binding file of vr_follow shares: the module's own
// globals looked up at call time, and NumPy conversions at the boundary.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kinematics/dual_arm_ik.hpp"
#include "support/fast_call.hpp"
#include "support/late_binding.hpp"
#include "support/package_errors.hpp"

namespace tesvan::vr_follow_binding {

namespace py = pybind11;
using namespace pybind11::literals;
using tesvan::support::raise_builtin;
namespace ik = tesvan::kinematics;

// The module itself, bound once at import; its globals (np, pin, time, the
// classes) are looked up through it at call time.
inline tesvan::support::ModuleRef self;

// ---------------------------------------------------------------------------
// Python and NumPy helpers

// An attribute name interned once per place of use: a look-up then neither
// builds nor hashes a new string (the solver reads some twenty attributes per call).
#define INTERNED(text)                                             \
    ([]() -> py::handle {                                          \
        static const ::tesvan::support::Name interned_name{text}; \
        return interned_name.get();                                \
    }())

// A global of this module, looked up at call time.
#define MODULE_ATTR(name) (self.module().attr(INTERNED(name)))

[[noreturn]] inline void raise_value_error(const std::string &text) { raise_builtin(PyExc_ValueError, text.c_str()); }
[[noreturn]] inline void raise_type_error(const std::string &text) { raise_builtin(PyExc_TypeError, text.c_str()); }

inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The message of a text or integer argument of the wrong type.
[[noreturn]] inline void raise_incorrect_type(const char *argument, const char *expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argument,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

inline py::object numpy() { return MODULE_ATTR("np"); }

inline py::object borrowed(py::handle argument) { return py::reinterpret_borrow<py::object>(argument); }

inline bool is_plain_ndarray(py::handle value) { return Py_TYPE(value.ptr()) == py::detail::npy_api::get().PyArray_Type_; }

// A float64 ndarray of the native byte order, not a subclass.
inline bool is_plain_float64(py::handle value) { return is_plain_ndarray(value) && py::array_t<double>::check_(value); }

// A copy of an ndarray with its layout (np.array(value) of an ndarray).
inline py::object array_copy(py::handle array) {
    constexpr int keep_order = 2;  // NPY_KEEPORDER
    PyObject *copy = py::detail::npy_api::get().PyArray_NewCopy_(array.ptr(), keep_order);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// np.array(value, dtype=np.float64): always a new array.
inline py::object new_float64_array(py::handle value) {
    if (is_plain_float64(value)) return array_copy(value);
    py::object np = numpy();
    return np.attr(INTERNED("array"))(value, "dtype"_a = np.attr(INTERNED("float64")));
}

// np.asarray(value, dtype=np.float64).flatten(): always a new flat array.
inline py::object flattened_float64(py::handle value) {
    if (is_plain_float64(value)) {
        py::array array = py::reinterpret_borrow<py::array>(value);
        if (array.ndim() == 1 && (array.flags() & py::array::c_style)) return array_copy(array);
    }
    py::object np = numpy();
    return np.attr(INTERNED("asarray"))(value, "dtype"_a = np.attr(INTERNED("float64"))).attr(INTERNED("flatten"))();
}

// np.asarray(value, dtype=np.float64): the very array when it already is one.
inline py::array float64_array(py::handle value) {
    if (is_plain_float64(value)) return py::reinterpret_borrow<py::array>(value);
    py::object np = numpy();
    return np.attr(INTERNED("asarray"))(value, "dtype"_a = np.attr(INTERNED("float64")));
}

// The values of an array-like as float64, row by row, read in place when it
// already is a contiguous float64 array (which the view holds while it lives).
class Float64Values {
public:
    explicit Float64Values(py::handle value) : array_(float64_array(value)) {
        if (!(array_.flags() & py::array::c_style)) array_ = numpy().attr(INTERNED("ascontiguousarray"))(array_);
    }
    const double *data() const { return static_cast<const double *>(array_.data()); }
    std::size_t size() const { return static_cast<std::size_t>(array_.size()); }

private:
    py::array array_;
};

// The values of an array-like as float64, row by row (np.asarray(...).flatten()).
inline std::vector<double> flat_values(py::handle value) {
    const Float64Values values(value);
    return std::vector<double>(values.data(), values.data() + values.size());
}

inline bool all_finite(const double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

inline py::array_t<double> new_vector(const double *values, std::size_t count) {
    py::array_t<double> array(static_cast<py::ssize_t>(count));
    std::memcpy(array.mutable_data(), values, count * sizeof(double));
    return array;
}

inline py::array_t<double> new_matrix(const double *values, std::size_t rows, std::size_t columns) {
    py::array_t<double> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::memcpy(array.mutable_data(), values, rows * columns * sizeof(double));
    return array;
}

inline double float_value(py::handle value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// operator.index(value), limited to the range of long long (a count far
// beyond any iteration limit behaves as that limit).
inline long long index_value(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// The 16 values of np.asarray(transform, dtype=np.float64).reshape(4, 4), row by row.
inline std::array<double, 16> matrix_values(py::handle transform) {
    py::array array = float64_array(transform);
    if (!(array.size() == 16 && (array.flags() & py::array::c_style)))
        array = numpy().attr(INTERNED("ascontiguousarray"))(array.attr(INTERNED("reshape"))(4, 4));
    std::array<double, 16> values{};
    std::memcpy(values.data(), array.data(), sizeof values);
    return values;
}

// Rotation block and translation column of a 4x4 matrix; the bottom row is not read.
inline ik::Transform transform_of(const std::array<double, 16> &m) {
    ik::Transform result;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) result.rotation[3 * row + column] = m[4 * row + column];
        result.translation[row] = m[4 * row + 3];
    }
    return result;
}

inline py::array_t<double> homogeneous_matrix(const ik::Transform &transform) {
    double m[16] = {0.0};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) m[4 * row + column] = transform.rotation[3 * row + column];
        m[4 * row + 3] = transform.translation[row];
    }
    m[15] = 1.0;
    return new_matrix(m, 4, 4);
}

}  // namespace tesvan::vr_follow_binding
