// vr_follow: the teleoperation core PinocchioVrFollow.
//
// A plain Python class whose methods are C++: its state is a set of public
// attributes in the instance's __dict__, read and written at every use, so a
// host sees and may replace each of them. The pose math (rotation conversions,
// calibration, absolute and relative targets) is src/teleop/; the forward
// kinematics and the joint solve are the methods of the core's own
// `ik_solver`, called as Python would call them.
#include "bindings/vr_follow/bindings.hpp"
#include "bindings/vr_follow/common.hpp"
#include "support/numbers.hpp"
#include "support/python_class.hpp"
#include "teleop/pose_mapping.hpp"

namespace tesvan::vr_follow_binding {

namespace {

using tesvan::support::Arguments;
using tesvan::support::as_double;
namespace teleop = tesvan::teleop;

// Attribute access by an interned name, as a value or as an assignment target: `ATTR(core, "x") =
// value` sets the attribute on the instance, which for this class lands in its __dict__. Each use
// site keeps its own static name object.
#define ATTR(object, name) (py::handle(object).attr(INTERNED(name)))

// A new reference to None, so callers can return it as an owned py::object.
py::object none() { return py::none(); }

// Python truthiness through PyObject_IsTrue, so __bool__ or __len__ of a host object is honoured.
// A result of -1 means that call raised, and the error is rethrown.
bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// a OP b with Python's semantics (a float right operand is compared in C++).
bool compare(py::handle a, py::handle b, int op) {
    // The C++ shortcut applies only when both operands are exact floats and the operator is > or
    // <=, the only two this file passes. Comparisons with NaN give False here, just as in Python.
    // Every other case falls through to the rich comparison.
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr())) {
        const double x = PyFloat_AS_DOUBLE(a.ptr()), y = PyFloat_AS_DOUBLE(b.ptr());
        switch (op) {
        case Py_GT: return x > y;
        case Py_LE: return x <= y;
        default: break;
        }
    }
    // The general case can call a host's __gt__ or __le__; a result of -1 means it raised.
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The two mode texts, interned once. They are returned as borrowed handles, and callers wrap them
// with borrowed() wherever an owned object must outlive the call.
py::handle text_relative() { return INTERNED("relative"); }
py::handle text_absolute() { return INTERNED("absolute"); }

// ---------------------------------------------------------------------------
// Values in and out

bool finite(const double *values, std::size_t count) { return all_finite(values, count); }

// Any array-like is accepted, and its size is counted after flattening. So [x, y, z], a 1x3 array
// and a 3x1 array all pass, while four values raise ValueError naming `what`.
teleop::Vec3 vec3_of(py::handle value, const char *what) {
    const Float64Values values(value);
    if (values.size() != 3) raise_value_error(std::string(what) + " must hold 3 values");
    return {values.data()[0], values.data()[1], values.data()[2]};
}

// The per-axis position scale; a single factor scales all three axes, as the
// array arithmetic broadcasts it.
teleop::Vec3 scale_of(py::handle value) {
    // Example: 2.0 or [2.0] gives (2, 2, 2); [1, 2, 3] is kept as it is; two values raise
    // ValueError.
    const Float64Values values(value);
    if (values.size() == 1) return {values.data()[0], values.data()[0], values.data()[0]};
    if (values.size() != 3) raise_value_error("position_scale_xyz must hold 3 values");
    return {values.data()[0], values.data()[1], values.data()[2]};
}

// The nine values are read row by row from a C-contiguous array. A flat list of nine therefore
// passes as well as a 3x3 array, and any other count raises ValueError.
teleop::Mat3 mat3_of(py::handle value, const char *what) {
    const Float64Values values(value);
    if (values.size() != 9) raise_value_error(std::string(what) + " must be a 3x3 matrix");
    teleop::Mat3 m{};
    std::copy(values.data(), values.data() + 9, m.begin());
    return m;
}

// The four values of an orientation, spread into the four quaternion
// parameters as the host's `*orientation_xyzw` would spread them.
teleop::Quaternion quaternion_of(py::handle orientation) {
    // PySequence_Fast turns any iterable into a list or tuple. A non-iterable raises TypeError,
    // whose text is replaced with the one a call spreading it with * would give. Errors raised
    // while iterating propagate unchanged.
    PyObject *sequence = PySequence_Fast(orientation.ptr(), "");
    if (!sequence) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_type_error("PinocchioVrFollow._quaternion_to_rotation_matrix() argument after * must be an iterable, "
                         "not " + type_name(orientation));
    }
    // `held` owns the fast sequence, so the borrowed items read below stay alive.
    py::object held = py::reinterpret_steal<py::object>(sequence);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    // Example: three values raise "takes exactly 4 positional arguments (3 given)", matching what
    // the Python call would raise.
    if (count != 4)
        raise_type_error("PinocchioVrFollow._quaternion_to_rotation_matrix() takes exactly 4 positional arguments (" +
                         std::to_string(count) + " given)");
    teleop::Quaternion q{};
    // Each item goes through as_double, in the order x, y, z, w.
    for (Py_ssize_t i = 0; i < 4; ++i) q[i] = as_double(PySequence_Fast_GET_ITEM(sequence, i));
    return q;
}

