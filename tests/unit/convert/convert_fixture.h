// Gates and host cells for the conversion tests. The host's cells sit between
// guard bytes, in a heap block of their exact size plus the guards, so that a
// store or read outside them shows in every build (and under AddressSanitizer
// as well, past the guards).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "float_bits.h"
#include "zyltorm/driver_interface.h"

namespace zyltest {

inline std::string Bytes(const uint8_t *data, uint32_t length) {
  return std::string(reinterpret_cast<const char *>(data), length);
}

// A gate record as the parser leaves it: no channel, mnemonic "PV", no bit, not composite.
struct TestGate {
  GateRecord record{};
  TestGate(char letter, int32_t memType) {
    record.addressString = "01 PV";
    record.gateAddress.channelFormat = (0x20u << 24) | static_cast<uint8_t>(letter);
    record.gateAddress.mnemonicComp = (uint32_t{'P'} << 24) | (uint32_t{'V'} << 16);
    record.gateAddress.bitNumber = -1;
    record.gateAddress.fixedWord = 32;
    record.memType = memType;
    record.elementCount = 1;
  }
  TestGate &Channel(char channel) {
    record.gateAddress.channelFormat = (uint32_t{static_cast<uint8_t>(channel)} << 24) |
                                       (record.gateAddress.channelFormat & 0xFFu);
    return *this;
  }
  TestGate &Composite(uint8_t offset, uint8_t size) {
    record.gateAddress.mnemonicComp = (record.gateAddress.mnemonicComp & 0xFFFF0000u) | (uint32_t{size} << 8) | offset;
    return *this;
  }
  TestGate &Bit(int32_t bit) {
    record.gateAddress.bitNumber = bit;
    return *this;
  }
  TestGate &Elements(int32_t count) {
    record.elementCount = count;
    return *this;
  }
  TestGate &Cells(void *cells) {
    record.valuePtr = cells;
    return *this;
  }
  operator const GateRecord &() const { return record; }
};

constexpr uint32_t kUntouched = 0xDEADBEEF;

// The host's value cells: `count` cells of `size` bytes (4 or 81), each
// numeric cell holding kUntouched and each string cell 'z' bytes at first.
class HostCells {
 public:
  static constexpr size_t kGuardSize = 16;
  static constexpr uint8_t kGuard = 0xA5;

  HostCells(size_t size, size_t count) : size_(size), count_(count), block_(kGuardSize * 2 + size * count, kGuard) {
    for (size_t i = 0; i < count; ++i) {
      if (size == sizeof(uint32_t)) {
        SetWord(i, kUntouched);
      } else {
        std::memset(Cell(i), 'z', size);
      }
    }
  }
  void *cells() { return block_.data() + kGuardSize; }
  uint8_t *Cell(size_t i) { return block_.data() + kGuardSize + i * size_; }
  uint32_t Word(size_t i) {
    uint32_t word;
    std::memcpy(&word, Cell(i), sizeof word);
    return word;
  }
  void SetWord(size_t i, uint32_t word) { std::memcpy(Cell(i), &word, sizeof word); }
  std::vector<uint32_t> Words() {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < count_; ++i) words.push_back(Word(i));
    return words;
  }
  // The text of a string cell up to its NUL (all 81 bytes when it has none).
  std::string Text(size_t i) {
    const char *cell = reinterpret_cast<const char *>(Cell(i));
    return std::string(cell, strnlen(cell, size_));
  }
  void SetText(size_t i, const std::string &text) {
    std::memset(Cell(i), 0, size_);
    std::memcpy(Cell(i), text.data(), text.size() < size_ ? text.size() : size_);
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (block_[i] != kGuard || block_[block_.size() - 1 - i] != kGuard) return false;
    }
    return true;
  }

 private:
  size_t size_;
  size_t count_;
  std::vector<uint8_t> block_;
};

}  // namespace zyltest
