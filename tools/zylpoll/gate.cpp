/*
 * Turns command-line gate arguments into Gate objects, converts between the driver's raw cells and
 * typed values, and parses the text of --write. MakeGate settles the address, the block size and
 * the type from the format letter, the address length and an optional type. Cells is the byte
 * buffer the driver reads into and writes from, one fixed-size cell per element. ValuesOf and
 * StoreValues translate between cells and Value, and ParseWriteValues builds the Values to store
 * from text, checked against the gate's type and range.
 */
#include "gate.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zylpoll {
namespace {

constexpr std::string_view kFloatLetters = "FfPpIJ";
constexpr std::string_view kHexLetters = "BXYZ";
constexpr std::string_view kAllLetters = "FfPpIJBXYZS";
// One byte of each string cell is kept for the terminating NUL, which SetText always leaves.
constexpr size_t kStringMax = ZYL_STRING_CELL_SIZE - 1;

struct TypeEntry {
  GateType type;
  const char *name;
  int32_t memType;
};

constexpr TypeEntry kTypes[] = {
    {GateType::Float, "float", ZYL_MEM_FLOAT},     {GateType::Int16, "int16", ZYL_MEM_INT16},
    {GateType::Int32, "int32", ZYL_MEM_INT32},     {GateType::Digital, "digital", ZYL_MEM_DIGITAL},
    {GateType::String, "string", ZYL_MEM_STRING},
};

const TypeEntry &EntryOf(GateType type) {
  for (const auto &entry : kTypes)
    if (entry.type == type) return entry;
  // A type value that is not in the table yields the float entry.
  return kTypes[0];
}

bool IsOneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

// The type a format letter implies. Y and Z also take DIGITAL or 16-bit gates,
// but a 32-bit word shows every value they can carry, so it is the default.
GateType TypeOfLetter(char letter) {
  if (IsOneOf(letter, kFloatLetters)) return GateType::Float;
  if (letter == 'S') return GateType::String;
  // Only Y and Z reach the Int32 default, because MakeGate checks the letter against kAllLetters
  // before calling this.
  if (letter == 'B' || letter == 'X') return GateType::Int16;
  return GateType::Int32;
}

bool IsIntegerType(GateType type) {
  return type == GateType::Int16 || type == GateType::Int32 || type == GateType::Digital;
}

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

// Decimal, or hexadecimal after 0x; an optional leading minus sign.
bool ParseInteger(std::string_view text, int64_t *out) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // Only a sign, then 0x or 0X followed by at least one digit, switches to hex: "-0x1F" gives -31.
  // A bare "0x" stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text must be consumed. The bound of 2^40 keeps the negation inside int64_t; the
  // caller checks the exact range.
  if (ec != std::errc() || end != text.data() + text.size() || magnitude > (uint64_t{1} << 40)) return false;
  *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ParseOne(const Gate &gate, const std::string &text, Value *value, std::string *error) {
  const std::string where = " for " + std::string(TypeName(gate.type)) + " gate " + Quoted(gate.address);
  switch (gate.type) {
    case GateType::Float: {
      float number = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // from_chars accepts "inf" and "nan", so isfinite is what turns them away.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) {
        *error = Quoted(text) + " is not a finite number" + where;
        return false;
      }
      *value = number;
      return true;
    }
    case GateType::Digital: {
      // Only these exact lowercase words are accepted: "ON" or "True" is refused.
      static const char *const kWords[][2] = {{"0", "1"}, {"off", "on"}, {"false", "true"}};
      for (const auto &pair : kWords) {
        for (uint32_t state = 0; state < 2; ++state) {
          if (text == pair[state]) {
            *value = state;
            return true;
          }
        }
      }
      *error = Quoted(text) + " is not 0 or 1 (off or on)" + where;
      return false;
    }
    case GateType::Int16:
    case GateType::Int32: {
      const bool wide = gate.type == GateType::Int32;
      const int64_t low = wide ? INT32_MIN : INT16_MIN;
      // The range spans both signed and unsigned notation, so for int16 both "-1" and "65535" are
      // stored as 0xFFFF: -1 casts to 0xFFFFFFFF and the mask keeps the low 16 bits.
      const int64_t high = wide ? int64_t{UINT32_MAX} : int64_t{UINT16_MAX};
      int64_t number = 0;
      if (!ParseInteger(text, &number) || number < low || number > high) {
        *error = Quoted(text) + " is not an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                 " (decimal, or hexadecimal after 0x)" + where;
        return false;
      }
      uint32_t word = static_cast<uint32_t>(number);
      *value = wide ? word : (word & 0xFFFFu);
      return true;
    }
    case GateType::String:
      if (text.size() > kStringMax) {
        *error = "a text of " + std::to_string(text.size()) + " characters is longer than the " +
                 std::to_string(kStringMax) + " a string cell holds" + where;
        return false;
      }
      // Control characters would end or corrupt the message on the line.
      for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) {
          *error = "string values are printable ASCII characters only" + where;
          return false;
        }
      }
      *value = text;
      return true;
  }
  // Reached only for a type outside the switch's cases.
  return false;
}

}  // namespace