// `what` labels only position errors; orientation errors name the quaternion method instead.
teleop::Pose pose_of(py::handle pose, const char *what) {
    teleop::Pose result;
    result.position = vec3_of(ATTR(pose, "position"), what);
    result.orientation = quaternion_of(ATTR(pose, "orientation_xyzw"));
    return result;
}

// Checks all seven numbers of a pose: three of position and four of orientation.
bool pose_finite(const teleop::Pose &pose) {
    return finite(pose.position.data(), 3) && finite(pose.orientation.data(), 4);
}

// Both helpers copy into newly allocated NumPy arrays, so later changes to the C++ values never
// reach Python.
py::array_t<double> vec3_array(const teleop::Vec3 &v) { return new_vector(v.data(), 3); }
py::array_t<double> mat3_array(const teleop::Mat3 &m) { return new_matrix(m.data(), 3, 3); }

// A 4x4 transform: `base` (its bottom row included) with the rotation block
// and the translation column of `transform`.
py::array_t<double> transform_array(const ik::Transform &transform, const std::array<double, 16> &base) {
    // Only the bottom row of `base` survives, because the 3x3 block and the translation column are
    // overwritten. Relative targets pass kIdentity4, while absolute targets keep the bottom row of
    // their ee_calib matrix.
    std::array<double, 16> m = base;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) m[4 * row + column] = transform.rotation[3 * row + column];
        m[4 * row + 3] = transform.translation[row];
    }
    return new_matrix(m.data(), 4, 4);
}

// Row-major 4x4 identity; its bottom row is 0, 0, 0, 1.
constexpr std::array<double, 16> kIdentity4 = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0,
                                               0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};

// Non-finite hand poses never become a target: the solve would carry them
// into every joint target.
void require_finite_target(const ik::Transform &target) {
    // All twelve values of the target are checked: nine of rotation and three of translation.
    if (!finite(target.rotation.data(), 9) || !finite(target.translation.data(), 3))
        raise_value_error("the hand pose or its mapping holds a value that is not finite; no target was made");
}

// ---------------------------------------------------------------------------
// The solver, called through the core's `ik_solver`

std::pair<py::object, py::object> pair_of(py::object pair) {
    // Mirrors `a, b = pair`, including Python's messages. A three-tuple raises "too many values to
    // unpack (expected 2)", and a one-tuple raises "... (expected 2, got 1)".
    PyObject *sequence = PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object");
    if (!sequence) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(sequence);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    if (count < 2) raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) raise_value_error("too many values to unpack (expected 2)");
    return {borrowed(PySequence_Fast_GET_ITEM(sequence, 0)), borrowed(PySequence_Fast_GET_ITEM(sequence, 1))};
}

// `ik_solver` is read from the instance at every call, so a host that replaces it is used from the
// next call on. The result is (left, right).
std::pair<py::object, py::object> end_effector_transforms(py::handle core, py::handle current_q) {
    static const tesvan::support::Name method{"get_end_effector_transforms"};
    return pair_of(tesvan::support::call_method(ATTR(core, "ik_solver"), method, {current_q}));
}

py::object solve(py::handle core, py::handle left, py::handle right, py::handle current_q) {
    // Calls ik_solver.solve_ik(left, right, current_q=current_q) and keeps only item 0 of what it
    // returns.
    static const tesvan::support::Name method{"solve_ik"};
    static const tesvan::support::KeywordNames keywords{"current_q"};
    py::object solution =
        tesvan::support::call_method(ATTR(core, "ik_solver"), method, {left, right}, keywords, {current_q});
    return solution[py::int_(0)];
}

// VrFollowStepResult is looked up in the module at call time and built with no arguments. Every
// field except active_mode keeps the default of that class.
py::object new_step_result(py::handle mode) {
    py::object result = MODULE_ATTR("VrFollowStepResult")();
    result.attr(INTERNED("active_mode")) = mode;
    return result;
}

// ---------------------------------------------------------------------------
// Clock, freshness and mode arbitration

py::object now() { return py::float_(self.monotonic()); }

bool stream_active(py::handle core, py::handle pose) {
    if (pose.is_none()) return false;
    py::object timestamp = ATTR(pose, "timestamp");
    // Released on purpose: the 0.0 used for comparison lives for the whole process.
    static const py::handle zero = py::float_(0.0).release();
    const bool plain = PyFloat_CheckExact(timestamp.ptr());
    if (plain ? PyFloat_AS_DOUBLE(timestamp.ptr()) <= 0.0 : compare(timestamp, zero, Py_LE)) return false;
    // Only a stamped sample reads the clock and then the configured limit.
    py::object clock = now();
    py::object timeout = ATTR(ATTR(core, "config"), "stream_timeout_sec");
    // now() always yields an exact float, so this path needs only the stamp and the timeout to be
    // exact floats.
    if (plain && PyFloat_CheckExact(timeout.ptr()))
        return PyFloat_AS_DOUBLE(clock.ptr()) - PyFloat_AS_DOUBLE(timestamp.ptr()) <= PyFloat_AS_DOUBLE(timeout.ptr());
    // Otherwise Python subtraction and comparison run, so integer or other numeric stamps and
    // timeouts still work.
    PyObject *age = PyNumber_Subtract(clock.ptr(), timestamp.ptr());
    if (!age) throw py::error_already_set();
    return compare(py::reinterpret_steal<py::object>(age), timeout, Py_LE);
}

