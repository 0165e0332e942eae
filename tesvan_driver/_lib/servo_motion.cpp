// servo_motion: motion commands of the joint motors. MIT frames (position,
// velocity, feed-forward torque and both gains in one frame, each scaled into
// the motor's configured range), their single-quantity forms, linear returns
// to zero for one or several motors, and CSP position control through the
// motor's parameters.
//
// Neighbours (frame_link, console_echo, servo_admin), the loader motor_conf,
// the module's own operations and `time` are looked up on this module at call
// time, so a host or a test can replace any of them. The MIT command runs once
// per joint per control cycle: calls in and out avoid pybind11's dispatcher
// and keyword dicts, and while the conversion and the MIT command are still
// the ones bound at import, and the loader's limit getters still JointLimits'
// own, they run directly in C++.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/joint_commands.hpp"
#include "protocol/motion_frames.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/joint_limits_access.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/motor_id.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"
#include "support/value_encoding.hpp"

namespace py = pybind11;
namespace proto = tesvan::protocol;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::format_value;
using tesvan::support::is_own_method;
using tesvan::support::LimitKind;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::raise_builtin;
using tesvan::support::small_int;
using tesvan::support::text_of;
using tesvan::support::truthy;
using tesvan::support::unpack_exactly;
using tesvan::support::body_of;
using tesvan::support::optional;
using tesvan::support::keyword_only;

