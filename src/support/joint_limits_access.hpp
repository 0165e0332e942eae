// Direct calls of JointLimits' limit getters from the other native modules.
//
// A motor command asks its loader for five ranges per joint per control
// cycle. joint_limits publishes this table as a capsule on its module; a
// module that finds, on its loader, the getter to be the class's own
// (is_own_method with `getters`) calls `limits` instead of going through a
// bound method and the call protocol. Behaviour is the same: the getter still
// reads the instance's attributes and resolves the motor afresh, through its
// possibly overridden get_motor_config. A plain C function: no C++ exception
// crosses from one module into another.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tesvan::support {

// The five getters, in the order of the class definition.
enum class LimitKind : int { kPosition, kTorque, kVelocity, kKp, kKd };
inline constexpr std::size_t kLimitKinds = 5;

struct JointLimitsAccess {
    // The getters' class attributes, held for the life of the process.
    PyObject *getters[kLimitKinds];
    // The getter `kind` of `self` for the selector (motor_id, component_type,
    // side, motor_model): 0 with new references in *min and *max, or -1 with
    // the Python error set.
    int (*limits)(PyObject *self, LimitKind kind, PyObject *const selector[4], PyObject **min, PyObject **max);
};

inline constexpr const char *kJointLimitsAccessAttribute = "_limits_access";
// Also the capsule's name; changes whenever the table does.
inline constexpr const char *kJointLimitsAccessName = "tesvan_driver._lib.joint_limits._limits_access.v1";

}  // namespace tesvan::support
