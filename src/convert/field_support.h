// What the field formats and the reply storage share: the gate's format letter
// and address as the conversion needs them, and the text of a string cell.
#pragma once

#include <cstdint>

#include "gate/gate_address.h"
#include "gate/quoted_address.h"
#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

inline constexpr uint8_t kQuote = 0x27;
// A string cell holds at most this many characters before its NUL.
inline constexpr uint32_t kStringTextMax = ZYL_STRING_CELL_SIZE - 1;

inline uint8_t LetterOf(const GateRecord &gate) { return ZYL_FORMAT_LETTER(gate.gateAddress); }

// A quote and the text of the string cell at valuePtr, as PutData and a
// composite member write send it; refusals are logged under `step`.
int32_t PutStringText(const GateRecord &gate, const char *step, uint8_t *out, uint32_t capacity, uint32_t *length);

}  // namespace zyltorm::convert