namespace {

// Module handle bound first in the module init; every neighbour, callee and constant is read
// through it at call time, so a replacement assigned on the module takes effect on the next call.
// The pauses also go through it.
tesvan::support::ModuleRef self;

// The objects bound at import; while the module attributes still hold them,
// calls skip the Python call protocol (same behaviour, less overhead).
PyObject *bound_float_to_uint16 = nullptr;
// Set right after mit_motion_control is registered and kept referenced, so the pointer stays
// valid. mit_state compares the module attribute against it by identity and calls the C++ function
// only while nothing has replaced it.
PyObject *own_mit_motion_control = nullptr;
// JointLimits' getters, called directly while the loader's getter is the class's own.
const tesvan::support::JointLimitsAccess *joint_limits_access = nullptr;

constexpr double kAtZeroTolerance = 0.01;  // rad; the bound itself is ramped
constexpr double kStatusTimeout = 1.0;     // s, the reads before a return to zero
// Used only by mit_move_to_zero_all when motor_ids is None, which gives the ids 1, 2, …, 8 in that
// order.
constexpr int kDefaultMotorCount = 8;      // ids 1..8 when no list is given
constexpr double kStopPause = 0.01;        // CSP entry: after the stop
constexpr double kStepPause = 0.005;       // CSP entry: after the mode switch, the limits and the enable

// Module attributes, looked up at call time.
const Name kMotorConf{"motor_conf"};
// Each name is resolved on the module at every call, never cached. A test that assigns, for
// example, servo_motion.send_extended_frame_main to a recorder therefore intercepts every frame
// from then on.
const Name kFloatToUint16{"float_to_uint16"};
const Name kExchange{"send_extended_frame_main"};
const Name kLogOutput{"log_output"};
const Name kStatusRead{"get_motor_status_readonly"};
const Name kEnable{"enable_motor"};
const Name kDisable{"disable_motor"};
const Name kSetControlMode{"set_control_mode"};
const Name kWriteParameter{"_write_motor_parameter"};
const Name kMit{"mit_motion_control"};
const Name kMitSimple{"mit_motion_control_simple"};
const Name kCspLimits{"csp_set_speed_limits"};
const Name kCspMotion{"csp_motion_control"};

// The loader's limit getters by name, and which of JointLimits' own each is.
struct LimitGetter {
    Name name;
    LimitKind kind;
};
// Each kind indexes joint_limits_access->getters. limits_of uses that entry to decide whether the
// loader's attribute of this name is still the class's own method, and only then calls the C table
// directly.
const LimitGetter kTorqueLimits{Name{"get_torque_limits"}, LimitKind::kTorque};
const LimitGetter kPositionLimits{Name{"get_position_limits"}, LimitKind::kPosition};
const LimitGetter kVelocityLimits{Name{"get_velocity_limits"}, LimitKind::kVelocity};
const LimitGetter kKpLimits{Name{"get_kp_limits"}, LimitKind::kKp};
const LimitGetter kKdLimits{Name{"get_kd_limits"}, LimitKind::kKd};
const Name kGet{"get"};
const Name kAngle{"angle"};

// The three level names are handed to log_output as its second argument. kCsp is the mode name
// handed to set_control_mode.
const Name kInfo{"INFO"};
const Name kSuccess{"SUCCESS"};
const Name kError{"ERROR"};
const Name kFloat{"float"};
const Name kCsp{"csp"};

// Each list pairs by position with the values given at its call site, so adding or reordering a
// name here also requires reordering those value lists.
const KeywordNames kExchangeKeywords{"block_receive", "timeout", "verbose"};
const KeywordNames kMitKeywords{"position",    "velocity", "torque",        "kp",      "kd",  "component_type",
                                "side",        "motor_model", "wait_response", "verbose", "log"};
const KeywordNames kSimpleKeywords{"position", "kp", "kd", "component_type", "side", "motor_model", "verbose", "log"};
const KeywordNames kStatusKeywords{"component_type", "side", "motor_model", "timeout", "verbose", "log"};
const KeywordNames kWriteKeywords{"value_type", "timeout", "verbose", "wait_response", "log"};
const KeywordNames kCommandKeywords{"timeout", "verbose", "log"};
const KeywordNames kModeKeywords{"mode", "if_disable_motor", "timeout", "verbose", "log"};
const KeywordNames kLimitsKeywords{"speed_limit", "current_limit", "component_type", "side",   "motor_model",
                                   "timeout",     "verbose",       "wait_response",  "log"};
const KeywordNames kCspMotionKeywords{"component_type", "side", "motor_model", "wait_response", "timeout", "verbose",
                                      "log"};

// Constants handed to callees, created once (immortal for the process).
py::handle constant(PyObject *&slot, PyObject *(*make)()) {
    // Creates the object on first use and stores it in the function's static slot without ever
    // releasing it, so later calls return the same object. If creation fails, the slot stays null,
    // the next call tries again, and this call raises the pending Python error.
    if (!slot) {
        slot = make();
        if (!slot) throw py::error_already_set();
    }
    return slot;
}

py::handle float_zero() {
    static PyObject *value = nullptr;
    return constant(value, [] { return PyFloat_FromDouble(0.0); });
}

py::handle float_one() {
    static PyObject *value = nullptr;
    return constant(value, [] { return PyFloat_FromDouble(1.0); });
}

// Only the slow path of equals_zero uses this, to compare values that small_int does not accept.
py::handle int_zero() {
    static PyObject *value = nullptr;
    return constant(value, [] { return PyLong_FromLong(0); });
}

// ------------------------------------------------------------------ small helpers

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// A null result from the C API means a Python error is set, which is turned into a C++ exception.
// Otherwise the new reference is adopted without adding another.
py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void log_message(const std::string &message, const Name &level, py::handle log) {
    // log_output is looked up at each call and receives the message text, the level name and the
    // caller's log argument unchanged.
    call(self.attr(kLogOutput), {py::str(message), level.get(), log});
}

std::string motor_label(py::handle motor_id) { return "电机ID " + text_of(motor_id); }

bool equals_zero(py::handle value) {
    long long number = 0;
    // Integers take the fast path. Anything else is compared as `value == 0` in Python, so a float
    // state such as 0.0 also counts as zero, and a comparison that raises propagates.
    if (small_int(value, number)) return number == 0;
    const int result = PyObject_RichCompareBool(value.ptr(), int_zero().ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool less_than(py::handle left, py::handle right) {
    // This is Python's `<`, so mixed int and float operands compare as Python would. A raising
    // comparison throws instead of reading as false.
    const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// This is Python's `|` on two states. With integer states 0 | 1 gives 1, so one nonzero step marks
// the combined state nonzero.
py::object bit_or(py::handle left, py::handle right) { return steal(PyNumber_Or(left.ptr(), right.ptr())); }

// The reply must unpack to exactly three items or the unpacking raises. Only the leading state is
// kept.
py::object first_of_three(py::handle result) { return unpack_exactly(result, 3)[0]; }

// The motor selector, handed unchanged to every limit look-up and callee.
struct Selector {
    // These are borrowed handles: the caller's arguments must outlive the Selector, which is built
    // per call on the stack.
    py::handle motor_id, component_type, side, motor_model;
};

struct Range {
    // These are the two values the loader returned, kept as Python objects so that clamping and
    // logging use them unconverted.
    py::object min, max;
};

// min, max = motor_conf.<getter>(motor_id, component_type, side, motor_model)
Range limits_of(py::handle motor_conf, const LimitGetter &getter, const Selector &s) {
    // When the loader still uses JointLimits' own getter, the C table fills low and high with new
    // references from the four selector objects, and a nonzero return means a Python error is
    // already set.
    const auto kind = static_cast<std::size_t>(getter.kind);
    if (is_own_method(motor_conf, getter.name, joint_limits_access->getters[kind])) {
        PyObject *const selector[4] = {s.motor_id.ptr(), s.component_type.ptr(), s.side.ptr(), s.motor_model.ptr()};
        PyObject *low = nullptr, *high = nullptr;
        if (joint_limits_access->limits(motor_conf.ptr(), getter.kind, selector, &low, &high) != 0)
            throw py::error_already_set();
        return {steal(low), steal(high)};
    }
    // If the getter has been replaced, it is called as a method with the same four arguments. Its
    // result must unpack to exactly two values, taken as min then max.
    auto pair =
        unpack_exactly(call_method(motor_conf, getter.name, {s.motor_id, s.component_type, s.side, s.motor_model}), 2);
    return {std::move(pair[0]), std::move(pair[1])};
}

std::string range_text(const Range &range) { return "[" + text_of(range.min) + ", " + text_of(range.max) + "]"; }

// float_to_uint16 of the value over the range, as a field of the frame.
std::uint16_t code_of(py::handle value, const Range &range) {
    // With the conversion bound at import, the frame field is computed in C++ directly from the
    // value and both bounds.
    py::object convert = self.attr(kFloatToUint16);
    if (convert.ptr() == bound_float_to_uint16) return tesvan::support::uint16_code_field(value, range.min, range.max);
    py::object code = call(convert, {value, range.min, range.max});
    long long number = 0;
    // A replacement conversion must return an integer from 0 through 0xFFFF. A result of 70000,
    // for instance, raises ValueError here rather than being truncated into the frame.
    if (!tesvan::support::integer_within(code, 0, 0xFFFF, number))
        raise_builtin(PyExc_ValueError, "16-bit code out of range");
    return static_cast<std::uint16_t>(number);
}

py::list as_list(const proto::FrameData &data) {
    // Builds the Python list of byte values that the exchange function takes as its data argument,
    // one int per frame byte in order.
    PyObject *items = PyList_New(static_cast<Py_ssize_t>(data.size()));
    if (!items) throw py::error_already_set();
    for (std::size_t i = 0; i < data.size(); ++i) {
        PyObject *byte = PyLong_FromLong(data[i]);
        // The items stored so far belong to the list, so releasing the list also frees them before
        // the error propagates.
        if (!byte) {
            Py_DECREF(items);
            throw py::error_already_set();
        }
        PyList_SET_ITEM(items, static_cast<Py_ssize_t>(i), byte);
    }
    return py::reinterpret_steal<py::list>(items);
}

// ------------------------------------------------------------------ MIT command

py::object mit_motion_control(py::handle bus, py::handle motor_id, py::handle position, py::handle velocity,
                              py::handle torque, py::handle kp, py::handle kd, py::handle component_type,
                              py::handle side, py::handle motor_model, py::handle wait_response, py::handle timeout,
                              py::handle verbose, py::handle log) {
    const Selector selector{motor_id, component_type, side, motor_model};
    py::object motor_conf = self.attr(kMotorConf);

    // Torque is converted first because its code is part of the identifier, not the data bytes.
    // Each quantity's look-up and conversion run before its trace line, so a failing range or
    // conversion stops the command before anything is sent.
    const Range torque_range = limits_of(motor_conf, kTorqueLimits, selector);
    const std::uint16_t torque_code = code_of(torque, torque_range);
    // The torque code is shifted up one byte and OR'd onto the MIT command kind; motor_id_field
    // then joins the motor id onto it by OR. mit_identifier builds the extended identifier from
    // the torque code and that target.
    const auto target = tesvan::support::motor_id_field(motor_id, proto::kMitCommand | (torque_code << 8u),
                                                        tesvan::support::IdJoin::Or);
    const std::uint32_t arbitration_id = proto::mit_identifier(torque_code, target);
    const bool trace = truthy(verbose);
    // The header and every range line are logged only when verbose is truthy, each as soon as its
    // quantity has been converted.
    if (trace) {
        log_message("[Motion Control] 电机ID: " + text_of(motor_id), kInfo, log);
        log_message("  扭矩限制: " + range_text(torque_range) + " Nm, 扭矩值: " + text_of(torque) + " Nm", kInfo, log);
    }

    const Range position_range = limits_of(motor_conf, kPositionLimits, selector);
    const std::uint16_t position_code = code_of(position, position_range);
    if (trace)
        log_message("  位置限制: " + range_text(position_range) + " rad, 位置值: " + text_of(position) + " rad", kInfo,
                    log);

    const Range velocity_range = limits_of(motor_conf, kVelocityLimits, selector);
    const std::uint16_t velocity_code = code_of(velocity, velocity_range);
    if (trace)
        log_message("  速度限制: " + range_text(velocity_range) + " rad/s, 速度值: " + text_of(velocity) + " rad/s",
                    kInfo, log);

    const Range kp_range = limits_of(motor_conf, kKpLimits, selector);
    const std::uint16_t kp_code = code_of(kp, kp_range);
    if (trace) log_message("  KP限制: " + range_text(kp_range) + ", KP值: " + text_of(kp), kInfo, log);

    const Range kd_range = limits_of(motor_conf, kKdLimits, selector);
    const std::uint16_t kd_code = code_of(kd, kd_range);
    if (trace) log_message("  KD限制: " + range_text(kd_range) + ", KD值: " + text_of(kd), kInfo, log);

    // The exchange receives block_receive as the int 1 or 0 derived from the truthiness of
    // wait_response, together with the caller's timeout and verbose unchanged.
    const int block_receive = truthy(wait_response) ? 1 : 0;
    py::object result = call(self.attr(kExchange),
                             {bus, py::int_(arbitration_id), as_list(proto::mit_data(position_code, velocity_code,
                                                                                     kp_code, kd_code))},
                             kExchangeKeywords, {py::int_(block_receive), timeout, verbose});
    // An exact 3-tuple is returned as it is. Any other result that unpacks to exactly three items
    // is rebuilt as a tuple, so callers always receive (state, data, identifier). Other shapes
    // raise.
    if (PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 3) return result;
    auto reply = unpack_exactly(result, 3);
    return py::make_tuple(reply[0], reply[1], reply[2]);
}

// The state of one MIT frame sent without waiting, through the module's
// mit_motion_control (the fixed quantities are 0.0).
py::object mit_state(py::handle bus, py::handle motor_id, py::handle position, py::handle velocity,
                     py::handle torque, py::handle kp, py::handle kd, py::handle component_type, py::handle side,
                     py::handle motor_model, py::handle verbose, py::handle log) {
    // Both paths send with wait_response False. The direct path passes timeout 1.0, the registered
    // default, while a replacement gets no timeout keyword and uses its own default.
    py::object command = self.attr(kMit);
    py::object result;
    if (command.ptr() == own_mit_motion_control)
        result = mit_motion_control(bus, motor_id, position, velocity, torque, kp, kd, component_type, side,
                                    motor_model, Py_False, float_one(), verbose, log);
    else
        result = call(command, {bus, motor_id}, kMitKeywords,
                      {position, velocity, torque, kp, kd, component_type, side, motor_model, Py_False, verbose, log});
    // Only the state is returned, so the single-quantity forms yield 0 or 1 instead of the reply
    // triple.
    return first_of_three(result);
}

// ------------------------------------------------------------------ return to zero

struct RampPlan {
    // total_steps is at least 1. dt is the Python result of 1.0 / control_freq and is passed
    // unchanged to the pause.
    long long total_steps;
    py::object dt;
};

// total_steps = int(duration * control_freq), at least 1; dt = 1.0 / control_freq.
RampPlan ramp_plan(py::handle duration, py::handle control_freq) {
    // duration 2.0 at 50.0 Hz gives 100.0, truncated to 100 steps, with dt 0.02. duration 0.01 at
    // 50 Hz gives 0.5, which truncates to 0 and is raised to 1. int() of an infinite product
    // raises OverflowError and of NaN raises ValueError, both from Python.
    py::object product = steal(PyNumber_Multiply(duration.ptr(), control_freq.ptr()));
    py::object steps = steal(PyNumber_Long(product.ptr()));
    int overflow = 0;
    long long total = PyLong_AsLongLongAndOverflow(steps.ptr(), &overflow);
    if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) raise_builtin(PyExc_OverflowError, "ramp has too many steps");
    // A product below one, including a negative or hugely negative duration, still yields a single
    // step, so at least two frames are sent.
    if (overflow < 0 || total < 1) total = 1;
    // This runs after the step count, so control_freq 0 produces one step and then raises
    // ZeroDivisionError before any frame is sent.
    py::object dt = steal(PyNumber_TrueDivide(float_one().ptr(), control_freq.ptr()));
    return {total, std::move(dt)};
}

py::object ramp_target(py::handle start_angle, long long step, long long total_steps) {
    // The target is the start angle times the fraction that proto::ramp_remaining gives for this
    // step, computed in Python so that the start angle's numeric type is kept.
    py::float_ remaining(proto::ramp_remaining(step, total_steps));
    return steal(PyNumber_Multiply(start_angle.ptr(), remaining.ptr()));
}

bool at_zero(py::handle angle) {
    // The comparison is strict: an angle of exactly ±0.01 rad is not at zero and is ramped.
    py::object magnitude = steal(PyNumber_Absolute(angle.ptr()));
    return less_than(magnitude, py::float_(kAtZeroTolerance));
}

// The start angle of a motor from its status read, or none when the read
// failed: no answer, no info, or a reply too short to carry an angle (taking
// that as 0.0 would call a motor anywhere "at zero").
py::object read_start_angle(py::handle bus, py::handle motor_id, const Selector &s, py::handle verbose,
                            py::handle log) {
    // The status read always uses a 1.0 s timeout, whatever timeout the ramp's caller has. It must
    // return exactly two items: a state and the info.
    auto read = unpack_exactly(call(self.attr(kStatusRead), {bus, motor_id}, kStatusKeywords,
                                    {s.component_type, s.side, s.motor_model, py::float_(kStatusTimeout), verbose, log}),
                               2);
    // A nonzero state or missing info means a failed read, reported as None.
    if (!equals_zero(read[0]) || read[1].is_none()) return py::none();
    // `info.get("angle")` returns None when the reply holds no angle, so the caller treats a short
    // reply like a failed read.
    return call_method(read[1], kGet, {kAngle.get()});
}

py::object send_ramp_step(py::handle bus, py::handle motor_id, py::handle target, py::handle kp, py::handle kd,
                          const Selector &s, py::handle log) {
    // Each ramp frame goes through the module's mit_motion_control_simple with verbose False, so
    // per-frame traces stay silent. The state it returns decides success.
    return call(self.attr(kMitSimple), {bus, motor_id}, kSimpleKeywords,
                {target, kp, kd, s.component_type, s.side, s.motor_model, Py_False, log});
}

std::string step_failure(py::handle motor_id, long long step, long long total_steps) {
    return motor_label(motor_id) + ": 回零过程中发送指令失败 (步骤 " + std::to_string(step) + "/" +
           std::to_string(total_steps) + ")";
}

std::string read_failure(py::handle motor_id) { return motor_label(motor_id) + ": 无法读取当前状态，回零失败"; }

py::object mit_move_to_zero(py::handle bus, py::handle motor_id, py::handle kp, py::handle kd,
                            py::handle component_type, py::handle side, py::handle motor_model, py::handle duration,
                            py::handle control_freq, py::handle verbose, py::handle log) {
    const Selector selector{motor_id, component_type, side, motor_model};
    // The read-failure message is logged at ERROR whether or not verbose is set, and the function
    // returns 1 without sending anything.
    py::object current_angle = read_start_angle(bus, motor_id, selector, verbose, log);
    if (current_angle.is_none()) {
        log_message(read_failure(motor_id), kError, log);
        return py::int_(1);
    }
    const bool talk = truthy(verbose);
    if (talk)
        log_message(motor_label(motor_id) + ": 当前角度 " + format_value(current_angle, ".3f") + " rad，开始回零", kInfo,
                    log);
    // A motor already within the tolerance gets no frame at all and returns 0.
    if (at_zero(current_angle)) {
        if (talk) log_message(motor_label(motor_id) + ": 已在零位附近，无需移动", kInfo, log);
        return py::int_(0);
    }
    const RampPlan plan = ramp_plan(duration, control_freq);
    // Steps run from 0 through total_steps inclusive. With 100 steps at 50 Hz that is 101 frames
    // and 100 pauses of 0.02 s, about 2 s, with no pause after the final frame.
    for (long long step = 0; step <= plan.total_steps; ++step) {
        py::object target = ramp_target(current_angle, step, plan.total_steps);
        py::object state = send_ramp_step(bus, motor_id, target, kp, kd, selector, log);
        // The first frame that fails ends the ramp immediately with 1. The motor keeps the last
        // target it accepted.
        if (!equals_zero(state)) {
            log_message(step_failure(motor_id, step, plan.total_steps), kError, log);
            return py::int_(1);
        }
        if (step < plan.total_steps) self.sleep(plan.dt);
    }
    if (talk) log_message(motor_label(motor_id) + ": 回零完成", kSuccess, log);
    return py::int_(0);
}

// kp[i] for a list of gains, else the one value for every motor.
py::object gain_at(py::handle gains, Py_ssize_t index) {
    // Only a list, or a list subclass, is indexed. A tuple or any other object is used whole for
    // every motor. A list shorter than motor_ids raises IndexError when the first missing position
    // is reached.
    if (!PyList_Check(gains.ptr())) return borrow(gains);
    py::int_ position(index);
    return steal(PyObject_GetItem(gains.ptr(), position.ptr()));
}

bool has_entry(const py::dict &mapping, py::handle key) {
    // Dict membership uses the key's hash and equality, so ids equal in Python, such as 1 and 1.0,
    // share one entry.
    const int found = PyDict_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// mapping[key] of a dict that holds the key.
py::object entry_of(const py::dict &mapping, py::handle key) {
    // A missing key becomes KeyError. A lookup error, such as an unhashable id, propagates as it
    // is.
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return borrow(value);
}

void set_entry(py::dict &mapping, py::handle key, py::handle value) {
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object mit_move_to_zero_all(py::handle bus, py::handle motor_ids, py::handle kp, py::handle kd,
                                py::handle component_type, py::handle side, py::handle motor_model,
                                py::handle duration, py::handle control_freq, py::handle verbose, py::handle log) {
    // Read once: a generator or other one-pass iterable serves every step.
    py::list ids;
    // Without motor_ids the ids 1..8 are used. Otherwise any iterable is copied into a list once,
    // so a generator still serves every step and the gain indices match its order.
    if (motor_ids.is_none()) {
        for (int id = 1; id <= kDefaultMotorCount; ++id) ids.append(id);
    } else {
        ids = py::reinterpret_steal<py::list>(steal(PySequence_List(motor_ids.ptr())).release());
    }
    const bool talk = truthy(verbose);
    py::dict results;
    py::dict current_angles;
    py::object zero = py::int_(0), one = py::int_(1);

    // First pass: every motor's start angle is read before any frame is sent, so all motors begin
    // their ramps in the same step.
    for (py::handle motor_id : ids) {
        const Selector selector{motor_id, component_type, side, motor_model};
        // Reads here use verbose False. A failed read is logged only when verbose and marks the
        // motor 1 with a None start angle, which the ramp skips.
        py::object angle = read_start_angle(bus, motor_id, selector, Py_False, log);
        if (angle.is_none()) {
            if (talk) log_message(read_failure(motor_id), kError, log);
            set_entry(results, motor_id, one);
            set_entry(current_angles, motor_id, py::none());
            continue;
        }
        set_entry(current_angles, motor_id, angle);
        if (talk)
            log_message(motor_label(motor_id) + ": 当前角度 " + format_value(angle, ".3f") + " rad", kInfo, log);
    }

    // A repeated id is read once per appearance, with the later read overwriting the earlier angle
    // and a single result key kept. In the ramp it is sent once per appearance each step, using
    // the gains at each position.
    const RampPlan plan = ramp_plan(duration, control_freq);
    for (long long step = 0; step <= plan.total_steps; ++step) {
        // The whole list is walked in every step before the single pause, so each step sends one
        // frame per ramping motor.
        const Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::object motor_id = borrow(PyList_GET_ITEM(ids.ptr(), i));
            py::object start = entry_of(current_angles, motor_id);
            if (start.is_none()) continue;
            // A motor already within tolerance is marked 0 once and never sent a frame. Later
            // steps leave an existing entry alone.
            if (at_zero(start)) {
                if (!has_entry(results, motor_id)) set_entry(results, motor_id, zero);
                continue;
            }
            const Selector selector{motor_id, component_type, side, motor_model};
            py::object target = ramp_target(start, step, plan.total_steps);
            // The gain is picked by position in ids, not by motor id.
            py::object state = send_ramp_step(bus, motor_id, target, gain_at(kp, i), gain_at(kd, i), selector, log);
            // A failed frame logs at ERROR and records 1, while the loop continues with the
            // remaining motors and later steps.
            if (!equals_zero(state)) {
                log_message(step_failure(motor_id, step, plan.total_steps), kError, log);
                set_entry(results, motor_id, one);
            } else if (step == plan.total_steps) {
                set_entry(results, motor_id, zero);
            }
        }
        if (step < plan.total_steps) self.sleep(plan.dt);
    }

    // Every listed id is given an entry, defaulting to 0, so the dict covers each distinct id.
    for (py::handle motor_id : ids)
        if (!has_entry(results, motor_id)) set_entry(results, motor_id, zero);
    if (talk) {
        long long succeeded = 0;
        // The summary counts entries equal to zero against the number of distinct ids, not the
        // length of motor_ids.
        for (auto entry : results)
            if (equals_zero(entry.second)) ++succeeded;
        log_message("多电机回零完成: " + std::to_string(succeeded) + "/" + std::to_string(py::len(results)) +
                        " 个电机成功",
                    kSuccess, log);
    }
    return std::move(results);
}

// ------------------------------------------------------------------ CSP

// float(value), refused when it is NaN: a NaN set-point or limit would reach
// the motor as a NaN parameter (infinities clamp to the range like any value).
py::object checked_float(py::handle value, const char *what) {
    // PyNumber_Float raises TypeError for values that have no float conversion. This runs before
    // any range is used.
    py::object number = steal(PyNumber_Float(value.ptr()));
    // NaN is the only value refused, with ValueError naming the field. Infinities pass through and
    // are clamped like any other value.
    if (std::isnan(PyFloat_AS_DOUBLE(number.ptr())))
        raise_builtin(PyExc_ValueError, (std::string(what) + " 不能为 NaN").c_str());
    return number;
}

// The converted value, replaced by the range's maximum when that lies below
// it, then by the minimum when that lies above the result.
py::object clamped(py::handle value, const Range &range, const char *what) {
    py::object result = checked_float(value, what);
    // The maximum is applied first, then the minimum. Over the range [-3, 3], 5.0 becomes 3 and
    // -inf becomes -3. When clamped, the result is the range's own object rather than a float.
    if (less_than(range.max, result)) result = range.max;
    if (less_than(result, range.min)) result = range.min;
    return result;
}

// These field names appear in the NaN error messages.
constexpr const char *kPositionName = "位置 (position)";
constexpr const char *kSpeedLimitName = "速度限制 (speed_limit)";
constexpr const char *kCurrentLimitName = "电流限制 (current_limit)";

py::object write_float_parameter(py::handle bus, py::handle motor_id, std::uint16_t index, py::handle value,
                                 py::handle timeout, py::handle verbose, py::handle wait_response, py::handle log) {
    // The write is typed as a float parameter. Only its state is returned, from a reply that must
    // unpack to three items.
    return first_of_three(call(self.attr(kWriteParameter), {bus, motor_id, py::int_(index), value}, kWriteKeywords,
                               {kFloat.get(), timeout, verbose, wait_response, log}));
}

py::object csp_set_speed_limits(py::handle bus, py::handle motor_id, py::handle speed_limit, py::handle current_limit,
                                py::handle component_type, py::handle side, py::handle motor_model,
                                py::handle timeout, py::handle verbose, py::handle wait_response, py::handle log) {
    const Selector selector{motor_id, component_type, side, motor_model};
    py::object motor_conf = self.attr(kMotorConf);
    // Both ranges are looked up even when neither limit is given, so a selector that does not
    // resolve raises before any write.
    const Range velocity_range = limits_of(motor_conf, kVelocityLimits, selector);
    const Range torque_range = limits_of(motor_conf, kTorqueLimits, selector);
    // The state starts at 0, so writing nothing returns 0. Each write is OR'd in and a later
    // success never clears an earlier failure.
    py::object state = py::int_(0);
    if (!speed_limit.is_none()) {
        py::object value = clamped(speed_limit, velocity_range, kSpeedLimitName);
        state = bit_or(state, write_float_parameter(bus, motor_id, proto::param::LIMIT_SPD, value, timeout, verbose,
                                                    wait_response, log));
    }
    if (!current_limit.is_none()) {
        // The current limit is clamped to the motor's torque range, not to a separate current
        // range.
        py::object value = clamped(current_limit, torque_range, kCurrentLimitName);
        state = bit_or(state, write_float_parameter(bus, motor_id, proto::param::LIMIT_CUR, value, timeout, verbose,
                                                    wait_response, log));
    }
    return state;
}

py::object csp_motion_control(py::handle bus, py::handle motor_id, py::handle position, py::handle component_type,
                              py::handle side, py::handle motor_model, py::handle wait_response, py::handle timeout,
                              py::handle verbose, py::handle log) {
    const Selector selector{motor_id, component_type, side, motor_model};
    // The set-point is clamped into the position range before it is written to LOC_REF, so an
    // out-of-range target moves the motor to the nearest bound.
    const Range position_range = limits_of(self.attr(kMotorConf), kPositionLimits, selector);
    py::object value = clamped(position, position_range, kPositionName);
    return write_float_parameter(bus, motor_id, proto::param::LOC_REF, value, timeout, verbose, wait_response, log);
}

py::object csp_move_to_flowwork(py::handle bus, py::handle motor_id, py::handle position, py::handle speed_limit,
                                py::handle current_limit, py::handle component_type, py::handle side,
                                py::handle motor_model, py::handle require_disabled, py::handle timeout,
                                py::handle verbose, py::handle log) {
    // A set-point or limit that cannot be written is refused before the first
    // frame: found later, it would leave the motor stopped, switched or
    // enabled on its old set-point.
    checked_float(position, kPositionName);
    // This only validates: the original values are passed on, and csp_set_speed_limits and
    // csp_motion_control convert and clamp them again.
    if (!speed_limit.is_none()) checked_float(speed_limit, kSpeedLimitName);
    if (!current_limit.is_none()) checked_float(current_limit, kCurrentLimitName);

    py::object state = py::int_(0);
    // Stopping is optional. When it is done, the fixed 0.01 s pause follows before the mode
    // switch.
    if (truthy(require_disabled)) {
        state = bit_or(state, call(self.attr(kDisable), {bus, motor_id}, kCommandKeywords, {timeout, verbose, log}));
        self.sleep(kStopPause);
    }
    // The mode switch is asked not to disable the motor itself, since any stop has already been
    // done above.
    state = bit_or(state, call(self.attr(kSetControlMode), {bus, motor_id}, kModeKeywords,
                               {kCsp.get(), Py_False, timeout, verbose, log}));
    self.sleep(kStepPause);
    // The limits go through the module's csp_set_speed_limits with wait_response True. A None
    // limit is forwarded and that write is skipped.
    state = bit_or(state, call(self.attr(kCspLimits), {bus, motor_id}, kLimitsKeywords,
                               {speed_limit, current_limit, component_type, side, motor_model, timeout, verbose,
                                Py_True, log}));
    self.sleep(kStepPause);
    // The enable comes after the limits are written, so the motor starts with the new limits in
    // place.
    state = bit_or(state, call(self.attr(kEnable), {bus, motor_id}, kCommandKeywords, {timeout, verbose, log}));
    self.sleep(kStepPause);
    // Every step runs even after an earlier one has failed. The set-point write waits for its
    // reply.
    state = bit_or(state, call(self.attr(kCspMotion), {bus, motor_id, position}, kCspMotionKeywords,
                               {component_type, side, motor_model, Py_True, timeout, verbose, log}));
    // Any nonzero state from any step collapses to 1, so which step failed is not visible in the
    // result.
    return py::int_(equals_zero(state) ? 0 : 1);
}

// ------------------------------------------------------------------ definitions


}  // namespace

TESVAN_MODULE(servo_motion, m) {
    using tesvan::support::def_fast;
    // The module handle is bound before anything else, because the attribute reads below and every
    // later call go through it.
    self.bind(m);
    m.doc() =
        "Motion commands of the joint motors: MIT frames (position, velocity, feed-forward torque,\n"
        "Kp and Kd in one frame, each clamped and scaled into the motor's configured range), their\n"
        "position, velocity and torque forms, linear returns to zero, and CSP position control.\n"
        "\n"
        "Motor selector: every command names its motor by motor_id, the CAN id (an integer 0..255),\n"
        "together with component_type (\"arm\", \"head\" or \"chassis\") and side (\"left\" or \"right\",\n"
        "needed for \"arm\"), or with motor_model (\"RS00\", \"RS03\", \"RS04\"), which alone picks the\n"
        "ranges. A plain id alone does not resolve: mit_motion_control(bus, 1, 0.1) raises\n"
        "ValueError before anything is sent; mit_motion_control(bus, 1, 0.1, component_type=\"arm\",\n"
        "side=\"right\") sends. A composite id text (\"arm:left:1\") is refused with TypeError.\n"
        "\n"
        "Units: positions in rad, velocities in rad/s, torques and current limits in N·m, timeouts\n"
        "and durations in seconds, control_freq in Hz. A state is 0 when the frame went out (and was\n"
        "answered, when a reply is awaited), 1 when no reply came within the time-out.\n"
        "\n"
        "Looked up on this module at call time, so a host or a test may replace them: motor_conf\n"
        "(the JointLimits loader built at import, whose ranges scale every command), frame_link's\n"
        "float_to_uint16 and send_extended_frame_main, console_echo's log_output, servo_admin's\n"
        "get_motor_status_readonly, enable_motor, disable_motor, set_control_mode and\n"
        "_write_motor_parameter, the module's own operations that others build on, and `time`.";
    // The `time` module is stored as an attribute so that a test can replace the pauses.
    m.attr("time") = py::module_::import("time");
    py::module_ joint_limits = py::module_::import("tesvan_driver._lib.joint_limits");
    m.attr("JointLimits") = joint_limits.attr("JointLimits");
    // The limit getters' C table comes from a capsule published by joint_limits. A wrong capsule
    // name makes the pointer null with an error set, which fails the import.
    py::object access = joint_limits.attr(tesvan::support::kJointLimitsAccessAttribute);
    joint_limits_access = static_cast<const tesvan::support::JointLimitsAccess *>(
        PyCapsule_GetPointer(access.ptr(), tesvan::support::kJointLimitsAccessName));
    if (!joint_limits_access) throw py::error_already_set();
    access.release();  // the table lives in joint_limits, which stays loaded
    py::module_ frame_link = py::module_::import("tesvan_driver._lib.frame_link");
    // These neighbours are copied onto this module, where every call looks them up, instead of
    // being called through their home modules.
    m.attr("float_to_uint16") = frame_link.attr("float_to_uint16");
    m.attr("send_extended_frame_main") = frame_link.attr("send_extended_frame_main");
    m.attr("log_output") = py::module_::import("tesvan_driver._lib.console_echo").attr("log_output");
    py::module_ servo_admin = py::module_::import("tesvan_driver._lib.servo_admin");
    for (const char *name :
         {"get_motor_status_readonly", "enable_motor", "disable_motor", "set_control_mode", "_write_motor_parameter"})
        m.attr(name) = servo_admin.attr(name);
    // The package's error classes are made available here as module attributes.
    tesvan::support::bind_package_errors(m, {"CANTimeoutError", "CANTransmissionError", "ConfigFileError",
                                             "InvalidMotorIDError", "KdLimitError", "KpLimitError",
                                             "PositionLimitError", "TorqueLimitError", "VelocityLimitError"});
    // The ranges of every command for the life of the process. A missing or
    // broken motor configuration fails the import with ConfigFileError.
    m.attr("motor_conf") = self.attr("JointLimits")();
    // The conversion is captured after it is stored on the module, and the reference is kept so
    // that the identity test in code_of stays valid.
    bound_float_to_uint16 = py::object(m.attr("float_to_uint16")).release().ptr();

    // These default objects and shared Parameter entries are reused by several registrations
    // below, so changing one changes it for each signature that uses it.
    const py::object none = py::none();
    const py::object no = py::bool_(false);
    const py::object zero = py::float_(0.0);
    const Parameter component_type = optional("component_type", none);
    const Parameter side = optional("side", none);
    const Parameter motor_model = optional("motor_model", none);
    const Parameter verbose = optional("verbose", no);
    const Parameter log = optional("log", none);

    // The parameter list must follow mit_motion_control's C++ parameter order, because body_of
    // passes the arguments by position.
    def_fast(m, "mit_motion_control",
             {{"bus"}, {"motor_id"}, optional("position", zero), optional("velocity", zero),
              optional("torque", zero), optional("kp", zero), optional("kd", zero), component_type, side,
              motor_model, optional("wait_response", no), optional("timeout", py::float_(1.0)), verbose, log},
             "Send one MIT frame: position (rad), velocity (rad/s), feed-forward torque (N·m), kp and kd,\n"
             "each clamped and scaled into the motor's range. Motor selector: motor_id (CAN id) with\n"
             "component_type (\"arm\"/\"head\"/\"chassis\") and side (\"left\"/\"right\", for \"arm\"), or\n"
             "motor_model (\"RS00\"/\"RS03\"/\"RS04\") alone; an id alone raises ValueError, nothing sent.\n"
             "Returns (state, rx_data, rx_arbitration_id): without wait_response (0, eight zero bytes, 0);\n"
             "with it, the reply's data and identifier, or (1, None, None) after timeout seconds.",
             body_of(&mit_motion_control));
    // This is captured right after registration, before any call can reach mit_state, so the
    // identity test sees the registered function.
    own_mit_motion_control = py::object(m.attr("mit_motion_control")).release().ptr();

    def_fast(m, "mit_motion_control_simple",
             {{"bus"}, {"motor_id"}, {"position"}, optional("kp", py::float_(5.0)), optional("kd", py::float_(0.5)),
              component_type, side, motor_model, verbose, log},
             "MIT position command: position (rad) with kp and kd, velocity and torque 0.0, sent\n"
             "without waiting; its state (0 once sent). Motor selector as for mit_motion_control:\n"
             "motor_id with component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // Arguments arrive in the order bus, motor_id, position, kp, kd, component_type,
                 // side, motor_model, verbose, log. Velocity and torque are fixed at 0.0.
                 return mit_state(a[0], a[1], a[2], float_zero(), float_zero(), a[3], a[4], a[5], a[6], a[7], a[8],
                                  a[9]);
             });
    def_fast(m, "mit_velocity_control",
             {{"bus"}, {"motor_id"}, {"velocity"}, optional("kd", py::float_(2.0)), component_type, side,
              motor_model, verbose, log},
             "MIT velocity command: velocity (rad/s) with kd alone, position, torque and kp 0.0, sent\n"
             "without waiting; its state (0 once sent). Motor selector as for mit_motion_control:\n"
             "motor_id with component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // Arguments arrive as bus, motor_id, velocity, kd, component_type, side,
                 // motor_model, verbose, log. Position, torque and kp are fixed at 0.0.
                 return mit_state(a[0], a[1], float_zero(), a[2], float_zero(), float_zero(), a[3], a[4], a[5], a[6],
                                  a[7], a[8]);
             });
    def_fast(m, "mit_torque_control",
             {{"bus"}, {"motor_id"}, {"torque"}, component_type, side, motor_model, verbose, log},
             "MIT feed-forward torque command: torque (N·m), position, velocity and both gains 0.0,\n"
             "sent without waiting; its state (0 once sent). Motor selector as for mit_motion_control:\n"
             "motor_id with component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // Arguments arrive as bus, motor_id, torque, component_type, side, motor_model,
                 // verbose, log. Position, velocity and both gains are fixed at 0.0.
                 return mit_state(a[0], a[1], float_zero(), float_zero(), a[2], float_zero(), float_zero(), a[3],
                                  a[4], a[5], a[6], a[7]);
             });

