// Gates as a host names them, the types their addresses imply, and the
// values of their cells as texts.
#include <charconv>
#include <cmath>

#include "cells.h"
#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

// Character 6 of an address is its format letter; kAllLetters is every letter MakeGate accepts,
// the float and hex sets plus S.
constexpr std::string_view kFloatLetters = "FfPpIJ";
constexpr std::string_view kHexLetters = "BXYZ";
constexpr std::string_view kAllLetters = "FfPpIJBXYZS";

struct TypeEntry {
  GateType type;
  const char *name;
  int32_t memType;
};

// One row per GateType: the name used in messages and by TypeFromName, and the driver's
// memory-type code.
constexpr TypeEntry kTypes[] = {
    {GateType::Float, "float", ZYL_MEM_FLOAT},     {GateType::Int16, "int16", ZYL_MEM_INT16},
    {GateType::Int32, "int32", ZYL_MEM_INT32},     {GateType::Digital, "digital", ZYL_MEM_DIGITAL},
    {GateType::String, "string", ZYL_MEM_STRING},
};

const TypeEntry &EntryOf(GateType type) {
  for (const auto &entry : kTypes)
    if (entry.type == type) return entry;
  // A type missing from the table falls back to the first row, float.
  return kTypes[0];
}

bool IsOneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

