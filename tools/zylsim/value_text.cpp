/*
 * Converts values between Field and their wire text. FormatField writes a field in its form, and
 * ParseField reads a master's text back into a copy of the field. Float forms go through
 * ParseFloatText, which handles packed, five-character and plain decimal texts. Hex forms are
 * checked against their width and then against the field's range. A composite is RS followed by
 * subfield texts joined by US, and each subfield is parsed by a recursive ParseField.
 */
#include "value_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bisync.h"

namespace zylsim {

namespace {

struct FormNameEntry {
  Form form;
  const char *name;
};

constexpr FormNameEntry kFormNames[] = {
    {Form::kFloat, "float"},         {Form::kFive, "five"},
    {Form::kPacked4, "packed4"},     {Form::kPacked6, "packed6"},
    {Form::kHex2, "hex2"},           {Form::kHex4, "hex4"},
    {Form::kHex8, "hex8"},           {Form::kHex, "hex"},
    {Form::kString, "string"},       {Form::kRaw, "raw"},
    {Form::kComposite, "composite"},
};

constexpr char kQuote = '\'';

uint32_t FloatBits(double value) {
  float single = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

double FloatFromBits(uint32_t bits) {
  float single;
  std::memcpy(&single, &bits, sizeof single);
  return single;
}

char PackedChar(uint32_t six_bits) { return static_cast<char>(0x40 | (six_bits & 0x3F)); }

// '@' then 6-bit groups of the single-precision bits, high bits first; the long form adds
// bits 7-2 and then bits 1-0 in bits 5-4 of a last character.
std::string PackedText(double value, bool all_bits) {
  uint32_t bits = FloatBits(value);
  std::string text = "@";
  // Each character keeps six bits under 0x40, so every character lies from 0x40 to 0x7F.
  for (int shift = 26; shift >= 8; shift -= 6) text.push_back(PackedChar(bits >> shift));
  if (all_bits) {
    text.push_back(PackedChar(bits >> 2));
    text.push_back(PackedChar((bits & 0x3) << 4));
  }
  return text;
}

// The five-character form: the magnitude with one decimal in five characters, the point
// turned into '-' for a negative value, cut to five characters when the value is too wide.
std::string FiveText(double value) {
  char buffer[400];
  // Worked example: -12.34 prints as "012.3" and becomes "012-3". 1234.5 prints as "1234.5" and is
  // cut to "1234.".
  std::snprintf(buffer, sizeof buffer, "%05.1f", std::fabs(value));
  std::string text(buffer, std::min<size_t>(std::strlen(buffer), 5));
  if (value < 0) {
    for (char &c : text)
      if (c == '.') c = '-';
  }
  return text;
}

std::string HexText(const char *format, uint32_t word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(word));
  return buffer;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal text: optional sign, digits with at most one point, at least one digit.
// No blanks, no exponent: no master writes them.
std::optional<double> ParseDecimal(std::string_view text) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  size_t digits = 0;
  bool point = false;
  for (; pos < text.size(); ++pos) {
    if (IsDigit(text[pos])) {
      ++digits;
    } else if (text[pos] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  // strtod needs a terminated string, and a string_view need not have one. The checks above limit
  // the text to forms that strtod reads whole, such as "-.5".
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// A five-character text with '-' in place of the point is a negative value: 012-3 is -12.3.
bool IsFiveNegative(std::string_view text) {
  // "012-3" passes. "-12.3" fails on its first character, and "01-2-" passes here but then fails
  // in ParseDecimal, because both dashes become points.
  if (text.size() != 5 || text[0] == '-' || text[0] == '.') return false;
  std::string_view rest = text.substr(1);
  return rest.find('.') == std::string_view::npos && rest.find('-') != std::string_view::npos;
}

std::optional<double> ParsePacked(std::string_view chars) {
  if (chars.size() != 4 && chars.size() != 6) return std::nullopt;
  // Each character must have 01 as its top two bits. This is the same range PackedText produces.
  for (char c : chars)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x40) return std::nullopt;
  uint32_t bits = 0;
  // This is the reverse of PackedText. A four-character text leaves the low eight bits zero, and
  // only bits 5-4 of a sixth character are used.
  for (size_t i = 0; i < 4; ++i) bits |= (static_cast<uint32_t>(chars[i]) & 0x3F) << (26 - 6 * i);
  if (chars.size() == 6) {
    bits |= (static_cast<uint32_t>(chars[4]) & 0x3F) << 2;
    bits |= (static_cast<uint32_t>(chars[5]) & 0x30) >> 4;
  }
  return FloatFromBits(bits);
}

std::optional<double> ParseFloatText(std::string_view text) {
  std::optional<double> value;
  if (!text.empty() && text[0] == '@') {
    value = ParsePacked(text.substr(1));
  } else if (IsFiveNegative(text)) {
    std::string positive(text);
    for (char &c : positive)
      if (c == '-') c = '.';
    value = ParseDecimal(positive);
    if (value) value = -*value;
  } else {
    value = ParseDecimal(text);
  }
  // This rejects packed bit patterns that decode to infinity or NaN, and decimal strings too long
  // for a double, which strtod turns into infinity.
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<uint32_t> ParseHexText(std::string_view text) {
  // Leading zeros beyond eight digits are tolerated, a value beyond 32 bits is not.
  if (text.size() < 2 || text.size() > 17 || text[0] != '>') return std::nullopt;
  uint64_t value = 0;
  for (char c : text.substr(1)) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool InRange(const Field &field, double value) {
  // A missing bound sets no limit on that side. Hex words are compared as doubles.
  return (!field.min || value >= *field.min) && (!field.max || value <= *field.max);
}

// A string text may not carry control bytes: they would break the framing of a composite.
bool IsCleanText(std::string_view text) {
  for (char c : text)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<Field> ParseComposite(const Field &field, std::string_view text) {
  if (text.empty() || static_cast<uint8_t>(text[0]) != kRs) return std::nullopt;
  Field result = field;
  size_t index = 0;
  size_t pos = 1;
  while (true) {
    size_t end = text.find(static_cast<char>(kUs), pos);
    // The last piece runs to the end of the text when no further US follows.
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (index >= field.fields.size()) {
      // A block of no fields takes only an empty text; more fields than the block has is wrong.
      if (!piece.empty() || end != std::string_view::npos || index > 0) return std::nullopt;
      return result;
    }
    // An empty piece, as in RS "1.0" US US "2", keeps that subfield's current value.
    if (!piece.empty()) {
      std::optional<Field> parsed = ParseField(field.fields[index], piece);
      if (!parsed) return std::nullopt;
      result.fields[index] = *parsed;
    }
    if (end == std::string_view::npos) return result;
    pos = end + 1;
    ++index;
  }
}

}  // namespace

const char *FormName(Form form) {
  for (const FormNameEntry &entry : kFormNames)
    if (entry.form == form) return entry.name;
  // A form missing from kFormNames is named "?". FormFromName matches names exactly and is
  // case-sensitive.
  return "?";
}

std::optional<Form> FormFromName(std::string_view name) {
  for (const FormNameEntry &entry : kFormNames)
    if (name == entry.name) return entry.form;
  return std::nullopt;
}

bool IsFloatForm(Form form) {
  return form == Form::kFloat || form == Form::kFive || form == Form::kPacked4 ||
         form == Form::kPacked6;
}

bool IsHexForm(Form form) {
  return form == Form::kHex2 || form == Form::kHex4 || form == Form::kHex8 || form == Form::kHex;
}

bool IsTextForm(Form form) { return form == Form::kString || form == Form::kRaw; }

uint32_t HexLimit(Form form) {
  switch (form) {
    case Form::kHex2: return 0xFF;
    case Form::kHex4: return 0xFFFF;
    // kHex8, kHex and any form that is not hex get the full 32-bit limit.
    default: return 0xFFFFFFFFu;
  }
}

std::string FormatField(const Field &field) {
  switch (field.form) {
    case Form::kFloat: {
      char buffer[400];  // wide enough for any double with kMaxDecimals decimals
      // The precision is the field's decimals: 12.34 with two decimals prints as "12.34".
      std::snprintf(buffer, sizeof buffer, "%.*f", field.decimals, field.number);
      return buffer;
    }
    case Form::kFive: return FiveText(field.number);
    case Form::kPacked4: return PackedText(field.number, false);
    case Form::kPacked6: return PackedText(field.number, true);
    case Form::kHex2: return HexText(">%02X", field.word);
    case Form::kHex4: return HexText(">%04X", field.word);
    case Form::kHex8: return HexText(">%08X", field.word);
    case Form::kHex: return HexText(">%X", field.word);
    case Form::kString: return kQuote + field.text;
    case Form::kRaw: return field.text;
    case Form::kComposite: {
      // This is the layout ParseComposite reads: RS first, then US only between subfields, so a
      // block with no subfields is RS alone.
      std::string text(1, static_cast<char>(kRs));
      for (size_t i = 0; i < field.fields.size(); ++i) {
        if (i > 0) text.push_back(static_cast<char>(kUs));
        text += FormatField(field.fields[i]);
      }
      return text;
    }
  }
  return std::string();
}

std::optional<Field> ParseField(const Field &field, std::string_view text) {
  // Working on a copy keeps the form, decimals and bounds, and only the value changes. On any
  // failure the caller gets nothing and the stored field is left as it was.
  Field result = field;
  if (IsFloatForm(field.form)) {
    std::optional<double> value = ParseFloatText(text);
    if (!value || !InRange(field, *value)) return std::nullopt;
    result.number = *value;
  } else if (IsHexForm(field.form)) {
    std::optional<uint32_t> value = ParseHexText(text);
    // The width check comes first: ">100" for kHex2 is refused as above 0xFF before the range is
    // looked at.
    if (!value || *value > HexLimit(field.form) || !InRange(field, *value)) return std::nullopt;
    result.word = *value;
  } else if (field.form == Form::kString) {
    if (text.empty() || text[0] != kQuote || !IsCleanText(text.substr(1))) return std::nullopt;
    result.text = std::string(text.substr(1));
  } else if (field.form == Form::kRaw) {
    // A raw text is taken as it stands, with no quote, range or control-byte check.
    result.text = std::string(text);
  } else {
    // Composite is the only form the branches above leave.
    return ParseComposite(field, text);
  }
  return result;
}

}  // namespace zylsim
