// What the gateway and an MQTT broker say to each other, apart from the
// connection: the topics, the payload of a sample, and a write request's
// value as a subscriber sends it.
//
//   <prefix>/<gateway>/status               "online" (retained), "offline" (last will; retained)
//   <prefix>/<gateway>/<line>/status        "online" while the line's port is open, else "offline" (retained)
//   <prefix>/<gateway>/<line>/<gate>        {"value", "time", "result", "quality"} (retained); quality
//                                           "stale" when the value is no longer current
//   <prefix>/<gateway>/<line>/<gate>/set    a write request
//   <prefix>/<gateway>/<line>/<gate>/result its outcome
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gate_values.h"
#include "sample_bus.h"

namespace zylgate {

class MqttTopics {
 public:
  MqttTopics(const std::string &prefix, const std::string &gateway) : base_(prefix + "/" + gateway + "/") {}

  std::string Status() const { return base_ + "status"; }
  // So no gate may be named "status" where the gateway publishes (config.cpp).
  std::string LineStatus(const std::string &line) const { return base_ + line + "/status"; }
  std::string Gate(const std::string &line, const std::string &gate) const { return base_ + line + "/" + gate; }
  std::string Result(const std::string &line, const std::string &gate) const { return Gate(line, gate) + "/result"; }
  // The subscription that takes every gate's write requests.
  std::string SetFilter() const { return base_ + "+/+/set"; }
  // The line and gate of a write request's topic; nothing for another topic.
  std::optional<std::pair<std::string, std::string>> ParseSet(const std::string &topic) const;
  // Why a write request's MQTT 5 response topic is not taken: empty, holding
  // a wildcard, or inside this gateway's own topics (where a result would
  // pose as another gate's value or the status); nothing when it may be used.
  // The request's own result topic is taken.
  std::optional<std::string> ResponseTopicProblem(const std::string &topic, const std::string &result) const;

 private:
  std::string base_;
};

// {"value": ..., "time": "2026-12-12T14:43:50.123Z", "result": 0, "quality": "good"}
std::string SamplePayload(const Sample &sample);

// A write request's value: JSON (a number, true/false, an array for a block, a
// quoted text, or {"value": ...} as the HTTP API takes it), or plain text.
// A string gate takes any payload that is not a quoted JSON text as the text
// itself, so that "100" writes the text 100. Nothing, with a message, for an
// object other than {"value": ...}.
std::optional<nlohmann::json> SetValue(const std::string &payload, GateKind kind, std::string *error);

}  // namespace zylgate
