/*
 * Checks write values against each gate kind and maps kinds to their names. It also converts
 * between the line's text, one byte per character, and UTF-8, where each byte 0x00–0xFF becomes
 * the code point of the same number. One strict decoder serves BytesOfText, StoredText and the
 * string check. MovedBeyond decides whether a new reading differs enough from the last one to
 * count as a change.
 */
#include "gate_values.h"

#include <algorithm>
#include <cmath>

namespace zylgate {
namespace {

struct KindEntry {
  GateKind kind;
  const char *name;
};

// KindName and KindFromName both search this one table, and a name must match exactly, in lower
// case.
constexpr KindEntry kKinds[] = {{GateKind::Float, "float"},     {GateKind::Int16, "int16"},
                                {GateKind::Int32, "int32"},     {GateKind::Digital, "digital"},
                                {GateKind::String, "string"}};

// The driver's string cell holds 80 characters and its NUL.
constexpr size_t kStringMax = 80;

bool IntegerIn(const nlohmann::json &value, int64_t min, int64_t max) {
  // An unsigned number is never below zero, so only max is tested; every caller passes a min of
  // zero or below. A number written with a fraction, such as 1.0, is a float in the JSON and is
  // refused.
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(max);
  if (value.is_number_integer()) return value.get<int64_t>() >= min && value.get<int64_t>() <= max;
  return false;
}

// The length of the UTF-8 sequence `lead` begins and the bits it carries;
// 0 for a byte that begins none.
size_t SequenceLength(unsigned char lead, uint32_t *bits) {
  // Lead bytes 0xC0 and 0xC1 could begin only overlong forms, and anything from 0xF5 up would
  // exceed U+10FFFF, so these and the continuation bytes 0x80–0xBF all return 0.
  if (lead < 0x80) return *bits = lead, 1;
  if (lead >= 0xC2 && lead < 0xE0) return *bits = lead & 0x1Fu, 2;
  if (lead >= 0xE0 && lead < 0xF0) return *bits = lead & 0x0Fu, 3;
  if (lead >= 0xF0 && lead < 0xF5) return *bits = lead & 0x07u, 4;
  return 0;
}

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), handing each character to `each`; false at the first fault.
template <typename Each>
bool DecodeUtf8(const std::string &text, Each each) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
  // decodes to 0, below 0x800, and is refused as overlong.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t length = SequenceLength(static_cast<unsigned char>(text[i]), &code);
    // A sequence cut short by the end of the text fails here, before any continuation byte is
    // read.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    // The callback can stop decoding; BytesOfText uses this to refuse a character above U+00FF.
    if (!each(code)) return false;
    i += length;
  }
  return true;
}

bool CheckOne(GateKind kind, const nlohmann::json &value, std::string *error) {
  switch (kind) {
    case GateKind::Float:
      // 3.4e38 is about the largest float magnitude; a larger double would not survive conversion
      // to float.
      if (value.is_number() && std::isfinite(value.get<double>()) && std::fabs(value.get<double>()) <= 3.4e38)
        return true;
      *error = "a float gate takes a finite number";
      return false;
    case GateKind::Int16:
      // Negative values go as their two's complement, as zylpoll writes them.
      if (IntegerIn(value, -32768, 65535)) return true;
      *error = "an int16 gate takes an integer from -32768 to 65535";
      return false;
    case GateKind::Int32:
      if (IntegerIn(value, -2147483648LL, 4294967295LL)) return true;
      *error = "an int32 gate takes an integer from -2147483648 to 4294967295";
      return false;
    case GateKind::Digital:
      if (value.is_boolean() || IntegerIn(value, 0, 1)) return true;
      *error = "a digital gate takes 0, 1, false or true";
      return false;
    case GateKind::String: {
      std::string bytes;
      // Length is counted in bytes after conversion, so "é" counts as one. Every byte must be at
      // least 0x20, so control characters are refused.
      if (value.is_string() && BytesOfText(value.get_ref<const std::string &>(), &bytes) &&
          bytes.size() <= kStringMax &&
          std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; }))
        return true;
      *error = "a string gate takes a text of at most 80 characters from U+0020 to U+00FF, one byte each on the line";
      return false;
    }
  }
  return false;
}

}  // namespace

// Byte 0xE9 becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9, the UTF-8 for U+00E9.
std::string TextOfBytes(const std::string &bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

bool BytesOfText(const std::string &text, std::string *bytes) {
  std::string out;
  out.reserve(text.size());
  // Bytes are collected as decoding goes; on a refusal, *bytes is left as it was.
  const bool ok = DecodeUtf8(text, [&out](uint32_t code) {
    out.push_back(static_cast<char>(code));
    return code <= 0xFF;
  });
  if (ok) *bytes = std::move(out);
  return ok;
}

std::string StoredText(const std::string &stored) {
  // A stored value that is already valid UTF-8 is kept as is; any other value is taken as line
  // bytes and converted.
  return DecodeUtf8(stored, [](uint32_t) { return true; }) ? stored : TextOfBytes(stored);
}

bool HoldsEightBitText(const nlohmann::json &value) {
  // Recurses, so nested arrays are searched at any depth.
  if (value.is_array()) return std::any_of(value.begin(), value.end(), HoldsEightBitText);
  if (!value.is_string()) return false;
  const auto &text = value.get_ref<const std::string &>();
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

const char *KindName(GateKind kind) {
  for (const auto &entry : kKinds)
    if (entry.kind == kind) return entry.name;
  return "?";
}

bool KindFromName(const std::string &name, GateKind *kind) {
  for (const auto &entry : kKinds)
    if (name == entry.name) {
      *kind = entry.kind;
      return true;
    }
  return false;
}

bool CheckWriteValue(GateKind kind, uint32_t block, const nlohmann::json &value, std::string *error) {
  // Block 0 is one value, checked on its own.
  if (block == 0) return CheckOne(kind, value, error);
  if (!value.is_array() || value.size() != block) {
    *error = "this block gate takes an array of exactly " + std::to_string(block) + " values";
    return false;
  }
  for (size_t i = 0; i < value.size(); ++i)
    if (!CheckOne(kind, value[i], error)) {
      *error = "member " + std::to_string(i) + ": " + *error;
      return false;
    }
  return true;
}

bool MovedBeyond(const nlohmann::json &last, const nlohmann::json &now, double deadband) {
  // Numbers move only when the gap is strictly greater than the deadband: with 0.5, going from
  // 20.0 to 20.5 has not moved, but 20.6 has. Booleans are not numbers here and fall through to
  // plain inequality.
  if (last.is_number() && now.is_number()) return std::fabs(now.get<double>() - last.get<double>()) > deadband;
  if (last.is_array() && now.is_array() && last.size() == now.size()) {
    for (size_t i = 0; i < now.size(); ++i)
      if (MovedBeyond(last[i], now[i], deadband)) return true;
    return false;
  }
  // Arrays of different sizes, mixed types, texts and booleans count as moved whenever they differ
  // at all.
  return last != now;
}

}  // namespace zylgate
