// Serial line settings by name: the C struct's four small integers take a
// stop-bits code for a parity code without a word.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltest {

enum class Parity : uint16_t { None = 0, Odd = 1, Even = 2 };

inline LineSettings Line(uint16_t baudRate, uint16_t dataBits, Parity parity) {
  LineSettings line{};
  line.baudRate = baudRate;
  line.dataBits = dataBits;
  line.stopBits = 0;  // one
  line.parity = static_cast<uint16_t>(parity);
  return line;
}

}  // namespace zyltest
