// What the gateway says as a Sparkplug B edge node, apart from the connection:
// the topics, the births and deaths, the data of stored samples, and the
// commands it takes. Pure: no broker, no thread, no clock (times are given).
//
//   spBv1.0/<group>/NBIRTH/<node>            bdSeq, seq 0, Node Control/Rebirth
//   spBv1.0/<group>/NDEATH/<node>            bdSeq (the connection's last will)
//   spBv1.0/<group>/DBIRTH/<node>/<line>     every gate of the line: name, alias, type, value
//   spBv1.0/<group>/DDATA/<node>/<line>      samples as the store keeps them, by alias
//   spBv1.0/<group>/DDEATH/<node>/<line>     the line is down
//   spBv1.0/<group>/NCMD/<node>              Node Control/Rebirth
//   spBv1.0/<group>/DCMD/<node>/<line>       writes to gates
//   spBv1.0/STATE/<primary host>             {"online": true|false, "timestamp": ...}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_bus.h"
#include "live_state.h"

namespace zylgate {

// Metric types, by their numbers on the wire.
enum class SparkplugType : uint32_t {
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt16 = 6,
  UInt32 = 7,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
};

inline constexpr const char *kRebirthMetric = "Node Control/Rebirth";
inline constexpr const char *kBdSeqMetric = "bdSeq";

class SparkplugTopics {
 public:
  SparkplugTopics(const std::string &group, const std::string &node);

  std::string Node(const char *type) const { return base_ + type + "/" + node_; }
  std::string Device(const char *type, const std::string &device) const { return Node(type) + "/" + device; }
  static std::string State(const std::string &host) { return "spBv1.0/STATE/" + host; }
  // The subscriptions that take every command to this node and its devices.
  std::string NodeCommands() const { return Node("NCMD"); }
  std::string DeviceCommands() const { return Node("DCMD") + "/+"; }
  // A command's target: empty for the node itself, else the device (line).
  // Nothing for any other topic.
  std::optional<std::string> ParseCommand(const std::string &topic) const;

 private:
  std::string base_;  // spBv1.0/<group>/
  std::string node_;
};

// The message counter: 0 for a node's birth, then one up per message, 255
// followed by 0.
class SparkplugSeq {
 public:
  void Reset() { next_ = 0; }
  uint64_t Next() {
    const uint64_t seq = next_;
    next_ = (next_ + 1) % 256;
    return seq;
  }

 private:
  uint64_t next_ = 0;
};

// Each gate's metrics, as the births announce them: one per gate, one per
// member of a composite block ("<gate>/<n>"). Aliases are unique in the node
// and fixed by the configuration's order, so that they stay the same across
// rebirths and restarts of an unchanged configuration.
class SparkplugCatalog {
 public:
  struct Metric {
    std::string name;
    uint64_t alias = 0;
    SparkplugType type = SparkplugType::Float;
    size_t gate = 0;                // in the live state
    std::optional<size_t> member;  // in its block
  };

  explicit SparkplugCatalog(const std::vector<GateSnapshot> &gates);

  // Devices (lines) in the live state's order of their first gate.
  const std::vector<std::string> &Devices() const { return devices_; }
  const std::vector<Metric> &MetricsOf(const std::string &device) const;
  // The metrics of a gate (by name), none for a gate not configured.
  std::vector<const Metric *> MetricsOfGate(const std::string &gate) const;
  // The device (line) of a gate; null for a gate not configured.
  const std::string *DeviceOf(const std::string &gate) const;
  const Metric *Find(const std::string &device, const std::string &name, std::optional<uint64_t> alias) const;

 private:
  std::vector<std::string> devices_;
  std::map<std::string, std::vector<Metric>> metrics_;
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> byGate_;  // gate -> (device, index)
};

SparkplugType TypeOfGate(GateKind kind, const GateMeta &meta);

// A stored sample for a DDATA: historical when it was stored before the
// connection that sends it.
struct SparkplugPoint {
  const Sample *sample;
  bool historical;
};

std::string NodeBirth(uint64_t bdSeq, int64_t nowMs);
std::string NodeDeath(uint64_t bdSeq, int64_t nowMs);
// The device's gates with their values now; `gates` is the live state's list.
std::string DeviceBirth(const SparkplugCatalog &catalog, const std::string &device,
                        const std::vector<GateSnapshot> &gates, uint64_t seq, int64_t nowMs);
std::string DeviceData(const SparkplugCatalog &catalog, const std::vector<SparkplugPoint> &points, uint64_t seq,
                       int64_t nowMs);
std::string DeviceDeath(uint64_t seq, int64_t nowMs);

// One metric of a command: its name or alias and its value as the gateway
// passes values on (a number, a bool, a text; null when it had none).
struct SparkplugCommand {
  std::string name;
  std::optional<uint64_t> alias;
  nlohmann::json value;
};

// The metrics of an NCMD or DCMD; nothing, with a message, for a payload
// that does not decode.
std::optional<std::vector<SparkplugCommand>> ParseCommands(const std::string &payload, std::string *error);

// A primary host's STATE: true online, false offline, nothing when the
// payload says neither.
std::optional<bool> ParseHostState(const std::string &payload);

// A quality as hosts take it (the "Quality" property): 192 good, 68 a value no
// longer current, 24 no answer, 0 bad or never read.
int32_t QualityCode(const std::string &quality);

}  // namespace zylgate
