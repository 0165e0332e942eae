// The motor id as the target field (bits 0-7) of a command identifier.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tesvan::support {

namespace py = pybind11;

// How an identifier takes the motor id into its low byte.
enum class IdJoin { Add, Or };

// The motor id of a command whose other identifier fields are `rest`. A Python
// id is unbounded, and one above 255 would carry into the host-id or data
// fields and address another motor, so an integer outside one byte raises
// ValueError before anything is sent. A non-integer fails in the host's own
// arithmetic (`rest + motor_id` or `rest | motor_id`) with its TypeError; one
// that the arithmetic accepts (a float) would give a fractional identifier
// and is refused with TypeError as well.
std::uint8_t motor_id_field(py::handle motor_id, std::uint32_t rest, IdJoin join);

// The same range test alone, for operations that send through others: an
// integer outside one byte raises that ValueError; any other kind of id is
// left to the operations that build the frames.
void refuse_motor_id_outside_byte(py::handle motor_id);

}  // namespace tesvan::support
