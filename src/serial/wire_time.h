// How long characters take on the line at its settings: the bounds of writes
// and of a whole reply grow with the frame and shrink with the speed.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::serial {

// Start bit, data bits, parity bit and stop bits (one and a half counted as
// two). Settings a port cannot have count as the longest character, and a
// speed of 0 as the slowest rate, so that a bound is never too short.
constexpr uint32_t CharacterTimeUs(const LineSettings &line) {
  const uint32_t dataBits = line.dataBits & 0xFFu;
  const uint32_t parity = line.parity & 0xFFu;
  const uint32_t stop = line.stopBits & 0xFFu;
  const uint32_t bits = 1 + (dataBits >= 5 && dataBits <= 8 ? dataBits : 8) + (parity != 0 ? 1 : 0) + (stop == 0 ? 1 : 2);
  const uint32_t baud = line.baudRate >= 50 ? line.baudRate : 50;
  return (bits * 1000000u + baud - 1) / baud;
}

// Milliseconds, rounded up, that `count` characters take.
constexpr uint32_t WireTimeMs(uint32_t characterTimeUs, uint32_t count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(characterTimeUs) * count + 999) / 1000);
}

}  // namespace zyltorm::serial
