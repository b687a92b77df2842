// The records a host hands over for one gate: the request to the address
// parser, and the gate record of every later read or write, built from the
// words the parser wrote and the host's cells.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltest {

inline ParseRecord ParseRequest(const char *address, int32_t memType, int32_t blockSize = 1) {
  ParseRecord parse{};
  parse.addressString = address;
  parse.memType = memType;
  parse.blockSize = blockSize;
  return parse;
}

inline GateRecord GateOf(const ParseRecord &parsed, void *cells, int32_t elementCount = 1) {
  GateRecord gate{};
  gate.addressString = parsed.addressString;
  gate.gateAddress = parsed.gateAddress;
  gate.memType = parsed.memType;
  gate.elementCount = elementCount;
  gate.valuePtr = cells;
  return gate;
}

}  // namespace zyltest
