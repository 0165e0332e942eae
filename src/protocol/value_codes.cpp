#include "protocol/value_codes.hpp"

#include <cmath>
#include <cstring>

namespace tesvan::protocol {

std::array<std::uint8_t, 4> float32_le_bytes(double value, bool &overflowed) {
    const float single = static_cast<float>(value);
    overflowed = std::isinf(single) && std::isfinite(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

double float32_from_be_word(std::uint32_t word) {
    // Big-endian bytes b0..b3 of `word` read as a little-endian binary32: the
    // bit pattern is the byte-swapped word.
    const std::uint32_t bits = ((word & 0xFFu) << 24) | ((word & 0xFF00u) << 8) |
                               ((word >> 8) & 0xFF00u) | (word >> 24);
    float single = 0.0f;
    std::memcpy(&single, &bits, sizeof single);
    return static_cast<double>(single);
}

}  // namespace tesvan::protocol
