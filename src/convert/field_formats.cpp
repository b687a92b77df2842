#include "convert/field_formats.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "convert/field_support.h"
#include "convert/messages.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::convert {
namespace {

static_assert(sizeof(unsigned) == sizeof(uint32_t), "the hex scan and print take the value word as unsigned");
static_assert(sizeof(float) == sizeof(uint32_t), "a float value word holds an IEEE single");

constexpr uint8_t kPackedMark = '@';
constexpr uint8_t kHexMark = '>';
// No reply text is longer than the receive buffer; a longer field cannot have
// come from the line.
constexpr uint32_t kLongestField = ZYL_BUFFER_SIZE;
// "%f" of the largest float is 46 characters.
constexpr size_t kNumberTextSize = 64;

float FloatOf(uint32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

uint32_t WordOf(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

// A NUL-terminated copy of the field: inside a composite block the field runs
// on into the next one, and the scan must stop at its end.
struct FieldText {
  char text[kLongestField + 1];
  FieldText(const uint8_t *field, uint32_t length) {
    if (length > 0) std::memcpy(text, field, length);
    text[length] = '\0';
  }
};

// ---- float texts, read --------------------------------------------------

// The packed IEEE float: '@' and up to six characters of 0x40 to 0x7F, each
// carrying 6 bits of the word from the top (the sixth only 2); positions past
// the field give zero bits.
bool DecodePacked(const uint8_t *field, uint32_t length, uint32_t *word) {
  static constexpr unsigned kShift[6] = {26, 20, 14, 8, 2, 0};
  uint32_t bits = 0;
  for (uint32_t position = 1; position <= 6 && position < length; ++position) {
    const uint8_t c = field[position];
    if ((c & 0xC0) != 0x40) return false;
    const uint32_t part = position < 6 ? (c & 0x3Fu) : ((c & 0x30u) >> 4);
    bits |= part << kShift[position - 1];
  }
  *word = bits;
  return true;
}

bool IsTcpFloat(uint8_t letter, const uint8_t *field, uint32_t length) {
  if (length != 5) return false;
  bool dash = false;
  for (uint32_t i = 1; i < 5; ++i) {
    if (field[i] == '.') return false;
    if (field[i] == '-') dash = true;
  }
  if (field[0] == '-') return letter == 'I';
  return field[0] != '.' && dash;
}

// The scan of a decimal float with the width of its field. Whatever the
// library accepts is taken (a sign, an exponent as in "1.5E2"), except a value
// that is no finite single: "nan", "inf" and texts beyond the float range
// would put a non-number into the host's cell.
bool ScanFloat(const char *text, uint32_t width, float *value) {
  if (width == 0) return false;
  char format[16];
  std::snprintf(format, sizeof format, " %%0%01uf", static_cast<unsigned>(width));
  float scanned = 0.0f;
  if (std::sscanf(text, format, &scanned) != 1 || !std::isfinite(scanned)) return false;
  *value = scanned;
  return true;
}

// The TCP float: five characters with '-' in place of the point, which also
// makes the value negative.
bool DecodeTcp(const uint8_t *field, uint32_t *word) {
  FieldText copy(field, 5);
  bool negative = false;
  for (uint32_t i = 0; i < 5; ++i) {
    if (copy.text[i] == '-') {
      copy.text[i] = '.';
      negative = true;
    }
  }
  float value;
  if (!ScanFloat(copy.text, 5, &value)) return false;
  *word = WordOf(negative ? value * -1.0f : value);
  return true;
}

bool DecodeFree(const uint8_t *field, uint32_t length, uint32_t *word) {
  FieldText copy(field, length);
  if (copy.text[0] == '-') {
    for (uint32_t i = 1; i < length; ++i) {
      if (copy.text[i] == ' ') copy.text[i] = '0';
    }
  }
  float value;
  if (!ScanFloat(copy.text, length, &value)) return false;
  *word = WordOf(value);
  return true;
}

// ---- hex texts, read -----------------------------------------------------

// '>' and hexadecimal digits. The scan alone would also take a sign (and
// negate the unsigned value) or a "0x" prefix, and is undefined past 32 bits:
// the digits are checked first, and more than 8 significant ones refused.
bool DecodeHex(const uint8_t *field, uint32_t length, uint32_t *word) {
  // A field of '>' alone (or nothing) has no scan width at all.
  if (length < 2 || length > kLongestField || field[0] != kHexMark) return false;
  FieldText copy(field + 1, length - 1);
  const char *digits = copy.text;
  while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
  const size_t run = std::strspn(digits, "0123456789ABCDEFabcdef");
  if (run == 0) return false;
  if (run == 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return false;
  if (run - std::strspn(digits, "0") > 8) return false;

  char format[16];
  std::snprintf(format, sizeof format, " %%0%01uX", static_cast<unsigned>(length - 1));
  unsigned value = 0;
  if (std::sscanf(copy.text, format, &value) != 1) return false;
  *word = value;
  return true;
}

// ---- texts, written ------------------------------------------------------

// Hands an encoded text to the caller's area, if it fits with its NUL.
FieldResult PutText(const char *text, size_t size, uint8_t *out, uint32_t capacity, uint32_t *length) {
  if (size + 1 > capacity) return FieldResult::kTextTooLong;
  std::memcpy(out, text, size);
  out[size] = '\0';
  *length = static_cast<uint32_t>(size);
  return FieldResult::kOk;
}

// F and f: "%f" cut to the field width. The print rounds as the C library
// does (to the nearest of six decimals; a value exactly halfway, as held in
// binary, goes as the library's rounding mode says); the cut then drops the
// decimals beyond the width. A text whose point lies past the width would lose
// integer digits: such a value is refused, not sent wrong.
bool EncodeDecimal(float value, size_t width, char *text) {
  std::snprintf(text, kNumberTextSize, "%f", static_cast<double>(value));
  const char *point = std::strchr(text, '.');
  if (point == nullptr || static_cast<size_t>(point - text) > width) return false;
  text[width] = '\0';
  return true;
}

// I and J: five characters, the magnitude in "%05.1f" with '-' in place of the
// point when negative. Negative zero is written as zero ("000.0"), since this
// text has no leading sign. A value whose integer digits or whose '-' would
// fall beyond the fifth character is refused: 123456 would go as 12345, and
// -12345 as 12345, positive.
bool EncodeTcp(uint32_t word, char *text) {
  const bool negative = word > 0x80000000u;
  const float magnitude = FloatOf(word & 0x7FFFFFFFu);
  std::snprintf(text, kNumberTextSize, "%05.1f", static_cast<double>(magnitude));
  const size_t point = static_cast<size_t>(std::strchr(text, '.') - text);
  if (point > (negative ? 4u : 5u)) return false;
  if (negative) text[point] = '-';
  text[5] = '\0';
  return true;
}

// P and p: '@' and 4 or 6 characters of 0x40 plus 6 bits of the word from the
// top; p adds the last 2 bits in bits 5 and 4 of its sixth. P drops the low 8
// bits, unrounded.
void EncodePacked(uint32_t word, bool whole, char *text) {
  text[0] = static_cast<char>(kPackedMark);
  for (int k = 0; k < 5; ++k) text[1 + k] = static_cast<char>(0x40 | ((word >> (26 - 6 * k)) & 0x3Fu));
  text[6] = static_cast<char>(0x40 | ((word & 0x3u) << 4));
  text[whole ? 7 : 5] = '\0';
}

// Whether a decimal text stands for zero: no digit but zeros.
bool ReadsAsZero(const char *text) { return std::strpbrk(text, "123456789") == nullptr; }

// A non-zero value whose text would read back as zero (0.00004 in six
// characters, 0.04 in the one decimal of I and J, a denormal whose bits P
// drops) would be acknowledged and stored as 0: refused like a value that
// loses digits.
bool Vanishes(uint8_t letter, uint32_t word, const char *text) {
  if ((word & 0x7FFFFFFFu) == 0) return false;
  if (letter == 'P') return (word & 0x7FFFFF00u) == 0;
  if (letter == 'p') return false;
  return ReadsAsZero(text);
}

// The message of each refusal, and whether it names the step that logs it.
struct FieldMessage {
  const char *text;
  bool namesStep;
};

FieldMessage MessageOf(FieldResult result) {
  switch (result) {
    case FieldResult::kOk: break;
    case FieldResult::kIllegalPackedFloat: return {msg::kIllegalPackedFloat, false};
    case FieldResult::kIllegalTcpFloat: return {msg::kIllegalTcpFloat, false};
    case FieldResult::kIllegalFreeFloat: return {msg::kIllegalFreeFloat, false};
    case FieldResult::kIllegalHex: return {msg::kIllegalHexFormat, false};
    case FieldResult::kIllegalString: return {msg::kIllegalStringFormat, false};
    case FieldResult::kShouldBeFloat: return {msg::kFormatShouldBeFloat, false};
    case FieldResult::kShouldBeHex: return {msg::kFormatShouldBeHex, false};
    case FieldResult::kNotFinite: return {msg::kValueNotFinite, false};
    case FieldResult::kTooWide: return {msg::kValueTooWide, false};
    case FieldResult::kTooSmall: return {msg::kValueTooSmall, false};
    case FieldResult::kTextTooLong: return {msg::kTextTooLong, true};
    case FieldResult::kControlInString: return {msg::kControlInString, true};
    case FieldResult::kNoValueCells: return {msg::kNoValueCells, true};
  }
  return {nullptr, false};
}

}  // namespace

FieldResult GetFloatField(uint8_t letter, const uint8_t *field, uint32_t length, uint32_t *word) {
  // Decoded into a work word: a text refused part way leaves the caller's as it was.
  uint32_t decoded = 0;
  if (length > kLongestField) return FieldResult::kIllegalFreeFloat;
  if (length >= 1 && field[0] == kPackedMark) {
    if (!DecodePacked(field, length, &decoded)) return FieldResult::kIllegalPackedFloat;
  } else if (IsTcpFloat(letter, field, length)) {
    if (!DecodeTcp(field, &decoded)) return FieldResult::kIllegalTcpFloat;
  } else if (!DecodeFree(field, length, &decoded)) {
    return FieldResult::kIllegalFreeFloat;
  }
  *word = decoded;
  return FieldResult::kOk;
}

FieldResult GetHexField(const uint8_t *field, uint32_t length, uint32_t *word) {
  uint32_t decoded = 0;
  if (!DecodeHex(field, length, &decoded)) return FieldResult::kIllegalHex;
  *word = decoded;
  return FieldResult::kOk;
}

FieldResult GetStringField(const uint8_t *field, uint32_t length, char (&cell)[ZYL_STRING_CELL_SIZE]) {
  if (length < 1 || field[0] != kQuote) return FieldResult::kIllegalString;
  const uint32_t count = length - 1 < kStringTextMax ? length - 1 : kStringTextMax;
  uint32_t i = 0;
  for (; i < count && field[1 + i] != '\0'; ++i) cell[i] = static_cast<char>(field[1 + i]);
  std::memset(cell + i, 0, count + 1 - i);
  return FieldResult::kOk;
}

FieldResult PutFloatField(uint8_t letter, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  if (!IsFloatLetter(letter)) return FieldResult::kShouldBeFloat;
  // No text of a non-number means anything to an instrument; refused for the
  // packed letters too, since P would turn a NaN into an infinity.
  if (!std::isfinite(FloatOf(value))) return FieldResult::kNotFinite;
  char text[kNumberTextSize];
  bool fits = true;
  switch (letter) {
    case 'F': fits = EncodeDecimal(FloatOf(value), 8, text); break;
    case 'f': fits = EncodeDecimal(FloatOf(value), 6, text); break;
    case 'I':
    case 'J': fits = EncodeTcp(value, text); break;
    default: EncodePacked(value, letter == 'p', text); break;
  }
  if (!fits) return FieldResult::kTooWide;
  if (Vanishes(letter, value, text)) return FieldResult::kTooSmall;
  return PutText(text, std::strlen(text), out, capacity, length);
}

FieldResult PutHexField(uint8_t letter, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  const char *format = nullptr;
  switch (letter) {
    case 'B': format = ">%02X"; break;
    case 'X': format = ">%04X"; break;
    case 'Y': format = ">%08X"; break;
    case 'Z': format = ">%X"; break;
    default: return FieldResult::kShouldBeHex;
  }
  char text[16];
  const int size = std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  return PutText(text, static_cast<size_t>(size), out, capacity, length);
}

FieldResult PutStringText(const char *cell, uint8_t *out, uint32_t capacity, uint32_t *length) {
  if (cell == nullptr) return FieldResult::kNoValueCells;
  // A cell without its NUL is read no further than the 80 characters it holds.
  char text[1 + kStringTextMax];
  const size_t size = strnlen(cell, kStringTextMax);
  for (size_t i = 0; i < size; ++i) {
    // ETX, ETB, EOT, RS or US inside the text would end the frame early or
    // shift the rest into another parameter.
    if (static_cast<unsigned char>(cell[i]) < 0x20) return FieldResult::kControlInString;
  }
  text[0] = static_cast<char>(kQuote);
  std::memcpy(text + 1, cell, size);
  return PutText(text, size + 1, out, capacity, length);
}

FieldResult PutValueText(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  const uint8_t letter = LetterOf(gate);
  switch (gate.memType) {
    case ZYL_MEM_STRING: return PutStringText(static_cast<const char *>(gate.valuePtr), out, capacity, length);
    case ZYL_MEM_FLOAT: return PutFloatField(letter, value, out, capacity, length);
    default: return PutHexField(letter, value, out, capacity, length);
  }
}

int32_t PutData(const GateRecord &gate, uint32_t value, uint8_t *out, uint32_t capacity, uint32_t *length) {
  if (capacity > 0) out[0] = '\0';
  return ReportField(PutValueText(gate, value, out, capacity, length), "PutData", gate);
}

int32_t ReportField(FieldResult result, const char *step, const GateRecord &gate) {
  const FieldMessage message = MessageOf(result);
  if (message.text == nullptr) return ZYL_OK;
  const QuotedAddress address(gate.addressString);
  if (message.namesStep) {
    err(HOSTLOG_LEVEL_NORMAL, message.text, step, address.c_str());
  } else {
    err(HOSTLOG_LEVEL_NORMAL, message.text, address.c_str());
  }
  return ZYL_FAILED;
}

}  // namespace zyltorm::convert
