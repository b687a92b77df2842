// Steps shared by the read and write transactions.
#pragma once

#include <cstdint>

#include "gate/quoted_address.h"
#include "zyltorm/driver_interface.h"

namespace zyltorm::link {

inline constexpr int kTries = 4;
inline constexpr uint32_t kPauseBetweenTriesMs = 200;

// What a transaction needs from the host's record before it touches the line:
// an address with its group and unit characters and a value cell. 0 fine,
// 1 refused (logged under `step`).
int32_t CheckGate(const GateRecord &gate, const char *step);

// Before every try but the first: the pause, then the pending input discarded.
// Before the first: only the discard, so that a late answer left by an earlier
// transaction that gave up is never taken for this one (costs one query of
// the waiting bytes when there are none).
void PrepareTry(uint32_t port, int tryNumber);

// Writes EOT, group, group, unit, unit at `out`; returns the bytes written (5).
uint32_t PutAddress(const GateRecord &gate, uint8_t *out);

}  // namespace zyltorm::link
