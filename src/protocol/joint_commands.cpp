/*
 * Fills the data bytes of the joint motors' parameter frames and turns their mode and fault fields
 * into text. Every parameter frame starts from indexed_data, which puts the index in bytes 0-1,
 * and any value is placed from kParameterValueOffset on.
 */
#include "protocol/joint_commands.hpp"

#include "protocol/value_codes.hpp"

namespace tesvan::protocol {

namespace {

FrameData indexed_data(std::uint16_t index) {
    FrameData data{};
    // The index goes low byte first, and all other bytes start at zero.
    data[0] = static_cast<std::uint8_t>(index & 0xFF);
    data[1] = static_cast<std::uint8_t>(index >> 8);
    return data;
}

struct FaultFlag {
    int bit;
    const char *text;
};

// In the order their texts are joined.
constexpr std::array<FaultFlag, 6> kFaultFlags{{
    {0x20, "Not calibrated"},
    {0x10, "Stall overload"},
    {0x08, "Encoder fault"},
    {0x04, "Overtemp"},
    {0x02, "Driver fault"},
    {0x01, "Undervoltage"},
}};

constexpr std::array<const char *, 4> kModeTexts{"Reset mode", "Cali mode", "Motor mode", "Unknown mode"};

}  // namespace

FrameData parameter_read_data(std::uint16_t index) { return indexed_data(index); }

FrameData parameter_write_byte(std::uint16_t index, std::uint8_t value) {
    FrameData data = indexed_data(index);
    data[kParameterValueOffset] = value;
    return data;
}

FrameData parameter_write_float(std::uint16_t index, double value, bool &overflowed) {
    FrameData data = indexed_data(index);
    // overflowed is passed through to float32_le_bytes, and the bytes it returns are copied as
    // they are.
    const auto bytes = float32_le_bytes(value, overflowed);
    for (std::size_t i = 0; i < bytes.size(); ++i) data[kParameterValueOffset + i] = bytes[i];
    return data;
}

double parameter_float_value(const std::array<std::uint8_t, 4> &value_bytes) {
    // float32_from_be_word reads the word's big-endian bytes as a little-endian float.
    const std::uint32_t word = (static_cast<std::uint32_t>(value_bytes[0]) << 24) |
                               (static_cast<std::uint32_t>(value_bytes[1]) << 16) |
                               (static_cast<std::uint32_t>(value_bytes[2]) << 8) | value_bytes[3];
    return float32_from_be_word(word);
}

const char *mode_text(int mode) { return kModeTexts[static_cast<std::size_t>(mode & kModeMask)]; }

std::string fault_text(int fault_code) {
    std::string text;
    // Flags are tested highest bit first, and bits above 0x20 are ignored. For example, 0x06 gives
    // "Overtemp, Driver fault", and 0 gives "Normal".
    for (const auto &flag : kFaultFlags) {
        if (!(fault_code & flag.bit)) continue;
        if (!text.empty()) text += ", ";
        text += flag.text;
    }
    return text.empty() ? "Normal" : text;
}

}  // namespace tesvan::protocol
