// Tuple unpacking as a Python assignment `a, b = value` does it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tesvan::support {

namespace py = pybind11;

// The items of `value`, which must yield exactly `count` of them. Raises the
// interpreter's own errors: TypeError for a value that cannot be iterated,
// ValueError for too few or too many items (never iterating past count + 1).
inline std::vector<py::object> unpack_exactly(py::handle value, std::size_t count) {
    std::vector<py::object> items;
    items.reserve(count);
    if (PyTuple_CheckExact(value.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) == count) {
        for (std::size_t i = 0; i < count; ++i)
            items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), i)));
        return items;
    }
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    auto iter = py::reinterpret_steal<py::object>(iterator);
    for (;;) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (items.size() == count) {
            Py_DECREF(item);
            throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < count)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

}  // namespace tesvan::support
