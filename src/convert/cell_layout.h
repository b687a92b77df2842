// The host's numeric cells: where a value word sits in them, for the reply
// storage and the writes alike, so that a value read and written back goes out
// as it came in.
#pragma once

#include <cstdint>
#include <cstring>

#include "zyltorm/driver_interface.h"

namespace zyltorm::convert {

inline constexpr size_t kNumericCellSize = sizeof(uint32_t);

// The host's cells may lie anywhere, aligned or not.
inline uint32_t LoadCellWord(const GateRecord &gate, uint32_t index) {
  uint32_t word;
  std::memcpy(&word, static_cast<const uint8_t *>(gate.valuePtr) + index * kNumericCellSize, sizeof word);
  return word;
}

inline void StoreCellWord(const GateRecord &gate, uint32_t index, uint32_t word) {
  std::memcpy(static_cast<uint8_t *>(gate.valuePtr) + index * kNumericCellSize, &word, sizeof word);
}

// The host keeps a 16-bit value (and a bit) in the upper half of its cell.
// Only these types: a record with another code (ZYL_MEM_UNUSED, or one outside
// the host's range, which no accepted address gives) keeps the word as it is
// both ways, so that what a read stored in it is written back unchanged.
inline bool KeepsUpperHalf(int32_t memType) {
  return memType == ZYL_MEM_INT16 || memType == ZYL_MEM_INT16_ALT || memType == ZYL_MEM_DIGITAL;
}

inline uint32_t ExchangeHalves(uint32_t word) { return (word << 16) | (word >> 16); }

// A single gate's value word as its cell holds it, and (the exchange being its
// own inverse) the value word of what its cell holds.
inline uint32_t InCellLayout(int32_t memType, uint32_t word) {
  return KeepsUpperHalf(memType) ? ExchangeHalves(word) : word;
}

// The value word of a plain SingleWrite, from cell 0. A composite member's
// cell holds its field as decoded by a read (no exchange), so it goes out as
// it is: exchanging its halves would write a value read as 2 back as 0x20000.
inline uint32_t PlainValueWord(const GateRecord &gate) {
  const uint32_t cell = LoadCellWord(gate, 0);
  return ZYL_IS_COMPOSITE(gate.gateAddress) ? cell : InCellLayout(gate.memType, cell);
}

}  // namespace zyltorm::convert
