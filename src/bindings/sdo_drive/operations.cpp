// sdo_drive: the drive operations. Each is a short blocking series of SDO
// exchanges through the module's own sdo_read_um / sdo_write_um (looked up at
// call time, like every other call to the module's functions); the status
// word is never read back to confirm a state change. Writes that the drive
// does not confirm end a series with False, except where a result is
// deliberately ignored (alarm clear and reboot in the enable sequence, the
// stop before a disable, clean-up writes).
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "protocol/canopen.hpp"
#include "bindings/sdo_drive/shared.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/numbers.hpp"
#include "support/python_output.hpp"

namespace frames = tesvan::protocol::canopen;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::text_of;
using tesvan::support::truthy;

namespace tesvan::sdo_drive {

namespace {

// Names of the module's own functions, looked up on self by name at every call, so a function
// assigned over one of them on the module is the one these operations use.
const Name kSdoRead{"sdo_read_um"};
const Name kSdoWrite{"sdo_write_um"};
const Name kDecodeSigned{"_decode_signed"};
const Name kPackFrame{"_pack_can_frame"};
const Name kSpeedRpm{"set_um_motor_speed_rpm"};
const Name kBind{"bind"};
const Name kSend{"send"};
// The single keyword name that read and write_entry append after their positional arguments, so
// the timeout reaches sdo_read_um and sdo_write_um as timeout=.
const KeywordNames kTimeoutKeyword{"timeout"};

// Seconds, passed to self.sleep or used as an SDO timeout. The reboot write gets a short timeout
// of its own because a restarting drive does not answer, and kRebootWait gives it time to come
// back before the next exchange.
constexpr double kPi = 3.141592653589793;
constexpr double kRebootTimeout = 0.3;
constexpr double kRebootWait = 1.0;
constexpr double kNmtPause = 0.02;
constexpr double kAlarmClearPause = 0.02;
constexpr double kDisablePause = 0.03;

// Takes ownership of a new reference returned by the C API. A null result means a Python exception
// is already set, and it is rethrown as error_already_set so that pybind11 hands it to the caller.
py::object steal(PyObject *object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// Sets ValueError with the given text and unwinds as a Python exception. It never returns, so
// callers need no fall-through value.
[[noreturn]] void raise_value_error(const std::string &text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// Python arithmetic on host values (ints stay exact, floats round as Python's do).
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object to_float(py::handle a) { return steal(PyNumber_Float(a.ptr())); }
py::object to_int(py::handle a) { return steal(PyNumber_Long(a.ptr())); }

// A value the SDO client will lay into data bytes must be an integer. A
// sequence checks all of them before its first exchange, so a wrong one
// cannot stop it half-way (a write protection left open, a drive started
// but not configured).
void require_integer(py::handle value, const char *name) {
    // PyIndex_Check accepts int, bool and any type with __index__. Floats fail even when whole, so
    // 1000.0 is rejected.
    if (PyIndex_Check(value.ptr())) return;
    // The message names the parameter and shows repr(value), so a string '100' appears with its
    // quotes.
    PyErr_SetString(PyExc_TypeError, (std::string(name) + " 必须是整数，当前为 " +
                                      text_of(py::repr(value))).c_str());
    throw py::error_already_set();
}

// Python rich comparison with op such as Py_EQ or Py_LE. A result of -1 means the comparison
// itself raised, for example ordering an int against a str, and that exception propagates.
bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// One SDO upload through the module's sdo_read_um. The answer comes back unchanged, and every
// caller treats None as "no answer within timeout".
py::object read(py::handle can_interface, py::handle node_id, const Entry &entry, py::handle timeout) {
    return call(self.attr(kSdoRead), {can_interface, node_id, py::int_(entry.index), py::int_(entry.subindex)},
                kTimeoutKeyword, {timeout});
}

// One SDO download of size bytes. The result is whatever sdo_write_um returns; callers test it
// with truthy, so any falsy answer counts as unconfirmed.
py::object write_entry(py::handle can_interface, py::handle node_id, std::uint16_t index, int subindex,
                       py::handle value, int size, py::handle timeout) {
    return call(self.attr(kSdoWrite),
                {can_interface, node_id, py::int_(index), py::int_(subindex), value, py::int_(size)},
                kTimeoutKeyword, {timeout});
}

// write_entry with the index and subindex taken from an object-dictionary Entry.
py::object write(py::handle can_interface, py::handle node_id, const Entry &entry, py::handle value, int size,
                 py::handle timeout) {
    return write_entry(can_interface, node_id, entry.index, entry.subindex, value, size, timeout);
}

// The module's _decode_signed turns a raw read into a signed value of the given bit width. Like
// the SDO functions, it is looked up at each call.
py::object signed_value(py::handle raw, int bits) { return call(self.attr(kDecodeSigned), {raw, py::int_(bits)}); }

// rpm x 2.0 x pi / 60.0, left to right.
py::object rpm_to_rads(py::handle rpm) {
    // The order matters for float rounding. For example, 100 rpm gives 200.0, then 628.318...,
    // then 10.4719... rad/s.
    return div(mul(mul(rpm, py::float_(2.0)), py::float_(kPi)), py::float_(60.0));
}

// record[key] = value; pybind11 turns the C string key into a Python str.
void set_item(py::dict &record, const char *key, py::handle value) { record[key] = value; }

// The False that a sequence returns at its first unconfirmed write.
py::object no() { return py::bool_(false); }

// ------------------------------------------------------------------ reads

py::object read_position(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // The actual-position register in encoder counts. None when unanswered, otherwise decoded as
    // signed 32-bit.
    py::object raw = read(can_interface, node_id, od::kPositionActual, timeout);
    if (raw.is_none()) return py::none();
    return signed_value(raw, 32);
}

// The sensor reports 0.1 rpm units, so the signed 32-bit value is divided by 10.0. A raw value
// decoding to -1234 gives -123.4 rpm.
py::object velocity_rpm_of(py::handle raw) { return div(signed_value(raw, 32), py::float_(10.0)); }

py::object read_velocity(py::handle can_interface, py::handle node_id, py::handle timeout) {
    py::object raw = read(can_interface, node_id, od::kVelocitySensor, timeout);
    if (raw.is_none()) return py::none();
    py::object rpm = velocity_rpm_of(raw);
    // Either both keys are present, or the function has already returned None for an unanswered
    // read.
    py::dict velocity;
    set_item(velocity, "rpm", rpm);
    set_item(velocity, "rads", rpm_to_rads(rpm));
    return std::move(velocity);
}

py::object read_status(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // Every key is set to None first so the dict has the same keys whatever answers arrive.
    // 'online' starts False, and only an answered position read makes it True.
    py::dict status;
    set_item(status, "node_id", node_id);
    for (const char *key : {"position_raw", "velocity_rpm", "velocity_rads", "current_a", "motor_temp_c",
                            "driver_temp_c", "alarm_code", "status_word", "mode"})
        set_item(status, key, py::none());
    set_item(status, "online", no());
    // Every read is made, whatever the earlier ones gave.
    py::object raw = read(can_interface, node_id, od::kPositionActual, timeout);
    if (!raw.is_none()) {
        set_item(status, "position_raw", signed_value(raw, 32));
        set_item(status, "online", py::bool_(true));
    }
    raw = read(can_interface, node_id, od::kVelocitySensor, timeout);
    if (!raw.is_none()) {
        set_item(status, "velocity_rpm", velocity_rpm_of(raw));
        // velocity_rads is computed from the stored velocity_rpm, so both keys derive from the
        // same raw read.
        set_item(status, "velocity_rads", rpm_to_rads(status["velocity_rpm"]));
    }
    raw = read(can_interface, node_id, od::kCurrentActual, timeout);
    // The current is a signed 16-bit value; dividing by 1000.0 gives the amperes that the
    // docstring promises.
    if (!raw.is_none()) set_item(status, "current_a", div(signed_value(raw, 16), py::float_(1000.0)));
    raw = read(can_interface, node_id, od::kMotorTemp, timeout);
    // Temperatures are signed 16-bit values converted to float without scaling.
    if (!raw.is_none()) set_item(status, "motor_temp_c", to_float(signed_value(raw, 16)));
    raw = read(can_interface, node_id, od::kDriverTemp, timeout);
    if (!raw.is_none()) set_item(status, "driver_temp_c", to_float(signed_value(raw, 16)));
    raw = read(can_interface, node_id, od::kAlarmCode, timeout);
    // The alarm code goes through int(), the status word is stored as returned, and the mode is
    // decoded as signed 8-bit.
    if (!raw.is_none()) set_item(status, "alarm_code", to_int(raw));
    raw = read(can_interface, node_id, od::kStatusWord, timeout);
    if (!raw.is_none()) set_item(status, "status_word", raw);
    raw = read(can_interface, node_id, od::kModeDisplay, timeout);
    if (!raw.is_none()) set_item(status, "mode", signed_value(raw, 8));
    return std::move(status);
}

py::object read_temperature(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // Both reads are always made. A key appears only for an answered read, and a dict left empty
    // becomes None.
    py::object motor = read(can_interface, node_id, od::kMotorTemp, timeout);
    py::object driver = read(can_interface, node_id, od::kDriverTemp, timeout);
    py::dict result;
    if (!motor.is_none()) set_item(result, "motor_temp_c", to_float(signed_value(motor, 16)));
    if (!driver.is_none()) set_item(result, "driver_temp_c", to_float(signed_value(driver, 16)));
    if (result.empty()) return py::none();
    return std::move(result);
}

py::object verify(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // Only the position read decides whether the node is there. The three later reads are
    // optional, and an unanswered one just leaves its key out.
    py::object position = read(can_interface, node_id, od::kPositionActual, timeout);
    if (position.is_none()) return py::none();
    py::dict info;
    set_item(info, "node_id", node_id);
    set_item(info, "position", signed_value(position, 32));
    set_item(info, "online", py::bool_(true));
    const std::pair<const Entry *, const char *> optional_reads[] = {
        {&od::kNodeId, "stored_node_id"}, {&od::kControlMode, "control_mode"}, {&od::kAlarmCode, "alarm_code"}};
    for (const auto &[entry, key] : optional_reads) {
        py::object value = read(can_interface, node_id, *entry, timeout);
        if (!value.is_none()) set_item(info, key, value);
    }
    return std::move(info);
}

bool answers(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // A node counts as present when its position read returns anything other than None.
    return !read(can_interface, node_id, od::kPositionActual, timeout).is_none();
}

py::object scan(py::handle can_interface, py::handle id_start, py::handle id_end, py::handle timeout,
                py::handle quick_scan) {
    py::list found;
    // The quick path applies only to the exact default range 1..127 with quick_scan truthy. Any
    // other range scans every id in order.
    const bool quick = truthy(quick_scan) && compare(id_start, py::int_(1), Py_EQ) && compare(id_end, py::int_(127), Py_EQ);
    if (quick) {
        support::print_line(std::string("快速扫描常用 ID 1-4..."));
        // If any of ids 1-4 answers, the scan returns at once and 5-127 are never probed. A drive
        // at 10 is then not listed while one at 2 answers.
        for (int node = 1; node <= 4; ++node)
            if (answers(can_interface, py::int_(node), timeout)) found.append(node);
        if (!found.empty()) return std::move(found);
        support::print_line(std::string("未找到电机，扫描剩余 ID 5-127..."));
        // Reached only when none of 1-4 answered; each id found here is printed as it is found.
        for (int node = 5; node <= 127; ++node) {
            if (!answers(can_interface, py::int_(node), timeout)) continue;
            found.append(node);
            support::print_line("  发现电机 ID " + std::to_string(node));
        }
        return std::move(found);
    }
    // Python's range(id_start, id_end + 1), so the end is inclusive and bounds that range rejects
    // raise as range does. For example, 3 and 5 probe 3, 4 and 5.
    py::object range = py::module_::import("builtins").attr("range")(id_start, add(id_end, py::int_(1)));
    for (py::handle node : range)
        if (answers(can_interface, node, timeout)) found.append(node);
    return std::move(found);
}

// ------------------------------------------------------------------ enable sequence

// The NMT Start Remote Node frame on a socket of its own. Unlike the SDO
// client, a bind failure passes as the operating system raised it.
void send_nmt_start(py::handle can_interface, py::handle node_id) {
    // A raw socket separate from the SDO client's; all work on it runs inside the callable given
    // to closing.
    py::object sock = open_raw_socket();
    closing(sock, [&]() -> py::object {
        // A raw CAN socket binds to a one-element address tuple holding the interface name.
        call_method(sock, kBind, {py::make_tuple(can_interface)});
        // node_id is taken through __index__ and must fit one data byte. 300 raises ValueError
        // with the same text that bytes() gives for an out-of-range value.
        py::object node = steal(PyNumber_Index(node_id.ptr()));
        int overflow = 0;
        const long long id = PyLong_AsLongLongAndOverflow(node.ptr(), &overflow);
        if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || id < 0 || id > 255) raise_value_error("bytes must be in range(0, 256)");
        const auto data = frames::nmt_start(static_cast<std::uint8_t>(id));
        // _pack_can_frame, looked up on the module at call time, builds the wire frame from the
        // NMT identifier and the bytes of nmt_start.
        py::object frame = call(self.attr(kPackFrame), {py::int_(frames::kNmtIdentifier),
                                                       py::bytes(reinterpret_cast<const char *>(data.data()), data.size())});
        call_method(sock, kSend, {frame});
        // A short pause after the NMT frame before the SDO exchanges that follow.
        self.sleep(kNmtPause);
        return py::none();
    });
}

py::object enable(py::handle ci, py::handle node, py::handle accel_ms, py::handle decel_ms, py::handle watchdog_ms,
                  py::handle watchdog_action, py::handle timeout) {
    require_integer(accel_ms, "profile_accel_ms");
    require_integer(decel_ms, "profile_decel_ms");
    require_integer(watchdog_ms, "can_watchdog_timeout_ms");
    require_integer(watchdog_action, "can_watchdog_action");
    // The shared 1 and 0 values for the write-protect, reboot and alarm-clear writes.
    const py::int_ one(1), zero(0);
    // An unanswered mode read (None) is treated like a non-CANopen mode, so the switch sequence
    // runs.
    py::object mode = read(ci, node, od::kControlMode, timeout);
    if (mode.is_none() || !compare(mode, py::int_(kControlModeCanopen), Py_EQ)) {
        // Switching to CANopen control is a write-protected change, then a restart.
        if (!truthy(write(ci, node, od::kWriteProtect, one, 2, timeout))) return no();
        // kSaveWriteDelay, from the shared header, separates each write of the protected change.
        self.sleep(kSaveWriteDelay);
        if (!truthy(write(ci, node, od::kControlMode, py::int_(kControlModeCanopen), 2, timeout))) {
            write(ci, node, od::kWriteProtect, zero, 2, timeout);  // close the protection again; result moot
            return no();
        }
        self.sleep(kSaveWriteDelay);
        if (!truthy(write(ci, node, od::kWriteProtect, zero, 2, timeout))) return no();
        self.sleep(kSaveWriteDelay);
        write(ci, node, od::kReboot, one, 2, py::float_(kRebootTimeout));  // the drive restarts: no answer needed
        self.sleep(kRebootWait);
    }
    // NMT start is sent whether or not the mode switch ran. A socket error here raises instead of
    // returning False.
    send_nmt_start(ci, node);
    write(ci, node, od::kAlarmClear, one, 2, timeout);  // nothing to clear is no failure
    self.sleep(kAlarmClearPause);
    struct Setting {
        const Entry *entry;
        py::object value;
        int size;
    };
    // Written in this order, each with its byte size. The first unconfirmed write returns False
    // and skips the rest: a rejected watchdog action means the mode, profile and control words
    // never go out.
    const Setting configuration[] = {
        {&od::kWatchdogMs, py::reinterpret_borrow<py::object>(watchdog_ms), 2},
        {&od::kWatchdogAction, py::reinterpret_borrow<py::object>(watchdog_action), 2},
        {&od::kModeOfOperation, py::int_(kModeProfileVelocity), 1},
        {&od::kProfileAccel, py::reinterpret_borrow<py::object>(accel_ms), 4},
        {&od::kProfileDecel, py::reinterpret_borrow<py::object>(decel_ms), 4},
        {&od::kTargetVelocity, py::int_(0), 4},
        {&od::kControlWord, py::int_(kCwShutdown), 2},
        {&od::kControlWord, py::int_(kCwSwitchOn), 2},
    };
    for (const Setting &setting : configuration)
        if (!truthy(write(ci, node, *setting.entry, setting.value, setting.size, timeout))) return no();
    // The final enable-operation write's own result is returned as sdo_write_um gave it, not
    // converted to a bool.
    return write(ci, node, od::kControlWord, py::int_(kCwEnableOperation), 2, timeout);
}

// ------------------------------------------------------------------ running commands

py::object set_speed_rpm(py::handle ci, py::handle node, py::handle speed_rpm, py::handle max_speed_rpm,
                         py::handle timeout) {
    // speed_rpm goes through float(), so an int or a float is accepted, and values float() rejects
    // raise before any exchange.
    const double speed = support::as_double(to_float(speed_rpm));
    // The check below is written as !(limit >= 0.0), so a NaN limit fails it as a negative one
    // does.
    const double limit = support::as_double(max_speed_rpm);
    // A negative limit crosses the two bounds and turns every command, a stop
    // included, into full speed the other way.
    if (!(limit >= 0.0)) raise_value_error("max_speed_rpm 必须是不小于 0 的数，当前为 " + text_of(max_speed_rpm));
    // velocity_command flags a NaN speed and leaves value empty when the scaled, limited command
    // does not fit 32 bits.
    const auto command = frames::velocity_command(speed, limit);
    // A NaN speed raises the same text that int() gives for NaN.
    if (command.not_a_number) raise_value_error("cannot convert float NaN to integer");
    // Out of 32 bits the value would wrap and reverse the wheel.
    if (!command.value) raise_value_error("速度指令超出 32 位范围: " + text_of(speed_rpm) + " rpm");
    // The signed command is sent as its unsigned 32-bit image. -100 rpm is -1000 in 0.1 rpm units
    // and goes out as 4294966296.
    const py::int_ image(static_cast<std::uint32_t>(*command.value));
    // Target velocity first, then enable operation. If the target write is unconfirmed, the
    // control word is not sent.
    if (!truthy(write(ci, node, od::kTargetVelocity, image, 4, timeout))) return no();
    return write(ci, node, od::kControlWord, py::int_(kCwEnableOperation), 2, timeout);
}

py::object set_speed_rads(py::handle ci, py::handle node, py::handle speed_rads, py::handle max_speed_rpm,
                          py::handle timeout) {
    // rad/s to rpm is rads x 60.0 / (2 pi), so 2 pi rad/s gives 60 rpm. The module's
    // set_um_motor_speed_rpm, looked up at call time, then applies its checks and limit.
    py::object rpm = div(mul(speed_rads, py::float_(60.0)), py::float_(2.0 * kPi));
    return call(self.attr(kSpeedRpm), {ci, node, rpm, max_speed_rpm, timeout});
}

// Only the target velocity is written; the control word is untouched, so the drive stays enabled.
py::object stop(py::handle ci, py::handle node, py::handle timeout) {
    return write(ci, node, od::kTargetVelocity, py::int_(0), 4, timeout);
}

// The result is that of the control-word write alone.
py::object disable(py::handle ci, py::handle node, py::handle timeout) {
    write(ci, node, od::kTargetVelocity, py::int_(0), 4, timeout);  // the control word goes out regardless
    self.sleep(kDisablePause);
    return write(ci, node, od::kControlWord, py::int_(kCwDisableOperation), 2, timeout);
}

// Vendor alarm clear first. When it is unconfirmed, the fault-reset control word is not sent.
py::object clear_alarm(py::handle ci, py::handle node, py::handle timeout) {
    if (!truthy(write(ci, node, od::kAlarmClear, py::int_(1), 2, timeout))) return no();
    return write(ci, node, od::kControlWord, py::int_(kCwClearFault), 2, timeout);
}

py::object set_profile(py::handle ci, py::handle node, py::handle accel_ms, py::handle decel_ms, py::handle timeout) {
    // Both values are checked before the first write, so a bad decel_ms cannot leave only the
    // acceleration changed.
    require_integer(accel_ms, "accel_ms");
    require_integer(decel_ms, "decel_ms");
    if (!truthy(write(ci, node, od::kProfileAccel, accel_ms, 4, timeout))) return no();
    return write(ci, node, od::kProfileDecel, decel_ms, 4, timeout);
}

// ------------------------------------------------------------------ TPDO1

py::object configure_tpdo(py::handle ci, py::handle node, py::handle period_ms) {
    // The period goes through int(), then is clamped to kTpdoPeriodMin..kTpdoPeriodMax. Beyond
    // long long, the overflow sign picks the bound, so a huge negative value gives the minimum.
    py::object period = to_int(period_ms);
    int overflow = 0;
    long long ms = PyLong_AsLongLongAndOverflow(period.ptr(), &overflow);
    if (ms == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && ms < frames::kTpdoPeriodMin)) ms = frames::kTpdoPeriodMin;
    if (overflow > 0 || ms > frames::kTpdoPeriodMax) ms = frames::kTpdoPeriodMax;
    // The TPDO1 COB-ID is the base plus node_id, computed in Python arithmetic.
    py::object pdo1_id = add(py::int_(frames::kTpdo1Base), node);
    // The COB-ID with bit 31 set, which the first step writes to invalidate the PDO while its map
    // changes. The final write restores the plain pdo1_id.
    py::object invalid = steal(PyNumber_Or(pdo1_id.ptr(), py::int_(0x80000000u).ptr()));
    struct Step {
        std::uint16_t index;
        int subindex;
        py::object value;
        int size;
    };
    // The remapping order of CiA 301: invalidate, empty the map, map, count,
    // parameters, validate.
    const Step steps[] = {
        {od::kTpdo1Comm, 1, invalid, 4},
        {od::kTpdo1Mapping, 0, py::int_(0), 1},
        {od::kTpdo1Mapping, 1, py::int_(od::kMapVelocity), 4},
        {od::kTpdo1Mapping, 2, py::int_(od::kMapPosition), 4},
        {od::kTpdo1Mapping, 0, py::int_(2), 1},
        {od::kTpdo1Comm, 2, py::int_(254), 1},
        {od::kTpdo1Comm, 3, py::int_(ms * 10), 2},  // inhibit time in 100 us = one period
        {od::kTpdo1Comm, 5, py::int_(ms), 2},       // event timer
    };
    // These writes, like the final one, pass no timeout keyword, so sdo_write_um's own default
    // applies.
    for (const Step &step : steps) {
        py::object ok = call(self.attr(kSdoWrite), {ci, node, py::int_(step.index), py::int_(step.subindex),
                                                    step.value, py::int_(step.size)});
        if (!truthy(ok)) return no();
    }
    // The validate step: the plain COB-ID. Its result is returned as given.
    return call(self.attr(kSdoWrite), {ci, node, py::int_(od::kTpdo1Comm), py::int_(1), pdo1_id, py::int_(4)});
}

py::object parse_pdo(py::handle pdo_data, py::handle direction, py::handle position_resolution) {
    // len() is checked first, so a short input raises ValueError before any buffer request. An
    // object without the buffer protocol raises from PyObject_GetBuffer.
    const Py_ssize_t length = PyObject_Length(pdo_data.ptr());
    if (length < 0) throw py::error_already_set();
    if (length < 8) raise_value_error("PDO 数据长度不足 8 字节");
    Py_buffer view;
    if (PyObject_GetBuffer(pdo_data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::uint8_t bytes[8] = {};
    // The bytes are copied and the view released before any raise. A buffer whose byte length is
    // under 8, despite len() reporting 8 or more, raises the same length error.
    const bool whole = view.len >= 8;
    if (whole) std::copy_n(static_cast<const std::uint8_t *>(view.buf), 8, bytes);
    PyBuffer_Release(&view);
    if (!whole) raise_value_error("PDO 数据长度不足 8 字节");
    // Bytes 0-3 are the velocity in 0.1 rpm and bytes 4-7 the position in counts, both
    // little-endian signed 32-bit.
    const std::int32_t velocity_01rpm = frames::le_i32(bytes);
    const std::int32_t position_raw = frames::le_i32(bytes + 4);
    // direction multiplies both values. A velocity of 1234 with direction -1 gives -123.4 rpm.
    py::object velocity_rpm = mul(py::float_(velocity_01rpm / 10.0), direction);
    py::object position = py::int_(position_raw);
    // counts x 2 pi / resolution x direction. With the default 2097152 counts per revolution,
    // 1048576 counts give pi rad.
    py::object position_rad =
        mul(div(py::float_(static_cast<double>(position_raw) * 2.0 * kPi), position_resolution), direction);
    py::dict feedback;
    set_item(feedback, "velocity_rpm", velocity_rpm);
    set_item(feedback, "velocity_rads", rpm_to_rads(velocity_rpm));
    set_item(feedback, "position_raw", position);
    set_item(feedback, "position_rad", position_rad);
    return std::move(feedback);
}

// ------------------------------------------------------------------ node-id change

py::object set_motor_id(py::handle ci, py::handle current_id, py::handle new_id, py::handle timeout) {
    // Range and equality use Python comparison: 0 or 128 raises ValueError, equal ids raise, and a
    // non-number raises TypeError from the comparison.
    const py::int_ lowest(1), highest(127);
    auto in_range = [&](py::handle id) { return compare(lowest, id, Py_LE) && compare(id, highest, Py_LE); };
    if (!(in_range(current_id) && in_range(new_id))) raise_value_error("节点 ID 必须在 1-127 范围内");
    if (compare(current_id, new_id, Py_EQ)) raise_value_error("新 ID 与当前 ID 相同");
    // Integer checks come after the range checks, so 2.0 passes the range but fails here with
    // TypeError.
    require_integer(current_id, "current_id");
    require_integer(new_id, "new_id");
    // The drive must answer a position read at current_id before anything is written.
    if (read(ci, current_id, od::kPositionActual, timeout).is_none()) return no();
    const py::int_ one(1), zero(0);
    if (!truthy(write(ci, current_id, od::kWriteProtect, one, 2, timeout))) return no();
    self.sleep(kSaveWriteDelay);
    // The same protected change as the mode switch: open, write, close, then reboot.
    if (!truthy(write(ci, current_id, od::kNodeId, new_id, 2, timeout))) {
        write(ci, current_id, od::kWriteProtect, zero, 2, timeout);  // close the protection again; result moot
        return no();
    }
    self.sleep(kSaveWriteDelay);
    if (!truthy(write(ci, current_id, od::kWriteProtect, zero, 2, timeout))) return no();
    self.sleep(kSaveWriteDelay);
    write(ci, current_id, od::kReboot, one, 2, py::float_(kRebootTimeout));  // restarting drives do not answer
    self.sleep(kRebootWait);
    // True once the protect, id and protect-reset writes were confirmed. The reboot answer and the
    // drive's presence at new_id are not checked.
    return py::bool_(true);
}

}  // namespace

void define_operations(py::module_ &m) {
    using tesvan::support::def_fast;
    // SDO_TIMEOUT is read once here, so later changes to the module attribute do not change these
    // defaults.
    const py::object sdo_timeout = m.attr("SDO_TIMEOUT");
    // optional makes a parameter with a default; a bare name makes a required one.
    auto optional = [](const char *name, py::object value) { return Parameter{name, std::move(value)}; };
    const Parameter can_interface{"can_interface"};
    const Parameter node_id{"node_id"};
    // Defaults in seconds: 0.08 for speed commands and stop, 0.2 for enable, disable, alarm clear,
    // profile, verify and the id change.
    const py::object short_timeout = py::float_(0.08);
    const py::object long_timeout = py::float_(0.2);
    // The default speed limit, in rpm, for both speed setters.
    const py::object default_max_rpm = py::int_(330);

    // Each lambda receives the arguments in the order of its parameter list and passes them on
    // positionally.
    def_fast(m, "read_um_motor_position", {can_interface, node_id, optional("timeout", sdo_timeout)},
             "Actual position of node node_id in encoder counts (signed 32-bit), or None when the drive\n"
             "does not answer within timeout seconds.",
             [](const Arguments &a) { return read_position(a[0], a[1], a[2]); });
    def_fast(m, "read_um_motor_velocity", {can_interface, node_id, optional("timeout", sdo_timeout)},
             "Measured speed as {'rpm': ..., 'rads': ...} (floats, rpm and rad/s), or None when the drive\n"
             "does not answer within timeout seconds.",
             [](const Arguments &a) { return read_velocity(a[0], a[1], a[2]); });
    def_fast(m, "read_um_motor_status", {can_interface, node_id, optional("timeout", sdo_timeout)},
             "Position (counts), speed (rpm, rad/s), current (A), motor and driver temperatures (°C),\n"
             "alarm code, status word and mode in one dict; a read without answer leaves its keys None,\n"
             "and 'online' tells whether the position read was answered. timeout: seconds per read.",
             [](const Arguments &a) { return read_status(a[0], a[1], a[2]); });
    // Parameters map one to one onto enable(ci, node, accel, decel, watchdog ms, watchdog action,
    // timeout).
    def_fast(m, "enable_um_motor",
             {can_interface, node_id, optional("profile_accel_ms", py::int_(1000)),
              optional("profile_decel_ms", py::int_(1000)), optional("can_watchdog_timeout_ms", py::int_(100)),
              optional("can_watchdog_action", py::int_(2)), optional("timeout", long_timeout)},
             "CANopen control (switched and restarted when needed), NMT start, alarm clear, watchdog,\n"
             "profile-velocity mode with zero target, then shutdown, switch on, enable operation; True\n"
             "when every counted write was confirmed.\n\n"
             "profile_accel_ms, profile_decel_ms: milliseconds from 0 to 3000 rpm;\n"
             "can_watchdog_timeout_ms: milliseconds; can_watchdog_action: 0 nothing, 1 alarm, 2 stop;\n"
             "timeout: seconds per SDO exchange.",
             [](const Arguments &a) { return enable(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
    def_fast(m, "set_um_motor_speed_rpm",
             {can_interface, node_id, {"speed_rpm"}, optional("max_speed_rpm", default_max_rpm),
              optional("timeout", short_timeout)},
             "Target velocity speed_rpm (rpm, limited to +-max_speed_rpm, sent in 0.1 rpm), then enable\n"
             "operation. True when both writes were confirmed; timeout: seconds per write.",
             [](const Arguments &a) { return set_speed_rpm(a[0], a[1], a[2], a[3], a[4]); });
    def_fast(m, "set_um_motor_speed_rads",
             {can_interface, node_id, {"speed_rads"}, optional("max_speed_rpm", default_max_rpm),
              optional("timeout", short_timeout)},
             "set_um_motor_speed_rpm for speed_rads in rad/s (max_speed_rpm stays in rpm).",
             [](const Arguments &a) { return set_speed_rads(a[0], a[1], a[2], a[3], a[4]); });
    def_fast(m, "stop_um_motor", {can_interface, node_id, optional("timeout", short_timeout)},
             "Target velocity 0; the control word is left as it is. True when the write was confirmed\n"
             "within timeout seconds.",
             [](const Arguments &a) { return stop(a[0], a[1], a[2]); });
    def_fast(m, "disable_um_motor", {can_interface, node_id, optional("timeout", long_timeout)},
             "Target velocity 0, a short pause, then disable operation (back to Switched On). True when\n"
             "the control-word write was confirmed; timeout: seconds per write.",
             [](const Arguments &a) { return disable(a[0], a[1], a[2]); });
    def_fast(m, "clear_um_motor_alarm", {can_interface, node_id, optional("timeout", long_timeout)},
             "Vendor alarm clear, then the fault-reset control word. True when both writes were\n"
             "confirmed; timeout: seconds per write.",
             [](const Arguments &a) { return clear_alarm(a[0], a[1], a[2]); });
    def_fast(m, "set_um_motor_profile_params",
             {can_interface, node_id, optional("accel_ms", py::int_(1000)), optional("decel_ms", py::int_(1000)),
              optional("timeout", long_timeout)},
             "Profile acceleration and deceleration times in milliseconds (from 0 to 3000 rpm). True\n"
             "when both writes were confirmed; timeout: seconds per write.",
             [](const Arguments &a) { return set_profile(a[0], a[1], a[2], a[3], a[4]); });
    // No timeout parameter here; the writes use sdo_write_um's default.
    def_fast(m, "configure_um_motor_tpdo", {can_interface, node_id, optional("period_ms", py::int_(20))},
             "Map velocity and position into TPDO1 (0x180 + node_id), sent every period_ms milliseconds\n"
             "(clamped to 5..1000). True when all nine writes were confirmed, False at the first that\n"
             "was not.",
             [](const Arguments &a) { return configure_tpdo(a[0], a[1], a[2]); });
    // pdo_data is required; by default, direction keeps the signs and position_resolution is
    // 2097152 counts per revolution.
    def_fast(m, "parse_um_motor_pdo",
             {{"pdo_data"}, optional("direction", py::int_(1)), optional("position_resolution", py::int_(2097152))},
             "Decode TPDO1 data (at least 8 bytes, as read_um_motor_pdo returns them) into\n"
             "{'velocity_rpm', 'velocity_rads', 'position_raw', 'position_rad'}. direction (1 or -1)\n"
             "signs the speeds and the angle; position_resolution is encoder counts per revolution.",
             [](const Arguments &a) { return parse_pdo(a[0], a[1], a[2]); });
    def_fast(m, "read_um_motor_temperature", {can_interface, node_id, optional("timeout", sdo_timeout)},
             "{'motor_temp_c', 'driver_temp_c'} in °C, each present only when its read was answered\n"
             "within timeout seconds; None when neither was.",
             [](const Arguments &a) { return read_temperature(a[0], a[1], a[2]); });
    def_fast(m, "verify_um_motor", {can_interface, node_id, optional("timeout", long_timeout)},
             "Identity of a node that answers its position read: node_id, position (counts), online,\n"
             "and as answered stored_node_id, control_mode, alarm_code. None when it does not answer\n"
             "within timeout seconds.",
             [](const Arguments &a) { return verify(a[0], a[1], a[2]); });
    // Only the interface is required; each probe waits 0.18 s by default.
    def_fast(m, "scan_um_motors",
             {can_interface, optional("id_start", py::int_(1)), optional("id_end", py::int_(127)),
              optional("timeout", py::float_(0.18)), optional("quick_scan", py::bool_(true))},
             "Node ids from id_start to id_end (inclusive) that answer a position read, waiting timeout\n"
             "seconds for each. With quick_scan over 1-127, ids 1-4 are tried first and the rest only\n"
             "when none of them answers.",
             [](const Arguments &a) { return scan(a[0], a[1], a[2], a[3], a[4]); });
    // Both ids are required, with no defaults.
    def_fast(m, "set_um_motor_id",
             {can_interface, {"current_id"}, {"new_id"}, optional("timeout", long_timeout)},
             "Give the drive at current_id the node id new_id (both 1-127, different) and restart it.\n"
             "True when it answered and confirmed the protect, id and protect-reset writes; False\n"
             "otherwise. timeout: seconds per SDO exchange (the reboot write waits 0.3 s).",
             [](const Arguments &a) { return set_motor_id(a[0], a[1], a[2], a[3]); });
}

}  // namespace tesvan::sdo_drive
