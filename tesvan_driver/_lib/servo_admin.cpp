// servo_admin: management of the joint motors over their private protocol:
// status query and decoding, enable and stop, parameter read and write,
// control mode and zero-range flag, mechanical zero with read-back, CAN-id change.
//
// Every exchange goes through frame_link's send_extended_frame_main and every
// message through console_echo's log_output, both looked up on this module at
// call time, as are the loader motor_conf and the module's own operations
// that others build on. The status query, enable, stop and the parameter
// read and write run once per motor per control cycle, so calls in and out
// avoid pybind11's dispatcher and keyword dicts.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "protocol/joint_commands.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/motor_id.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"

namespace py = pybind11;
namespace proto = tesvan::protocol;
using proto::CommandType;
using tesvan::support::Arguments;
using tesvan::support::bit_field;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::FastBody;
using tesvan::support::integer_within;
using tesvan::support::format_value;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::raise_error;
using tesvan::support::small_int;
using tesvan::support::text_of;
using tesvan::support::truthy;
using tesvan::support::unpack_exactly;
using tesvan::support::body_of;
using tesvan::support::optional;
using tesvan::support::keyword_only;

namespace {

tesvan::support::ModuleRef self;

// Each pause below goes through self.sleep, so it is spent inside the calling operation. For
// set_motor_zero, three attempts whose set-zero frame is answered but whose check fails add 3 ×
// (0.1 + 0.2) + 2 × 0.2 = 1.3 s of pauses, before any exchange time-outs.
constexpr double kStopSettle = 0.1;      // after a stop, before a setting is written
constexpr double kBatchPause = 0.01;     // after each motor of a batch
constexpr double kZeroSettle = 0.2;      // after an answered set-zero frame, before the read-back
constexpr double kZeroRetryPause = 0.2;  // after a failed check when another attempt follows
// Only failed checks use up attempts. A set-zero frame that gets no answer ends set_motor_zero at
// once.
constexpr int kZeroAttempts = 3;
// Compared with the absolute angle, so -0.05 passes as well as 0.05.
constexpr double kZeroTolerance = 0.05;  // rad; the bound itself is accepted
// check_can_id enforces this range with Python comparisons, so 0 and 128 are rejected.
constexpr long kLowestCanId = 1;
constexpr long kHighestCanId = 127;

// Module attributes, looked up at call time.
const Name kExchange{"send_extended_frame_main"};
// Each Name here is resolved with self.attr when an operation runs. Replacing the attribute on the
// module therefore changes what every later call in this file uses.
const Name kLogOutput{"log_output"};
const Name kMotorConf{"motor_conf"};
const Name kUint16ToFloat{"uint16_to_float"};
// get_motor_status_readonly calls both parsers by name, so replacing either one on the module
// changes the decoded status.
const Name kParseFeedback{"parse_motor_feedback"};
const Name kParseModeFault{"parse_control_mode_and_status"};
// These are the module's own operations, called by name from the composite ones. set_motor_zero
// reads back through the status query; every stop goes through disable_motor;
// get_motor_basic_telemetry reads through read_motor_parameter; set_control_mode writes through
// _write_motor_parameter.
const Name kStatusQuery{"get_motor_status_readonly"};
const Name kDisable{"disable_motor"};
const Name kReadParameter{"read_motor_parameter"};
const Name kWriteParameter{"_write_motor_parameter"};
const Name kInvalidMode{"InvalidModeError"};
const Name kInvalidParameter{"InvalidParameterError"};
const Name kPositionLimits{"get_position_limits"};
const Name kVelocityLimits{"get_velocity_limits"};
const Name kTorqueLimits{"get_torque_limits"};
const Name kGet{"get"};
const Name kUpdate{"update"};

// Record keys and fixed texts.
const Name kAngle{"angle"};
const Name kVelocity{"velocity"};
const Name kTorque{"torque"};
const Name kTemperature{"temperature"};
const Name kModeStatus{"mode_status"};
const Name kFaultStatus{"fault_status"};
const Name kFaultCode{"fault_code"};
const Name kRaw{"raw"};
const Name kRxData{"rx_data"};
const Name kRxId{"rx_id"};
// The fault_status value used when the fault field of the identifier is zero.
const Name kNormal{"Normal"};
const Name kFloat{"float"};
const Name kU8{"u8"};

// Level names passed as the second argument of log_output.
const Name kInfo{"INFO"};
const Name kSuccess{"SUCCESS"};
const Name kWarning{"WARNING"};
const Name kError{"ERROR"};

// Each list is paired, in order, with a value list at its call site. Adding or reordering a name
// means changing every matching value list.
const KeywordNames kExchangeKeywords{"block_receive", "timeout", "verbose"};
// Used only by set_motor_canid, whose reply comes from the new id.
const KeywordNames kCanIdExchangeKeywords{"block_receive", "timeout", "verbose", "expected_motor_id"};
const KeywordNames kCommandKeywords{"timeout", "verbose", "log"};
const KeywordNames kBatchKeywords{"verbose", "log"};
const KeywordNames kModeWriteKeywords{"value_type", "timeout", "verbose", "wait_response", "log"};
// set_motor_zero passes False for verbose in this list, so the read-back's own status messages
// stay silent.
const KeywordNames kReadBackKeywords{"component_type", "side", "motor_model", "timeout", "verbose", "log"};

// ------------------------------------------------------------------ small helpers

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// PyDict_SetItem returns nonzero with a Python exception already set, and error_already_set
// carries that exception into C++.
void set_item(py::dict &mapping, const Name &key, py::handle value) {
    if (PyDict_SetItem(mapping.ptr(), key.get().ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// log_output receives the message, the level and the log target positionally. Whether to log at
// all is decided by each caller.
void log_message(const std::string &message, const Name &level, py::handle log) {
    call(self.attr(kLogOutput), {py::str(message), level.get(), log});
}

std::string motor_label(py::handle motor_id) { return "电机ID " + text_of(motor_id); }

// PyList_SET_ITEM takes over the new int's reference, and every slot of the presized list is
// filled. This gives frame link a plain list of byte values.
py::list as_list(const proto::FrameData &data) {
    py::list items(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) PyList_SET_ITEM(items.ptr(), i, PyLong_FromLong(data[i]));
    return items;
}

// Exact lists within bounds are read directly with a borrowed reference. Tuples, other sequences
// and out-of-range indexes go through PySequence_GetItem, which raises IndexError when the index
// is past the end.
py::object item(py::handle sequence, Py_ssize_t index) {
    if (PyList_CheckExact(sequence.ptr()) && index < PyList_GET_SIZE(sequence.ptr()))
        return borrow(PyList_GET_ITEM(sequence.ptr(), index));
    PyObject *value = PySequence_GetItem(sequence.ptr(), index);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// high << 8 | low, with Python's semantics for any operands.
py::object word_of(py::handle high, py::handle low) {
    // Example: high 0x12 and low 0x34 give 0x1234 = 4660. Operands that are not small ints fall
    // back to Python's << and | operators.
    long long h = 0, l = 0;
    if (small_int(high, h) && small_int(low, l)) return py::int_((h << 8) | l);
    return (borrow(high) << py::int_(8)) | low;
}

// Values that are not small ints are compared with Python equality, so 0.0 and False also count as
// zero.
bool equals_zero(py::handle value) {
    long long number = 0;
    if (small_int(value, number)) return number == 0;
    return borrow(value).equal(py::int_(0));
}

[[noreturn]] void raise_value_error(const std::string &text) {
    tesvan::support::raise_builtin(PyExc_ValueError, text.c_str());
}

// The target id field of a command, derived from motor_id and the base of the command type.
std::uint8_t motor_id_field(py::handle motor_id, CommandType type) {
    return tesvan::support::motor_id_field(motor_id, proto::command_base(type), tesvan::support::IdJoin::Add);
}

// The 16-bit parameter index; a larger one would be cut to its low bits and
// address another parameter.
std::uint16_t parameter_index_field(py::handle param_index) {
    // Floats are rejected here even when whole, so 0x7005 passes but 28677.0 raises TypeError.
    if (!PyIndex_Check(param_index.ptr())) {
        py::object low_byte = borrow(param_index) & py::int_(0xFF);
        (void)low_byte;
        throw py::type_error("参数索引 " + text_of(py::repr(param_index)) + " 不是整数");
    }
    long long value = 0;
    // Example: 0x10000 and -1 both raise ValueError before any frame is built.
    if (!integer_within(param_index, 0, 0xFFFF, value))
        raise_value_error("参数索引 " + text_of(param_index) + " 超出有效范围 (0x0000-0xFFFF)");
    return static_cast<std::uint16_t>(value);
}

// The index is printed as four upper-case hex digits: 0x7005 becomes "0x7005" and 5 becomes
// "0x0005".
std::string parameter_label(py::handle param_index) { return "参数 0x" + format_value(param_index, "04X"); }

// One frame through the frame link; with block_receive 1 it waits for the reply.
py::object exchange(py::handle bus, std::uint32_t identifier, const proto::FrameData &data, int block_receive,
                    py::handle timeout, py::handle verbose) {
    // The frame link's result is a sequence that callers unpack as (state, rx_data,
    // rx_arbitration_id).
    return call(self.attr(kExchange), {bus, py::int_(identifier), as_list(data)}, kExchangeKeywords,
                {py::int_(block_receive), timeout, verbose});
}

// Raises unless the exchange result has exactly three items.
py::object exchange_state(py::handle result) { return unpack_exactly(result, 3)[0]; }

// Stops the motor through the module's disable_motor by name, passing the caller's timeout,
// verbose and log as keywords.
void stop_first(py::handle bus, py::handle motor_id, py::handle timeout, py::handle verbose, py::handle log) {
    call(self.attr(kDisable), {bus, motor_id}, kCommandKeywords, {timeout, verbose, log});
}

// ------------------------------------------------------------------ status

py::object parse_motor_feedback(py::handle rx_data, py::handle motorID, py::handle component_type, py::handle side,
                                py::handle motor_model) {
    // Returns None for a reply shorter than kStatusReplyLength. Extra bytes beyond that length are
    // ignored.
    if (static_cast<std::size_t>(py::len(rx_data)) < proto::kStatusReplyLength) return py::none();
    // motor_conf and uint16_to_float are looked up once per call and shared by the three decodes
    // below.
    py::object motor_conf = self.attr(kMotorConf);
    py::object to_float = self.attr(kUint16ToFloat);
    // Each quantity is a big-endian 16-bit code taken from two adjacent bytes. The limits getter
    // for the selector returns exactly two values, a low and a high bound, and uint16_to_float
    // maps the code onto that range.
    auto decode = [&](Py_ssize_t first, const Name &limits_getter) {
        py::object code = word_of(item(rx_data, first), item(rx_data, first + 1));
        auto range = unpack_exactly(call_method(motor_conf, limits_getter, {motorID, component_type, side, motor_model}), 2);
        return call(to_float, {code, range[0], range[1]});
    };
    py::dict feedback;
    set_item(feedback, kAngle, decode(0, kPositionLimits));
    set_item(feedback, kVelocity, decode(2, kVelocityLimits));
    set_item(feedback, kTorque, decode(4, kTorqueLimits));
    // The temperature uses no range: its word is divided by kTemperatureScale. Small ints are
    // divided in C++, and any other value through Python's division.
    py::object temperature_word = word_of(item(rx_data, 6), item(rx_data, 7));
    long long word = 0;
    set_item(feedback, kTemperature,
             small_int(temperature_word, word)
                 ? py::float_(static_cast<double>(word) / proto::kTemperatureScale)
                 : py::object(temperature_word / py::float_(proto::kTemperatureScale)));
    return std::move(feedback);
}

py::object parse_control_mode_and_status(py::handle arbitration_id, py::handle rx_data) {
    // rx_data is used only for this length check. Mode and fault both come from bit fields of the
    // arbitration identifier.
    if (static_cast<std::size_t>(py::len(rx_data)) < proto::kStatusReplyLength) return py::none();
    py::object fault_code = bit_field(arbitration_id, proto::kFaultShift, proto::kFaultMask);
    py::object mode = bit_field(arbitration_id, proto::kModeShift, proto::kModeMask);
    const int faults = fault_code.cast<int>();
    py::dict status;
    set_item(status, kModeStatus, py::str(proto::mode_text(mode.cast<int>())));
    // A nonzero fault code is turned into text by fault_text, and the raw code is kept beside it
    // under fault_code.
    set_item(status, kFaultStatus, faults == 0 ? py::reinterpret_borrow<py::object>(kNormal.get()) : py::str(proto::fault_text(faults)));
    set_item(status, kFaultCode, fault_code);
    return std::move(status);
}

void merge_into(py::dict &info, py::handle entries) {
    // The parsers return None for short replies. Skipping None then leaves info holding only 'raw'
    // for such a reply.
    if (entries.is_none()) return;
    if (PyDict_CheckExact(entries.ptr())) {
        if (PyDict_Update(info.ptr(), entries.ptr()) != 0) throw py::error_already_set();
        return;
    }
    // Mappings that are not exact dicts are merged through their own update method.
    call_method(info, kUpdate, {entries});
}

py::object get_motor_status_readonly(py::handle bus, py::handle motor_id, py::handle component_type, py::handle side,
                                     py::handle motor_model, py::handle timeout, py::handle verbose, py::handle log) {
    // Sends the request with kFlagData and waits for one reply. No other frame is sent.
    const auto target = motor_id_field(motor_id, CommandType::MotorRequest);
    auto reply = unpack_exactly(exchange(bus, proto::command_identifier(CommandType::MotorRequest, target),
                                         proto::kFlagData, 1, timeout, verbose),
                                3);
    py::object state = reply[0], rx_data = reply[1], rx_arbitration_id = reply[2];
    // A failed exchange's state is returned as it stands, not replaced by 1.
    if (!equals_zero(state)) {
        if (truthy(verbose)) log_message(motor_label(motor_id) + ": 状态请求失败/超时", kError, log);
        return py::make_tuple(state, py::none());
    }
    py::object feedback = call(self.attr(kParseFeedback), {rx_data, motor_id, component_type, side, motor_model});
    py::object mode_fault = call(self.attr(kParseModeFault), {rx_arbitration_id, rx_data});
    py::dict info;
    // Feedback is merged first, then mode and fault, then 'raw'. A later source overwrites any key
    // an earlier one also set.
    merge_into(info, feedback);
    merge_into(info, mode_fault);
    py::dict raw;
    set_item(raw, kRxData, rx_data);
    set_item(raw, kRxId, rx_arbitration_id);
    set_item(info, kRaw, raw);
    if (truthy(verbose)) log_message(motor_label(motor_id) + " 状态: " + text_of(info), kInfo, log);
    return py::make_tuple(0, info);
}

// ------------------------------------------------------------------ enable and stop

struct SwitchCommand {
    // Pairs a command type with the texts appended to the motor label on success and on failure.
    CommandType type;
    const char *done;
    const char *failed;
};

constexpr SwitchCommand kEnable{CommandType::Enable, ": 使能成功", ": 使能失败"};
constexpr SwitchCommand kStop{CommandType::Stop, ": 停止成功", ": 停止失败"};

py::object switch_motor(const SwitchCommand &command, py::handle bus, py::handle motor_id, py::handle timeout,
                        py::handle verbose, py::handle log) {
    const auto target = motor_id_field(motor_id, command.type);
    // Enable and stop carry no data bytes and always wait for the reply. The state is returned
    // unchanged.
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

py::object switch_all(const Name &single_command, py::handle bus, py::handle motor_ids, py::handle verbose,
                      py::handle log) {
    py::object ids = borrow(motor_ids);
    // None selects ids 1 to 8. Any other value must be iterable, and it is consumed once.
    if (ids.is_none()) {
        py::list every_joint;
        for (int id = 1; id <= 8; ++id) every_joint.append(id);
        ids = every_joint;
    }
    py::dict results;
    for (py::handle motor_id : py::iter(ids)) {
        // Each motor is switched through the module's enable_motor or disable_motor by name, with
        // no timeout, so that operation's own default applies. A repeated id overwrites its
        // earlier result.
        results[motor_id] = call(self.attr(single_command), {bus, motor_id}, kBatchKeywords, {verbose, log});
        // The pause follows every motor, the last one included: eight motors add 0.08 s.
        self.sleep(kBatchPause);
    }
    return std::move(results);
}

// ------------------------------------------------------------------ parameters

py::object write_motor_parameter(py::handle bus, py::handle motor_id, py::handle param_index, py::handle value,
                                 py::handle value_type, py::handle timeout, py::handle verbose,
                                 py::handle wait_response, py::handle log) {
    // The id and index are checked before value_type, so a bad index raises before a bad
    // value_type does.
    const auto target = motor_id_field(motor_id, CommandType::ParameterWrite);
    const auto index = parameter_index_field(param_index);
    proto::FrameData data{};
    if (borrow(value_type).equal(kFloat.get())) {
        bool overflowed = false;
        // py::float_ accepts ints as well. parameter_write_float flags a value outside single
        // precision, which is raised as OverflowError before anything is sent.
        data = proto::parameter_write_float(index, py::float_(borrow(value)).cast<double>(), overflowed);
        if (overflowed) tesvan::support::raise_builtin(PyExc_OverflowError, "float too large to pack with f format");
    } else if (borrow(value_type).equal(kU8.get())) {
        // Only the low 8 bits are kept: 300 is written as 44, and -1 as 255.
        py::object low_bits = py::int_(borrow(value)) & py::int_(0xFF);
        data = proto::parameter_write_byte(index, low_bits.cast<std::uint8_t>());
    } else {
        // Raised before any frame is sent.
        raise_value_error("Unsupported value_type, use 'float' or 'u8'");
    }
    // With wait_response false, block_receive is 0, so the state reports only that the frame went
    // out.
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

// Each float byte must be an int from 0 to 255, else ValueError.
std::uint8_t reply_byte(py::handle rx_data, Py_ssize_t index) {
    long long value = 0;
    if (!integer_within(item(rx_data, index), 0, 255, value)) raise_value_error("bytes must be in range(0, 256)");
    return static_cast<std::uint8_t>(value);
}

// The parameter's value from a read reply, or none when the reply is too short
// to hold it. Floats sit in bytes 4-7, least significant first; a one-byte
// parameter in byte 4.
py::object decode_parameter(std::uint16_t index, py::handle rx_data) {
    // The index alone decides between one byte and a four-byte float, and with it the reply length
    // needed.
    const auto form = proto::parameter_form(index);
    if (static_cast<std::size_t>(py::len(rx_data)) < proto::reply_length_needed(form)) return py::none();
    const Py_ssize_t first = proto::kParameterValueOffset;
    // A one-byte value is returned as the reply item, without the range check applied to float
    // bytes.
    if (form == proto::ParameterForm::Byte) return item(rx_data, first);
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = reply_byte(rx_data, first + static_cast<Py_ssize_t>(i));
    return py::float_(proto::parameter_float_value(bytes));
}

py::object read_motor_parameter(py::handle bus, py::handle motor_id, py::handle param_index, py::handle timeout,
                                py::handle verbose, py::handle log) {
    const auto target = motor_id_field(motor_id, CommandType::ParameterRead);
    const auto index = parameter_index_field(param_index);
    auto reply = unpack_exactly(exchange(bus, proto::command_identifier(CommandType::ParameterRead, target),
                                         proto::parameter_read_data(index), 1, timeout, verbose),
                                3);
    // A failed exchange's state is passed through unchanged.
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

// key refers to one of the Names below. They are defined before kTelemetryReads in this file, so
// they exist by the time the array is built.
struct TelemetryRead {
    std::uint16_t index;
    const Name &key;
};

const Name kMechPosKey{"mech_pos"};
const Name kMechVelKey{"mech_vel"};
const Name kIqfKey{"iqf"};
const Name kVbusKey{"vbus"};

const std::array<TelemetryRead, 4> kTelemetryReads{{
    {proto::param::mechPos, kMechPosKey},
    {proto::param::mech_vel, kMechVelKey},
    {proto::param::iqf, kIqfKey},
    {proto::param::vbus, kVbusKey},
}};

py::object get_motor_basic_telemetry(py::handle bus, py::handle motor_id, py::handle timeout, py::handle verbose,
                                     py::handle log) {
    py::dict telemetry;
    bool any_read = false;
    // Each of the four reads waits up to timeout: at the default 1.0 s, a motor that never answers
    // costs up to 4 s.
    for (const auto &read : kTelemetryReads) {
        // Reads go through the module's read_motor_parameter by name, so a replaced reader is used
        // here too.
        auto result = unpack_exactly(call(self.attr(kReadParameter), {bus, motor_id, py::int_(read.index)},
                                          kCommandKeywords, {timeout, verbose, log}),
                                     2);
        if (equals_zero(result[0]) && !result[1].is_none()) {
            // Converted with py::float_, so a one-byte value is stored as a float as well. Failed
            // reads leave their key out.
            set_item(telemetry, read.key, py::float_(result[1]));
            any_read = true;
        }
    }
    if (truthy(verbose)) {
        if (any_read)
            log_message(motor_label(motor_id) + " 基本遥测: " + text_of(telemetry), kInfo, log);
        else
            log_message(motor_label(motor_id) + " 基本遥测读取失败", kError, log);
    }
    // Reports success when at least one of the four reads succeeded.
    if (!any_read) return py::make_tuple(1, py::none());
    return py::make_tuple(0, telemetry);
}

// ------------------------------------------------------------------ control mode and zero-range flag

// MODE_MAP: names and numbers of the control modes, each with its RUN_MODE value.
// There is no mode 4.
py::dict mode_map() {
    // Rebuilt on each call. Keys compare by Python equality, so "speed", 2 and 2.0 all map to 2,
    // while 4 and "4" are absent.
    py::dict modes;
    const std::array<std::pair<const char *, int>, 5> named{
        {{"mit", 0}, {"pp", 1}, {"speed", 2}, {"current", 3}, {"csp", 5}}};
    for (const auto &[name, value] : named) modes[py::str(name)] = value;
    for (const auto &[name, value] : named) modes[py::int_(value)] = value;
    return modes;
}

py::list valid_modes() {
    py::list names;
    // Listed in InvalidModeError so the caller sees the accepted names.
    for (const char *name : {"mit", "pp", "speed", "current", "csp"}) names.append(name);
    return names;
}

py::object set_control_mode(py::handle bus, py::handle motor_id, py::handle mode, py::handle if_disable_motor,
                            py::handle timeout, py::handle verbose, py::handle log) {
    py::dict modes = mode_map();
    // An unknown mode raises before any frame is sent.
    if (!modes.contains(mode)) raise_error(self.attr(kInvalidMode), py::make_tuple(mode, valid_modes()));
    py::object run_mode = modes[mode];
    // Without the stop the caller has made its own stop and pause.
    if (truthy(if_disable_motor)) {
        stop_first(bus, motor_id, timeout, verbose, log);
        self.sleep(kStopSettle);
    }
    // Written as one byte through the module's _write_motor_parameter, always waiting for the
    // reply. Only the state, item 0 of its result, is returned.
    py::object result =
        call(self.attr(kWriteParameter), {bus, motor_id, py::int_(proto::param::RUN_MODE), run_mode},
             kModeWriteKeywords, {kU8.get(), timeout, verbose, Py_True, log});
    return item(result, 0);
}

py::object set_zero_sta_parameter(py::handle bus, py::handle motor_id, py::handle zero_sta, py::handle timeout,
                                  py::handle verbose, py::handle log) {
    const auto target = motor_id_field(motor_id, CommandType::ParameterWrite);
    // Computed before the stop, so a zero_sta that cannot be masked raises before any frame goes
    // out. Only the low 8 bits are written.
    py::object low_bits = borrow(zero_sta) & py::int_(0xFF);
    const auto data = proto::parameter_write_byte(proto::param::zero_sta, low_bits.cast<std::uint8_t>());
    stop_first(bus, motor_id, timeout, verbose, log);
    self.sleep(kStopSettle);
    // Written with its own exchange rather than through _write_motor_parameter, and always waits
    // for the reply.
    py::object state = exchange_state(
        exchange(bus, proto::command_identifier(CommandType::ParameterWrite, target), data, 1, timeout, verbose));
    if (truthy(verbose)) {
        const std::string setting = motor_label(motor_id) + ": 设置zero_sta=" + text_of(zero_sta);
        if (equals_zero(state)) {
            // Only a value equal to 1 is reported as -π~π. Every other value, 2 included, is
            // reported as 0~2π.
            const char *zero_range = borrow(zero_sta).equal(py::int_(1)) ? "-π~π" : "0~2π";
            log_message(setting + " (" + zero_range + ") 成功", kSuccess, log);
        } else {
            log_message(setting + " 失败", kError, log);
        }
    }
    return state;
}

// ------------------------------------------------------------------ mechanical zero

py::object set_motor_zero(py::handle bus, py::handle motor_id, py::handle component_type, py::handle side,
                          py::handle motor_model, py::handle timeout, py::handle verbose, py::handle log) {
    const std::string label = motor_label(motor_id);
    const std::string of_attempts = "/" + std::to_string(kZeroAttempts);
    // Each attempt repeats the whole sequence: stop, settle, set-zero frame, settle, then the
    // read-back.
    for (int attempt = 1; attempt <= kZeroAttempts; ++attempt) {
        const auto target = motor_id_field(motor_id, CommandType::SetZero);
        stop_first(bus, motor_id, timeout, verbose, log);
        self.sleep(kStopSettle);
        py::object state = exchange_state(exchange(bus, proto::command_identifier(CommandType::SetZero, target),
                                                   proto::kFlagData, 1, timeout, verbose));
        // An unanswered set-zero frame ends the operation with 1 and no retry.
        if (!equals_zero(state)) {
            if (truthy(verbose)) log_message(label + ": 设置零点命令发送失败（电机无响应）", kError, log);
            return py::int_(1);
        }
        // Gives the motor time to apply the zero before its status is read.
        self.sleep(kZeroSettle);
        auto read_back = unpack_exactly(call(self.attr(kStatusQuery), {bus, motor_id}, kReadBackKeywords,
                                             {component_type, side, motor_model, timeout, Py_False, log}),
                                        2);
        const std::string attempt_text = std::to_string(attempt);
        if (equals_zero(read_back[0]) && !read_back[1].is_none()) {
            // Read with get, so an info without 'angle' gives None and counts as a failed check.
            py::object angle = call_method(read_back[1], kGet, {kAngle.get()});
            if (angle.is_none()) {
                if (truthy(verbose))
                    log_message(label + ": 无法读取角度信息进行验证, 尝试 " + attempt_text + of_attempts, kWarning, log);
            } else {
                // PyNumber_Absolute returns null with an exception set when the angle has no
                // absolute value.
                py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(angle.ptr()));
                if (!magnitude) throw py::error_already_set();
                const std::string shown = format_value(angle, ".4f");
                // Example: -0.03 gives 0.03 ≤ 0.05, so the zero is accepted. 0.08 leads to another
                // attempt, or to failure after the third.
                if (magnitude <= py::float_(kZeroTolerance)) {
                    if (truthy(verbose))
                        log_message(label + ": 设置零点成功并验证通过 (当前角度: " + shown + " rad, 尝试次数: " +
                                        attempt_text + ")",
                                    kSuccess, log);
                    return py::int_(0);
                }
                if (truthy(verbose))
                    log_message(label + ": 零点验证失败 (当前角度: " + shown + " rad, 期望: ~0.0 rad), 尝试 " +
                                    attempt_text + of_attempts,
                                kWarning, log);
            }
        } else if (truthy(verbose)) {
            log_message(label + ": 零点验证读取失败, 尝试 " + attempt_text + of_attempts, kWarning, log);
        }
        // Pauses only between attempts, never after the last one.
        if (attempt < kZeroAttempts) self.sleep(kZeroRetryPause);
    }
    if (truthy(verbose))
        log_message(label + ": 设置零点失败（已重试" + std::to_string(kZeroAttempts) + "次）", kError, log);
    return py::int_(1);
}

// ------------------------------------------------------------------ CAN id change

void check_can_id(py::handle motor_id, const char *which) {
    py::object id = borrow(motor_id);
    // Rich Python comparisons, so any ordered value is tested. Example: 0 and 128 raise
    // InvalidParameterError with the given prefix.
    if (!(py::int_(kLowestCanId) <= id) || !(id <= py::int_(kHighestCanId)))
        raise_error(self.attr(kInvalidParameter),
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
    // Values outside 0 to 255 raise InvalidParameterError. The default 0xFD (253) is within range.
    long long value = 0;
    if (!integer_within(master_id, 0, 255, value))
        raise_error(self.attr(kInvalidParameter),
                    py::make_tuple("主机ID " + text_of(master_id) + " 超出有效范围 (0-255)"));
    return static_cast<std::uint8_t>(value);
}

py::object set_motor_canid(py::handle bus, py::handle current_motor_id, py::handle new_motor_id,
                           py::handle master_id, py::handle timeout, py::handle verbose, py::handle log) {
    // Every id is validated before the stop, so bad input sends no frame.
    check_can_id(current_motor_id, "当前电机ID ");
    check_can_id(new_motor_id, "新电机ID ");
    const auto new_field = id_byte(new_motor_id);
    const auto host_field = host_id_field(master_id);
    const auto current_field = id_byte(current_motor_id);
    // The frame's identifier carries the current id, new id and host id fields. The frame itself
    // has no data bytes.
    const auto identifier = proto::can_id_change_identifier(current_field, new_field, host_field);

    // The stop is addressed to the current id, before the id changes.
    stop_first(bus, current_motor_id, timeout, verbose, log);
    self.sleep(kStopSettle);
    // The motor answers from its new id.
    py::object state = exchange_state(call(self.attr(kExchange), {bus, py::int_(identifier), as_list(proto::kEmptyData)},
                                           kCanIdExchangeKeywords, {py::int_(1), timeout, verbose, new_motor_id}));
    // Success is logged even when verbose is false, together with the hint to reconnect under the
    // new id. Failure is logged only when verbose.
    const std::string change = text_of(current_motor_id) + " -> " + text_of(new_motor_id);
    if (equals_zero(state)) {
        log_message("电机ID修改成功: " + change, kSuccess, log);
        log_message("提示: 请使用新ID (" + text_of(new_motor_id) + ") 重新初始化电机连接", kInfo, log);
    } else if (truthy(verbose)) {
        log_message("电机ID修改失败: " + change, kError, log);
    }
    return state;
}

// ------------------------------------------------------------------ definitions


}  // namespace

TESVAN_MODULE(servo_admin, m) {
    using tesvan::support::def_fast;
    // Must come first: everything below, and every operation at call time, resolves attributes
    // through self.
    self.bind(m);
    m.doc() =
        "Management of the joint motors over their private 29-bit CAN protocol: status query and\n"
        "decoding, enable and stop, parameter read and write, control mode and zero-range flag,\n"
        "mechanical zero with read-back, CAN-id change.\n"
        "\n"
        "bus is the host's python-can bus; motor_id is the motor's CAN id, an integer 0..255.\n"
        "Operations that decode angles take the rest of the motor selector: component_type (\"arm\",\n"
        "\"head\" or \"chassis\"), side (\"left\" or \"right\", needed for \"arm\"), or motor_model (\"RS00\",\n"
        "\"RS03\", \"RS04\"), which alone picks the ranges; a plain id alone does not resolve and the\n"
        "decoding raises ValueError. timeout is in seconds; angles in rad, velocities in rad/s,\n"
        "torques in N·m. A state is 0 when the motor answered (or the frame went out, when no reply\n"
        "is awaited) and 1 when no reply came within the time-out.\n"
        "\n"
        "Looked up on this module at call time, so a host or a test may replace them: frame_link's\n"
        "send_extended_frame_main and uint16_to_float, console_echo's log_output, motor_conf (the\n"
        "JointLimits whose ranges scale every status reply, built at import), the module's own\n"
        "operations that others build on, InvalidModeError, InvalidParameterError and `time`.";
    // Set on the module so it can be replaced there like the other looked-up attributes.
    m.attr("time") = py::module_::import("time");
    m.attr("JointLimits") = py::module_::import("tesvan_driver._lib.joint_limits").attr("JointLimits");
    py::module_ frame_link = py::module_::import("tesvan_driver._lib.frame_link");
    m.attr("uint16_to_float") = frame_link.attr("uint16_to_float");
    m.attr("send_extended_frame_main") = frame_link.attr("send_extended_frame_main");
    m.attr("log_output") = py::module_::import("tesvan_driver._lib.console_echo").attr("log_output");
    // Defines the package's error classes on the module. InvalidModeError and
    // InvalidParameterError are the ones looked up above.
    tesvan::support::bind_package_errors(m, {"CANTimeoutError", "CANTransmissionError", "ConfigFileError",
                                             "InvalidMotorIDError", "InvalidModeError", "InvalidParameterError",
                                             "MotorFaultError"});
    // Scales every decoded status reply for the life of the process. A missing
    // or broken motor configuration fails the import with ConfigFileError.
    m.attr("motor_conf") = self.attr("JointLimits")();

    // Defaults shared by the definitions below. Most operations take timeout 1.0 s, verbose False
    // and log None.
    const py::object none = py::none();
    const py::object no = py::bool_(false);
    const py::object one_second = py::float_(1.0);
    const Parameter timeout = optional("timeout", one_second);
    const Parameter verbose = optional("verbose", no);
    const Parameter log = optional("log", none);

    // motorID is required while the selector parts default to None. Which selectors resolve is
    // decided by motor_conf.
    def_fast(m, "parse_motor_feedback",
             {{"rx_data"}, {"motorID"}, optional("component_type", none), optional("side", none),
              optional("motor_model", none)},
             "Decode a status reply's data bytes into {'angle' (rad), 'velocity' (rad/s), 'torque' (N·m),\n"
             "'temperature'} over the ranges that motor_conf gives for the selector motorID,\n"
             "component_type, side, motor_model (a composite id such as \"arm:left:1\" is accepted here);\n"
             "None for fewer than 8 bytes.",
             body_of(&parse_motor_feedback));
    def_fast(m, "parse_control_mode_and_status", {{"arbitration_id"}, {"rx_data"}},
             "Decode a status reply's identifier into {'mode_status', 'fault_status', 'fault_code'}; None\n"
             "for fewer than 8 data bytes.",
             body_of(&parse_control_mode_and_status));
    def_fast(m, "get_motor_status_readonly",
             {{"bus"}, {"motor_id"}, optional("component_type", none), optional("side", none),
              optional("motor_model", none), timeout, verbose, log},
             "Request one status reply and decode it with the ranges of the motor selector (motor_id with\n"
             "component_type \"arm\"/\"head\"/\"chassis\" and side \"left\"/\"right\", or motor_model\n"
             "\"RS00\"/\"RS03\"/\"RS04\"), waiting up to timeout seconds: (0, info) with angle (rad), velocity\n"
             "(rad/s), torque (N·m), temperature, mode_status, fault_status, fault_code and 'raw', or\n"
             "(1, None) without a reply. Read-only: nothing but the request is sent.",
             body_of(&get_motor_status_readonly));

    // Enable and stop share one signature and differ only in the SwitchCommand passed.
    const std::vector<Parameter> single{{"bus"}, {"motor_id"}, timeout, verbose, log};
    def_fast(m, "enable_motor", single,
             "Enable one motor; 0 when it answered within timeout seconds, 1 when not.",
             [](const Arguments &a) { return switch_motor(kEnable, a[0], a[1], a[2], a[3], a[4]); });
    def_fast(m, "disable_motor", single,
             "Stop one motor; 0 when it answered within timeout seconds, 1 when not.",
             [](const Arguments &a) { return switch_motor(kStop, a[0], a[1], a[2], a[3], a[4]); });
    const std::vector<Parameter> batch{{"bus"}, optional("motor_ids", none), verbose, log};
    // Static so the capture-less lambdas below can refer to these Names whenever they are called,
    // long after init returns.
    static const Name enable_name{"enable_motor"};
    static const Name disable_name{"disable_motor"};
    def_fast(m, "enable_all_motors", batch,
             "Enable each motor in turn (motor_ids: any iterable of ids, default 1..8), pausing 0.01 s\n"
             "after each; {motor_id: state}, state 0 answered, 1 not.",
             [](const Arguments &a) { return switch_all(enable_name, a[0], a[1], a[2], a[3]); });
    def_fast(m, "disable_all_motors", batch,
             "Stop each motor in turn (motor_ids: any iterable of ids, default 1..8), pausing 0.01 s\n"
             "after each; {motor_id: state}, state 0 answered, 1 not.",
             [](const Arguments &a) { return switch_all(disable_name, a[0], a[1], a[2], a[3]); });

    // Everything after value is keyword-only. Its timeout defaults to 0.2 s, unlike the 1.0 s of
    // the other operations.
    def_fast(m, "_write_motor_parameter",
             {{"bus"}, {"motor_id"}, {"param_index"}, {"value"}, keyword_only("value_type", py::str("float")),
              keyword_only("timeout", py::float_(0.2)), keyword_only("verbose", no),
              keyword_only("wait_response", py::bool_(true)), keyword_only("log", none)},
             "Write one parameter (param_index: 16-bit index such as 0x7005) as value_type 'float' (single\n"
             "precision) or 'u8'; waits up to timeout seconds for the reply when wait_response. The\n"
             "exchange's (state, rx_data, rx_arbitration_id).",
             body_of(&write_motor_parameter));
    // The parameter's form, and so how its value is decoded, follows from param_index alone.
    def_fast(m, "read_motor_parameter", {{"bus"}, {"motor_id"}, {"param_index"}, timeout, verbose, log},
             "Read one parameter (param_index: 16-bit index; a float for 0x7016..0x701C, such as 0x7019\n"
             "mechPos in rad, one byte otherwise), waiting up to timeout seconds: (0, value) or (1, None).",
             body_of(&read_motor_parameter));
    def_fast(m, "get_motor_basic_telemetry", {{"bus"}, {"motor_id"}, timeout, verbose, log},
             "Read mech_pos (rad), mech_vel (rad/s), iqf and vbus (V), each waiting up to timeout\n"
             "seconds: (0, {key: value} of the reads that succeeded) or (1, None) when none did.",
             body_of(&get_motor_basic_telemetry));

    // mode may be given by position, defaulting to "mit". The stop switch and the rest are
    // keyword-only.
    def_fast(m, "set_control_mode",
             {{"bus"}, {"motor_id"}, optional("mode", py::str("mit")), keyword_only("if_disable_motor", py::bool_(true)),
              keyword_only("timeout", one_second), keyword_only("verbose", no), keyword_only("log", none)},
             "Stop the motor (unless if_disable_motor is false) and write RUN_MODE; mode is \"mit\", \"pp\",\n"
             "\"speed\", \"current\", \"csp\" or its number 0, 1, 2, 3, 5 (InvalidModeError otherwise).\n"
             "The write's state.",
             body_of(&set_control_mode));
    // zero_sta is required and has no default.
    def_fast(m, "set_zero_sta_parameter", {{"bus"}, {"motor_id"}, {"zero_sta"}, timeout, verbose, log},
             "Stop the motor and write zero_sta (0: angle range 0..2pi, 1: -pi..pi); the write's state.",
             body_of(&set_zero_sta_parameter));
    // The selector defaults to component_type "arm" and side "right", so a bare motor_id is scaled
    // as a right-arm joint.
    def_fast(m, "set_motor_zero",
             {{"bus"}, {"motor_id"}, optional("component_type", py::str("arm")), optional("side", py::str("right")),
              optional("motor_model", none), timeout, verbose, log},
             "Set the present position as mechanical zero and verify it by a status read-back within\n"
             "0.05 rad (up to 3 attempts); 0 when verified, 1 otherwise. The read-back scales the angle\n"
             "with the motor selector (component_type \"arm\"/\"head\"/\"chassis\", side \"left\"/\"right\",\n"
             "or motor_model \"RS00\"/\"RS03\"/\"RS04\").",
             body_of(&set_motor_zero));
    // master_id defaults to 0xFD. Both motor ids are required.
    def_fast(m, "set_motor_canid",
             {{"bus"}, {"current_motor_id"}, {"new_motor_id"}, optional("master_id", py::int_(0xFD)), timeout,
              verbose, log},
             "Stop the motor and give it a new CAN id (both 1..127, master_id 0..255, else\n"
             "InvalidParameterError); 0 when it answered from the new id within timeout seconds, else 1.",
             body_of(&set_motor_canid));
}