    // These defaults are shared by both returns to zero. The defaults of 2.0 s at 50 Hz give 100
    // steps and 101 frames.
    const Parameter kp = optional("kp", py::float_(5.0));
    const Parameter kd = optional("kd", py::float_(0.5));
    const Parameter duration = optional("duration", py::float_(2.0));
    const Parameter control_freq = optional("control_freq", py::float_(50.0));
    def_fast(m, "mit_move_to_zero",
             {{"bus"}, {"motor_id"}, kp, kd, component_type, side, motor_model, duration, control_freq, verbose, log},
             "Read the motor's angle and ramp it linearly to zero over duration seconds with MIT position\n"
             "commands at control_freq Hz; 0 when done (or already within 0.01 rad), 1 when the read or a\n"
             "command failed. Motor selector as for mit_motion_control: motor_id with component_type and\n"
             "side, or motor_model.",
             body_of(&mit_move_to_zero));
    // motor_ids defaults to None, which selects ids 1 through 8. kp and kd may instead be lists
    // indexed by position.
    def_fast(m, "mit_move_to_zero_all",
             {{"bus"}, optional("motor_ids", none), kp, kd, component_type, side, motor_model, duration,
              control_freq, verbose, log},
             "Ramp several motors (motor_ids: a list, default 1..8) to zero together over duration\n"
             "seconds at control_freq Hz; kp and kd may be lists, one gain per position in motor_ids.\n"
             "{motor_id: 0 done or 1 failed}. One selector for all: component_type, side, motor_model.",
             body_of(&mit_move_to_zero_all));

