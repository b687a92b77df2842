// What a plant engineer says of a gate beside its address: what it is, its
// unit, how the instrument's count becomes an engineering value (raw × scale
// + offset), the range a write may set, and how many decimals to show. The
// gateway works in engineering values from the line's link up; only the link
// (ScaledLink) and the history's raw column see the instrument's counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gate_values.h"

namespace zylgate {

struct GateMeta {
  std::string description;
  std::string unit;
  double scale = 1;
  double offset = 0;
  std::optional<double> min;  // engineering units; writes only
  std::optional<double> max;
  std::optional<int> decimals;
  // An int16/int32 word taken as two's complement. The line carries words
  // unsigned; an instrument's -12 arrives as 65524 unless the gate says so.
  bool isSigned = false;

  bool Scaled() const { return scale != 1 || offset != 0; }
  // True when the engineering value may differ from the instrument's word.
  bool Converts(GateKind kind) const { return Numeric(kind) && (Scaled() || isSigned); }
  static bool Numeric(GateKind kind) { return kind == GateKind::Float || kind == GateKind::Int16 || kind == GateKind::Int32; }
};

// The engineering value of what the line read (a number, or each member of a
// block); anything else, and every gate without conversion, as it came.
nlohmann::json EngineeringOf(const GateMeta &meta, GateKind kind, const nlohmann::json &raw);

// Checks a write's value (engineering units) against the gate's limits and
// type, and gives the value for the line: the inverse of EngineeringOf. An
// integer gate takes only values that land on a whole count (0.1 per count:
// 23.7, not 23.75). False with a message for the client.
bool RawOfEngineering(const GateMeta &meta, GateKind kind, uint32_t block, const nlohmann::json &value,
                      nlohmann::json *raw, std::string *error);

// The metadata as the API, the MQTT meta topic and the page show it: only
// what is set, limits and scale where they apply.
nlohmann::json MetaJson(const GateMeta &meta);

}  // namespace zylgate
