// Motion commands of the joint motors: the MIT frame (communication type 1),
// which carries a whole set-point in one frame, and the ramp of a return to
// zero. CSP set-points and limits are parameter writes (joint_commands.hpp).
#pragma once

#include <cstdint>

#include "protocol/joint_commands.hpp"

namespace tesvan::protocol {

// Identifier: bits 24-28 type 1, bits 8-23 the torque code, bits 0-7 the motor.
inline constexpr std::uint32_t kMitCommand = 0x01000000;

constexpr std::uint32_t mit_identifier(std::uint16_t torque_code, std::uint8_t motor_id) {
    return kMitCommand | (static_cast<std::uint32_t>(torque_code) << 8) | motor_id;
}

// The four other set-point codes, each high byte first.
constexpr FrameData mit_data(std::uint16_t position, std::uint16_t velocity, std::uint16_t kp, std::uint16_t kd) {
    return FrameData{static_cast<std::uint8_t>(position >> 8), static_cast<std::uint8_t>(position & 0xFF),
                     static_cast<std::uint8_t>(velocity >> 8), static_cast<std::uint8_t>(velocity & 0xFF),
                     static_cast<std::uint8_t>(kp >> 8),       static_cast<std::uint8_t>(kp & 0xFF),
                     static_cast<std::uint8_t>(kd >> 8),       static_cast<std::uint8_t>(kd & 0xFF)};
}

// Share of a linear ramp left at `step` of `total_steps` (1.0 at step 0,
// exactly 0.0 at the last): the target is the start value times this.
inline double ramp_remaining(long long step, long long total_steps) {
    return 1.0 - static_cast<double>(step) / static_cast<double>(total_steps);
}

}  // namespace tesvan::protocol