    // Every parameter after motor_id is keyword-only, so limits must be named. wait_response
    // defaults to True and timeout to 0.2 s.
    def_fast(m, "csp_set_speed_limits",
             {{"bus"}, {"motor_id"}, keyword_only("speed_limit", none), keyword_only("current_limit", none),
              keyword_only("component_type", none), keyword_only("side", none), keyword_only("motor_model", none),
              keyword_only("timeout", py::float_(0.2)), keyword_only("verbose", no),
              keyword_only("wait_response", py::bool_(true)), keyword_only("log", none)},
             "Write LIMIT_SPD (speed_limit, rad/s) and LIMIT_CUR (current_limit, N·m), each only when\n"
             "given, clamped to the motor's velocity and torque ranges; each write waits up to timeout\n"
             "seconds when wait_response. The OR of the writes' states (0 when none was written).\n"
             "Motor selector: motor_id with component_type and side, or motor_model.",
             body_of(&csp_set_speed_limits));
    // The set-point is positional. wait_response defaults to False here, unlike the CSP entry
    // sequence, which passes True.
    def_fast(m, "csp_motion_control",
             {{"bus"}, {"motor_id"}, {"position"}, keyword_only("component_type", none), keyword_only("side", none),
              keyword_only("motor_model", none), keyword_only("wait_response", no),
              keyword_only("timeout", py::float_(0.2)), keyword_only("verbose", no), keyword_only("log", none)},
             "Write one CSP set-point, position in rad (LOC_REF, clamped to the motor's position range);\n"
             "the write's state. Motor selector: motor_id with component_type and side, or motor_model.",
             body_of(&csp_motion_control));
    // require_disabled defaults to True, so the entry normally starts with a stop. The same
    // timeout is forwarded to every step of the sequence.
    def_fast(m, "csp_move_to_flowwork",
             {{"bus"}, {"motor_id"}, {"position"}, keyword_only("speed_limit", none),
              keyword_only("current_limit", none), keyword_only("component_type", none), keyword_only("side", none),
              keyword_only("motor_model", none), keyword_only("require_disabled", py::bool_(true)),
              keyword_only("timeout", py::float_(1.0)), keyword_only("verbose", no), keyword_only("log", none)},
             "Enter CSP: stop (when require_disabled), mode csp, limits (rad/s, N·m), enable, set-point\n"
             "(rad), each answered within timeout seconds; 0 when every step was answered, else 1.\n"
             "Motor selector: motor_id with component_type and side, or motor_model.",
             body_of(&csp_move_to_flowwork));
}
