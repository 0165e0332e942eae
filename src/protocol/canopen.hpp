// CANopen frames as the UM wheel drives and the lift drive speak them: the
// SocketCAN raw frame record, SDO expedited upload and download, the NMT start
// command, TPDO1 contents, and the CiA 402 words of the lift.
//
// Raw frame record (Linux struct can_frame, 16 bytes): identifier word in the
// host's byte order (bits 0-28 identifier, 29 error, 30 remote, 31 extended
// format), length code, three reserved bytes, eight data bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tesvan::protocol::canopen {

using Data = std::array<std::uint8_t, 8>;
using RawFrame = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kRawFrameSize = 16;
inline constexpr std::uint32_t kIdentifierMask = 0x1FFFFFFF;

// COB-id bases (added to the node id).
inline constexpr std::uint32_t kSdoRequestBase = 0x600;
inline constexpr std::uint32_t kSdoResponseBase = 0x580;
inline constexpr std::uint32_t kTpdo1Base = 0x180;
inline constexpr std::uint32_t kNmtIdentifier = 0;
inline constexpr std::uint8_t kNmtStartRemoteNode = 0x01;

// SDO command bytes.
inline constexpr std::uint8_t kSdoUploadRequest = 0x40;
inline constexpr std::uint8_t kSdoDownload1 = 0x2F;
inline constexpr std::uint8_t kSdoDownload2 = 0x2B;
inline constexpr std::uint8_t kSdoDownload4 = 0x23;
inline constexpr std::uint8_t kSdoDownloadConfirm = 0x60;
inline constexpr std::uint8_t kSdoAbort = 0x80;
inline constexpr std::uint8_t kSdoUpload1 = 0x4F;
inline constexpr std::uint8_t kSdoUpload2 = 0x4B;
inline constexpr std::uint8_t kSdoUpload4 = 0x43;

// The record a raw socket sends: length code always 8, data zero-filled
// (at most its first 8 bytes are used).
RawFrame pack_frame(std::uint32_t identifier, const std::uint8_t *data, std::size_t length);

struct Received {
    std::uint32_t identifier;  // flags masked off
    Data data;                 // whatever the length code says
};
Received unpack_frame(const RawFrame &record);

// Download command byte for 1, 2 or 4 value bytes; 0 for any other size.
std::uint8_t download_command(int size);

// Request bytes: command, index low, index high, subindex, then the payload.
Data sdo_request(std::uint8_t command, std::uint16_t index, std::uint8_t subindex, std::uint32_t value = 0,
                 int value_bytes = 0);

// Whether a response's bytes 1-3 echo the request's index and subindex.
bool sdo_echoes(const Data &response, std::uint16_t index, std::uint8_t subindex);

// The value of an accepted upload response: 1, 2 or 4 bytes little-endian by
// its command byte; nothing for an abort or any other command.
std::optional<std::uint32_t> sdo_upload_value(const Data &response);

inline bool sdo_download_confirmed(const Data &response) { return response[0] == kSdoDownloadConfirm; }

// NMT Start Remote Node for one node (two data bytes).
inline std::array<std::uint8_t, 2> nmt_start(std::uint8_t node_id) { return {kNmtStartRemoteNode, node_id}; }

// The signed 32-bit little-endian value at data[offset].
std::int32_t le_i32(const std::uint8_t *data);

// A speed in rpm as the drive's 0.1 rpm command: limited to +-limit (upper
// bound first), times ten, rounded half to even. Empty when the result is
// NaN or does not fit in 32 signed bits; `not_a_number` tells which.
struct VelocityCommand {
    std::optional<std::int32_t> value;
    bool not_a_number = false;
};
VelocityCommand velocity_command(double speed_rpm, double limit_rpm);

// TPDO1 event period in ms, clamped to what the drive accepts.
inline constexpr long long kTpdoPeriodMin = 5;
inline constexpr long long kTpdoPeriodMax = 1000;

// CiA 402 state name of a status word (its low 16 bits); `fault` is the
// outcome of the fault-bit test, which wins over every state pattern.
std::string cia402_state(std::uint16_t statusword, bool fault);

// The lift's digital-input word (0x60FD): the CiA 402 switch bits 0-2 and the
// six channel flags of bits 4-9, inverted when the inputs are active-low (the
// switch bits never are).
struct DigitalInputs {
    bool negative_limit;
    bool positive_limit;
    bool home;
    std::array<bool, 6> channels;
};
DigitalInputs digital_inputs(std::uint32_t word, bool active_low);

inline constexpr int kDigitalChannels = 6;
inline constexpr int kPhysicalLevelShift = 23;  // DI1 is bit 24, DI6 bit 29

}  // namespace tesvan::protocol::canopen
