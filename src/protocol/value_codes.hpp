// The joint motors' value encodings: a 16-bit linear code over a range, and
// the 4-byte IEEE-754 single-precision form of one parameter value.
#pragma once

#include <array>
#include <cstdint>

namespace tesvan::protocol {

constexpr double kCodeSpan = 65535.0;  // max encodes as 65535, not 65536

// The code of `value` on [min, max] before truncation: (value - min) / (max - min) * 65535,
// in exactly that order of operations. `value` must already be clamped by the caller.
inline double code_before_truncation(double value, double min, double max) {
    return (value - min) / (max - min) * kCodeSpan;
}

// Decodes a code along the same line, extrapolating outside 0..65535.
inline double decode_code(double code, double min, double max) {
    return code / kCodeSpan * (max - min) + min;
}

// binary32 bytes, least significant first. `overflowed` is set when a finite
// value lies beyond the single-precision range.
std::array<std::uint8_t, 4> float32_le_bytes(double value, bool &overflowed);

// The binary32 whose bytes, least significant first, are the big-endian bytes of `word`.
double float32_from_be_word(std::uint32_t word);

}  // namespace tesvan::protocol
