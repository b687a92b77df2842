/*
 * Builds and parses the gateway's MQTT topics and payloads. MqttTopics keeps a base of
 * prefix/gateway/ and splits incoming topics back into line and gate through Between and
 * ParseGateTopic. It also judges a request's response topic against that base, the Sparkplug
 * namespace and the reply prefix. SamplePayload and MetaPayload turn a sample or a gate snapshot
 * into JSON text. SetValue turns a write request's payload into the value to write, falling back
 * to plain text.
 */
#include "mqtt_messages.h"

#include "event_log.h"
#include "json_text.h"

namespace zylgate {

std::optional<std::string> MqttTopics::Between(const std::string &topic, const std::string &suffix) const {
  // The <= keeps the middle at least one character long and the two compares from overlapping:
  // with base "p/g/" and suffix "/set", "p/g//set" is refused and "p/g/a/set" yields "a".
  if (topic.size() <= base_.size() + suffix.size() || topic.compare(0, base_.size(), base_) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  return topic.substr(base_.size(), topic.size() - base_.size() - suffix.size());
}

std::optional<std::pair<std::string, std::string>> MqttTopics::ParseGateTopic(const std::string &topic,
                                                                             const std::string &suffix) const {
  const auto middle = Between(topic, suffix);
  if (!middle) return std::nullopt;
  // Exactly one slash, neither first nor last: "line1/temp" gives ("line1", "temp"), while
  // "line1/", "/temp" and "a/b/c" are refused.
  const size_t slash = middle->find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == middle->size() ||
      middle->find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  return std::make_pair(middle->substr(0, slash), middle->substr(slash + 1));
}

std::optional<std::string> MqttTopics::ParseLineStatus(const std::string &topic) const {
  auto line = Between(topic, "/status");
  // Between already refuses an empty middle, so only a slash is left to rule out;
  // "p/g/l1/t/status" gives "l1/t" here and is refused.
  if (!line || line->find('/') != std::string::npos) return std::nullopt;
  return line;
}

std::optional<std::string> MqttTopics::ResponseTopicProblem(const std::string &topic, const std::string &result) const {
  // The request's own result topic passes before any other rule, so it is allowed even with no
  // reply prefix.
  if (topic == result) return std::nullopt;
  if (topic.empty()) return "is empty";
  if (topic.find_first_of("+#") != std::string::npos) return "holds a wildcard";
  // base_ always ends in '/' from the constructor, so dropping one character gives the tree's top
  // level, e.g. "p/g" from "p/g/".
  const std::string tree = base_.substr(0, base_.size() - 1);
  if (topic == tree || IsTopicBelow(topic, tree)) return "lies inside this gateway's topics " + base_ + "#";
  if (topic == kSparkplugNamespace || IsTopicBelow(topic, kSparkplugNamespace))
    return std::string("lies in the Sparkplug B namespace ") + kSparkplugNamespace + "/#";
  // Reached only for a topic that is neither the result topic nor in a reserved tree.
  if (replies_.empty()) return "is not the request's result topic " + result + ", and no reply_prefix allows others";
  if (!IsTopicBelow(topic, replies_)) return "lies outside reply_prefix " + replies_ + "/#";
  return std::nullopt;
}

std::string SamplePayload(const Sample &sample, const std::string &unit) {
  nlohmann::json payload{
      {"value", sample.value}, {"time", IsoTime(sample.timeMs)}, {"result", sample.result}, {"quality", sample.quality}};
  // unit and raw are added only when there is something to carry, so a gate without a unit or a
  // raw count has neither key.
  if (!unit.empty()) payload["unit"] = unit;
  if (!sample.raw.is_null()) payload["raw"] = sample.raw;
  return payload.dump();
}

std::string MetaPayload(const GateSnapshot &gate, bool writesOn) {
  nlohmann::json payload{
      {"type", KindName(gate.kind)}, {"block", gate.block}, {"writable", writesOn && gate.writable}};
  // update merges MetaJson's keys into the object, replacing any key of the same name already
  // there.
  payload.update(MetaJson(gate.meta));
  return payload.dump();
}

std::optional<nlohmann::json> SetValue(const std::string &payload, GateKind kind, std::string *error) {
  std::string duplicate;
  // A key given twice is refused before anything else, whatever the rest of the payload holds.
  nlohmann::json value = ParseClientJson(payload, &duplicate);
  if (!duplicate.empty()) {
    *error = "the payload gives the key \"" + duplicate + "\" twice";
    return std::nullopt;
  }
  // A discarded value is one the parser did not accept; such a payload falls through to plain text
  // below.
  if (!value.is_discarded() && value.is_object()) {
    if (value.size() == 1 && value.contains("value")) return value["value"];
    *error = "a JSON object must be {\"value\": ...} alone";
    return std::nullopt;
  }
  // For a string gate only a quoted JSON string is taken as parsed. The payload 100 parses as a
  // number, so it falls through and writes the text 100.
  if (!value.is_discarded() && (kind != GateKind::String || value.is_string())) return value;
  // Plain text, without the line end a shell's echo adds.
  std::string text = payload;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Line ends are stripped from the end only; a payload of nothing but line ends gives an empty
  // text.
  return nlohmann::json(text);
}

}  // namespace zylgate
