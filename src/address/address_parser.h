// Gate addressing: the common parser, the station table and the checks of an
// address against the gate's type (single) or block size (block).
#pragma once

#include <cstdint>
#include <optional>

#include "zyltorm/driver_interface.h"

namespace zyltorm {

// Checks the address syntax, registers its station and writes the GateAddress
// words into the record. 0 accepted, 1 refused (one level-8 message).
int32_t Parse(DeviceContext &context, ParseRecord &record);

// Index of the (group, unit) pair of the address's first two characters,
// registering (and announcing) it when new; nothing when the table is full.
std::optional<uint32_t> FindStation(DeviceContext &context, const char *address);

int32_t SingleAddressParser(DeviceContext &context, ParseRecord &record);
int32_t BlockAddressParser(DeviceContext &context, ParseRecord &record);

}  // namespace zyltorm
