/*
 * Parses a client's JSON while a parser callback keeps one key set per open object, so a key
 * repeated within one object makes the result discarded; writes values back compactly, with bytes
 * that are not UTF-8 replaced.
 */
#include "json_text.h"

#include <set>
#include <vector>

namespace zylgate {

nlohmann::json ParseClientJson(const std::string &text, std::string *duplicate) {
  duplicate->clear();
  std::vector<std::set<std::string>> keys;  // of each object being read, innermost last
  const auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        // Only the first repeated key is recorded; later ones leave *duplicate as it is.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate->empty())
          *duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  // Without exceptions: text that is not JSON comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, check, false);
  if (!duplicate->empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

std::string JsonText(const nlohmann::json &value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zylgate