// A fresh relative hand wins outright, and grips are not consulted here. Absolute mode also needs
// absolute_mode_selected and absolute_calibrated. The absolute streams are read only when neither
// relative hand is fresh.
py::object resolve_active_mode(py::handle core, py::handle relative_input, py::handle absolute_input) {
    if (stream_active(core, ATTR(relative_input, "left_pose")) ||
        stream_active(core, ATTR(relative_input, "right_pose")))
        return borrowed(text_relative());
    const bool absolute_stream = stream_active(core, ATTR(absolute_input, "left_pose")) ||
                                 stream_active(core, ATTR(absolute_input, "right_pose"));
    if (absolute_stream && truth(ATTR(core, "absolute_mode_selected")) && truth(ATTR(core, "absolute_calibrated")))
        return borrowed(text_absolute());
    return none();
}

// A non-str raises TypeError with the argument's message. Example: "  Absolute " becomes
// "absolute" and selects absolute mode, while "abs" deselects it. Calibration state is left as it
// is either way.
void update_absolute_mode(py::handle core, py::handle mode_text) {
    if (!PyUnicode_Check(mode_text.ptr())) raise_incorrect_type("mode_text", "str", mode_text);
    py::object normalized = borrowed(mode_text).attr(INTERNED("strip"))().attr(INTERNED("lower"))();
    const bool absolute = normalized.equal(text_absolute());
    ATTR(core, "absolute_mode_text") = normalized;
    ATTR(core, "absolute_mode_selected") = py::bool_(absolute);
}

// ---------------------------------------------------------------------------
// Joint states

void update_joint_states(py::handle core, py::handle joint_names, py::handle joint_positions) {
    // Items go through __setitem__ on whatever mapping joint_positions holds, so a host may
    // substitute its own. Entries stored before an error stay stored.
    py::object store = ATTR(core, "joint_positions");
    py::iterator names = py::iter(joint_names);
    py::iterator positions = py::iter(joint_positions);
    // zip(): a name is taken first, then its position; either running out ends the walk.
    while (true) {
        // With three names and two positions, the third name is taken and then dropped, as zip()
        // does.
        PyObject *name = PyIter_Next(names.ptr());
        if (!name) break;
        py::object held_name = py::reinterpret_steal<py::object>(name);
        PyObject *position = PyIter_Next(positions.ptr());
        if (!position) break;
        py::object held_position = py::reinterpret_steal<py::object>(position);
        // Each position is converted with float(), so ints and numeric objects are stored as
        // floats.
        PyObject *value = PyNumber_Float(position);
        if (!value) throw py::error_already_set();
        py::object held_value = py::reinterpret_steal<py::object>(value);
        if (PyObject_SetItem(store.ptr(), name, value) < 0) throw py::error_already_set();
    }
    // PyIter_Next returns NULL both on exhaustion and on error; this tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Set even when nothing was stored, for example with two empty iterables.
    ATTR(core, "joint_states_received") = py::bool_(true);
}

// Built once: korvel_left_joint1 through 7, then korvel_right_joint1 through 7. This order fixes
// the layout of every q array. The interned strings are never released.
const std::array<py::handle, ik::kArmJoints> &arm_joint_names() {
    static const std::array<py::handle, ik::kArmJoints> names = [] {
        std::array<py::handle, ik::kArmJoints> result;
        std::size_t i = 0;
        for (const char *side : {"left", "right"})
            for (int joint = 1; joint <= 7; ++joint) {
                const std::string name = "korvel_" + std::string(side) + "_joint" + std::to_string(joint);
                PyObject *text = PyUnicode_InternFromString(name.c_str());  // kept for the process
                if (!text) throw py::error_already_set();
                result[i++] = text;
            }
        return result;
    }();
    return names;
}

