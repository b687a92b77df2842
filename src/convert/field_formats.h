// The text of each value on the wire, per format letter, both ways.
// Decoders log under StoreData, encoders under PutData.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

// Decoders: the field is `length` characters at `field` (not NUL-terminated
// inside a composite block). 0 decoded into the cell, 1 rejected (logged);
// a rejected field leaves the cell as it was.
int32_t GetFloatField(const GateRecord &gate, const uint8_t *field, uint32_t length, uint32_t *cell);
int32_t GetHexField(const GateRecord &gate, const uint8_t *field, uint32_t length, uint32_t *cell);
int32_t GetStringField(const GateRecord &gate, const uint8_t *field, uint32_t length,
                       char (&cell)[ZYL_STRING_CELL_SIZE]);

// Encoders: write the text NUL-terminated at `out` (room for `capacity` bytes
// including the NUL) and its length to `length`. 0 written, 1 rejected (logged).
int32_t PutFloatField(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);
int32_t PutHexField(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);
// The data text of a write to a single, non-composite gate.
int32_t PutData(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);

}  // namespace zyltorm::convert
