// What the address words of a gate stand for on the wire, for the parser, the
// link and the conversion alike: the channel marker, the kinds of format
// letter, and the channel and mnemonic that a poll, a write message and a
// reply carry.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm {

// The channel character of an address without a channel: no channel goes on
// the wire, and none is expected in a reply.
inline constexpr uint8_t kNoChannel = 0x20;

inline bool IsFloatLetter(uint8_t letter) {
  return letter == 'F' || letter == 'f' || letter == 'I' || letter == 'J' || letter == 'P' || letter == 'p';
}
inline bool IsHexLetter(uint8_t letter) { return letter == 'B' || letter == 'X' || letter == 'Y' || letter == 'Z'; }

// Writes the channel (when the gate has one) and the two mnemonic characters
// at `out`; returns the bytes written, 2 or 3.
inline uint32_t PutChannelAndMnemonic(const GateAddress &address, uint8_t *out) {
  uint32_t n = 0;
  const uint8_t channel = ZYL_CHANNEL(address);
  if (channel != kNoChannel) out[n++] = channel;
  out[n++] = ZYL_MNEMONIC1(address);
  out[n++] = ZYL_MNEMONIC2(address);
  return n;
}

}  // namespace zyltorm
