// What the field formats and the reply storage share: the gate's format letter
// and address as the conversion needs them, the string cell's limits, and the
// text of one value of a gate.
#pragma once

#include <cstdint>

#include "convert/field_formats.h"
#include "gate/gate_address.h"
#include "gate/quoted_address.h"
#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

inline constexpr uint8_t kQuote = 0x27;
// A string cell holds at most this many characters before its NUL.
inline constexpr uint32_t kStringTextMax = ZYL_STRING_CELL_SIZE - 1;

inline uint8_t LetterOf(const GateRecord &gate) { return ZYL_FORMAT_LETTER(gate.gateAddress); }

// The text of one value of the gate, by memType: the string cell's text, or
// `value` as a float or hex field of the gate's letter. Logs nothing.
FieldResult PutValueText(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);

}  // namespace zyltorm::convert
