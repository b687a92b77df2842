// What the gateway and an MQTT broker say to each other, apart from the
// connection: the topics, the payload of a sample, and a write request's
// value as a subscriber sends it.
//
//   <prefix>/<gateway>/status               "online" (retained), "offline" (last will; retained)
//   <prefix>/<gateway>/<line>/status        "online" while the line's port is open, else "offline" (retained)
//   <prefix>/<gateway>/<line>/<gate>        {"value", "time", "result", "quality"} (retained); quality
//                                           "stale" when the value is no longer current; "unit" and
//                                           "raw" where the gate has them
//   <prefix>/<gateway>/<line>/<gate>/meta   {"description", "unit", "type", "min", "max", "writable", ...}
//                                           (retained), published at each connection
//   <prefix>/<gateway>/<line>/<gate>/set    a write request
//   <prefix>/<gateway>/<line>/<gate>/result its outcome
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "gate_values.h"
#include "live_state.h"
#include "sample_bus.h"

namespace zylgate {

class MqttTopics {
 public:
  // replyPrefix: the topic levels an MQTT 5 response topic may lie below
  // (MqttConfig::replyPrefix); empty: none but the request's result topic.
  MqttTopics(const std::string &prefix, const std::string &gateway, const std::string &replyPrefix = "")
      : base_(prefix + "/" + gateway + "/"), replies_(replyPrefix) {}

  std::string Status() const { return base_ + "status"; }
  // So no gate may be named "status" where the gateway publishes (config.cpp).
  std::string LineStatus(const std::string &line) const { return base_ + line + "/status"; }
  std::string Gate(const std::string &line, const std::string &gate) const { return base_ + line + "/" + gate; }
  std::string Result(const std::string &line, const std::string &gate) const { return Gate(line, gate) + "/result"; }
  std::string Meta(const std::string &line, const std::string &gate) const { return Gate(line, gate) + "/meta"; }
  // The subscription that takes every gate's write requests.
  std::string SetFilter() const { return base_ + "+/+/set"; }
  // The subscriptions that bring back, at each connection, the retained
  // metadata and line availability this gateway published, with whatever
  // configuration it had then.
  std::string MetaFilter() const { return base_ + "+/+/meta"; }
  std::string LineStatusFilter() const { return base_ + "+/status"; }
  // The line and gate of a write request's topic; nothing for another topic.
  std::optional<std::pair<std::string, std::string>> ParseSet(const std::string &topic) const {
    return ParseGateTopic(topic, "/set");
  }
  // The line and gate of a metadata topic; nothing for another topic.
  std::optional<std::pair<std::string, std::string>> ParseMeta(const std::string &topic) const {
    return ParseGateTopic(topic, "/meta");
  }
  // The line of a line's availability topic; nothing for another topic.
  std::optional<std::string> ParseLineStatus(const std::string &topic) const;
  // Why a write request's MQTT 5 response topic is not taken; nothing when it
  // may be used: the request's own result topic, or a topic below the reply
  // prefix. Anywhere else a result could pose as a gate's value, a gateway's
  // status or a Sparkplug B message; a broker's access list cannot stop that,
  // as the gateway must publish in those trees itself.
  std::optional<std::string> ResponseTopicProblem(const std::string &topic, const std::string &result) const;

 private:
  // What stands between the base and `suffix` (not empty); nothing for a topic
  // that is not BASE...SUFFIX.
  std::optional<std::string> Between(const std::string &topic, const std::string &suffix) const;
  // BASE LINE/GATE SUFFIX: the line and the gate, each one level.
  std::optional<std::pair<std::string, std::string>> ParseGateTopic(const std::string &topic,
                                                                    const std::string &suffix) const;

  std::string base_;
  std::string replies_;
};

// {"value": ..., "time": "2026-12-12T14:43:50.123Z", "result": 0, "quality": "good"}, and
// "unit" (when given) and "raw" (when the sample has it).
std::string SamplePayload(const Sample &sample, const std::string &unit = "");

// A gate's metadata as its meta topic carries it: type, block and writable
// always, the rest (description, unit, min, max, decimals, scaling) where set.
// writable: whether this gateway takes a write of it (writes on, gate writable).
std::string MetaPayload(const GateSnapshot &gate, bool writesOn);

// A write request's value: JSON (a number, true/false, an array for a block, a
// quoted text, or {"value": ...} as the HTTP API takes it), or plain text.
// A string gate takes any payload that is not a quoted JSON text as the text
// itself, so that "100" writes the text 100. Nothing, with a message, for an
// object other than {"value": ...}.
std::optional<nlohmann::json> SetValue(const std::string &payload, GateKind kind, std::string *error);

}  // namespace zylgate