const char *TypeName(GateType type) { return EntryOf(type).name; }

std::optional<GateType> TypeFromName(std::string_view name) {
  for (const auto &entry : kTypes)
    if (name == entry.name) return entry.type;
  return std::nullopt;
}

int32_t MemTypeOf(GateType type) { return EntryOf(type).memType; }

bool Gate::KeepsUpperHalf() const {
  // For a single int16 or digital gate whose parsed words fail ZYL_IS_COMPOSITE, the value sits in
  // the upper 16 bits of the cell's word: ValuesOf shifts it down and StoreValues shifts it up.
  return !IsBlock() && !ZYL_IS_COMPOSITE(words) && (type == GateType::Int16 || type == GateType::Digital);
}

// String cells have the fixed ZYL_STRING_CELL_SIZE; every other type uses one 32-bit word per
// cell.
size_t Gate::CellSize() const { return type == GateType::String ? size_t{ZYL_STRING_CELL_SIZE} : sizeof(uint32_t); }

std::string Gate::Label() const {
  std::string label = Quoted(address) + " " + TypeName(type);
  if (IsBlock()) label += " block of " + std::to_string(blockSize);
  return label;
}

bool MakeGate(const std::string &argument, std::optional<GateType> typeOption, uint32_t blockSize, Gate *gate,
              std::string *error) {
  std::string address = argument;
  // "ADDRESS:type" names the type of this gate alone; a colon is also a
  // legal address character, so only a known type name after it counts.
  const size_t colon = argument.rfind(':');
  // rfind takes the last colon: "01 PVF:int16" gives address "01 PVF" of type int16, while "01
  // PVF:foo" keeps the whole argument as the address and then fails the length check.
  if (colon != std::string::npos) {
    if (auto type = TypeFromName(std::string_view(argument).substr(colon + 1))) {
      address = argument.substr(0, colon);
      typeOption = type;
    }
  }
  const size_t length = address.size();
  if (length != 6 && length != 7 && length != 8 && length != 10) {
    *error = "gate " + Quoted(address) + " has " + std::to_string(length) +
             " characters; an address has 6 (plain gate), 7 or 8 (bit gate) or 10 (composite member): "
             "group, unit, channel or blank, mnemonic, format letter, then bit number or offset and size";
    return false;
  }
  // The length check above guarantees at least six characters, so index 5 exists.
  const char letter = address[5];
  if (!IsOneOf(letter, kAllLetters)) {
    *error = "gate " + Quoted(address) + ": character 6 must be a format letter (F f P p I J float, B X Y Z hex, " +
             "S string), not '" + std::string(1, letter) + "'";
    return false;
  }
  gate->address = address;
  gate->blockSize = blockSize;
  if (blockSize != 0) {
    if (length != 10) {
      *error = "gate " + Quoted(address) + ": --block needs the first member of a composite block " +
               "(10 characters, offset 00 and the block's size)";
      return false;
    }
    // The cells of a block are as the format letter decodes them.
    gate->type = letter == 'S' ? GateType::String : IsOneOf(letter, kHexLetters) ? GateType::Int32 : GateType::Float;
    if (typeOption) {
      // An explicit type may only swap one integer type for another, for example int16 for an X
      // block. Asking for float on a hex block is refused.
      const bool sameKind = *typeOption == gate->type || (IsIntegerType(*typeOption) && IsIntegerType(gate->type));
      if (!sameKind) {
        *error = "gate " + Quoted(address) + ": format letter " + std::string(1, letter) + " makes a block of " +
                 TypeName(gate->type) + " values, not " + TypeName(*typeOption);
        return false;
      }
      gate->type = *typeOption;
    }
    return true;
  }
  if (typeOption)
    gate->type = *typeOption;
  else
    gate->type = (length == 7 || length == 8) ? GateType::Digital : TypeOfLetter(letter);
  return true;
}

