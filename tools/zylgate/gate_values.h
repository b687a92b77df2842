// Gate values as the gateway passes them between its parts: JSON (a number, a
// text, an array for a composite block, null for no value). The gate kinds,
// the rule that turns an instrument's bytes into text and back, what a write
// may carry for a gate, and when a new reading differs enough to be stored.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zylgate {

enum class GateKind { Float, Int16, Int32, Digital, String };

const char *KindName(GateKind kind);
bool KindFromName(const std::string &name, GateKind *kind);

// The station a gate's address names: its first two characters, the group
// and unit every address begins with (the parser refuses any other).
inline std::string StationOfAddress(const std::string &address) { return address.substr(0, 2); }

// An instrument's text leaves the gateway as Unicode, each byte the character
// of the same number (ISO 8859-1): 0xB0 is "°", 0xE9 "é". Lossless for every
// byte, valid UTF-8 for JSON, SQLite and MQTT, and exactly reversible for a
// write. Whatever the instrument meant by its bytes, this is what they are.
std::string TextOfBytes(const std::string &bytes);
// The bytes of such a text; false for a text that is not UTF-8 or holds a
// character above U+00FF, which no byte on the line stands for.
bool BytesOfText(const std::string &text, std::string *bytes);
// A text kept by an older gateway as the instrument's bytes, read back under
// the same rule: valid UTF-8 is taken as it is (what the gateway stores now),
// anything else is taken as bytes.
std::string StoredText(const std::string &stored);
// True when a text (or a text of a block) holds a character above U+007F,
// which a line of 7 data bits cannot carry.
bool HoldsEightBitText(const nlohmann::json &value);

// Checks a value of a write request against the gate before anything reaches
// the line: a finite number for a float, an integer in the word's range (or a
// bool for a bit), a text of at most 80 characters from U+0020 to U+00FF (one
// byte each on the line, no control character that would end the frame), and for a block an
// array of exactly `block` such values. False with a message for the client.
bool CheckWriteValue(GateKind kind, uint32_t block, const nlohmann::json &value, std::string *error);

// True when `now` is to be stored after `last`: a number that moved by more
// than the deadband, any other change (text, member of a block, null).
bool MovedBeyond(const nlohmann::json &last, const nlohmann::json &now, double deadband);

}  // namespace zylgate
