// vr_follow: DravikTeleopController, the relative-only controller interface
// kept for hosts written against the older controller. It owns one
// PinocchioVrFollow and turns its legacy frames and results into the core's.
#include "bindings/vr_follow/bindings.hpp"
#include "bindings/vr_follow/common.hpp"
#include "support/python_class.hpp"

namespace tesvan::vr_follow_binding {

namespace {

using tesvan::support::Arguments;

// Wraps attribute access through an interned name, giving a proxy that can be read or assigned, so
// the same macro both gets and sets attributes on Python objects.
#define ATTR(object, name) (py::handle(object).attr(INTERNED(name)))

py::object none() { return py::none(); }

bool truth(py::handle value) {
    // PyObject_IsTrue returns -1 with a Python error pending, so that case is rethrown as a C++
    // exception that carries the pending error.
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object python_float(py::handle value) {
    // An exact float is handed back as the same object; float subclasses, ints and other numbers
    // are converted by PyNumber_Float, so an int 1 becomes 1.0.
    if (PyFloat_CheckExact(value.ptr())) return borrowed(value);
    PyObject *number = PyNumber_Float(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::list joint_names(const char *side) {
    py::list names;
    // For side "left" this yields korvel_left_joint1 through korvel_left_joint7, in that order.
    for (int joint = 1; joint <= 7; ++joint)
        names.append("korvel_" + std::string(side) + "_joint" + std::to_string(joint));
    return names;
}

void controller_init(py::handle controller, py::handle config) {
    // The config is stored before the core is built from it, and joint_positions is copied from
    // the new core so the controller starts with the core's positions while joint_states_received
    // starts false.
    ATTR(controller, "config") = config;
    py::object core = MODULE_ATTR("PinocchioVrFollow")(config);
    ATTR(controller, "core") = core;
    ATTR(controller, "left_joint_names") = joint_names("left");
    ATTR(controller, "right_joint_names") = joint_names("right");
    ATTR(controller, "joint_positions") = ATTR(core, "joint_positions");
    ATTR(controller, "joint_states_received") = py::bool_(false);
}

void update_joint_states(py::handle controller, py::handle joint_names, py::handle joint_positions) {
    py::object core = ATTR(controller, "core");
    core.attr(INTERNED("update_joint_states"))(joint_names, joint_positions);
    // After the core takes the new states, both its joint_positions and its joint_states_received
    // are copied back so the controller's attributes track the core's.
    ATTR(controller, "joint_positions") = ATTR(core, "joint_positions");
    ATTR(controller, "joint_states_received") = ATTR(core, "joint_states_received");
}

py::object relative_pose_to_pose_input(py::handle pose) {
    // None passes through as None, so an arm without a pose reaches the core as None.
    if (pose.is_none()) return none();
    py::object position = float64_array(ATTR(pose, "position"));
    py::object orientation = ATTR(pose, "orientation_xyzw");
    py::object timestamp = py::float_(0.0);
    // GetAttr returns a new reference, which is stolen below; a missing attribute falls through to
    // the AttributeError branch, and any other error is rethrown.
    PyObject *stamp = PyObject_GetAttr(pose.ptr(), INTERNED("timestamp").ptr());
    if (stamp) {
        timestamp = python_float(py::reinterpret_steal<py::object>(stamp));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();  // a pose without a time stamp is never fresh
    } else {
        throw py::error_already_set();
    }
    return MODULE_ATTR("PoseInput")("position"_a = position, "orientation_xyzw"_a = orientation,
                                    "timestamp"_a = timestamp);
}

// 0.04 times the trigger clamped to [0, 1]; a trigger that is no number opens fully.
double gripper_value(py::handle trigger) {
    // The unchecked PyFloat_AS_DOUBLE is valid here because python_float only returns a float
    // object. For example, 0.5 gives 0.02, 1.7 clamps to 1.0 and gives 0.04, and -0.3 clamps to
    // 0.0 and gives 0.0.
    double c = PyFloat_AS_DOUBLE(python_float(trigger).ptr());
    c = c < 1.0 ? c : 1.0;
    c = c > 0.0 ? c : 0.0;
    return 0.04 * c;
}

// The seven joint targets of one arm, then its gripper value.
py::list arm_command(py::handle target_q, Py_ssize_t first, py::handle trigger) {
    // The left arm reads target_q[0:7] and the right arm reads target_q[7:14]; the slice is a new
    // reference and is stolen, and a failed slice is rethrown.
    py::object joints = py::reinterpret_steal<py::object>(PySequence_GetSlice(target_q.ptr(), first, first + 7));
    if (!joints) throw py::error_already_set();
    py::list command;
    // Each joint target is coerced to a Python float, and the gripper value is appended last.
    for (py::handle value : joints) command.append(python_float(value));
    command.append(gripper_value(trigger));
    return command;
}

py::object controller_step(py::handle controller, py::handle frame) {
    py::object core = ATTR(controller, "core");
    py::object left_pose = relative_pose_to_pose_input(ATTR(frame, "left_pose"));
    py::object right_pose = relative_pose_to_pose_input(ATTR(frame, "right_pose"));
    // The legacy frame's poses are converted, while its grips and triggers pass through unchanged
    // into the relative input.
    py::object relative_input = MODULE_ATTR("RelativeTeleopInputFrame")(
        "left_pose"_a = left_pose, "right_pose"_a = right_pose, "left_grip"_a = ATTR(frame, "left_grip"),
        "right_grip"_a = ATTR(frame, "right_grip"), "left_trigger"_a = ATTR(frame, "left_trigger"),
        "right_trigger"_a = ATTR(frame, "right_trigger"));
    // The absolute frame is always empty, with no poses, zero grips and triggers, and
    // mode_selected false.
    py::object absolute_input = MODULE_ATTR("AbsoluteTeleopInputFrame")(
        "head_pose"_a = none(), "left_pose"_a = none(), "right_pose"_a = none(), "left_grip"_a = 0.0,
        "right_grip"_a = 0.0, "left_trigger"_a = 0.0, "right_trigger"_a = 0.0, "mode_selected"_a = false);
    py::object core_result = core.attr(INTERNED("step"))(relative_input, absolute_input);

    py::object result = MODULE_ATTR("TeleopStepResult")();
    // Missing joint states are checked before targets, and the result is returned with only error
    // set.
    if (truth(ATTR(core_result, "waiting_for_joint_states"))) {
        ATTR(result, "error") = py::str("joint_states not received");
        return result;
    }
    py::object target_q = ATTR(core_result, "target_q");
    // A core result with no target_q means there are no usable poses yet, so only
    // waiting_for_poses is set.
    if (target_q.is_none()) {
        ATTR(result, "waiting_for_poses") = py::bool_(true);
        return result;
    }
    py::object left_active = ATTR(core_result, "left_active");
    py::object right_active = ATTR(core_result, "right_active");
    // Publish flags are copied as the core gives them, but a command is built only for an arm
    // whose flag is truthy, using the raw trigger from the frame.
    ATTR(result, "should_publish_left") = left_active;
    ATTR(result, "should_publish_right") = right_active;
    if (truth(left_active)) ATTR(result, "left_command") = arm_command(target_q, 0, ATTR(frame, "left_trigger"));
    if (truth(right_active)) ATTR(result, "right_command") = arm_command(target_q, 7, ATTR(frame, "right_trigger"));
    // Target transforms are copied for both arms whether or not each arm is active.
    ATTR(result, "left_target_transform") = ATTR(core_result, "left_target_transform");
    ATTR(result, "right_target_transform") = ATTR(core_result, "right_target_transform");
    return result;
}

}  // namespace

void define_dravik_teleop_controller(py::module_ &m) {
    tesvan::support::PythonClass cls(m, "DravikTeleopController",
                                     "Relative teleoperation controller over one PinocchioVrFollow core.");
    // The three log callbacks default to None and are never passed on by controller_init.
    cls.method("__init__", {{"self"}, {"config"}, {"log_info", none()}, {"log_warn", none()}, {"log_error", none()}},
               "config: a TeleopConfig; builds the PinocchioVrFollow core from it. The log callbacks are\n"
               "accepted and not used.",
               [](const Arguments &a) {
                   controller_init(a[0], a[1]);
                   return none();
               });
    cls.method("update_joint_states", {{"self"}, {"joint_names"}, {"joint_positions"}},
               "Hand measured joint positions (radians, paired with their joint names) to the core.",
               [](const Arguments &a) {
                   update_joint_states(a[0], a[1], a[2]);
                   return none();
               });
    // Registered as a static method, so it can be called on the class without an instance.
    cls.static_method("_relative_pose_to_pose_input", {{"pose"}},
                      "A PoseInput of a RelativePose: position as a float64 array, orientation unchanged,\n"
                      "timestamp as a float (0.0 when the pose has none). None gives None.",
                      [](const Arguments &a) { return relative_pose_to_pose_input(a[0]); });
    cls.method("step", {{"self"}, {"frame"}},
               "One relative control cycle of a TeleopInputFrame. Returns a TeleopStepResult whose\n"
               "left_command and right_command, for each arm driven, hold its 7 joint targets (radians)\n"
               "then its gripper value (0.04 x the trigger clamped to [0, 1]).",
               [](const Arguments &a) { return controller_step(a[0], a[1]); });
    cls.create();
}

}  // namespace tesvan::vr_follow_binding
