// zero_finder: automatic zero calibration of a joint motor. The joint is
// driven into both mechanical end stops with MIT commands, each stall is
// recognised from the motor's status replies (LimitDetector), and a point
// computed from the two end-stop angles is held and made the motor's zero.
//
// The motor operations (servo_admin's enable, stop, status read and zero,
// servo_motion's MIT command), log_output, LimitDetector and the module's
// own operations are looked up on this module at call time, and so is
// `time` (monotonic clock and sleep), so a host or a test can replace them.
// Nothing here is time-critical: calls out use ordinary keyword calls.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "calibration/zero_search.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/motor_id.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"

namespace py = pybind11;
namespace cal = tesvan::calibration;
using namespace pybind11::literals;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::format_value;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::text_of;
using tesvan::support::truthy;
using tesvan::support::unpack_exactly;
using tesvan::support::optional;

namespace {

// Module reference bound by `self.bind(m)` during module init. Every lookup of a replaceable
// operation, the clock reading and the sleep go through it, so none of the functions here work
// before the module has been initialised.
tesvan::support::ModuleRef self;

// Module attributes, looked up at call time.
const Name kLogOutput{"log_output"};
// These motor operations are copied onto this module at init and looked up by name on every call,
// so assigning a replacement to the module's attribute changes what the next call uses.
const Name kEnable{"enable_motor"};
const Name kDisable{"disable_motor"};
const Name kStatusRead{"get_motor_status_readonly"};
const Name kSetZero{"set_motor_zero"};
const Name kMitCommand{"mit_motion_control"};
// The calibration reaches the detector class, the limit search and the hold through these module
// attributes rather than calling them directly. A host that replaces `move_to_limit` or
// `move_to_position_smooth` on the module therefore changes what `auto_calibrate_zero` runs.
const Name kDetectorClass{"LimitDetector"};
const Name kMoveToLimit{"move_to_limit"};
const Name kHold{"move_to_position_smooth"};

// Detector fields and methods.
const Name kAngleThreshold{"angle_threshold"};
// The detector keeps its settings as plain instance attributes, and `check_limit_reached` re-reads
// each threshold on every call. A value changed on an instance takes effect at its next sample.
const Name kVelocityThreshold{"velocity_threshold"};
const Name kTorqueThreshold{"torque_threshold"};
const Name kCheckDuration{"check_duration"};
const Name kAngleHistory{"angle_history"};
const Name kTimeHistory{"time_history"};
const Name kReset{"reset"};
// Both are called by name on whatever `LimitDetector` is bound, so a replacement class needs
// `reset` and `check_limit_reached` with these signatures.
const Name kCheckLimit{"check_limit_reached"};

// Status record keys.
const Name kGet{"get"};
const Name kAngle{"angle"};
const Name kVelocity{"velocity"};
const Name kTorque{"torque"};

// Level names are handed to `log_output` as Python strings, next to the message and the log
// handle.
const Name kInfo{"INFO"};
const Name kSuccess{"SUCCESS"};
const Name kWarning{"WARNING"};
const Name kError{"ERROR"};

const char *const kSeparator =
    "================================================================================";

// ------------------------------------------------------------------ small helpers

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// Takes ownership of a new reference returned by the C API. A null result means a Python error is
// already set, and it becomes a C++ exception carrying that error.
py::object steal_checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// These arithmetic helpers use Python's number protocol, so ints, floats and other numeric types
// keep their Python semantics and are never converted to double.
py::object magnitude(py::handle value) { return steal_checked(PyNumber_Absolute(value.ptr())); }

py::object difference(py::handle a, py::handle b) { return steal_checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::object product(py::handle a, py::handle b) { return steal_checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Rich comparison with the given operator. -1 signals a Python error and throws, and only a result
// of 1 counts as true.
bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Passes message, level and log positionally to the module's `log_output`. The log handle is
// forwarded as given, including None.
void log_message(const std::string &message, const Name &level, py::handle log) {
    call(self.attr(kLogOutput), {py::str(message), level.get(), log});
}

// The clock reading is wrapped as a Python float so it can be stored in `time_history` and
// subtracted with the number helpers.
py::object now() { return py::float_(self.monotonic()); }

py::object entry_or_zero(py::handle info, const Name &key) {
    return call_method(info, kGet, {key.get(), py::float_(0.0)});
}

// A motor id above 255 would carry into the next identifier field and address
// another motor; an integer outside one byte is refused before anything is
// sent. Other kinds of id fail where the motor operations refuse them.
void check_motor_id(py::handle motor_id) { tesvan::support::refuse_motor_id_outside_byte(motor_id); }

// (state, info) of one status read with the search's short wait.
std::pair<py::object, py::object> read_status(py::handle bus, py::handle motor_id, py::handle component_type,
                                              py::handle side, py::handle motor_model) {
    // One status read with the search's short timeout, passed by keyword. The reply is unpacked as
    // a pair of state and info.
    auto reply = unpack_exactly(self.attr(kStatusRead)(bus, motor_id, component_type, side, motor_model,
                                                       "timeout"_a = cal::kStatusWait),
                                2);
    return {reply[0], reply[1]};
}

// Success means the state equals 0 under Python `==`, so 0, 0.0 and False all pass. Any other
// value, None included, fails.
bool state_ok(py::handle state) { return compare(state, py::int_(0), Py_EQ); }

// ------------------------------------------------------------------ LimitDetector

py::object detector_init(const Arguments &a) {
    // `a[0]` is the instance. The four settings are stored as given, without checks.
    py::handle detector = a[0];
    py::setattr(detector, kAngleThreshold.get(), a[1]);
    py::setattr(detector, kVelocityThreshold.get(), a[2]);
    py::setattr(detector, kTorqueThreshold.get(), a[3]);
    py::setattr(detector, kCheckDuration.get(), a[4]);
    // New lists per instance, so two detectors never share a history.
    py::setattr(detector, kAngleHistory.get(), py::list());
    py::setattr(detector, kTimeHistory.get(), py::list());
    return py::none();
}

py::object detector_reset(const Arguments &a) {
    // Reset binds new empty lists instead of clearing the old ones, so a list fetched earlier from
    // the detector keeps its samples.
    py::setattr(a[0], kAngleHistory.get(), py::list());
    py::setattr(a[0], kTimeHistory.get(), py::list());
    return py::none();
}

void drop_first(py::handle sequence) {
    // Removes index 0 in place. Each call shifts the rest of the list.
    if (PySequence_DelItem(sequence.ptr(), 0) != 0) throw py::error_already_set();
}

// Samples are stamped with the module clock, not a caller's time, and the window is judged against
// that clock. Angle stability is decided over the whole window, while velocity and torque are
// judged on the latest sample alone.
py::object check_limit_reached(const Arguments &a) {
    py::handle detector = a[0], angle = a[1], velocity = a[2], torque = a[3];
    py::object current_time = now();
    py::object angles = py::getattr(detector, kAngleHistory.get());
    py::object times = py::getattr(detector, kTimeHistory.get());
    // The new sample is in the window before anything is removed or tested.
    angles.attr("append")(angle);
    times.attr("append")(current_time);

    py::object window = py::getattr(detector, kCheckDuration.get());
    // Drops samples strictly older than the window. Example with check_duration 0.5 and samples at
    // 0.0, 0.1, …, 0.6 s: at 0.6 the 0.0 sample (age 0.6) goes, but the 0.1 sample (age exactly
    // 0.5) stays, leaving six. With a non-negative window the new sample, age zero, always
    // survives.
    while (py::len(times) > 0 && compare(difference(current_time, times[py::int_(0)]), window, Py_GT)) {
        drop_first(angles);
        drop_first(times);
    }
    // Too few samples in the window always yields False, whatever the readings.
    if (static_cast<long>(py::len(angles)) < cal::kMinimumSamples) return py::bool_(false);

    py::object builtins = py::module_::import("builtins");
    // Spread of the window's angles via Python's max and min. Example: angles 1.000 to 1.004 give
    // 0.004, which is below the default 0.01, so the angle counts as stable.
    py::object angle_change = magnitude(difference(builtins.attr("max")(angles), builtins.attr("min")(angles)));
    // All three tests are strict. A spread or a velocity equal to its threshold is not low enough,
    // and a torque equal to its threshold is not high enough.
    const bool angle_stable = compare(angle_change, py::getattr(detector, kAngleThreshold.get()), Py_LT);
    const bool velocity_low = compare(magnitude(velocity), py::getattr(detector, kVelocityThreshold.get()), Py_LT);
    const bool torque_high = compare(magnitude(torque), py::getattr(detector, kTorqueThreshold.get()), Py_GT);
    return py::bool_(angle_stable && velocity_low && torque_high);
}

// ------------------------------------------------------------------ limit search

struct Selector {
    // Borrowed handles into the caller's arguments, forwarded unchanged to every MIT command and
    // status read. They stay valid only while those arguments are alive.
    py::handle component_type, side, motor_model;
};

// Drives towards one stop and returns the stalled angle, or None on timeout. A Python error other
// than a keyboard interrupt propagates to the caller.
py::object search(py::handle bus, py::handle motor_id, py::handle direction, py::handle control_torque,
                  py::handle control_velocity, py::handle angle_threshold, py::handle velocity_threshold,
                  py::handle torque_threshold, py::handle check_duration, py::handle min_travel_distance,
                  py::handle max_duration, Selector selector, py::handle verbose_flag, py::handle log) {
    // The id is checked before any frame is sent.
    check_motor_id(motor_id);
    const bool verbose = truthy(verbose_flag);
    // Built through the module's `LimitDetector` with keyword arguments, so a replacement class
    // must accept these four names.
    py::object detector = self.attr(kDetectorClass)(
        "angle_threshold"_a = angle_threshold, "velocity_threshold"_a = velocity_threshold,
        "torque_threshold"_a = torque_threshold, "check_duration"_a = check_duration);
    // Reset is called even on a fresh instance, so the search starts with empty histories
    // whichever class is bound.
    call_method(detector, kReset, {});
    const double start_time = self.monotonic();

    // If the first read fails, travel is measured from 0.0. Example: a joint standing at 1.2 rad
    // then shows 1.2 rad of travel at once, which is above the default 0.1, so detection starts
    // immediately.
    py::object start_angle = py::float_(0.0);
    {
        auto [state, info] = read_status(bus, motor_id, selector.component_type, selector.side, selector.motor_model);
        if (state_ok(state)) start_angle = entry_or_zero(info, kAngle);
    }
    // The direction signs both velocity and torque. Example: 0.5 rad/s with direction -1 commands
    // -0.5 rad/s. The log shows the signed velocity but the unsigned torque.
    py::object command_velocity = product(control_velocity, direction);
    py::object command_torque = product(control_torque, direction);
    if (verbose) {
        // A direction of 0 or below is logged as the negative side.
        const bool positive = compare(direction, py::int_(0), Py_GT);
        log_message(std::string("开始移动到") + (positive ? "正" : "负") + "向限位", kInfo, log);
        log_message("  起始位置: " + format_value(start_angle, ".4f") + " rad", kInfo, log);
        log_message("  控制参数: 速度=" + format_value(command_velocity, ".2f") + " rad/s, 力矩=" +
                        format_value(control_torque, ".2f") + " Nm",
                    kInfo, log);
    }

    // Stays None unless the detector reports a stall.
    py::object limit_position = py::none();
    // While the joint still stands at its start it shows a steady angle and near-zero velocity.
    // Its samples are kept from the detector until travel exceeds min_travel_distance, and once
    // open the gate never closes.
    bool gate_open = false;
    try {
        // Elapsed time comes from the module clock and is compared with max_duration in Python, so
        // max_duration may be any number. With 0 or less, no command is sent and None is returned.
        while (compare(py::float_(self.monotonic() - start_time), max_duration, Py_LT)) {
            // Velocity and torque are sent with the fixed gains `cal::kCommandKp` and
            // `cal::kCommandKd`. The command's own reply is not used, and its errors leave the
            // search.
            self.attr(kMitCommand)(bus, "motor_id"_a = motor_id, "velocity"_a = command_velocity,
                                   "torque"_a = command_torque, "kp"_a = cal::kCommandKp, "kd"_a = cal::kCommandKd,
                                   "component_type"_a = selector.component_type, "side"_a = selector.side,
                                   "motor_model"_a = selector.motor_model, "wait_response"_a = true,
                                   "timeout"_a = cal::kCommandAnswerWait, "verbose"_a = false);
            // A separate read after each command supplies the sample. When the read fails, the
            // sample is skipped, but the loop still pauses and continues.
            auto [state, info] =
                read_status(bus, motor_id, selector.component_type, selector.side, selector.motor_model);
            if (state_ok(state)) {
                py::object angle = entry_or_zero(info, kAngle);
                py::object velocity = entry_or_zero(info, kVelocity);
                py::object torque = entry_or_zero(info, kTorque);
                py::object travel_distance = magnitude(difference(angle, start_angle));
                if (!gate_open && compare(travel_distance, min_travel_distance, Py_GT)) {
                    gate_open = true;
                    if (verbose)
                        log_message("  已运动 " + format_value(travel_distance, ".3f") + " rad，开始检测限位", kInfo,
                                    log);
                }
                bool is_limit = false;
                // The detector only sees samples taken after the gate opened, so its window never
                // holds pre-travel readings.
                if (gate_open) is_limit = truthy(call_method(detector, kCheckLimit, {angle, velocity, torque}));
                if (verbose) {
                    const char *status = !gate_open ? "启动中" : (is_limit ? "到位" : "运行中");
                    log_message("  [" + format_value(py::float_(self.monotonic() - start_time), ".1f") + "s] " +
                                    status + " | 角度: " + format_value(angle, "7.3f") + " rad | 速度: " +
                                    format_value(velocity, "6.3f") + " rad/s | 力矩: " + format_value(torque, "6.3f") +
                                    " Nm | 行程: " + format_value(travel_distance, "6.3f") + " rad",
                                kInfo, log);
                }
                // The loop ends on the stall without sending any further command. The motor keeps
                // its last command until the caller acts.
                if (is_limit) {
                    limit_position = angle;
                    if (verbose)
                        log_message("  到达限位！位置: " + format_value(limit_position, ".4f") + " rad", kSuccess, log);
                    break;
                }
            }
            // This pause paces both commands and status reads.
            self.sleep(cal::kSearchPause);
        }
        // Only a search that ends without a stall logs the timeout, and only when verbose.
        if (limit_position.is_none() && verbose)
            log_message("  超时！未能在 " + text_of(max_duration) + " 秒内到达限位", kWarning, log);
    } catch (py::error_already_set &error) {
        // Only a keyboard interrupt is consumed here. The search then returns limit_position,
        // which is None unless the stall had already been recorded.
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        const tesvan::support::Handling handling(error);
        if (verbose) log_message("  用户中断", kWarning, log);
    }
    return limit_position;
}

// ------------------------------------------------------------------ timed hold

py::object hold(py::handle bus, py::handle motor_id, py::handle target_position, py::handle kp, py::handle kd,
                py::handle duration, Selector selector, py::handle verbose_flag, py::handle log) {
    // Unlike the search, the hold sends commands without checking status. It reads status only to
    // log progress when verbose.
    check_motor_id(motor_id);
    const bool verbose = truthy(verbose_flag);
    if (verbose) log_message("正在移动到位置 " + format_value(target_position, ".4f") + " rad", kInfo, log);
    const double start_time = self.monotonic();
    // The hold always runs for the full duration, whatever the position error. A duration of 0 or
    // less sends no command and still returns True.
    while (compare(py::float_(self.monotonic() - start_time), duration, Py_LT)) {
        self.attr(kMitCommand)(bus, "motor_id"_a = motor_id, "position"_a = target_position, "kp"_a = kp, "kd"_a = kd,
                               "component_type"_a = selector.component_type, "side"_a = selector.side,
                               "motor_model"_a = selector.motor_model, "wait_response"_a = true,
                               "timeout"_a = cal::kCommandAnswerWait, "verbose"_a = false);
        if (verbose) {
            auto [state, info] =
                read_status(bus, motor_id, selector.component_type, selector.side, selector.motor_model);
            if (state_ok(state)) {
                py::object angle = entry_or_zero(info, kAngle);
                // The logged error is the absolute distance from the target, for information only.
                // It never ends the hold early.
                py::object error = magnitude(difference(angle, target_position));
                log_message("  当前位置: " + format_value(angle, "7.4f") + " rad | 误差: " +
                                format_value(error, "6.4f") + " rad",
                            kInfo, log);
            }
        }
        self.sleep(cal::kHoldPause);
    }
    if (verbose) log_message("  到达目标位置", kSuccess, log);
    // True is returned unconditionally, so success here means only that the loop finished.
    return py::bool_(true);
}

// ------------------------------------------------------------------ calibration procedure

struct Calibration {
    // Fields are filled positionally from the `auto_calibrate_zero` argument list, so their order
    // must follow that function's parameter declaration.
    py::handle bus, motor_id, control_torque, control_velocity, angle_threshold, velocity_threshold, torque_threshold,
        check_duration, min_travel_distance, max_duration, move_kp, move_kd, move_duration, zero_pos_per,
        component_type, side, motor_model, verbose, log;
};

// Failure shape `(False, None, pos_limit, None)`. The positive stop is reported only when that
// search succeeded and the negative one did not.
py::tuple failed(py::handle pos_limit = py::none()) {
    return py::make_tuple(false, py::none(), pos_limit, py::none());
}

// Calls the module's `move_to_limit` with every setting by keyword, with direction 1 or -1.
py::object find_stop(const Calibration &c, int direction) {
    return self.attr(kMoveToLimit)(
        c.bus, c.motor_id, "direction"_a = direction, "control_torque"_a = c.control_torque,
        "control_velocity"_a = c.control_velocity, "angle_threshold"_a = c.angle_threshold,
        "velocity_threshold"_a = c.velocity_threshold, "torque_threshold"_a = c.torque_threshold,
        "check_duration"_a = c.check_duration, "min_travel_distance"_a = c.min_travel_distance,
        "max_duration"_a = c.max_duration, "component_type"_a = c.component_type, "side"_a = c.side,
        "motor_model"_a = c.motor_model, "verbose"_a = c.verbose, "log"_a = c.log);
}

// Steps 1 to 6; `succeeded` tells a finished calibration from a failed one.
py::tuple run_steps(const Calibration &c, bool &succeeded) {
    // Each lambda logs only when verbose, so the step messages cost nothing otherwise.
    const bool verbose = truthy(c.verbose);
    auto info = [&](const std::string &text) {
        if (verbose) log_message(text, kInfo, c.log);
    };
    auto error_line = [&](const std::string &text) {
        if (verbose) log_message(text, kError, c.log);
    };

    info("[步骤1] 使能电机 " + text_of(c.motor_id));
    // The motor is enabled before any motion. The following pause lets the enable settle before
    // the first MIT command.
    self.attr(kEnable)(c.bus, "motor_id"_a = c.motor_id, "verbose"_a = c.verbose);
    self.sleep(cal::kAfterEnable);

    info("[步骤2] 移动到正向限位");
    // The positive stop is searched first. A failure returns at once with `succeeded` still false,
    // so the caller stops the motor.
    py::object pos_limit = find_stop(c, 1);
    if (pos_limit.is_none()) {
        error_line("标定失败：无法到达正向限位");
        return failed();
    }
    // Pauses between the positive search ending and the negative search starting.
    self.sleep(cal::kAfterPositiveStop);

    info("[步骤3] 移动到负向限位");
    py::object neg_limit = find_stop(c, -1);
    if (neg_limit.is_none()) {
        error_line("标定失败：无法到达负向限位");
        // Carries the found positive stop into the failure result.
        return failed(pos_limit);
    }

    // The zero is the sum of the two stops scaled by zero_pos_per, not an interpolation between
    // them. Example: stops 1.2 and -0.8 sum to 0.4, so 0.5 gives the midpoint 0.2, while 0.25
    // gives 0.1 and 1.0 gives 0.4.
    py::object limit_sum = steal_checked(PyNumber_Add(pos_limit.ptr(), neg_limit.ptr()));
    py::object zero_position = product(limit_sum, c.zero_pos_per);
    if (verbose) {
        info(kSeparator);
        info("标定结果：");
        info("  正向限位: " + format_value(pos_limit, "7.4f") + " rad");
        info("  负向限位: " + format_value(neg_limit, "7.4f") + " rad");
        info("  中点位置: " + format_value(zero_position, "7.4f") + " rad");
        // Range is `|pos - neg|`: 2.0 rad in the example above.
        info("  运动范围: " + format_value(magnitude(difference(pos_limit, neg_limit)), "7.4f") + " rad");
        info(kSeparator);
    }

    info("[步骤4] 移动到中点位置");
    // The hold's result is ignored, and the calibration goes on once its duration has passed.
    self.attr(kHold)(c.bus, c.motor_id, zero_position, "kp"_a = c.move_kp, "kd"_a = c.move_kd,
                     "duration"_a = c.move_duration, "component_type"_a = c.component_type, "side"_a = c.side,
                     "motor_model"_a = c.motor_model, "verbose"_a = c.verbose, "log"_a = c.log);
    self.sleep(cal::kAfterHold);

    info("[步骤5] 失能电机");
    // The motor is disabled before its zero is set, so the zero is recorded at the point where the
    // hold left the joint.
    self.attr(kDisable)(c.bus, "motor_id"_a = c.motor_id, "verbose"_a = c.verbose);
    self.sleep(cal::kAfterStop);

    info("[步骤6] 设置零点");
    // The read-back scales the angle with this joint's own motor, not a default one.
    py::object zero_state = self.attr(kSetZero)(c.bus, c.motor_id, "component_type"_a = c.component_type,
                                                "side"_a = c.side, "motor_model"_a = c.motor_model,
                                                "verbose"_a = c.verbose);
    // A refused zero returns the failure tuple without either stop, even though both were found.
    if (!state_ok(zero_state)) {
        error_line("标定过程出错: 电机ID " + text_of(c.motor_id) + ": 设置零点失败");
        return failed();
    }
    self.sleep(cal::kAfterZero);
    if (verbose) {
        info(kSeparator);
        log_message("零点标定完成！", kSuccess, c.log);
        info(kSeparator);
    }
    // Set only on this path. A failed step or any exception leaves it false, and the caller then
    // stops the motor.
    succeeded = true;
    return py::make_tuple(true, zero_position, pos_limit, neg_limit);
}

// A calibration that does not finish leaves the motor pressing towards an end
// stop or holding a point: it is stopped, in the shape of step 5, before the
// failure is reported. An error of that stop must not replace the outcome.
void stop_after_failure(const Calibration &c, bool swallow_everything) {
    try {
        self.attr(kDisable)(c.bus, "motor_id"_a = c.motor_id, "verbose"_a = c.verbose);
    } catch (py::error_already_set &error) {
        if (!swallow_everything && !error.matches(PyExc_Exception)) throw;
    }
}

py::object auto_calibrate_zero(const Calibration &c) {
    // The id is checked before the banner and before the enable.
    check_motor_id(c.motor_id);
    if (truthy(c.verbose)) {
        const std::string separator = kSeparator;
        for (const std::string &line :
             {separator, std::string("自动零点标定程序"), separator, std::string("配置参数："),
              "  电机ID: " + text_of(c.motor_id), "  控制力矩: " + text_of(c.control_torque) + " Nm",
              "  控制速度: " + text_of(c.control_velocity) + " rad/s",
              "  角度阈值: " + text_of(c.angle_threshold) + " rad",
              "  速度阈值: " + text_of(c.velocity_threshold) + " rad/s",
              "  力矩阈值: " + text_of(c.torque_threshold) + " Nm", separator})
            log_message(line, kInfo, c.log);
    }

    // Stays false until `run_steps` completes all six steps.
    bool succeeded = false;
    py::tuple result;
    try {
        // pybind11's builtin C++ exceptions are turned into the Python errors they stand for, so
        // the handler below classifies every failure with `matches`.
        try {
            result = run_steps(c, succeeded);
        } catch (const py::builtin_exception &error) {
            error.set_error();  // as the Python error it stands for
            throw py::error_already_set();
        }
    } catch (py::error_already_set &error) {
        const tesvan::support::Handling handling(error);
        // Errors outside Exception, such as KeyboardInterrupt or SystemExit, trigger a stop that
        // swallows its own errors, and then the original error is rethrown.
        if (!error.matches(PyExc_Exception)) {
            // An interrupt passes up, after the stop.
            stop_after_failure(c, true);
            throw;
        }
        // If logging the error itself raises, the motor is still stopped and the logging error
        // propagates instead of a failure tuple.
        try {
            if (truthy(c.verbose)) log_message("标定过程出错: " + text_of(error.value()), kError, c.log);
        } catch (py::error_already_set &) {
            stop_after_failure(c, true);
            throw;
        }
        // An ordinary error becomes a failure tuple without the positive stop, even if it was
        // found. An ordinary error of the stop is dropped.
        stop_after_failure(c, false);
        return failed();
    }
    // A failure reported by return value, not by exception, also gets the stop. A finished
    // calibration needs none, because step 5 already disabled the motor.
    if (!succeeded) stop_after_failure(c, false);
    return std::move(result);
}


}  // namespace

TESVAN_MODULE(zero_finder, m) {
    using tesvan::support::def_fast;
    // `self` is bound first, since every function here looks its operations up through it.
    self.bind(m);
    m.doc() =
        "Automatic zero calibration of a joint motor: the joint is driven into both mechanical end\n"
        "stops with MIT commands, each stall is recognised from the motor's status replies\n"
        "(LimitDetector), and a point between the two end-stop angles is held and made its zero.\n"
        "\n"
        "bus is the host's python-can bus, motor_id the motor's CAN id (0..255, ValueError outside);\n"
        "the motor selector component_type (\"arm\", \"head\" or \"chassis\"), side (\"left\" or \"right\",\n"
        "needed for \"arm\") or motor_model (\"RS00\", \"RS03\", \"RS04\", which alone picks the ranges)\n"
        "is handed to every command and status read; a plain id alone does not resolve. Angles in\n"
        "rad, velocities in rad/s, torques in N·m, durations in seconds.\n"
        "\n"
        "Looked up on this module at call time, so a host or a test may replace them: servo_admin's\n"
        "enable_motor, disable_motor, get_motor_status_readonly and set_motor_zero, servo_motion's\n"
        "mit_motion_control, console_echo's log_output, LimitDetector, the module's own\n"
        "move_to_limit and move_to_position_smooth, and `time` (monotonic clock and sleep).";
    // Replacing `time` on the module later also changes the detector's time stamps and the search
    // and hold deadlines.
    m.attr("time") = py::module_::import("time");
    py::module_ servo_admin = py::module_::import("tesvan_driver._lib.servo_admin");
    // References are copied onto this module at import. A later replacement on `servo_admin`
    // therefore does not reach these functions, while one made on this module does.
    for (const char *name : {"enable_motor", "disable_motor", "get_motor_status_readonly", "set_motor_zero"})
        m.attr(name) = servo_admin.attr(name);
    m.attr("mit_motion_control") = py::module_::import("tesvan_driver._lib.servo_motion").attr("mit_motion_control");
    m.attr("log_output") = py::module_::import("tesvan_driver._lib.console_echo").attr("log_output");
    tesvan::support::bind_package_errors(m, {"CANTimeoutError", "MotorTimeoutError"});

    // Shared default objects for the optional selector, verbose and log parameters.
    const py::object none = py::none();
    const py::object no = py::bool_(false);

    tesvan::support::PythonClass detector(
        m, "LimitDetector",
        "Recognises a stall against a mechanical end stop from a joint's feedback samples: the\n"
        "angle spread over the last check_duration seconds below angle_threshold, |velocity| below\n"
        "velocity_threshold and |torque| above torque_threshold, with at least five samples\n"
        "(rad, rad/s, N·m; the window in seconds).");
    // These defaults apply only to direct construction. `move_to_limit` always passes all four
    // values explicitly.
    detector.method("__init__",
                    {{"self"}, optional("angle_threshold", py::float_(0.01)),
                     optional("velocity_threshold", py::float_(0.1)), optional("torque_threshold", py::float_(1.0)),
                     optional("check_duration", py::float_(0.5))},
                    "Store the four settings and start with empty histories.", detector_init);
    detector.method("reset", {{"self"}}, "Empty the angle and time histories.", detector_reset);
    detector.method("check_limit_reached", {{"self"}, {"angle"}, {"velocity"}, {"torque"}},
                    "Add one sample to the window; True when the joint stands still against an end stop.",
                    check_limit_reached);
    detector.create();

    // Arguments reach the lambda as a positional array in declaration order, so adding or
    // reordering a parameter means re-indexing the call below.
    def_fast(m, "move_to_limit",
             {{"bus"}, {"motor_id"}, {"direction"}, optional("control_torque", py::float_(2.0)),
              optional("control_velocity", py::float_(0.5)), optional("angle_threshold", py::float_(0.01)),
              optional("velocity_threshold", py::float_(0.1)), optional("torque_threshold", py::float_(1.0)),
              optional("check_duration", py::float_(0.5)), optional("min_travel_distance", py::float_(0.1)),
              optional("max_duration", py::float_(15.0)), optional("component_type", none), optional("side", none),
              optional("motor_model", none), optional("verbose", no), optional("log", none)},
             "Drive the joint towards one end stop (direction 1 or -1) with control_velocity (rad/s) and\n"
             "control_torque (N·m) until it stalls there, after min_travel_distance (rad); the end-stop\n"
             "angle in rad, or None after max_duration seconds or a keyboard interrupt. Sends no stop.\n"
             "Motor selector: motor_id with component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // `a[11]` to `a[13]` form the selector, `a[14]` is verbose and `a[15]` is the
                 // log.
                 return search(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                               Selector{a[11], a[12], a[13]}, a[14], a[15]);
             });
    def_fast(m, "move_to_position_smooth",
             {{"bus"}, {"motor_id"}, {"target_position"}, optional("kp", py::float_(5.0)),
              optional("kd", py::float_(1.0)), optional("duration", py::float_(2.0)), optional("component_type", none),
              optional("side", none), optional("motor_model", none), optional("verbose", no), optional("log", none)},
             "Hold the joint at target_position (rad) with MIT commands (kp, kd) for duration seconds;\n"
             "True. Motor selector: motor_id with component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // `a[6]` to `a[8]` form the selector, `a[9]` is verbose and `a[10]` is the log.
                 return hold(a[0], a[1], a[2], a[3], a[4], a[5], Selector{a[6], a[7], a[8]}, a[9], a[10]);
             });
    def_fast(m, "auto_calibrate_zero",
             {{"bus"}, {"motor_id"}, optional("control_torque", py::float_(2.0)),
              optional("control_velocity", py::float_(0.5)), optional("angle_threshold", py::float_(0.01)),
              optional("velocity_threshold", py::float_(0.1)), optional("torque_threshold", py::float_(1.0)),
              optional("check_duration", py::float_(0.5)), optional("min_travel_distance", py::float_(0.1)),
              optional("max_duration", py::float_(15.0)), optional("move_kp", py::float_(5.0)),
              optional("move_kd", py::float_(1.0)), optional("move_duration", py::float_(2.0)),
              optional("zero_pos_per", py::float_(0.5)), optional("component_type", none), optional("side", none),
              optional("motor_model", none), optional("verbose", no), optional("log", none)},
             "Find the joint's two end stops, hold it at (pos_limit + neg_limit) * zero_pos_per for\n"
             "move_duration seconds and make that its zero: (True, zero_position, pos_limit, neg_limit)\n"
             "in rad, or (False, None, pos_limit or None, None). A calibration that does not finish\n"
             "stops the motor before it returns or lets an interrupt pass. Motor selector: motor_id with\n"
             "component_type and side, or motor_model.",
             [](const Arguments &a) {
                 // The nineteen arguments map one to one, in order, onto the Calibration fields.
                 return auto_calibrate_zero(Calibration{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                                        a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17],
                                                        a[18]});
             });
}
