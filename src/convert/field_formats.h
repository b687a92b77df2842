// The text of each value on the wire, per format letter, both ways. The
// decoders and encoders answer with a reason and log nothing: the step that
// owns the message (StoreData, PutData, PutBlockData) reports it.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

// Why a field text was refused; kOk when it was not.
enum class FieldResult {
  kOk,
  // decoders
  kIllegalPackedFloat,
  kIllegalTcpFloat,
  kIllegalFreeFloat,
  kIllegalHex,
  kIllegalString,
  // encoders
  kShouldBeFloat,
  kShouldBeHex,
  kNotFinite,
  kTooWide,
  kTooSmall,
  kTextTooLong,
  kControlInString,
  kNoValueCells,
};

// Decoders: the field is `length` characters at `field` (not NUL-terminated
// inside a composite block). A refused field leaves the word or cell as it was.
// The letter tells a TCP float "-1234" (I: -0.1234) from a free one.
FieldResult GetFloatField(uint8_t letter, const uint8_t *field, uint32_t length, uint32_t *word);
FieldResult GetHexField(const uint8_t *field, uint32_t length, uint32_t *word);
FieldResult GetStringField(const uint8_t *field, uint32_t length, char (&cell)[ZYL_STRING_CELL_SIZE]);

// Encoders: write the text NUL-terminated at `out` (room for `capacity` bytes
// including the NUL) and its length to `length`; a refusal writes no length.
FieldResult PutFloatField(uint8_t letter, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);
FieldResult PutHexField(uint8_t letter, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);
// A quote and the text of the host's string cell (null: no cell).
FieldResult PutStringText(const char *cell, uint8_t *out, uint32_t capacity, uint32_t *length);

// The data text of a write to a single, non-composite gate. 0 written, 1
// refused (logged under PutData).
int32_t PutData(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);

// The host's result for a field: 0 for kOk; else the reason's message is
// logged for the gate and 1 returned. A message that names its step takes
// `step`; the others are fixed texts (the decoders' name StoreData, the
// numeric encoders' PutData).
int32_t ReportField(FieldResult result, const char *step, const GateRecord &gate);

}  // namespace zyltorm::convert