// None until update_joint_states has run once, and None while any of the fourteen names is absent
// or maps to None. Names outside this list are ignored, and a new array is returned on every call.
py::object get_current_joint_positions(py::handle core) {
    if (!truth(ATTR(core, "joint_states_received"))) return none();
    py::object store = ATTR(core, "joint_positions");
    const bool plain = PyDict_CheckExact(store.ptr());
    std::array<double, ik::kArmJoints> q{};
    for (std::size_t i = 0; i < ik::kArmJoints; ++i) {
        py::handle name = arm_joint_names()[i];
        py::object value;
        // An exact dict is probed directly. Any other mapping goes through its own .get(name),
        // which may run host code.
        if (plain) {
            PyObject *found = PyDict_GetItemWithError(store.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            value = found ? borrowed(found) : none();
        } else {
            value = store.attr(INTERNED("get"))(name);
        }
        if (value.is_none()) return none();
        // Exact floats are read in place; anything else goes through float(), whose temporary is
        // released right away.
        if (PyFloat_CheckExact(value.ptr())) {
            q[i] = PyFloat_AS_DOUBLE(value.ptr());
        } else {
            PyObject *number = PyNumber_Float(value.ptr());
            if (!number) throw py::error_already_set();
            q[i] = PyFloat_AS_DOUBLE(number);
            Py_DECREF(number);
        }
    }
    return new_vector(q.data(), q.size());
}

// ---------------------------------------------------------------------------
// Rotation conversions (static methods)

teleop::Quaternion quaternion_arguments(const Arguments &a) {
    // The argument order is qx, qy, qz, qw.
    return {as_double(a[0]), as_double(a[1]), as_double(a[2]), as_double(a[3])};
}

// A matrix that is not finite raises numpy.linalg.LinAlgError("SVD did not converge") before the
// teleop code runs.
py::object normalize_rotation(py::handle rotation) {
    const teleop::Mat3 m = mat3_of(rotation, "rotation");
    if (!finite(m.data(), 9)) {
        // What the singular value decomposition reports for such a matrix.
        py::object error = numpy().attr(INTERNED("linalg")).attr(INTERNED("LinAlgError"));
        tesvan::support::raise_error(error, py::make_tuple("SVD did not converge"));
    }
    return mat3_array(teleop::normalize_rotation(m));
}

// ---------------------------------------------------------------------------
// Absolute calibration and targets

py::object calibrate_absolute(py::handle core, py::handle absolute_input) {
    // Each missing pose returns False at once, before the next one is read, and nothing on the
    // core changes.
    py::object head = ATTR(absolute_input, "head_pose");
    if (head.is_none()) return py::bool_(false);
    py::object left = ATTR(absolute_input, "left_pose");
    if (left.is_none()) return py::bool_(false);
    py::object right = ATTR(absolute_input, "right_pose");
    if (right.is_none()) return py::bool_(false);

    // Everything is computed before anything is assigned: a calibration that
    // fails part-way leaves the previous one whole.
    const teleop::Pose head_pose = pose_of(head, "head_pose.position");
    const teleop::Pose left_pose = pose_of(left, "left_pose.position");
    const teleop::Pose right_pose = pose_of(right, "right_pose.position");
    // The body anchor offset is read from the config at every calibration, so a changed config
    // takes effect at the next one.
    const teleop::Vec3 offset = vec3_of(ATTR(ATTR(core, "config"), "body_anchor_offset"), "body_anchor_offset");
    if (!pose_finite(head_pose) || !pose_finite(left_pose) || !pose_finite(right_pose) || !finite(offset.data(), 3))
        raise_value_error("a calibration pose or the body anchor offset holds a value that is not finite; "
                          "the calibration is unchanged");
    const teleop::Calibration c = teleop::calibrate(head_pose, left_pose, right_pose, offset);

    // The end-effector references are taken at all joints zero. nq comes from the solver and goes
    // through operator.index, so a float nq raises TypeError.
    py::object solver = ATTR(core, "ik_solver");
    const long long nq = index_value(ATTR(solver, "nq"));
    py::object zeros = numpy().attr(INTERNED("zeros"))(nq, "dtype"_a = numpy().attr(INTERNED("float64")));
    // This call can still raise, and it too precedes every assignment below.
    const auto calib = end_effector_transforms(core, zeros);

    // absolute_calibrated is set last, after all eight values it depends on.
    ATTR(core, "user_frame_rot") = mat3_array(c.user_frame_rot);
    ATTR(core, "body_anchor") = vec3_array(c.body_anchor);
    ATTR(core, "left_reference_rel_user") = vec3_array(c.left_reference_rel_user);
    ATTR(core, "right_reference_rel_user") = vec3_array(c.right_reference_rel_user);
    ATTR(core, "left_reference_rot") = mat3_array(c.left_reference_rot);
    ATTR(core, "right_reference_rot") = mat3_array(c.right_reference_rot);
    ATTR(core, "left_ee_calib") = calib.first;
    ATTR(core, "right_ee_calib") = calib.second;
    ATTR(core, "absolute_calibrated") = py::bool_(true);
    return py::bool_(true);
}

// body_anchor and user_frame_rot are read from the core, as calibrate_absolute left them.
// position_scale_xyz is read from the config at every call.
py::object build_absolute_target_transform(py::handle core, py::handle pose, py::handle reference_rel_user,
                                           py::handle reference_rot, py::handle ee_calib, py::handle axis_matrix,
                                           py::handle orientation_matrix) {
    const teleop::Pose hand = pose_of(pose, "pose.position");
    if (!pose_finite(hand)) raise_value_error("the hand pose holds a value that is not finite; no target was made");
    teleop::AbsoluteMapping mapping;
    mapping.body_anchor = vec3_of(ATTR(core, "body_anchor"), "body_anchor");
    mapping.user_frame_rot = mat3_of(ATTR(core, "user_frame_rot"), "user_frame_rot");
    mapping.position_scale = scale_of(ATTR(ATTR(core, "config"), "position_scale_xyz"));
    // ee_calib serves twice: its top three rows are the calibration transform, and its bottom row
    // is the bottom row of the result.
    const std::array<double, 16> calib = matrix_values(ee_calib);
    const ik::Transform target = teleop::absolute_target(
        hand, mapping, vec3_of(reference_rel_user, "reference_rel_user"), mat3_of(reference_rot, "reference_rot"),
        transform_of(calib), mat3_of(axis_matrix, "axis_matrix"), mat3_of(orientation_matrix, "orientation_matrix"));
    require_finite_target(target);
    return transform_array(target, calib);
}

// Both targets start as the present end-effector poses at current_q. Only an active arm that has a
// pose is replaced. Example: with only the left arm active, the right target is the right arm's
// own pose, so the solve holds the right arm still.
std::pair<py::object, py::object> compute_absolute_targets(py::handle core, py::handle absolute_input,
                                                           bool left_active, bool right_active,
                                                           py::handle current_q) {
    auto targets = end_effector_transforms(core, current_q);
    py::object config = ATTR(core, "config");
    if (left_active) {
        py::object pose = ATTR(absolute_input, "left_pose");
        if (!pose.is_none())
            targets.first = build_absolute_target_transform(
                core, pose, ATTR(core, "left_reference_rel_user"), ATTR(core, "left_reference_rot"),
                ATTR(core, "left_ee_calib"), ATTR(config, "left_axis_matrix"), ATTR(config, "left_orientation_matrix"));
    }
    if (right_active) {
        py::object pose = ATTR(absolute_input, "right_pose");
        if (!pose.is_none())
            targets.second = build_absolute_target_transform(
                core, pose, ATTR(core, "right_reference_rel_user"), ATTR(core, "right_reference_rot"),
                ATTR(core, "right_ee_calib"), ATTR(config, "right_axis_matrix"),
                ATTR(config, "right_orientation_matrix"));
    }
    return targets;
}

// Without calibration, the result only carries calibration_required=True.
py::object step_absolute(py::handle core, py::handle absolute_input, py::handle current_q) {
    py::object result = new_step_result(text_absolute());
    if (!truth(ATTR(core, "absolute_calibrated"))) {
        result.attr(INTERNED("calibration_required")) = py::bool_(true);
        return result;
    }
    py::object threshold = ATTR(ATTR(core, "config"), "grip_threshold");
    // An arm is active only when its grip is strictly above grip_threshold; a grip equal to the
    // threshold does not count.
    const bool left_active = compare(ATTR(absolute_input, "left_grip"), threshold, Py_GT);
    const bool right_active = compare(ATTR(absolute_input, "right_grip"), threshold, Py_GT);
    result.attr(INTERNED("left_active")) = py::bool_(left_active);
    result.attr(INTERNED("right_active")) = py::bool_(right_active);
    // With neither grip engaged, the result has the active flags but no target_q.
    if (!left_active && !right_active) return result;
    const char *missing = nullptr;
    // The head is checked first, then the left hand, then the right, and only the first missing
    // pose is reported. The error is set on the result instead of being raised.
    if (ATTR(absolute_input, "head_pose").is_none())
        missing = "absolute head pose missing";
    else if (left_active && ATTR(absolute_input, "left_pose").is_none())
        missing = "absolute left pose missing";
    else if (right_active && ATTR(absolute_input, "right_pose").is_none())
        missing = "absolute right pose missing";
    if (missing) {
        result.attr(INTERNED("error")) = py::str(missing);
        return result;
    }
    // Solved at the measured joints; the result carries both transforms, including a held arm's
    // present pose.
    const auto targets = compute_absolute_targets(core, absolute_input, left_active, right_active, current_q);
    result.attr(INTERNED("target_q")) = solve(core, targets.first, targets.second, current_q);
    result.attr(INTERNED("left_target_transform")) = targets.first;
    result.attr(INTERNED("right_target_transform")) = targets.second;
    return result;
}

// Grips and freshness are not consulted, and both arms count as active.
py::object compute_absolute_capture_targets(py::handle core, py::handle absolute_input) {
    if (!truth(ATTR(core, "absolute_mode_selected"))) return none();
    if (!truth(ATTR(core, "absolute_calibrated"))) return none();
    if (ATTR(absolute_input, "left_pose").is_none() || ATTR(absolute_input, "right_pose").is_none()) return none();
    // This may be None when joint states are missing; it is passed on to the solver unchanged.
    py::object current_q = get_current_joint_positions(core);
    const auto targets = compute_absolute_targets(core, absolute_input, true, true, current_q);
    return py::make_tuple(targets.first, targets.second);
}

// ---------------------------------------------------------------------------
// Relative mode

py::object build_relative_target_transform(py::handle pose, py::handle reference) {
    // `reference` is subscripted by "position" and "rotation", as update_relative_enable_state
    // stores it, so any mapping with those keys works.
    const teleop::Pose delta = pose_of(pose, "pose.position");
    if (!pose_finite(delta)) raise_value_error("the hand pose holds a value that is not finite; no target was made");
    const teleop::Vec3 position = vec3_of(py::handle(reference)[INTERNED("position")], "reference position");
    const teleop::Mat3 rotation = mat3_of(py::handle(reference)[INTERNED("rotation")], "reference rotation");
    const ik::Transform target = teleop::relative_target(delta, position, rotation);
    require_finite_target(target);
    // Built on the identity, so the bottom row is always 0, 0, 0, 1.
    return transform_array(target, kIdentity4);
}

// The attribute names come from `arm`: "left" gives relative_left_enabled and
// relative_left_reference_robot. A non-str arm raises TypeError.
void update_relative_enable_state(py::handle core, py::handle arm, py::handle pose, py::handle grip,
                                  py::handle current_q) {
    if (!PyUnicode_Check(arm.ptr())) raise_incorrect_type("arm", "str", arm);
    const double grip_value = as_double(grip);
    const py::str enabled_name = py::str("relative_") + borrowed(arm) + py::str("_enabled");
    const py::str reference_name = py::str("relative_") + borrowed(arm) + py::str("_reference_robot");
    const bool was_enabled = truth(py::handle(core).attr(enabled_name));
    // A grip at or below the threshold disengages the arm but keeps its stored reference. The next
    // engagement overwrites that reference.
    if (!compare(py::float_(grip_value), ATTR(ATTR(core, "config"), "grip_threshold"), Py_GT)) {
        py::handle(core).attr(enabled_name) = py::bool_(false);
        return;
    }
    // The reference is captured only at the moment of engaging, and only with a pose. Example with
    // threshold 0.5: grips 0.8, then 0.9, then 0.3, then 0.8 capture, keep, release, and capture
    // again. A gripped arm without a pose stays disengaged and tries again next cycle.
    if (was_enabled || pose.is_none()) return;
    const auto transforms = end_effector_transforms(core, current_q);
    // Any arm text other than "left" takes the second (right) transform.
    const bool left = borrowed(arm).equal(INTERNED("left"));
    const ik::Transform captured = transform_of(matrix_values(left ? transforms.first : transforms.second));
    // A reference taken at measured joints that are not finite would hold the
    // arm on a target that is not finite for as long as the grip is held.
    if (!finite(captured.rotation.data(), 9) || !finite(captured.translation.data(), 3))
        raise_value_error("the measured joint positions hold a value that is not finite; no reference was captured");
    py::dict reference;
    reference[INTERNED("position")] = new_vector(captured.translation.data(), 3);
    reference[INTERNED("rotation")] = new_matrix(captured.rotation.data(), 3, 3);
    // The reference is stored before the enabled flag, so an error before this point leaves the
    // arm disengaged.
    py::handle(core).attr(reference_name) = reference;
    py::handle(core).attr(enabled_name) = py::bool_(true);
}

// Both arms' enable state is updated first, left then right. An arm then counts as active only
// when it is engaged and its stream is fresh.
py::object step_relative(py::handle core, py::handle relative_input, py::handle current_q) {
    py::object result = new_step_result(text_relative());
    update_relative_enable_state(core, INTERNED("left"), ATTR(relative_input, "left_pose"),
                                 ATTR(relative_input, "left_grip"), current_q);
    update_relative_enable_state(core, INTERNED("right"), ATTR(relative_input, "right_pose"),
                                 ATTR(relative_input, "right_grip"), current_q);
    const bool left_active =
        truth(ATTR(core, "relative_left_enabled")) && stream_active(core, ATTR(relative_input, "left_pose"));
    const bool right_active =
        truth(ATTR(core, "relative_right_enabled")) && stream_active(core, ATTR(relative_input, "right_pose"));
    result.attr(INTERNED("left_active")) = py::bool_(left_active);
    result.attr(INTERNED("right_active")) = py::bool_(right_active);
    if (!left_active && !right_active) return result;

    // An inactive arm, or an active one without a pose or reference, keeps its present
    // end-effector pose as its target.
    auto targets = end_effector_transforms(core, current_q);
    if (left_active) {
        py::object pose = ATTR(relative_input, "left_pose");
        py::object reference = ATTR(core, "relative_left_reference_robot");
        if (!pose.is_none() && !reference.is_none()) targets.first = build_relative_target_transform(pose, reference);
    }
    if (right_active) {
        py::object pose = ATTR(relative_input, "right_pose");
        py::object reference = ATTR(core, "relative_right_reference_robot");
        if (!pose.is_none() && !reference.is_none()) targets.second = build_relative_target_transform(pose, reference);
    }
    result.attr(INTERNED("target_q")) = solve(core, targets.first, targets.second, current_q);
    result.attr(INTERNED("left_target_transform")) = targets.first;
    result.attr(INTERNED("right_target_transform")) = targets.second;
    return result;
}

// ---------------------------------------------------------------------------
// Construction and the cycle

void core_init(py::handle core, py::handle config) {
    // The config is stored first, and the solver is built from config.urdf_path by the module's
    // KorvelIKSolver, looked up at call time.
    ATTR(core, "config") = config;
    ATTR(core, "ik_solver") = MODULE_ATTR("KorvelIKSolver")(ATTR(config, "urdf_path"));
    ATTR(core, "joint_positions") = py::dict();
    ATTR(core, "joint_states_received") = py::bool_(false);
    ATTR(core, "absolute_mode_selected") = py::bool_(false);
    // The mode text starts as "relative", matching absolute_mode_selected starting as False.
    ATTR(core, "absolute_mode_text") = text_relative();
    ATTR(core, "absolute_calibrated") = py::bool_(false);
    // All eight calibration attributes stay None until calibrate_absolute succeeds.
    for (const char *name : {"body_anchor", "user_frame_rot", "left_reference_rel_user", "right_reference_rel_user",
                             "left_reference_rot", "right_reference_rot", "left_ee_calib", "right_ee_calib"})
        py::handle(core).attr(name) = none();
    ATTR(core, "relative_left_enabled") = py::bool_(false);
    ATTR(core, "relative_right_enabled") = py::bool_(false);
    ATTR(core, "relative_left_reference_robot") = none();
    ATTR(core, "relative_right_reference_robot") = none();
}

// With no mode, the result has active_mode None and nothing else set.
py::object step(py::handle core, py::handle relative_input, py::handle absolute_input) {
    py::object mode = resolve_active_mode(core, relative_input, absolute_input);
    py::object result = new_step_result(mode);
    if (mode.is_none()) return result;
    py::object current_q = get_current_joint_positions(core);
    // Mode chosen but joints not all measured: the result is marked waiting_for_joint_states
    // instead of running a step.
    if (current_q.is_none()) {
        result.attr(INTERNED("waiting_for_joint_states")) = py::bool_(true);
        return result;
    }
    // The mode steps build results of their own, and the one made above is dropped.
    if (mode.equal(text_relative())) return step_relative(core, relative_input, current_q);
    return step_absolute(core, absolute_input, current_q);
}

}  // namespace

