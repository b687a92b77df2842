// Reply storage and composite blocks: checks a reply against the polled gate
// and stores its value(s) in the host's cells; builds composite write texts.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

// One value for the gate (a SingleRead), or every field of its block (a BlockRead).
enum class StoreMode { kSingleGate, kWholeBlock };

// Before any traffic: whether the host handed over the cells the operation
// will store or send. A block (kWholeBlock) needs compSize cells, at most
// elementCount (below 1 counts as 1); a composite member needs an offset below
// compSize; a composite block or member has string cells exactly when its
// letter is S; every gate needs its cells and a bit number of -1 or 0 to 31.
// 0 fine; 1 refused, logged under `step` with the address. StoreData and
// PutBlockData make the same check themselves.
int32_t CheckCells(const GateRecord &gate, StoreMode mode, const char *step);

// `data` is the reply's text followed by the 0 byte where the ETX was, and
// `length` its count of text bytes. 0 accepted and stored, 1 rejected (logged).
int32_t StoreData(const GateRecord &gate, uint8_t *data, uint32_t length, StoreMode mode);

// The data text of a write to a composite member (elementCount below 2) or a
// whole composite block. Same contract as PutData.
int32_t PutBlockData(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length);

}  // namespace zyltorm::convert
