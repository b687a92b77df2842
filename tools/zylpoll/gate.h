// A gate as the user names it on the command line, the value cells the host
// keeps for it, and the values read from or written into those cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyltorm/driver_interface.h"

namespace zylpoll {

enum class GateType { Float, Int16, Int32, Digital, String };

const char *TypeName(GateType type);
std::optional<GateType> TypeFromName(std::string_view name);
// The host's memType code for the type.
int32_t MemTypeOf(GateType type);

// A value as the user sees it: a float, an unsigned word or a text.
using Value = std::variant<float, uint32_t, std::string>;

struct Gate {
  std::string address;
  GateType type = GateType::Float;  // of a block: the kind of its cells, by format letter
  uint32_t blockSize = 0;           // 0: a gate read and written on its own
  GateAddress words{};              // as the driver's parser wrote them

  bool IsBlock() const { return blockSize != 0; }
  char FormatLetter() const { return address.size() >= 6 ? address[5] : '\0'; }
  // A single, non-composite 16-bit or DIGITAL gate, whose value the host keeps
  // in the upper half of its cell.
  bool KeepsUpperHalf() const;
  size_t CellSize() const;
  size_t CellCount() const { return IsBlock() ? blockSize : 1; }
  std::string Label() const;
};

// Builds a gate from a command-line argument: an address, optionally followed
// by ":type". Checks what the tool needs to know before the driver sees the
// address (its length and format letter) and settles the type: the one given,
// or the one the format letter implies. False with a message on error.
bool MakeGate(const std::string &argument, std::optional<GateType> typeOption, uint32_t blockSize, Gate *gate,
              std::string *error);

// The host's cells of one gate: 32-bit words 4 bytes apart, or 81-byte
// string cells; zero-filled.
class Cells {
 public:
  explicit Cells(const Gate &gate);
  void *data() { return bytes_.data(); }
  uint32_t Word(size_t index) const;
  void SetWord(size_t index, uint32_t word);
  std::string Text(size_t index) const;
  void SetText(size_t index, const std::string &text);

 private:
  size_t cellSize_;
  std::vector<uint8_t> bytes_;
};

// The values the cells hold, as the user reads them.
std::vector<Value> ValuesOf(const Gate &gate, const Cells &cells);
// Puts values into the cells the way the host keeps them for a write.
void StoreValues(const Gate &gate, const std::vector<Value> &values, Cells *cells);

// Parses the text of --write for the gate: one value, or a comma-separated
// list of exactly blockSize values for a block. False with a message.
bool ParseWriteValues(const Gate &gate, const std::string &text, std::vector<Value> *values, std::string *error);

// Shortest text that reads back to the same float.
std::string FloatText(float value);
std::string ValueText(const Value &value);

}  // namespace zylpoll
