// servo_admin: management of the joint motors over their private protocol:
// status query and decoding, enable and stop, parameter read and write,
// control mode and zero-range flag, mechanical zero with read-back, CAN-id change.
//
// Every exchange goes through frame_link's send_extended_frame_main and every
// message through console_echo's log_output, both looked up on this module at
// call time, as are the module's own operations that others build on.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "protocol/joint_commands.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace proto = tesvan::protocol;
using proto::CommandType;
using tesvan::support::format_value;
using tesvan::support::raise_error;
using tesvan::support::text_of;
using tesvan::support::truthy;
using tesvan::support::unpack_exactly;

namespace {

tesvan::support::ModuleRef self;

constexpr double kStopSettle = 0.1;      // after a stop, before a setting is written
constexpr double kBatchPause = 0.01;     // after each motor of a batch
constexpr double kZeroSettle = 0.2;      // after an answered set-zero frame, before the read-back
constexpr double kZeroRetryPause = 0.2;  // after a failed check when another attempt follows
constexpr int kZeroAttempts = 3;
constexpr double kZeroTolerance = 0.05;  // rad; the bound itself is accepted
constexpr long kLowestCanId = 1;
constexpr long kHighestCanId = 127;

const char *const kInfo = "INFO";
const char *const kSuccess = "SUCCESS";
const char *const kWarning = "WARNING";
const char *const kError = "ERROR";

// ------------------------------------------------------------------ small helpers

void log_message(const std::string &message, const char *level, py::handle log) {
    self.attr("log_output")(py::str(message), level, log);
}

std::string motor_label(py::handle motor_id) { return "电机ID " + text_of(motor_id); }

py::list as_list(const proto::FrameData &data) {
    py::list items;
    for (std::uint8_t byte : data) items.append(byte);
    return items;
}

py::object item(py::handle sequence, Py_ssize_t index) {
    PyObject *value = PyObject_GetItem(sequence.ptr(), py::int_(index).ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool equals_zero(py::handle value) { return py::reinterpret_borrow<py::object>(value).equal(py::int_(0)); }

// An integer's value when it lies in [low, high]; false when it lies outside
// (however large the Python integer is).
bool integer_within(py::handle integer, long long low, long long high, long long &value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(integer.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= low && value <= high;
}

[[noreturn]] void raise_value_error(const std::string &text) {
    tesvan::support::raise_builtin(PyExc_ValueError, text.c_str());
}

// The target field of an identifier. A Python id is unbounded, and one above
// 255 would carry into the host-id field and address another motor, so an
// integer outside one byte is refused before anything is sent. A text or none
// fails in the addition to the base, as it always has; any other number (a
// float) would give a fractional identifier and is refused as well.
std::uint8_t motor_id_field(py::handle motor_id, CommandType type) {
    if (!PyIndex_Check(motor_id.ptr())) {
        py::object identifier = py::int_(proto::command_base(type)) + py::reinterpret_borrow<py::object>(motor_id);
        (void)identifier;
        throw py::type_error("电机ID " + text_of(py::repr(motor_id)) + " 不是整数");
    }
    long long value = 0;
    if (!integer_within(motor_id, 0, 255, value))
        raise_value_error(motor_label(motor_id) + " 超出有效范围 (0-255)");
    return static_cast<std::uint8_t>(value);
}

// The 16-bit parameter index; a larger one would be cut to its low bits and
// address another parameter.
std::uint16_t parameter_index_field(py::handle param_index) {
    if (!PyIndex_Check(param_index.ptr())) {
        py::object low_byte = py::reinterpret_borrow<py::object>(param_index) & py::int_(0xFF);
        (void)low_byte;
        throw py::type_error("参数索引 " + text_of(py::repr(param_index)) + " 不是整数");
    }
    long long value = 0;
    if (!integer_within(param_index, 0, 0xFFFF, value))
        raise_value_error("参数索引 " + text_of(param_index) + " 超出有效范围 (0x0000-0xFFFF)");
    return static_cast<std::uint16_t>(value);
}

std::string parameter_label(py::handle param_index) { return "参数 0x" + format_value(param_index, "04X"); }

// One frame through the frame link; with block_receive 1 it waits for the reply.
py::object exchange(py::handle bus, std::uint32_t identifier, const proto::FrameData &data, int block_receive,
                    py::handle timeout, py::handle verbose) {
    return self.attr("send_extended_frame_main")(bus, identifier, as_list(data), "block_receive"_a = block_receive,
                                                 "timeout"_a = timeout, "verbose"_a = verbose);
}

py::object exchange_state(py::handle result) { return unpack_exactly(result, 3)[0]; }

void stop_first(py::handle bus, py::handle motor_id, py::handle timeout, py::handle verbose, py::handle log) {
    self.attr("disable_motor")(bus, motor_id, "timeout"_a = timeout, "verbose"_a = verbose, "log"_a = log);
}

// ------------------------------------------------------------------ status

py::object parse_motor_feedback(py::object rx_data, py::object motorID, py::object component_type, py::object side,
                                py::object motor_model) {
    if (py::len(rx_data) < proto::kStatusReplyLength) return py::none();
    py::object motor_conf = self.attr("motor_conf");
    auto decode = [&](Py_ssize_t first, const char *limits_getter) {
        py::object code = (item(rx_data, first) << py::int_(8)) | item(rx_data, first + 1);
        auto range = unpack_exactly(motor_conf.attr(limits_getter)(motorID, component_type, side, motor_model), 2);
        return self.attr("uint16_to_float")(code, range[0], range[1]);
    };
    py::dict feedback;
    feedback["angle"] = decode(0, "get_position_limits");
    feedback["velocity"] = decode(2, "get_velocity_limits");
    feedback["torque"] = decode(4, "get_torque_limits");
    py::object temperature_word = (item(rx_data, 6) << py::int_(8)) | item(rx_data, 7);
    feedback["temperature"] = temperature_word / py::float_(proto::kTemperatureScale);
    return std::move(feedback);
}

py::object parse_control_mode_and_status(py::object arbitration_id, py::object rx_data) {
    if (py::len(rx_data) < proto::kStatusReplyLength) return py::none();
    py::object fault_code = (arbitration_id >> py::int_(proto::kFaultShift)) & py::int_(proto::kFaultMask);
    py::object mode = (arbitration_id >> py::int_(proto::kModeShift)) & py::int_(proto::kModeMask);
    py::dict status;
    status["mode_status"] = proto::mode_text(mode.cast<int>());
    status["fault_status"] = proto::fault_text(fault_code.cast<int>());
    status["fault_code"] = fault_code;
    return std::move(status);
}

py::tuple get_motor_status_readonly(py::object bus, py::object motor_id, py::object component_type, py::object side,
                                    py::object motor_model, py::object timeout, py::object verbose, py::object log) {
    const auto target = motor_id_field(motor_id, CommandType::MotorRequest);
    auto reply = unpack_exactly(exchange(bus, proto::command_identifier(CommandType::MotorRequest, target),
                                         proto::kFlagData, 1, timeout, verbose),
                                3);
    py::object state = reply[0], rx_data = reply[1], rx_arbitration_id = reply[2];
    if (state.not_equal(py::int_(0))) {
        if (truthy(verbose)) log_message(motor_label(motor_id) + ": 状态请求失败/超时", kError, log);
        return py::make_tuple(state, py::none());
    }
    py::object feedback = self.attr("parse_motor_feedback")(rx_data, motor_id, component_type, side, motor_model);
    py::object mode_fault = self.attr("parse_control_mode_and_status")(rx_arbitration_id, rx_data);
    py::dict info;
    if (!feedback.is_none()) info.attr("update")(feedback);
    if (!mode_fault.is_none()) info.attr("update")(mode_fault);
    info["raw"] = py::dict("rx_data"_a = rx_data, "rx_id"_a = rx_arbitration_id);
    if (truthy(verbose)) log_message(motor_label(motor_id) + " 状态: " + text_of(info), kInfo, log);
    return py::make_tuple(0, info);
}

// ------------------------------------------------------------------ enable and stop

struct SwitchCommand {
    CommandType type;
    const char *done;
    const char *failed;
};

constexpr SwitchCommand kEnable{CommandType::Enable, ": 使能成功", ": 使能失败"};
constexpr SwitchCommand kStop{CommandType::Stop, ": 停止成功", ": 停止失败"};

py::object switch_motor(const SwitchCommand &command, py::object bus, py::object motor_id, py::object timeout,
                        py::object verbose, py::object log) {
    const auto target = motor_id_field(motor_id, command.type);
    py::object state = exchange_state(
        exchange(bus, proto::command_identifier(command.type, target), proto::kEmptyData, 1, timeout, verbose));
    if (truthy(verbose)) {
        if (equals_zero(state))
            log_message(motor_label(motor_id) + command.done, kSuccess, log);
        else
            log_message(motor_label(motor_id) + command.failed, kError, log);
    }
    return state;
}

py::dict switch_all(const char *single_command, py::object bus, py::object motor_ids, py::object verbose,
                    py::object log) {
    py::object ids = motor_ids;
    if (ids.is_none()) {
        py::list every_joint;
        for (int id = 1; id <= 8; ++id) every_joint.append(id);
        ids = every_joint;
    }
    py::dict results;
    for (py::handle motor_id : py::iter(ids)) {
        results[motor_id] = self.attr(single_command)(bus, motor_id, "verbose"_a = verbose, "log"_a = log);
        self.sleep(kBatchPause);
    }
    return results;
}

void def_switch(py::module_ &m, const char *name, const SwitchCommand &command, const char *doc) {
    m.def(
        name,
        [&command](py::object bus, py::object motor_id, py::object timeout, py::object verbose, py::object log) {
            return switch_motor(command, bus, motor_id, timeout, verbose, log);
        },
        "bus"_a, "motor_id"_a, "timeout"_a = 1.0, "verbose"_a = false, "log"_a = py::none(), doc);
}

void def_switch_all(py::module_ &m, const char *name, const char *single_command, const char *doc) {
    m.def(
        name,
        [single_command](py::object bus, py::object motor_ids, py::object verbose, py::object log) {
            return switch_all(single_command, bus, motor_ids, verbose, log);
        },
        "bus"_a, "motor_ids"_a = py::none(), "verbose"_a = false, "log"_a = py::none(), doc);
}

// ------------------------------------------------------------------ parameters

py::tuple write_motor_parameter(py::object bus, py::object motor_id, py::object param_index, py::object value,
                                py::object value_type, py::object timeout, py::object verbose,
                                py::object wait_response, py::object log) {
    const auto target = motor_id_field(motor_id, CommandType::ParameterWrite);
    const auto index = parameter_index_field(param_index);
    proto::FrameData data{};
    if (value_type.equal(py::str("float"))) {
        bool overflowed = false;
        data = proto::parameter_write_float(index, py::float_(value).cast<double>(), overflowed);
        if (overflowed) tesvan::support::raise_builtin(PyExc_OverflowError, "float too large to pack with f format");
    } else if (value_type.equal(py::str("u8"))) {
        py::object low_bits = py::int_(value) & py::int_(0xFF);
        data = proto::parameter_write_byte(index, low_bits.cast<std::uint8_t>());
    } else {
        raise_value_error("Unsupported value_type, use 'float' or 'u8'");
    }
    auto reply = unpack_exactly(exchange(bus, proto::command_identifier(CommandType::ParameterWrite, target), data,
                                         truthy(wait_response) ? 1 : 0, timeout, verbose),
                                3);
    if (truthy(verbose)) {
        if (equals_zero(reply[0]))
            log_message(motor_label(motor_id) + ": 写" + parameter_label(param_index) + " = " + text_of(value) + " 成功",
                        kSuccess, log);
        else
            log_message(motor_label(motor_id) + ": 写" + parameter_label(param_index) + " 失败", kError, log);
    }
    return py::make_tuple(reply[0], reply[1], reply[2]);
}

std::uint8_t reply_byte(py::handle rx_data, Py_ssize_t index) {
    long long value = 0;
    if (!integer_within(item(rx_data, index), 0, 255, value)) raise_value_error("bytes must be in range(0, 256)");
    return static_cast<std::uint8_t>(value);
}

// The parameter's value from a read reply, or none when the reply is too short
// to hold it. Floats sit in bytes 4-7, least significant first; a one-byte
// parameter in byte 4.
py::object decode_parameter(std::uint16_t index, py::handle rx_data) {
    const auto form = proto::parameter_form(index);
    if (static_cast<std::size_t>(py::len(rx_data)) < proto::reply_length_needed(form)) return py::none();
    const Py_ssize_t first = proto::kParameterValueOffset;
    if (form == proto::ParameterForm::Byte) return item(rx_data, first);
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = reply_byte(rx_data, first + static_cast<Py_ssize_t>(i));
    return py::float_(proto::parameter_float_value(bytes));
}

py::tuple read_motor_parameter(py::object bus, py::object motor_id, py::object param_index, py::object timeout,
                               py::object verbose, py::object log) {
    const auto target = motor_id_field(motor_id, CommandType::ParameterRead);
    const auto index = parameter_index_field(param_index);
    auto reply = unpack_exactly(exchange(bus, proto::command_identifier(CommandType::ParameterRead, target),
                                         proto::parameter_read_data(index), 1, timeout, verbose),
                                3);
    py::object state = reply[0];
    if (equals_zero(state)) {
        py::object value = decode_parameter(index, reply[1]);
        if (!value.is_none()) {
            if (truthy(verbose))
                log_message(motor_label(motor_id) + ": 读取" + parameter_label(param_index) + " = " + text_of(value),
                            kSuccess, log);
            return py::make_tuple(state, value);
        }
        state = py::int_(1);  // a reply too short for its value is no answer
    }
    if (truthy(verbose)) log_message(motor_label(motor_id) + ": 读取" + parameter_label(param_index) + " 失败", kError, log);
    return py::make_tuple(state, py::none());
}

struct TelemetryRead {
    std::uint16_t index;
    const char *key;
};

constexpr std::array<TelemetryRead, 4> kTelemetryReads{{
    {proto::param::mechPos, "mech_pos"},
    {proto::param::mech_vel, "mech_vel"},
    {proto::param::iqf, "iqf"},
    {proto::param::vbus, "vbus"},
}};

py::tuple get_motor_basic_telemetry(py::object bus, py::object motor_id, py::object timeout, py::object verbose,
                                    py::object log) {
    py::dict telemetry;
    bool any_read = false;
    for (const auto &read : kTelemetryReads) {
        auto result = unpack_exactly(self.attr("read_motor_parameter")(bus, motor_id, read.index, "timeout"_a = timeout,
                                                                       "verbose"_a = verbose, "log"_a = log),
                                     2);
        if (equals_zero(result[0]) && !result[1].is_none()) {
            telemetry[read.key] = py::float_(result[1]);
            any_read = true;
        }
    }
    if (truthy(verbose)) {
        if (any_read)
            log_message(motor_label(motor_id) + " 基本遥测: " + text_of(telemetry), kInfo, log);
        else
            log_message(motor_label(motor_id) + " 基本遥测读取失败", kError, log);
    }
    if (!any_read) return py::make_tuple(1, py::none());
    return py::make_tuple(0, telemetry);
}

// ------------------------------------------------------------------ control mode and zero-range flag

// MODE_MAP: names and numbers of the control modes, each with its RUN_MODE value.
// There is no mode 4.
py::dict mode_map() {
    py::dict modes;
    const std::array<std::pair<const char *, int>, 5> named{
        {{"mit", 0}, {"pp", 1}, {"speed", 2}, {"current", 3}, {"csp", 5}}};
    for (const auto &[name, value] : named) modes[py::str(name)] = value;
    for (const auto &[name, value] : named) modes[py::int_(value)] = value;
    return modes;
}

py::list valid_modes() {
    py::list names;
    for (const char *name : {"mit", "pp", "speed", "current", "csp"}) names.append(name);
    return names;
}

py::object set_control_mode(py::object bus, py::object motor_id, py::object mode, py::object if_disable_motor,
                            py::object timeout, py::object verbose, py::object log) {
    py::dict modes = mode_map();
    if (!modes.contains(mode)) raise_error(self.attr("InvalidModeError"), py::make_tuple(mode, valid_modes()));
    py::object run_mode = modes[mode];
    // Without the stop the caller has made its own stop and pause.
    if (truthy(if_disable_motor)) {
        stop_first(bus, motor_id, timeout, verbose, log);
        self.sleep(kStopSettle);
    }
    py::object result = self.attr("_write_motor_parameter")(
        bus, motor_id, proto::param::RUN_MODE, run_mode, "value_type"_a = "u8", "timeout"_a = timeout,
        "verbose"_a = verbose, "wait_response"_a = true, "log"_a = log);
    return item(result, 0);
}

py::object set_zero_sta_parameter(py::object bus, py::object motor_id, py::object zero_sta, py::object timeout,
                                  py::object verbose, py::object log) {
    const auto target = motor_id_field(motor_id, CommandType::ParameterWrite);
    py::object low_bits = zero_sta & py::int_(0xFF);
    const auto data = proto::parameter_write_byte(proto::param::zero_sta, low_bits.cast<std::uint8_t>());
    stop_first(bus, motor_id, timeout, verbose, log);
    self.sleep(kStopSettle);
    py::object state = exchange_state(
        exchange(bus, proto::command_identifier(CommandType::ParameterWrite, target), data, 1, timeout, verbose));
    if (truthy(verbose)) {
        const std::string setting = motor_label(motor_id) + ": 设置zero_sta=" + text_of(zero_sta);
        if (equals_zero(state)) {
            const char *zero_range = zero_sta.equal(py::int_(1)) ? "-π~π" : "0~2π";
            log_message(setting + " (" + zero_range + ") 成功", kSuccess, log);
        } else {
            log_message(setting + " 失败", kError, log);
        }
    }
    return state;
}

// ------------------------------------------------------------------ mechanical zero

int set_motor_zero(py::object bus, py::object motor_id, py::object component_type, py::object side,
                   py::object motor_model, py::object timeout, py::object verbose, py::object log) {
    const std::string label = motor_label(motor_id);
    const std::string of_attempts = "/" + std::to_string(kZeroAttempts);
    for (int attempt = 1; attempt <= kZeroAttempts; ++attempt) {
        const auto target = motor_id_field(motor_id, CommandType::SetZero);
        stop_first(bus, motor_id, timeout, verbose, log);
        self.sleep(kStopSettle);
        py::object state = exchange_state(exchange(bus, proto::command_identifier(CommandType::SetZero, target),
                                                   proto::kFlagData, 1, timeout, verbose));
        if (state.not_equal(py::int_(0))) {
            if (truthy(verbose)) log_message(label + ": 设置零点命令发送失败（电机无响应）", kError, log);
            return 1;
        }
        self.sleep(kZeroSettle);
        auto read_back = unpack_exactly(
            self.attr("get_motor_status_readonly")(bus, motor_id, "component_type"_a = component_type, "side"_a = side,
                                                   "motor_model"_a = motor_model, "timeout"_a = timeout,
                                                   "verbose"_a = false, "log"_a = log),
            2);
        const std::string attempt_text = std::to_string(attempt);
        if (equals_zero(read_back[0]) && !read_back[1].is_none()) {
            py::object angle = read_back[1].attr("get")("angle");
            if (angle.is_none()) {
                if (truthy(verbose))
                    log_message(label + ": 无法读取角度信息进行验证, 尝试 " + attempt_text + of_attempts, kWarning, log);
            } else {
                py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(angle.ptr()));
                if (!magnitude) throw py::error_already_set();
                const std::string shown = format_value(angle, ".4f");
                if (magnitude <= py::float_(kZeroTolerance)) {
                    if (truthy(verbose))
                        log_message(label + ": 设置零点成功并验证通过 (当前角度: " + shown + " rad, 尝试次数: " +
                                        attempt_text + ")",
                                    kSuccess, log);
                    return 0;
                }
                if (truthy(verbose))
                    log_message(label + ": 零点验证失败 (当前角度: " + shown + " rad, 期望: ~0.0 rad), 尝试 " +
                                    attempt_text + of_attempts,
                                kWarning, log);
            }
        } else if (truthy(verbose)) {
            log_message(label + ": 零点验证读取失败, 尝试 " + attempt_text + of_attempts, kWarning, log);
        }
        if (attempt < kZeroAttempts) self.sleep(kZeroRetryPause);
    }
    if (truthy(verbose))
        log_message(label + ": 设置零点失败（已重试" + std::to_string(kZeroAttempts) + "次）", kError, log);
    return 1;
}

// ------------------------------------------------------------------ CAN id change

void check_can_id(py::handle motor_id, const char *which) {
    py::object id = py::reinterpret_borrow<py::object>(motor_id);
    if (!(py::int_(kLowestCanId) <= id) || !(id <= py::int_(kHighestCanId)))
        raise_error(self.attr("InvalidParameterError"),
                    py::make_tuple(std::string(which) + text_of(motor_id) + " 超出有效范围 (1-127)"));
}

// An id that passed its range test but is not an integer (5.0) fails here.
std::uint8_t id_byte(py::handle motor_id) {
    long long value = 0;
    integer_within(motor_id, 0, 255, value);
    return static_cast<std::uint8_t>(value);
}

// The host id lands in bits 8-15; a larger one would change the new-id field.
std::uint8_t host_id_field(py::handle master_id) {
    long long value = 0;
    if (!integer_within(master_id, 0, 255, value))
        raise_error(self.attr("InvalidParameterError"),
                    py::make_tuple("主机ID " + text_of(master_id) + " 超出有效范围 (0-255)"));
    return static_cast<std::uint8_t>(value);
}

py::object set_motor_canid(py::object bus, py::object current_motor_id, py::object new_motor_id,
                           py::object master_id, py::object timeout, py::object verbose, py::object log) {
    check_can_id(current_motor_id, "当前电机ID ");
    check_can_id(new_motor_id, "新电机ID ");
    const auto new_field = id_byte(new_motor_id);
    const auto host_field = host_id_field(master_id);
    const auto current_field = id_byte(current_motor_id);
    const auto identifier = proto::can_id_change_identifier(current_field, new_field, host_field);

    stop_first(bus, current_motor_id, timeout, verbose, log);
    self.sleep(kStopSettle);
    // The motor answers from its new id.
    py::object state = exchange_state(self.attr("send_extended_frame_main")(
        bus, identifier, as_list(proto::kEmptyData), "block_receive"_a = 1, "timeout"_a = timeout,
        "verbose"_a = verbose, "expected_motor_id"_a = new_motor_id));
    const std::string change = text_of(current_motor_id) + " -> " + text_of(new_motor_id);
    if (equals_zero(state)) {
        log_message("电机ID修改成功: " + change, kSuccess, log);
        log_message("提示: 请使用新ID (" + text_of(new_motor_id) + ") 重新初始化电机连接", kInfo, log);
    } else if (truthy(verbose)) {
        log_message("电机ID修改失败: " + change, kError, log);
    }
    return state;
}

}  // namespace

TESVAN_MODULE(servo_admin, m) {
    self.bind(m);
    m.attr("time") = py::module_::import("time");
    m.attr("JointLimits") = py::module_::import("tesvan_driver._lib.joint_limits").attr("JointLimits");
    py::module_ frame_link = py::module_::import("tesvan_driver._lib.frame_link");
    m.attr("uint16_to_float") = frame_link.attr("uint16_to_float");
    m.attr("send_extended_frame_main") = frame_link.attr("send_extended_frame_main");
    m.attr("log_output") = py::module_::import("tesvan_driver._lib.console_echo").attr("log_output");
    tesvan::support::bind_package_errors(m, {"CANTimeoutError", "CANTransmissionError", "ConfigFileError",
                                             "InvalidMotorIDError", "InvalidModeError", "InvalidParameterError",
                                             "MotorFaultError"});
    // Scales every decoded status reply for the life of the process. A missing
    // or broken motor configuration fails the import with ConfigFileError.
    m.attr("motor_conf") = self.attr("JointLimits")();

    const py::none none;
    m.def("parse_motor_feedback", &parse_motor_feedback, "rx_data"_a, "motorID"_a, "component_type"_a = none,
          "side"_a = none, "motor_model"_a = none,
          "Decode a status reply's data into {'angle', 'velocity', 'torque', 'temperature'} with the motor's\n"
          "ranges; None for fewer than 8 bytes.");
    m.def("parse_control_mode_and_status", &parse_control_mode_and_status, "arbitration_id"_a, "rx_data"_a,
          "Decode a status reply's identifier into {'mode_status', 'fault_status', 'fault_code'}; None for\n"
          "fewer than 8 data bytes.");
    m.def("get_motor_status_readonly", &get_motor_status_readonly, "bus"_a, "motor_id"_a, "component_type"_a = none,
          "side"_a = none, "motor_model"_a = none, "timeout"_a = 1.0, "verbose"_a = false, "log"_a = none,
          "Request one status reply: (0, info) with the decoded fields and 'raw', or (state, None).");
    def_switch(m, "enable_motor", kEnable, "Enable one motor; 0 when it answered, 1 when not.");
    def_switch(m, "disable_motor", kStop, "Stop one motor; 0 when it answered, 1 when not.");
    def_switch_all(m, "enable_all_motors", "enable_motor", "Enable each motor in turn (default 1..8); {motor_id: state}.");
    def_switch_all(m, "disable_all_motors", "disable_motor", "Stop each motor in turn (default 1..8); {motor_id: state}.");
    m.def("_write_motor_parameter", &write_motor_parameter, "bus"_a, "motor_id"_a, "param_index"_a, "value"_a,
          py::kw_only(), "value_type"_a = "float", "timeout"_a = 0.2, "verbose"_a = false, "wait_response"_a = true,
          "log"_a = none,
          "Write one parameter as 'float' (single precision) or 'u8'; the exchange's (state, rx_data, rx_id).");
    m.def("read_motor_parameter", &read_motor_parameter, "bus"_a, "motor_id"_a, "param_index"_a, "timeout"_a = 1.0,
          "verbose"_a = false, "log"_a = none, "Read one parameter: (0, value) or (state, None).");
    m.def("get_motor_basic_telemetry", &get_motor_basic_telemetry, "bus"_a, "motor_id"_a, "timeout"_a = 1.0,
          "verbose"_a = false, "log"_a = none,
          "Read mech_pos, mech_vel, iqf and vbus: (0, {key: value} of the reads that succeeded) or (1, None).");
    m.def("set_control_mode", &set_control_mode, "bus"_a, "motor_id"_a, "mode"_a = "mit", py::kw_only(),
          "if_disable_motor"_a = true, "timeout"_a = 1.0, "verbose"_a = false, "log"_a = none,
          "Stop the motor (unless if_disable_motor is false) and write RUN_MODE; the write's state.");
    m.def("set_zero_sta_parameter", &set_zero_sta_parameter, "bus"_a, "motor_id"_a, "zero_sta"_a, "timeout"_a = 1.0,
          "verbose"_a = false, "log"_a = none,
          "Stop the motor and write zero_sta (0: angle range 0..2pi, 1: -pi..pi); the write's state.");
    m.def("set_motor_zero", &set_motor_zero, "bus"_a, "motor_id"_a, "component_type"_a = "arm", "side"_a = "right",
          "motor_model"_a = none, "timeout"_a = 1.0, "verbose"_a = false, "log"_a = none,
          "Set the present position as mechanical zero and verify it by a status read-back (up to 3\n"
          "attempts); 0 when verified, 1 otherwise.");
    m.def("set_motor_canid", &set_motor_canid, "bus"_a, "current_motor_id"_a, "new_motor_id"_a, "master_id"_a = 0xFD,
          "timeout"_a = 1.0, "verbose"_a = false, "log"_a = none,
          "Stop the motor and give it a new CAN id (both 1..127); 0 when it answered from the new id.");
}