// Every cell starts zeroed, so a string cell begins as empty text.
Cells::Cells(const Gate &gate) : cellSize_(gate.CellSize()), bytes_(gate.CellSize() * gate.CellCount(), 0) {}

uint32_t Cells::Word(size_t index) const {
  uint32_t word = 0;
  // Reads the first four bytes of the cell, through memcpy so that any offset into the byte buffer
  // can be used; index must be below the cell count.
  std::memcpy(&word, bytes_.data() + index * cellSize_, sizeof word);
  return word;
}

void Cells::SetWord(size_t index, uint32_t word) { std::memcpy(bytes_.data() + index * cellSize_, &word, sizeof word); }

std::string Cells::Text(size_t index) const {
  const char *cell = reinterpret_cast<const char *>(bytes_.data() + index * cellSize_);
  // strnlen stops at the cell's size, so a cell with no NUL still yields at most cellSize_
  // characters.
  return std::string(cell, strnlen(cell, cellSize_));
}

void Cells::SetText(size_t index, const std::string &text) {
  uint8_t *cell = bytes_.data() + index * cellSize_;
  std::memset(cell, 0, cellSize_);
  // The memset clears the previous text, and copying at most cellSize_ - 1 bytes keeps a
  // terminating zero; longer text is cut off.
  std::memcpy(cell, text.data(), std::min(text.size(), cellSize_ - 1));
}

std::vector<Value> ValuesOf(const Gate &gate, const Cells &cells) {
  std::vector<Value> values;
  for (size_t i = 0; i < gate.CellCount(); ++i) {
    if (gate.type == GateType::String) {
      values.emplace_back(cells.Text(i));
    } else if (gate.type == GateType::Float) {
      uint32_t bits = cells.Word(i);
      float number;
      std::memcpy(&number, &bits, sizeof number);
      values.emplace_back(number);
    } else {
      uint32_t word = cells.Word(i);
      values.emplace_back(gate.KeepsUpperHalf() ? word >> 16 : word);
    }
  }
  return values;
}

void StoreValues(const Gate &gate, const std::vector<Value> &values, Cells *cells) {
  // Stores no more than the gate has cells; any extra values are ignored, and missing ones leave
  // their cells as they were.
  for (size_t i = 0; i < values.size() && i < gate.CellCount(); ++i) {
    if (const auto *text = std::get_if<std::string>(&values[i])) {
      cells->SetText(i, *text);
    } else if (const auto *number = std::get_if<float>(&values[i])) {
      uint32_t bits;
      std::memcpy(&bits, number, sizeof bits);
      cells->SetWord(i, bits);
    } else {
      uint32_t word = std::get<uint32_t>(values[i]);
      cells->SetWord(i, gate.KeepsUpperHalf() ? word << 16 : word);
    }
  }
}

bool ParseWriteValues(const Gate &gate, const std::string &text, std::vector<Value> *values, std::string *error) {
  values->clear();
  if (!gate.IsBlock()) {
    Value value;
    if (!ParseOne(gate, text, &value, error)) return false;
    values->push_back(value);
    return true;
  }
  if (gate.type == GateType::String) {
    *error = "gate " + Quoted(gate.address) +
             ": a block of strings cannot be written as a whole; write its members one at a time (without --block)";
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    Value value;
    // For the last piece comma is npos, so substr runs to the end. An empty piece, as in "1,,2" or
    // a trailing comma, fails ParseOne for every number type.
    if (!ParseOne(gate, text.substr(start, comma - start), &value, error)) return false;
    values->push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count is checked only after every piece has parsed, so a bad value is reported before a
  // wrong count; "1,2" for a block of 3 fails here.
  if (values->size() != gate.blockSize) {
    *error = "gate " + Quoted(gate.address) + " is a block of " + std::to_string(gate.blockSize) + ": --write needs " +
             std::to_string(gate.blockSize) + " comma-separated values, not " + std::to_string(values->size());
    return false;
  }
  return true;
}

std::string FloatText(float value) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same float, which fits easily in 32
  // characters.
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string ValueText(const Value &value) {
  if (const auto *number = std::get_if<float>(&value)) return FloatText(*number);
  // Integers are printed as unsigned words, so an int16 written as -1 shows as 65535.
  if (const auto *word = std::get_if<uint32_t>(&value)) return std::to_string(*word);
  return std::get<std::string>(value);
}

}  // namespace zylpoll
