/*
 * Checks a value written to a gate against the gate's kind, maps kinds to names and back, and
 * tells whether a value moved more than a deadband. Both name lookups walk the one table kKinds.
 * CheckWriteValue passes a single value, or each member of a block's array, to CheckOne, and puts
 * the member's index in front of its message.
 */
#include "values.h"

#include <cmath>

namespace zylgate {
namespace {

struct KindEntry {
  GateKind kind;
  const char *name;
};

constexpr KindEntry kKinds[] = {{GateKind::Float, "float"},     {GateKind::Int16, "int16"},
                                {GateKind::Int32, "int32"},     {GateKind::Digital, "digital"},
                                {GateKind::String, "string"}};

// The driver's string cell holds 80 characters and its NUL.
constexpr size_t kStringMax = 80;

bool IntegerIn(const nlohmann::json &value, int64_t min, int64_t max) {
  // An unsigned number cannot be below min, so only max is checked. A value that is not an
  // integer, such as 1.5 or a text, is refused.
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(max);
  if (value.is_number_integer()) return value.get<int64_t>() >= min && value.get<int64_t>() <= max;
  return false;
}

bool CheckOne(GateKind kind, const nlohmann::json &value, std::string *error) {
  switch (kind) {
    case GateKind::Float:
      // The bound keeps the value within about the largest magnitude a float holds.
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
      // 1.0 is refused, since it is not an integer in JSON.
      if (value.is_boolean() || IntegerIn(value, 0, 1)) return true;
      *error = "a digital gate takes 0, 1, false or true";
      return false;
    case GateKind::String: {
      if (value.is_string()) {
        const auto &text = value.get_ref<const std::string &>();
        // The size limit holds, and every byte must lie from 0x20 to 0x7E. An empty text passes.
        bool printable = text.size() <= kStringMax;
        for (unsigned char c : text) printable = printable && c >= 0x20 && c < 0x7F;
        if (printable) return true;
      }
      *error = "a string gate takes a text of at most 80 printable ASCII characters";
      return false;
    }
  }
  // Reached only for a GateKind that none of the cases names.
  return false;
}

}  // namespace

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
  // A block of 0 means a single value.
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
  // Numbers count as moved only when they differ by more than the deadband: with 0.5, going from
  // 1.0 to 1.5 has not moved, but going to 1.6 has.
  if (last.is_number() && now.is_number()) return std::fabs(now.get<double>() - last.get<double>()) > deadband;
  if (last.is_array() && now.is_array() && last.size() == now.size()) {
    for (size_t i = 0; i < now.size(); ++i)
      if (MovedBeyond(last[i], now[i], deadband)) return true;
    return false;
  }
  // Texts, booleans, arrays of different sizes and mixed types compare by inequality, so any
  // change counts whatever the deadband.
  return last != now;
}

}  // namespace zylgate
