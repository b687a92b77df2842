// JSON as the gateway takes it from its clients (HTTP bodies, MQTT payloads)
// and gives it back: one reader for every way in, one writer for every way out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zylgate {

// Parses a client's JSON text. A key given twice in one object makes the text
// unusable too (*duplicate names the key): which of two "value"s the client
// meant nobody can tell, and readers differ in the one they keep. A discarded
// value when the text is not JSON or repeats a key.
nlohmann::json ParseClientJson(const std::string &text, std::string *duplicate);

// The text of a value for a client: bytes that are not UTF-8 (from a request's
// path, an instrument, a payload) become U+FFFD rather than an exception.
std::string JsonText(const nlohmann::json &value);

}  // namespace zylgate
