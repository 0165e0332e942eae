// The joint motors' command set: identifiers and data bytes of every command
// frame the host sends, the parameter indices, and the texts of the mode and
// fault fields of a status reply identifier.
//
// Identifier layout: bits 24-28 communication type, bits 16-23 type-specific
// data (the new id of a CAN-id change, zero otherwise), bits 8-15 host id,
// bits 0-7 target motor id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tesvan::protocol {

inline constexpr std::uint8_t kHostId = 0xFD;

enum class CommandType : std::uint8_t {
    MotorRequest = 0x02,  // status request
    Enable = 0x03,
    Stop = 0x04,
    SetZero = 0x06,
    SetCanId = 0x07,
    ParameterRead = 0x11,
    ParameterWrite = 0x12,
};

// A command identifier with the host id and a zero data field, target field empty.
constexpr std::uint32_t command_base(CommandType type) {
    return (static_cast<std::uint32_t>(type) << 24) | (static_cast<std::uint32_t>(kHostId) << 8);
}

constexpr std::uint32_t command_identifier(CommandType type, std::uint8_t motor_id) {
    return command_base(type) + motor_id;
}

// The CAN-id change carries the new id in bits 16-23 and a caller-chosen host id.
constexpr std::uint32_t can_id_change_identifier(std::uint8_t current_id, std::uint8_t new_id,
                                                 std::uint8_t host_id) {
    return (static_cast<std::uint32_t>(CommandType::SetCanId) << 24) |
           (static_cast<std::uint32_t>(new_id) << 16) | (static_cast<std::uint32_t>(host_id) << 8) | current_id;
}

using FrameData = std::array<std::uint8_t, 8>;

// Enable, stop and CAN-id change carry eight zero bytes.
constexpr FrameData kEmptyData{};
// The status request and the set-zero command carry a 1 in byte 0.
constexpr FrameData kFlagData{1, 0, 0, 0, 0, 0, 0, 0};

// Parameter indices the package reads and writes.
namespace param {
inline constexpr std::uint16_t RUN_MODE = 0x7005;   // control mode, one byte
inline constexpr std::uint16_t LOC_REF = 0x7016;    // CSP position set-point, rad
inline constexpr std::uint16_t LIMIT_SPD = 0x7017;  // CSP speed limit, rad/s
inline constexpr std::uint16_t LIMIT_CUR = 0x7018;  // CSP current limit
inline constexpr std::uint16_t mechPos = 0x7019;    // load-side angle over turns, rad
inline constexpr std::uint16_t iqf = 0x701A;        // filtered iq
inline constexpr std::uint16_t mech_vel = 0x701B;   // load-side speed, rad/s
inline constexpr std::uint16_t vbus = 0x701C;       // bus voltage, V
inline constexpr std::uint16_t zero_sta = 0x7029;   // 0: angle range 0..2pi, 1: -pi..pi
}  // namespace param

// How the motor holds a parameter value in bytes 4-7 of a read reply.
enum class ParameterForm { Byte, Float32 };

// The set-points, limits and measured values 0x7016..0x701C are single-precision
// floats in the motor; the flags and modes the package touches are single bytes.
constexpr ParameterForm parameter_form(std::uint16_t index) {
    return index >= param::LOC_REF && index <= param::vbus ? ParameterForm::Float32 : ParameterForm::Byte;
}

inline constexpr std::size_t kParameterValueOffset = 4;

// Data bytes a read reply must carry for its value to be decoded.
constexpr std::size_t reply_length_needed(ParameterForm form) {
    return kParameterValueOffset + (form == ParameterForm::Float32 ? 4 : 1);
}

FrameData parameter_read_data(std::uint16_t index);
FrameData parameter_write_byte(std::uint16_t index, std::uint8_t value);
// `overflowed` is set when a finite value lies beyond the single-precision range.
FrameData parameter_write_float(std::uint16_t index, double value, bool &overflowed);

// The float32 held in reply bytes 4-7, least significant first.
double parameter_float_value(const std::array<std::uint8_t, 4> &value_bytes);

// Fields of a status reply identifier.
inline constexpr int kFaultShift = 16;
inline constexpr int kFaultMask = 0x3F;
inline constexpr int kModeShift = 22;
inline constexpr int kModeMask = 0x3;

// Bytes of a status reply that carry angle, velocity, torque and temperature.
inline constexpr std::size_t kStatusReplyLength = 8;
inline constexpr double kTemperatureScale = 10.0;

// "Reset mode", "Cali mode", "Motor mode" or "Unknown mode" for mode 0..3.
const char *mode_text(int mode);

// The set fault flags of `fault_code` from bit 5 down to bit 0, joined by
// ", "; "Normal" when none is set.
std::string fault_text(int fault_code);

}  // namespace tesvan::protocol
