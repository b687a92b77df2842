// The field decoders against any field, and the encoders against any value
// word, letter, gate type and room in the output area. A decoder logs nothing
// and gives a reason of its own; an encoded text must have its letter's form
// and decode back to the value it was made from.
//
// Input: [selector][...]
//   selector bit 7 clear, decode: bits 0-1 pick the float, hex or string
//     decoder; then [letter][field...], the field in a block of exactly its
//     size without a NUL (fields inside a composite block have none).
//   selector bit 7 set, encode with PutData: [gate type: float, string,
//     16-bit, 32-bit][letter][value word: 4][capacity][string cell: 81].
#include <cmath>

#include "convert/field_formats.h"
#include "fuzz_support.h"

namespace {

using zylfuzz::Require;
using zyltorm::convert::FieldResult;

// Eleven letters and the array's NUL; PickLetter indexes modulo 11, so it never picks the NUL.
constexpr char kLetters[] = "FfIJPpBXYZS";

// Mostly the eleven letters, now and then any byte.
uint8_t PickLetter(uint8_t pick) { return pick < 200 ? static_cast<uint8_t>(kLetters[pick % 11]) : pick; }

GateRecord GateWithLetter(uint8_t pick, int32_t memType) {
  GateRecord gate{};
  gate.addressString = "01 PVF";
  // Channel byte (a space) in the top 8 bits and the letter in the low byte, the layout read back
  // through ZYL_FORMAT_LETTER in the checks.
  gate.gateAddress.channelFormat = (0x20u << 24) | PickLetter(pick);
  // Mnemonic 'P','V' in the top two bytes and a zero composite half, matching the address "01
  // PVF".
  gate.gateAddress.mnemonicComp = (uint32_t{'P'} << 24) | (uint32_t{'V'} << 16);
  gate.gateAddress.bitNumber = -1;
  gate.gateAddress.fixedWord = 32;
  gate.memType = memType;
  gate.elementCount = 1;
  return gate;
}

// memcpy reads the word's bits as a float without breaking aliasing rules.
float FloatOf(uint32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

// The selector's bit 7 is already clear here; only bits 0 and 1 matter: 1 picks hex, 2 picks
// string, and 0 and 3 pick float.
void Decode(zylfuzz::Input &in) {
  const uint8_t selector = in.Byte();
  const uint8_t letter = PickLetter(in.Byte());
  zylfuzz::ExactBytes field(in.Rest());
  const uint32_t length = static_cast<uint32_t>(field.size());
  zylfuzz::Log &log = zylfuzz::Log::Get();

  if ((selector & 3) == 2) {
    // An empty Input gives 0 for every Byte, so the string cell starts all zero.
    zylfuzz::Input fill(nullptr, 0);
    zylfuzz::GuardedCells cell(ZYL_STRING_CELL_SIZE, 1, fill);
    // Viewed as an array of exactly ZYL_STRING_CELL_SIZE characters, the parameter type
    // GetStringField takes.
    auto &text = *static_cast<char(*)[ZYL_STRING_CELL_SIZE]>(cell.cells());
    const FieldResult result = zyltorm::convert::GetStringField(field.data(), length, text);
    Require(cell.GuardsIntact(), "a string field stays inside its 81-byte cell");
    Require(log.lines().empty(), "a decoder logs nothing");
    if (result != FieldResult::kOk) {
      Require(cell.Unchanged() && result == FieldResult::kIllegalString, "a refused string leaves the cell");
      return;
    }
    Require(field.data()[0] == '\'', "a string field begins with a quote");
    const size_t kept = strnlen(text, ZYL_STRING_CELL_SIZE);
    // At most length - 1 characters, because the field's first byte is the quote.
    Require(kept <= 80 && kept <= length - 1, "at most 80 characters, all from the field");
    Require(std::memcmp(text, field.data() + 1, kept) == 0, "the characters after the quote");
    return;
  }

  // A refused decode must leave this value in place.
  const uint32_t untouched = 0xDEADBEEF;
  uint32_t cell = untouched;
  const bool hex = (selector & 3) == 1;
  const FieldResult result = hex ? zyltorm::convert::GetHexField(field.data(), length, &cell)
                                 : zyltorm::convert::GetFloatField(letter, field.data(), length, &cell);
  Require(log.lines().empty(), "a decoder logs nothing");
  const bool ownReason = hex ? result == FieldResult::kIllegalHex
                             : result == FieldResult::kIllegalPackedFloat || result == FieldResult::kIllegalTcpFloat ||
                                   result == FieldResult::kIllegalFreeFloat;
  if (result != FieldResult::kOk) {
    Require(ownReason && cell == untouched, "a refused field gives its decoder's reason and leaves the cell");
    return;
  }
  if (hex) {
    Require(field.data()[0] == '>', "a hex field begins with '>'");
  } else if (field.data()[0] != '@') {
    Require(std::isfinite(FloatOf(cell)), "a decimal text gives a finite value");
  }
}

// The encoded text has its letter's form, and reads back to the value.
void CheckFloatText(const GateRecord &gate, uint32_t value, const char *text, size_t length) {
  const char letter = static_cast<char>(ZYL_FORMAT_LETTER(gate.gateAddress));
  if (letter == 'P' || letter == 'p') {
    // Each packed character has top bits 01 and so carries 6 bits: four of them hold 24 bits for
    // P, and six hold 36, enough for all 32, for p.
    Require(length == (letter == 'P' ? 5u : 7u) && text[0] == '@', "a packed text is '@' and 4 or 6 characters");
    for (size_t i = 1; i < length; ++i) Require((text[i] & 0xC0) == 0x40, "packed characters are 0x40 to 0x7F");
  } else if (letter == 'F' || letter == 'f') {
    Require(length == (letter == 'F' ? 8u : 6u), "F writes 8 characters, f 6");
  } else {
    Require(length == 5 && std::strchr(text, '.') == std::strrchr(text, '.'), "I and J write 5 characters");
  }
  uint32_t back = 0;
  Require(zyltorm::convert::GetFloatField(static_cast<uint8_t>(letter), reinterpret_cast<const uint8_t *>(text),
                                          static_cast<uint32_t>(length), &back) == FieldResult::kOk,
          "an encoded float reads back");
  if (letter == 'p') {
    Require(back == value, "p carries every bit");
  } else if (letter == 'P') {
    // P drops the low byte: a value of 0x3F800001 reads back as 0x3F800000.
    Require(back == (value & 0xFFFFFF00u), "P carries the upper 24 bits");
  } else {
    // Off by less than one unit of the last decimal written.
    const char *point = std::strpbrk(text, letter == 'F' || letter == 'f' ? "." : ".-");
    const int decimals = point == nullptr ? 0 : static_cast<int>(length - static_cast<size_t>(point - text) - 1);
    const double v = FloatOf(value);
    // One unit of the last decimal, plus a small absolute slack, plus a relative slack near one
    // float step (1.2e-7 is about 2^-23): for 80.5 with 5 decimals, about 1.1e-5.
    const double tolerance = std::pow(10.0, -decimals) + 1e-6 + std::fabs(v) * 1.2e-7;
    Require(std::fabs(static_cast<double>(FloatOf(back)) - v) <= tolerance, "a decimal text reads back to its value");
  }
}

void CheckHexText(const GateRecord &gate, uint32_t value, const char *text, size_t length) {
  const char letter = static_cast<char>(ZYL_FORMAT_LETTER(gate.gateAddress));
  // The fewest digits each letter needs: B 2, X 4, Y 8, any other 1. For Y the 9-character cap
  // then leaves exactly '>' and eight digits.
  const size_t least = letter == 'B' ? 2 : letter == 'X' ? 4 : letter == 'Y' ? 8 : 1;
  Require(text[0] == '>' && length >= 1 + least && length <= 9, "'>' and 1 to 8 digits, at least the letter's");
  Require(std::strspn(text + 1, "0123456789ABCDEF") == length - 1, "upper-case hexadecimal digits");
  uint32_t back = 0;
  Require(zyltorm::convert::GetHexField(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(length), &back) ==
                  FieldResult::kOk &&
              back == value,
          "a hex text reads back to its value");
}

void Encode(zylfuzz::Input &in) {
  static constexpr int32_t kTypes[] = {ZYL_MEM_FLOAT, ZYL_MEM_STRING, ZYL_MEM_INT16, ZYL_MEM_INT32};
  // The two low bits pick one of four gate types: float, string, 16-bit or 32-bit.
  const int32_t memType = kTypes[in.Byte() & 3];
  const GateRecord base = GateWithLetter(in.Byte(), memType);
  const uint32_t value = in.Word();
  // One byte, so 0 to 255. The area is exactly that size, so a write past it is reported.
  const uint32_t capacity = in.Byte();
  const std::vector<uint8_t> cellBytes = in.Take(ZYL_STRING_CELL_SIZE);
  zylfuzz::ExactBytes stringCell(cellBytes);
  GateRecord gate = base;
  gate.valuePtr = stringCell.data();
  // Take gives fewer bytes near the end of the input, and a string gate needs a full 81-byte cell,
  // so shorter inputs end here.
  if (memType == ZYL_MEM_STRING && stringCell.size() < ZYL_STRING_CELL_SIZE) return;  // the host's cell is 81 bytes

  std::vector<uint8_t> area(capacity);
  zylfuzz::ExactBytes out(area);
  // The sentinel shows whether a refusal left the length alone.
  uint32_t length = 0xFFFFFFFF;
  const int32_t result = zyltorm::convert::PutData(gate, value, out.data(), capacity, &length);
  zylfuzz::Log &log = zylfuzz::Log::Get();
  Require(result == ZYL_OK || result == ZYL_FAILED, "PutData answers 0 or 1");
  if (result != ZYL_OK) {
    Require(log.lines().size() == 1 && length == 0xFFFFFFFF, "a refusal: one message, no length");
    return;
  }
  Require(log.lines().empty(), "an encoded value logs nothing");
  // length < capacity means the text and its NUL fit; an equal strnlen means no earlier NUL cuts
  // the text.
  Require(length < capacity && out.data()[length] == 0 && strnlen(out.text(), capacity) == length,
          "the text and its NUL fit the area");
  if (memType == ZYL_MEM_STRING) {
    // The cell's text stops at its NUL or after 80 bytes; the output adds a leading quote, so its
    // length is one more.
    const size_t size = strnlen(reinterpret_cast<const char *>(stringCell.data()), 80);
    Require(length == size + 1 && out.data()[0] == '\'' && std::memcmp(out.data() + 1, stringCell.data(), size) == 0,
            "a quote and the cell's text up to its NUL, 80 at most");
    for (size_t i = 0; i < size; ++i) Require(stringCell.data()[i] >= 0x20, "no control byte goes out in a text");
  } else if (memType == ZYL_MEM_FLOAT) {
    CheckFloatText(gate, value, out.text(), length);
  } else {
    CheckHexText(gate, value, out.text(), length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zylfuzz::Log::Get().Clear();
  zylfuzz::Input in(data, size);
  if (size == 0) return 0;
  // Bit 7 picks encoding, which skips the selector byte; decoding reads that same byte again as
  // its own selector.
  if (data[0] & 0x80) {
    zylfuzz::Input rest(data + 1, size - 1);
    Encode(rest);
  } else {
    Decode(in);
  }
  return 0;
}
