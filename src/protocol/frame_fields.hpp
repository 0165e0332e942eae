// Fields of the joint motors' 29-bit extended identifier that the frame link reads.
#pragma once

#include <cstdint>

namespace tesvan::protocol {

constexpr std::uint64_t sender_field(std::uint64_t identifier) { return (identifier >> 8) & 0xFF; }
constexpr std::uint64_t target_field(std::uint64_t identifier) { return identifier & 0xFF; }
constexpr std::uint64_t communication_type(std::uint64_t identifier) { return (identifier >> 24) & 0x3F; }

}  // namespace tesvan::protocol
