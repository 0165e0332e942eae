// vr_follow: VR teleoperation of the two arms. This file is the module's entry:
// it loads NumPy and Pinocchio and defines the classes, whose bindings live in
// src/bindings/vr_follow/ (the solver, the records, the teleoperation core and
// its facade) on top of the plain C++ of src/kinematics/ and src/teleop/.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/vr_follow/bindings.hpp"
#include "bindings/vr_follow/common.hpp"
#include "kinematics/pinocchio_python.hpp"
#include "support/module_init.hpp"

namespace py = pybind11;
namespace binding = tesvan::vr_follow_binding;

namespace {

constexpr const char *kModuleDoc =
    "VR teleoperation of the robot's two 7-joint arms.\n"
    "\n"
    "KorvelIKSolver solves the 14 arm joints of both arms together (damped least squares on\n"
    "the Pinocchio model of a URDF). PinocchioVrFollow, the teleoperation core, takes the\n"
    "measured joint states, arbitrates each control cycle between relative mode and calibrated\n"
    "absolute mode, maps the VR hand and head poses to end-effector targets and returns the\n"
    "joint targets in a VrFollowStepResult. DravikTeleopController is the older relative-only\n"
    "facade: a TeleopInputFrame in, per-arm commands with gripper values in a TeleopStepResult\n"
    "out. WeightedMovingFilter smooths the solver's outputs; TeleopConfig holds the settings.\n"
    "\n"
    "Arm vectors hold 14 values, left joints 1-7 then right joints 1-7 (radians); transforms\n"
    "are 4x4 homogeneous NumPy arrays in the model's world frame (metres).\n"
    "\n"
    "Late-bound: the module attributes np, pin, RobotWrapper, Path and time (the core's\n"
    "monotonic clock), and the module's own classes that the code builds (KorvelIKSolver,\n"
    "WeightedMovingFilter, PinocchioVrFollow, PoseInput, the input frames and the result\n"
    "records), are looked up at call time, so a host or a test can replace them.";

}  // namespace

TESVAN_MODULE(vr_follow, m) {
    using binding::raise_builtin;
    binding::self.bind(m);
    m.doc() = kModuleDoc;
    m.attr("np") = py::module_::import("numpy");
    py::module_ pinocchio = py::module_::import("pinocchio");
    m.attr("pin") = pinocchio;
    // The C++ objects behind pinocchio's Python objects are used directly, so
    // the library this module was compiled against must be the one installed.
    const char *compiled = tesvan::kinematics::compiled_pinocchio_version();
    const py::str installed = pinocchio.attr("__version__");
    if (!installed.equal(py::str(compiled)))
        raise_builtin(PyExc_ImportError,
                      ("tesvan_driver's vr_follow was built against Pinocchio " + std::string(compiled) +
                       " but Pinocchio " + installed.cast<std::string>() +
                       " is installed; reinstall tesvan_driver (pip install .)")
                          .c_str());
    m.attr("RobotWrapper") = pinocchio.attr("RobotWrapper");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    // The teleoperation core's clock, looked up at every reading.
    m.attr("time") = py::module_::import("time");

    binding::define_weighted_moving_filter(m);
    binding::define_korvel_ik_solver(m);
    binding::define_records_before_config(m);
    binding::define_teleop_config(m);
    binding::define_records_after_config(m);
    binding::define_pinocchio_vr_follow(m);
    binding::define_dravik_teleop_controller(m);
}
