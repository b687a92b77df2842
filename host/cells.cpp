/*
 * Lays out one gate's values in a flat, zero-filled byte buffer of CellCount cells, the way the
 * driver reads and writes them, and converts between that buffer and typed Values. A cell is one
 * 32-bit word, or a fixed-size text cell for string gates. Before a write, Store checks the count,
 * kind and range of each value and then packs it. After a read, Values unpacks the cells. data()
 * hands the raw buffer to the driver between the two.
 */
#include "cells.h"

#include <cstring>

namespace zyltorm {
namespace {

size_t CellSizeOf(const Gate &gate) {
  // String gates take ZYL_STRING_CELL_SIZE bytes per cell and every other type a 4-byte word, so
  // cell i starts at i times this size.
  return gate.type == GateType::String ? size_t{ZYL_STRING_CELL_SIZE} : sizeof(uint32_t);
}

// A single, non-composite 16-bit or DIGITAL gate: the host keeps its value in
// the upper half of the cell.
bool KeepsUpperHalf(const Gate &gate) {
  // For such a gate, Store shifts the word left by 16 and Values shifts it back: a value of 5 is
  // kept as 0x00050000.
  return !gate.IsBlock() && !ZYL_IS_COMPOSITE(gate.words) &&
         (gate.type == GateType::Int16 || gate.type == GateType::Digital);
}

const char *KindName(const Value &value) {
  if (std::holds_alternative<float>(value)) return "a float";
  if (std::holds_alternative<uint32_t>(value)) return "an integer";
  return "a text";
}

// Int16, Int32 and Digital gates all take a uint32_t value; float and string gates need a value of
// exactly their own kind.
bool Fits(const Gate &gate, const Value &value) {
  switch (gate.type) {
    case GateType::Float: return std::holds_alternative<float>(value);
    case GateType::String: return std::holds_alternative<std::string>(value);
    default: return std::holds_alternative<uint32_t>(value);
  }
}

}  // namespace

Cells::Cells(const Gate &gate)
    : gate_(gate), cellSize_(CellSizeOf(gate)), bytes_(CellSizeOf(gate) * gate.CellCount(), 0) {}

uint32_t Cells::Word(size_t index) const {
  uint32_t word = 0;
  // memcpy reads the word out of the byte buffer without assuming it is aligned for uint32_t.
  std::memcpy(&word, bytes_.data() + index * cellSize_, sizeof word);
  return word;
}

void Cells::SetWord(size_t index, uint32_t word) { std::memcpy(bytes_.data() + index * cellSize_, &word, sizeof word); }

std::vector<Value> Cells::Values() const {
  std::vector<Value> values;
  for (size_t i = 0; i < gate_.CellCount(); ++i) {
    if (gate_.type == GateType::String) {
      const char *cell = reinterpret_cast<const char *>(bytes_.data() + i * cellSize_);
      // strnlen stops at the first NUL or at the cell's end, so a cell with no NUL still yields at
      // most cellSize_ characters.
      values.emplace_back(std::string(cell, strnlen(cell, cellSize_)));
    } else if (gate_.type == GateType::Float) {
      const uint32_t bits = Word(i);
      float number;
      std::memcpy(&number, &bits, sizeof number);
      values.emplace_back(number);
    } else {
      const uint32_t word = Word(i);
      values.emplace_back(KeepsUpperHalf(gate_) ? word >> 16 : word);
    }
  }
  return values;
}

void Cells::Store(const std::vector<Value> &values) {
  const std::string where = " for " + std::string(TypeName(gate_.type)) + " gate '" + gate_.address + "'";
  if (values.size() != gate_.CellCount())
    throw Error(std::to_string(values.size()) + " values given" + where + ", which takes " +
                std::to_string(gate_.CellCount()));
  for (size_t i = 0; i < values.size(); ++i) {
    if (!Fits(gate_, values[i])) throw Error(std::string(KindName(values[i])) + " given" + where);
    if (const auto *text = std::get_if<std::string>(&values[i])) {
      CheckTextFits(*text, where);
      uint8_t *cell = bytes_.data() + i * cellSize_;
      // Zeroing first clears bytes left by a longer earlier text and leaves a NUL after this one,
      // since CheckTextFits allows at most one byte fewer than the cell.
      std::memset(cell, 0, cellSize_);
      std::memcpy(cell, text->data(), text->size());
    } else if (const auto *number = std::get_if<float>(&values[i])) {
      uint32_t bits;
      std::memcpy(&bits, number, sizeof bits);
      SetWord(i, bits);
    } else {
      const uint32_t word = std::get<uint32_t>(values[i]);
      // Only Int16 is range-checked here; Int32 and Digital words are stored as given.
      if (gate_.type == GateType::Int16 && word > 0xFFFFu)
        throw Error(std::to_string(word) + " does not fit 16 bits" + where);
      SetWord(i, KeepsUpperHalf(gate_) ? word << 16 : word);
    }
  }
}

}  // namespace zyltorm
