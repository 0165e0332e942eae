// The C++ objects behind Pinocchio's own Python objects.
//
// pinocchio's Python module wraps its C++ Model, Data and SE3 with
// Boost.Python. Linked against the same libpinocchio and libboost_python as
// that module (both from the wheels' cmeel prefix), we look the C++ object up
// in Boost.Python's shared converter registry, so the solver works on the very
// model and data that its Python attributes show. This is the one place outside
// the binding file that touches Python objects; it knows nothing of pybind11.
#pragma once

#include <Python.h>

#include "kinematics/dual_arm_ik.hpp"

namespace tesvan::kinematics {

// The C++ model behind a pinocchio.Model, or nullptr when `object` is not one.
const PinocchioModel *model_behind(PyObject *object);

// The C++ data behind a pinocchio.Data, or nullptr when `object` is not one.
PinocchioData *data_behind(PyObject *object);

// The transform held by a pinocchio.SE3; false when `object` is not one.
bool transform_behind(PyObject *object, Transform &transform);

// A new pinocchio.SE3 (new reference), or nullptr with a Python error set.
PyObject *new_se3(const Transform &transform);

// The Pinocchio version whose headers this module was compiled against.
const char *compiled_pinocchio_version();

}  // namespace tesvan::kinematics
