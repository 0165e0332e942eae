// The parts of module vr_follow, each defining its classes into the module.
// The module entry (tesvan_driver/_lib/vr_follow.cpp) calls them in the order
// in which the host finds the classes defined.
#pragma once

#include <pybind11/pybind11.h>

namespace tesvan::vr_follow_binding {

namespace py = pybind11;

// solver.cpp
void define_weighted_moving_filter(py::module_ &m);
void define_korvel_ik_solver(py::module_ &m);

// records.cpp: RelativePose, PoseInput, TeleopInputFrame, RelativeTeleopInputFrame,
// AbsoluteTeleopInputFrame; then TeleopConfig; then TeleopStepResult, VrFollowStepResult.
void define_records_before_config(py::module_ &m);
void define_teleop_config(py::module_ &m);
void define_records_after_config(py::module_ &m);

// core.cpp
void define_pinocchio_vr_follow(py::module_ &m);

// facade.cpp
void define_dravik_teleop_controller(py::module_ &m);

}  // namespace tesvan::vr_follow_binding