// The type a format letter implies. Y and Z also take DIGITAL or 16-bit gates,
// but a 32-bit word shows every value they can carry, so it is the default.
GateType TypeOfLetter(char letter) {
  if (IsOneOf(letter, kFloatLetters)) return GateType::Float;
  if (letter == 'S') return GateType::String;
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
  // The size check needs at least one digit after 0x, so "0x" alone stays decimal and from_chars
  // fails on the x; "-0x10" gives base 16, magnitude 16 and the result -16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The cap keeps the magnitude far inside int64_t, so the negation below cannot overflow;
  // ParseWord narrows the range further.
  if (ec != std::errc() || end != text.data() + text.size() || magnitude > (uint64_t{1} << 40)) return false;
  *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

Value ParseFloat(const std::string &text, const std::string &where) {
  float number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The isfinite check refuses "inf" and "nan", which from_chars would otherwise accept;
  // from_chars also takes no leading '+' or blanks.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
    throw Error(Quoted(text) + " is not a finite number" + where);
  return number;
}

Value ParseBit(const std::string &text, const std::string &where) {
  // Each row holds the words for 0 and for 1; matching is exact and case-sensitive, so "On" is
  // refused.
  static const char *const kWords[][2] = {{"0", "1"}, {"off", "on"}, {"false", "true"}};
  for (const auto &pair : kWords)
    for (uint32_t state = 0; state < 2; ++state)
      if (text == pair[state]) return state;
  throw Error(Quoted(text) + " is not 0 or 1 (off or on)" + where);
}

Value ParseWord(const std::string &text, bool wide, const std::string &where) {
  // Both the signed and the unsigned ranges are accepted: a 16-bit word takes -32768 to 65535.
  const int64_t low = wide ? INT32_MIN : INT16_MIN;
  const int64_t high = wide ? int64_t{UINT32_MAX} : int64_t{UINT16_MAX};
  int64_t number = 0;
  if (!ParseInteger(text, &number) || number < low || number > high)
    throw Error(Quoted(text) + " is not an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                " (decimal, or hexadecimal after 0x)" + where);
  const auto word = static_cast<uint32_t>(number);
  // Negatives wrap to two's complement: -1 becomes 0xFFFFFFFF, and for 16 bits the mask makes it
  // 0xFFFF, which Cells::Store accepts.
  return wide ? word : (word & 0xFFFFu);
}

Value ParseText(const std::string &text, const std::string &where) {
  CheckTextFits(text, where);
  // Control characters would end or corrupt the message on the line.
  for (char c : text)
    if (c < 0x20 || c > 0x7E) throw Error("string values are printable ASCII characters only" + where);
  return text;
}

Value ParseOne(const Gate &gate, const std::string &text) {
  const std::string where = " for " + std::string(TypeName(gate.type)) + " gate " + Quoted(gate.address);
  switch (gate.type) {
    case GateType::Float: return ParseFloat(text, where);
    case GateType::Digital: return ParseBit(text, where);
    case GateType::Int16: return ParseWord(text, false, where);
    case GateType::Int32: return ParseWord(text, true, where);
    // String gates leave the switch and are handled by ParseText below.
    case GateType::String: break;
  }
  return ParseText(text, where);
}

void CheckLength(const std::string &address) {
  const size_t length = address.size();
  if (length == 6 || length == 7 || length == 8 || length == 10) return;
  throw Error("gate " + Quoted(address) + " has " + std::to_string(length) +
              " characters; an address has 6 (plain gate), 7 or 8 (bit gate) or 10 (composite member): "
              "group, unit, channel or blank, mnemonic, format letter, then bit number or offset and size");
}

// The cells of a block are as the format letter decodes them; a type given
// may only choose among the integer kinds.
GateType BlockType(const std::string &address, std::optional<GateType> type) {
  // Index 5 exists because MakeGate runs CheckLength first, so any address reaching here has at
  // least 6 characters.
  const char letter = address[5];
  if (address.size() != 10)
    throw Error("gate " + Quoted(address) + ": a block is read from the first member of a composite block " +
                "(10 characters, offset 00 and the block's size)");
  // S makes a block of strings, B X Y Z a block of 32-bit words, and any other letter a block of
  // floats.
  const GateType implied =
      letter == 'S' ? GateType::String : IsOneOf(letter, kHexLetters) ? GateType::Int32 : GateType::Float;
  if (!type) return implied;
  // Integer kinds may stand in for each other: a Z block may be read as int16 or digital, but a
  // float block only as float.
  if (*type != implied && !(IsIntegerType(*type) && IsIntegerType(implied)))
    throw Error("gate " + Quoted(address) + ": format letter " + std::string(1, letter) + " makes a block of " +
                TypeName(implied) + " values, not " + TypeName(*type));
  return *type;
}

}  // namespace

// kStringMax leaves the last byte of a string cell for the terminating NUL.
void CheckTextFits(const std::string &text, const std::string &where) {
  if (text.size() > kStringMax)
    throw Error("a text of " + std::to_string(text.size()) + " characters is longer than the " +
                std::to_string(kStringMax) + " a string cell holds" + where);
}

const char *TypeName(GateType type) { return EntryOf(type).name; }

std::optional<GateType> TypeFromName(std::string_view name) {
  for (const auto &entry : kTypes)
    if (name == entry.name) return entry.type;
  return std::nullopt;
}

int32_t MemTypeOf(GateType type) { return EntryOf(type).memType; }

std::string Gate::Label() const {
  std::string label = Quoted(address) + " " + TypeName(type);
  if (IsBlock()) label += " block of " + std::to_string(blockSize);
  return label;
}

Gate MakeGate(const std::string &address, std::optional<GateType> type, uint32_t blockSize) {
  // Order matters: the length check guarantees that address[5] exists before the letter is read.
  CheckLength(address);
  const char letter = address[5];
  if (!IsOneOf(letter, kAllLetters))
    throw Error("gate " + Quoted(address) + ": character 6 must be a format letter (F f P p I J float, B X Y Z hex, " +
                "S string), not '" + std::string(1, letter) + "'");
  Gate gate;
  gate.address = address;
  gate.blockSize = blockSize;
  if (blockSize != 0)
    gate.type = BlockType(address, type);
  else if (type)
    gate.type = *type;
  else
    gate.type = (address.size() == 7 || address.size() == 8) ? GateType::Digital : TypeOfLetter(letter);
  return gate;
}

std::vector<Value> ParseValues(const Gate &gate, const std::string &text) {
  // A single gate gives exactly one value, and its text is not split at commas.
  if (!gate.IsBlock()) return {ParseOne(gate, text)};
  if (gate.type == GateType::String)
    throw Error("gate " + Quoted(gate.address) +
                ": a block of strings cannot be written as a whole; write its members one at a time");
  std::vector<Value> values;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last field comma is npos, so substr takes the rest of the text; an empty field, as in
    // "1,,2", reaches ParseOne, and every parser there refuses empty text.
    values.push_back(ParseOne(gate, text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count is checked only after every field has parsed, so a bad value is reported ahead of a
  // wrong count.
  if (values.size() != gate.blockSize)
    throw Error("gate " + Quoted(gate.address) + " is a block of " + std::to_string(gate.blockSize) + ": it takes " +
                std::to_string(gate.blockSize) + " comma-separated values, not " + std::to_string(values.size()));
  return values;
}

std::string FloatText(float value) {
  char text[32];
  // With no format given, to_chars writes the shortest text that reads back to the same float, so
  // FloatText and ParseFloat round-trip.
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string ValueText(const Value &value) {
  if (const auto *number = std::get_if<float>(&value)) return FloatText(*number);
  if (const auto *word = std::get_if<uint32_t>(&value)) return std::to_string(*word);
  return std::get<std::string>(value);
}

}  // namespace zyltorm