// Each method wraps one C++ function. `a` holds the call's arguments in the listed order, with
// a[0] as self for instance methods.
void define_pinocchio_vr_follow(py::module_ &m) {
    tesvan::support::PythonClass cls(m, "PinocchioVrFollow",
                                     "Teleoperation core: joint states, mode arbitration, absolute calibration and "
                                     "the per-cycle step of both arms.");
    // Adapts a body that returns nothing into one that returns None to Python.
    auto returns_none = [](auto body) {
        return [body](const Arguments &a) {
            body(a);
            return none();
        };
    };
    cls.method("__init__", {{"self"}, {"config"}},
               "config: a TeleopConfig. Builds the KorvelIKSolver of config.urdf_path; starts in relative\n"
               "mode, without joint states and without absolute calibration.",
               returns_none([](const Arguments &a) { core_init(a[0], a[1]); }));
    cls.static_method("_now", {}, "The host's monotonic clock, seconds.", [](const Arguments &) { return now(); });
    cls.method("_stream_active", {{"self"}, {"pose"}},
               "Whether a PoseInput (or None) is fresh: its timestamp is above 0.0 and at most\n"
               "config.stream_timeout_sec seconds behind _now().", [](const Arguments &a) { return py::object(py::bool_(stream_active(a[0], a[1]))); });
    cls.method("_resolve_active_mode", {{"self"}, {"relative_input"}, {"absolute_input"}},
               "The mode of this cycle's frames: \"relative\" when a relative hand stream is fresh, else\n"
               "\"absolute\" when an absolute hand stream is fresh and absolute mode is selected and\n"
               "calibrated, else None.",
               [](const Arguments &a) { return resolve_active_mode(a[0], a[1], a[2]); });
    cls.method("update_absolute_mode", {{"self"}, {"mode_text"}},
               "mode_text: a str; \"absolute\" (case and surrounding blanks ignored) selects absolute\n"
               "mode, any other text deselects it.", returns_none([](const Arguments &a) { update_absolute_mode(a[0], a[1]); }));
    cls.method("update_joint_states", {{"self"}, {"joint_names"}, {"joint_positions"}},
               "Store measured joint positions (converted to float) under their joint names, pairing the\n"
               "two iterables as zip() does.",
               returns_none([](const Arguments &a) { update_joint_states(a[0], a[1], a[2]); }));
    cls.method("get_current_joint_positions", {{"self"}},
               "The 14 measured arm joint positions (left 1-7, then right 1-7) as a float64 array; None\n"
               "until every one of them has been received.",
               [](const Arguments &a) { return get_current_joint_positions(a[0]); });
    cls.static_method("_quaternion_to_rotation_matrix", {{"qx"}, {"qy"}, {"qz"}, {"qw"}},
                      "The 3x3 rotation matrix of the quaternion (qx, qy, qz, qw), not normalised first.",
                      [](const Arguments &a) {
                          return py::object(mat3_array(teleop::quaternion_to_rotation(quaternion_arguments(a))));
                      });
    cls.static_method("_normalize_rotation", {{"rotation"}},
                      "The proper rotation nearest to a 3x3 matrix, as a 3x3 float64 array.",
                      [](const Arguments &a) { return normalize_rotation(a[0]); });
    cls.static_method("_yaw_rotation_from_quaternion", {{"qx"}, {"qy"}, {"qz"}, {"qw"}},
                      "The 3x3 rotation about +Y carrying the heading of the quaternion (qx, qy, qz, qw).",
                      [](const Arguments &a) {
                          return py::object(mat3_array(teleop::yaw_rotation(quaternion_arguments(a))));
                      });
    cls.method("calibrate_absolute", {{"self"}, {"absolute_input"}},
               "Fix the absolute mapping from the AbsoluteTeleopInputFrame's head and hand poses (the\n"
               "end-effector references are taken with every arm joint at zero). True when calibrated;\n"
               "False, with nothing changed, when the head or a hand pose is None.",
               [](const Arguments &a) { return calibrate_absolute(a[0], a[1]); });
    cls.method("_build_absolute_target_transform",
               {{"self"}, {"pose"}, {"reference_rel_user"}, {"reference_rot"}, {"ee_calib"}, {"axis_matrix"},
                {"orientation_matrix"}},
               "The 4x4 end-effector target of one hand PoseInput through the absolute calibration.",
               [](const Arguments &a) {
                   return build_absolute_target_transform(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
               });
    // left_active and right_active pass through truth(), so any truthy value engages an arm.
    cls.method("_compute_absolute_targets",
               {{"self"},
                {"absolute_input"},
                {"left_active", py::object(), true},
                {"right_active", py::object(), true},
                {"current_q", py::object(), true}},
               "(left, right) 4x4 targets: the mapped hand poses; an arm that is not active keeps its\n"
               "present end-effector pose (at current_q, the 14 measured joints, or q_last).",
               [](const Arguments &a) {
                   // current_q is passed unchanged to end_effector_transforms.
                   const auto targets = compute_absolute_targets(a[0], a[1], truth(a[2]), truth(a[3]), a[4]);
                   return py::object(py::make_tuple(targets.first, targets.second));
               });
    cls.method("_step_absolute", {{"self"}, {"absolute_input"}, {"current_q"}},
               "One absolute control cycle at current_q (14 measured joints): a VrFollowStepResult.",
               [](const Arguments &a) { return step_absolute(a[0], a[1], a[2]); });
    cls.method("_update_relative_enable_state", {{"self"}, {"arm"}, {"pose"}, {"grip"}, {"current_q"}},
               "The grip rule of one arm (\"left\" or \"right\"): engaged while grip is above\n"
               "config.grip_threshold. It engages only with a pose, and then takes the arm's end-effector\n"
               "pose at current_q (14 measured joints) as its reference.",
               returns_none([](const Arguments &a) { update_relative_enable_state(a[0], a[1], a[2], a[3], a[4]); }));
    cls.method("_build_relative_target_transform", {{"self"}, {"pose"}, {"reference"}},
               "The 4x4 target of a captured reference composed with a delta PoseInput.",
               [](const Arguments &a) { return build_relative_target_transform(a[1], a[2]); });
    cls.method("_step_relative", {{"self"}, {"relative_input"}, {"current_q"}},
               "One relative control cycle at current_q (14 measured joints): a VrFollowStepResult.",
               [](const Arguments &a) { return step_relative(a[0], a[1], a[2]); });
    cls.method("step", {{"self"}, {"relative_input"}, {"absolute_input"}},
               "One control cycle: arbitrate the mode of a RelativeTeleopInputFrame and an\n"
               "AbsoluteTeleopInputFrame and run its step. Returns a VrFollowStepResult; its target_q (14\n"
               "joint targets, radians) is None when no mode ran or joint states are missing.",
               [](const Arguments &a) { return step(a[0], a[1], a[2]); });
    cls.method("compute_absolute_capture_targets", {{"self"}, {"absolute_input"}},
               "(left, right) 4x4 absolute targets of both hands; None when absolute mode is not selected\n"
               "or not calibrated, or a hand pose is missing.",
               [](const Arguments &a) { return compute_absolute_capture_targets(a[0], a[1]); });
    // Called last, once every method has been registered.
    cls.create();
}

}  // namespace tesvan::vr_follow_binding
