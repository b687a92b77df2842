/*
 * Converts between the instrument's counts and engineering values, and renders a gate's metadata.
 * On a read, EngineeringOf first takes a signed gate's word as two's complement, then applies raw
 * × scale + offset and rounds the result to the decimal it shows. On a write, RawOfEngineering
 * checks the gate's limits and inverts the formula. For an integer gate it also requires a whole
 * count that fits the word. It always ends with CheckWriteValue, so type and shape errors come
 * from one place.
 */
#include "gate_meta.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zylgate {
namespace {

using nlohmann::json;

// raw × scale + offset carries the binary fraction of 0.1 along (23.700000000000003):
// fifteen significant digits are what a double holds of a decimal.
double Decimal(double value) {
  char text[32];
  // %.15g rounds to fifteen significant digits and drops trailing zeros, so strtod yields the
  // double nearest the shown decimal: 23.700000000000003 becomes 23.7.
  std::snprintf(text, sizeof text, "%.15g", value);
  return std::strtod(text, nullptr);
}

std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string WithUnit(const GateMeta &meta, double value) {
  return NumberText(value) + (meta.unit.empty() ? "" : " " + meta.unit);
}

// The counts a converting integer gate holds: the word's range, signed or not.
void CountRange(const GateMeta &meta, GateKind kind, double *low, double *high) {
  // An int16 word gives 0 to 65535 unsigned or -32768 to 32767 signed.
  const double words = kind == GateKind::Int16 ? 65536.0 : 4294967296.0;
  *low = meta.isSigned ? -words / 2 : 0;
  *high = meta.isSigned ? words / 2 - 1 : words - 1;
}

double SignedWord(const GateMeta &meta, GateKind kind, const json &raw) {
  const double word = raw.get<double>();
  // Float gates, unsigned gates and already negative numbers come back as they are. For a signed
  // int16, 65524 is at least 32768, so it becomes 65524 - 65536 = -12.
  if (!meta.isSigned || kind == GateKind::Float || word < 0) return word;
  const double words = kind == GateKind::Int16 ? 65536.0 : 4294967296.0;
  return word >= words / 2 ? word - words : word;
}

double EngineeringOfCount(const GateMeta &meta, double count) { return Decimal(count * meta.scale + meta.offset); }

bool WithinLimits(const GateMeta &meta, double value, std::string *error) {
  // The limits are inclusive, and min is tested before max.
  if (meta.min && value < *meta.min) *error = "it is below the gate's minimum of " + WithUnit(meta, *meta.min);
  else if (meta.max && value > *meta.max) *error = "it is above the gate's maximum of " + WithUnit(meta, *meta.max);
  else return true;
  return false;
}

// An integer gate's count for an engineering value: whole, and within the word.
bool CountOf(const GateMeta &meta, GateKind kind, double value, json *raw, std::string *error) {
  // With scale 0.1, 23.75 gives exact 237.5 and count 238; the gap of 0.5 is refused, and the
  // message offers 23.7 and 23.8.
  const double exact = (value - meta.offset) / meta.scale;
  const double count = std::nearbyint(exact);
  // Tolerates the binary fraction (23.7 / 0.1 = 236.99999999999997), not a tenth of a count.
  if (std::fabs(exact - count) > 1e-6) {
    double below = EngineeringOfCount(meta, std::floor(exact)), above = EngineeringOfCount(meta, std::ceil(exact));
    // With a negative scale the floor's value is the larger one, so the pair is swapped to read
    // low to high.
    if (below > above) std::swap(below, above);
    *error = "it does not land on a whole count of the instrument (" + NumberText(meta.scale) +
             " per count): the nearest values are " + NumberText(below) + " and " + NumberText(above);
    return false;
  }
  double low = 0, high = 0;
  CountRange(meta, kind, &low, &high);
  // An unsigned int16 with scale 0.1 accepts counts 0 to 65535, which the message shows as 0 to
  // 6553.5.
  if (count < low || count > high) {
    double from = EngineeringOfCount(meta, low), to = EngineeringOfCount(meta, high);
    if (from > to) std::swap(from, to);
    *error = std::string("it is outside what the ") + KindName(kind) + " gate holds: from " + NumberText(from) +
             " to " + WithUnit(meta, to);
    return false;
  }
  *raw = static_cast<int64_t>(count);
  return true;
}

// One value (of a block, or the gate's own); what is not a number of a number
// gate goes on unchanged, for CheckWriteValue to tell what it should be.
bool RawOfOne(const GateMeta &meta, GateKind kind, const json &value, json *raw, std::string *error) {
  *raw = value;
  // Strings, digitals, non-numbers and non-finite numbers pass on untouched, so that the final
  // type check reports them.
  if (!GateMeta::Numeric(kind) || !value.is_number() || !std::isfinite(value.get<double>())) return true;
  const double engineering = value.get<double>();
  if (!WithinLimits(meta, engineering, error)) return false;
  // Limits apply to every number gate, even one without conversion.
  if (!meta.Converts(kind)) return true;
  if (kind != GateKind::Float) return CountOf(meta, kind, engineering, raw, error);
  *raw = (engineering - meta.offset) / meta.scale;
  return true;
}

}  // namespace

json EngineeringOf(const GateMeta &meta, GateKind kind, const json &raw) {
  // A gate without conversion returns the raw value unchanged, including a whole block.
  if (!meta.Converts(kind)) return raw;
  if (raw.is_array()) {
    json values = json::array();
    for (const auto &member : raw) values.push_back(EngineeringOf(meta, kind, member));
    return values;
  }
  if (!raw.is_number()) return raw;
  const double count = SignedWord(meta, kind, raw);
  // A gate that is signed but unscaled stays an integer: 65524 on an int16 gate reads as -12, not
  // -12.0.
  if (!meta.Scaled() && kind != GateKind::Float) return static_cast<int64_t>(count);
  return EngineeringOfCount(meta, count);
}

bool RawOfEngineering(const GateMeta &meta, GateKind kind, uint32_t block, const json &value, json *raw,
                      std::string *error) {
  // Block 0 is a single value. A block gets a per-member conversion only when the array has
  // exactly the block's size; any other shape passes on unchanged for CheckWriteValue to refuse.
  if (block == 0) {
    if (!RawOfOne(meta, kind, value, raw, error)) return false;
  } else if (value.is_array() && value.size() == block) {
    *raw = json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      json member;
      if (!RawOfOne(meta, kind, value[i], &member, error)) {
        *error = "member " + std::to_string(i) + ": " + *error;
        return false;
      }
      raw->push_back(std::move(member));
    }
  } else {
    *raw = value;
  }
  // This check runs on the converted values, so it applies the word's own range to the counts.
  return CheckWriteValue(kind, block, *raw, error);
}

json MetaJson(const GateMeta &meta) {
  json out = json::object();
  if (!meta.description.empty()) out["description"] = meta.description;
  if (!meta.unit.empty()) out["unit"] = meta.unit;
  if (meta.min) out["min"] = *meta.min;
  if (meta.max) out["max"] = *meta.max;
  if (meta.decimals) out["decimals"] = *meta.decimals;
  // Scale and offset are shown together, and only when either differs from 1 and 0.
  if (meta.Scaled()) {
    out["scale"] = meta.scale;
    out["offset"] = meta.offset;
  }
  if (meta.isSigned) out["signed"] = true;
  return out;
}

}  // namespace zylgate
