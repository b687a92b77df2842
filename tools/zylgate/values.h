// Gate values as the gateway passes them between its parts: JSON (a number, a
// text, an array for a composite block, null for no value). What a write may
// carry for a gate, and when a new reading differs enough to be stored.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zylgate {

enum class GateKind { Float, Int16, Int32, Digital, String };

const char *KindName(GateKind kind);
bool KindFromName(const std::string &name, GateKind *kind);

// Checks a value of a write request against the gate before anything reaches
// the line: a finite number for a float, an integer in the word's range (or a
// bool for a bit), printable text of 80 characters at most, and for a block an
// array of exactly `block` such values. False with a message for the client.
bool CheckWriteValue(GateKind kind, uint32_t block, const nlohmann::json &value, std::string *error);

// True when `now` is to be stored after `last`: a number that moved by more
// than the deadband, any other change (text, member of a block, null).
bool MovedBeyond(const nlohmann::json &last, const nlohmann::json &now, double deadband);

}  // namespace zylgate
