// joint_limits, shared by its source files: the interned names, the mapping
// operations as the loader's look-ups use them, and the motor resolution and
// limit getters that the class definition binds.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "config/motor_tables.hpp"
#include "support/fast_call.hpp"
#include "support/joint_limits_access.hpp"
#include "support/late_binding.hpp"
#include "support/package_errors.hpp"

namespace tesvan::joint_limits {

namespace py = pybind11;
using tesvan::support::call_method;
using tesvan::support::LimitKind;
using tesvan::support::Name;
using tesvan::support::raise_instance;

extern tesvan::support::ModuleRef self_module;

inline const Name key_arm{tesvan::config::kArm};
inline const Name key_left{tesvan::config::kLeft};
inline const Name key_right{tesvan::config::kRight};

// Instance attributes and methods, looked up on every call.
inline const Name attr_config_file_path{"config_file_path"};
inline const Name attr_motor_dict{"motor_dict"};
inline const Name attr_get{"get"};

// ---- Python operations as the loader's look-ups use them ----

inline py::object borrow(PyObject *value) { return py::reinterpret_borrow<py::object>(value); }

// mapping.get(key, fallback); exact dicts take the direct path.
inline py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return call_method(mapping, attr_get, {key, fallback});
}

inline py::object get_or_none(py::handle mapping, py::handle key) { return get_or(mapping, key, py::none()); }

// mapping.get(key, {}); the empty mapping is made only where it is needed.
inline py::object get_or_empty(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    return call_method(mapping, attr_get, {key, py::dict()});
}

// container[key]; a key missing from an exact dict is left to the generic
// path, which raises the interpreter's own KeyError.
inline py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *value = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

inline bool equals(py::handle value, const Name &text) {
    int result = PyObject_RichCompareBool(value.ptr(), text.get().ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool contains(py::handle container, py::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Inserts values into a message the way an f-string does.
template <typename... Values>
py::str message(const char *templ, Values &&...values) {
    return py::str(templ).format(std::forward<Values>(values)...);
}

[[noreturn]] inline void raise_config_error(py::handle path, const py::str &text) {
    raise_instance(self_module.attr("ConfigFileError")(path, text));
}

[[noreturn]] inline void raise_value_error(const py::str &text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// ---- motor resolution and limits (resolution.cpp) ----

// The four selector arguments as the caller gave them.
struct Selector {
    py::handle motor_id, component_type, side, motor_model;
};

// What _parse_motor_id answers: (component_type, motor_id_str, side).
struct ResolvedMotor {
    py::object component_type, number, side;
};

struct LimitPair {
    py::object min, max;
};

struct LimitGetter {
    const char *name;
    Name entry;
    const char *missing_prefix;
    const char *doc;
};

// In the order of the class definition; the index is the LimitKind.
extern const LimitGetter limit_getters[tesvan::support::kLimitKinds];

// The class attributes of the methods that others call through the instance,
// set by the class definition and held for the life of the process, so that
// an identity compare with what a look-up finds stays sound.
extern PyObject *own_get_motor_config;
extern PyObject *own_parse_motor_id;
extern PyObject *own_limit_getters[tesvan::support::kLimitKinds];

ResolvedMotor parse_motor_id(py::handle self, py::handle motor_id, py::object component_type, py::object side);
py::object get_motor_config(py::handle self, const Selector &s);
LimitPair limit_pair(LimitKind kind, py::handle self, const Selector &s);
py::dict get_all_limits(py::handle self, const Selector &s);

// limit_pair for other native modules (JointLimitsAccess::limits).
int direct_limits(PyObject *self, LimitKind kind, PyObject *const selector[4], PyObject **low,
                  PyObject **high) noexcept;

}  // namespace tesvan::joint_limits
