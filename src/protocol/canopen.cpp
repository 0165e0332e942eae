/*
 * Builds and reads the bytes of CANopen traffic: raw socket records, SDO requests and replies, the
 * drive's velocity command value, and CiA 402 status and input words. Multi-byte values on the
 * wire are little-endian and are assembled byte by byte, while the raw record's identifier is
 * copied in host order.
 */
#include "protocol/canopen.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tesvan::protocol::canopen {

RawFrame pack_frame(std::uint32_t identifier, const std::uint8_t *data, std::size_t length) {
    RawFrame record{};
    // The record starts zeroed, so reserved bytes 5-7 and any data past length stay 0, and the
    // length code is 8 even for shorter data.
    std::memcpy(record.data(), &identifier, 4);  // host byte order, as the kernel reads it
    record[4] = 8;
    if (length > 8) length = 8;
    // With a length of 0 the data pointer is never read.
    if (length) std::memcpy(record.data() + 8, data, length);
    return record;
}

Received unpack_frame(const RawFrame &record) {
    Received frame{};
    std::memcpy(&frame.identifier, record.data(), 4);
    frame.identifier &= kIdentifierMask;
    // All eight data bytes are copied, whatever the length code says.
    std::memcpy(frame.data.data(), record.data() + 8, 8);
    return frame;
}

std::uint8_t download_command(int size) {
    switch (size) {
        case 1: return kSdoDownload1;
        case 2: return kSdoDownload2;
        case 4: return kSdoDownload4;
        default: return 0;
    }
}

Data sdo_request(std::uint8_t command, std::uint16_t index, std::uint8_t subindex, std::uint32_t value,
                 int value_bytes) {
    // The index goes low byte first, so 0x6040 gives bytes 0x40, 0x60.
    Data data{command, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8), subindex};
    // At most four value bytes are written, least significant first from byte 4; the rest stay
    // zero.
    for (int i = 0; i < value_bytes && i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return data;
}

bool sdo_echoes(const Data &response, std::uint16_t index, std::uint8_t subindex) {
    return response[1] == (index & 0xFF) && response[2] == (index >> 8) && response[3] == subindex;
}

std::optional<std::uint32_t> sdo_upload_value(const Data &response) {
    switch (response[0]) {
        case kSdoUpload1: return response[4];
        case kSdoUpload2: return static_cast<std::uint32_t>(response[4] | (response[5] << 8));
        case kSdoUpload4:
            return static_cast<std::uint32_t>(response[4]) | (static_cast<std::uint32_t>(response[5]) << 8) |
                   (static_cast<std::uint32_t>(response[6]) << 16) | (static_cast<std::uint32_t>(response[7]) << 24);
        default: return std::nullopt;  // abort, segmented or unknown reply
    }
}

std::int32_t le_i32(const std::uint8_t *data) {
    const std::uint32_t bits = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                               (static_cast<std::uint32_t>(data[2]) << 16) |
                               (static_cast<std::uint32_t>(data[3]) << 24);
    return static_cast<std::int32_t>(bits);
}

VelocityCommand velocity_command(double speed_rpm, double limit_rpm) {
    double s = speed_rpm;
    // A NaN speed passes both comparisons unchanged, and so does any speed under a NaN limit.
    if (limit_rpm < s) s = limit_rpm;
    if (-limit_rpm > s) s = -limit_rpm;
    const double scaled = s * 10.0;
    if (std::isnan(scaled)) return {std::nullopt, true};
    // Example: 12.34 rpm gives 123.4, sent as 123; 0.25 rpm gives 2.5, rounded to 2.
    const double rounded = std::nearbyint(scaled);  // default rounding mode: half to even
    // Infinite values also fail this test and are reported as out of range, not as NaN.
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return {std::nullopt, false};
    return {static_cast<std::int32_t>(rounded), false};
}

std::string cia402_state(std::uint16_t statusword, bool fault) {
    if (fault) return "FAULT";
    switch (statusword & 0x6F) {
        case 0x27: return "OPERATION_ENABLED";
        case 0x23: return "SWITCHED_ON";
        case 0x21: return "READY_TO_SWITCH_ON";
        default: break;
    }
    // This pattern is checked only after the three masked patterns above fail.
    if ((statusword & 0x4F) == 0x40) return "SWITCH_ON_DISABLED";
    char text[20];
    // The result is at most 15 characters, "UNKNOWN(0x" plus four hex digits and ")", so it fits
    // the 20-byte buffer with its terminator.
    std::snprintf(text, sizeof text, "UNKNOWN(0x%04X)", statusword);
    return text;
}

DigitalInputs digital_inputs(std::uint32_t word, bool active_low) {
    DigitalInputs inputs{(word & 0x1) != 0, (word & 0x2) != 0, (word & 0x4) != 0, {}};
    // Channel i is bit 4 + i, inverted by comparing with active_low; bits 0-2 above are never
    // inverted.
    for (int i = 0; i < kDigitalChannels; ++i) inputs.channels[i] = (((word >> (4 + i)) & 1) != 0) != active_low;
    return inputs;
}

}  // namespace tesvan::protocol::canopen
