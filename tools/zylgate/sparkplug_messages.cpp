/*
 * Encodes and decodes the gateway's Sparkplug B messages through the protobuf Payload type.
 * SparkplugCatalog numbers each gate, or each member of a block gate, as a metric with an alias
 * under its line's device. The birth and data builders look metrics up there: DeviceBirth names
 * each metric with its alias, type and metadata, while DeviceData sends aliases only. Values pass
 * through SetValue, which sends anything not good as a null metric with a quality property.
 * ParseCommands decodes incoming commands into name, alias and value, for matching through Find.
 */
#include "sparkplug_messages.h"

#include <chrono>

#include "sparkplug_payload.pb.h"

namespace zylgate {
namespace {

using Payload = sparkplug::Payload;
using PbMetric = sparkplug::Payload::Metric;

constexpr const char *kQualityProperty = "Quality";

int64_t MsOf(SystemClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string Encoded(const Payload &payload) {
  std::string bytes;
  payload.SerializeToString(&bytes);
  return bytes;
}

void AddQuality(PbMetric *metric, const std::string &quality) {
  auto *properties = metric->mutable_properties();
  properties->add_keys(kQualityProperty);
  auto *value = properties->add_values();
  value->set_type(static_cast<uint32_t>(SparkplugType::Int32));
  // The quality goes as an Int32 property holding QualityCode's number, stored through the
  // unsigned int field so its bit pattern is kept.
  value->set_int_value(static_cast<uint32_t>(QualityCode(quality)));
}

// A value that is not good goes as no value with its quality: a host that
// reads only values never shows a failed or stale read as current.
void SetValue(PbMetric *metric, SparkplugType type, const nlohmann::json &value, const std::string &quality) {
  metric->set_datatype(static_cast<uint32_t>(type));
  // A null value also counts as not good, so a null with quality good still goes as a null metric.
  if (quality != "good" || value.is_null()) {
    metric->set_is_null(true);
    AddQuality(metric, quality);
    return;
  }
  switch (type) {
    // get<double> also takes JSON integers, so an integer value on a Float metric becomes a float.
    case SparkplugType::Float: metric->set_float_value(static_cast<float>(value.get<double>())); break;
    case SparkplugType::Double: metric->set_double_value(value.get<double>()); break;
    case SparkplugType::Boolean:
      // A boolean metric may come from a JSON boolean or a number; any nonzero number is true.
      metric->set_boolean_value(value.is_boolean() ? value.get<bool>() : value.get<int64_t>() != 0);
      break;
    case SparkplugType::String: metric->set_string_value(value.get<std::string>()); break;
    case SparkplugType::Int16:
    case SparkplugType::Int32:
    // The three narrower integer types share the 32-bit int field; a negative Int16 such as -2
    // goes as its 32-bit two's complement, 4294967294.
    case SparkplugType::UInt16: metric->set_int_value(static_cast<uint32_t>(value.get<int64_t>())); break;
    case SparkplugType::Int64:
    // Int64 and UInt32 share the 64-bit long field, a negative Int64 going as its two's
    // complement.
    case SparkplugType::UInt32: metric->set_long_value(static_cast<uint64_t>(value.get<int64_t>())); break;
  }
}

void AddProperty(PbMetric *metric, const char *key, const std::string &text) {
  auto *properties = metric->mutable_properties();
  properties->add_keys(key);
  auto *value = properties->add_values();
  value->set_type(static_cast<uint32_t>(SparkplugType::String));
  value->set_string_value(text);
}

void AddProperty(PbMetric *metric, const char *key, double number) {
  auto *properties = metric->mutable_properties();
  properties->add_keys(key);
  auto *value = properties->add_values();
  value->set_type(static_cast<uint32_t>(SparkplugType::Double));
  value->set_double_value(number);
}

// A gate's metadata as births describe a metric, under the property names
// hosts commonly read for a unit, a description and a range: engUnit,
// description, engLow and engHigh (engineering units, the write limits).
// Only what the gate sets; never in data, where it would repeat each sample.
void AddMeta(PbMetric *metric, const GateMeta &meta) {
  if (!meta.unit.empty()) AddProperty(metric, "engUnit", meta.unit);
  if (!meta.description.empty()) AddProperty(metric, "description", meta.description);
  // min and max are tested for presence, so a limit of 0 is still sent.
  if (meta.min) AddProperty(metric, "engLow", *meta.min);
  if (meta.max) AddProperty(metric, "engHigh", *meta.max);
}

const nlohmann::json &MemberOf(const nlohmann::json &value, std::optional<size_t> member) {
  static const nlohmann::json kNone;
  if (!member) return value;
  // A whole gate gives its value. A block member gives that element, or a null JSON when the value
  // is not an array or is too short, which SetValue then sends as a null metric.
  return value.is_array() && *member < value.size() ? value[*member] : kNone;
}

void AddNodeMetric(Payload *payload, const char *name, SparkplugType type, uint64_t value, int64_t nowMs) {
  PbMetric *metric = payload->add_metrics();
  metric->set_name(name);
  metric->set_timestamp(static_cast<uint64_t>(nowMs));
  metric->set_datatype(static_cast<uint32_t>(type));
  // Only the boolean and long fields are used, so a node metric is a flag or a 64-bit count such
  // as bdSeq.
  if (type == SparkplugType::Boolean) metric->set_boolean_value(value != 0);
  else metric->set_long_value(value);
}

// The value of a command's metric by its declared type: the small signed
// types travel as their 32-bit two's complement.
nlohmann::json CommandValue(const PbMetric &metric) {
  const uint32_t type = metric.datatype();
  switch (metric.value_case()) {
    case PbMetric::kIntValue:
      // For datatypes 1 to 3, the 32-bit field is read back as int32_t, so 4294967294 returns -2;
      // any other datatype in the int field stays unsigned.
      if (type >= 1 && type <= 3) return static_cast<int32_t>(metric.int_value());
      return metric.int_value();
    case PbMetric::kLongValue:
      // An Int64 is read back signed; other long values stay unsigned.
      if (type == static_cast<uint32_t>(SparkplugType::Int64)) return static_cast<int64_t>(metric.long_value());
      return metric.long_value();
    case PbMetric::kFloatValue: return static_cast<double>(metric.float_value());
    case PbMetric::kDoubleValue: return metric.double_value();
    case PbMetric::kBooleanValue: return metric.boolean_value();
    case PbMetric::kStringValue: return metric.string_value();
    // A metric with no value set, or a value kind not handled here, gives JSON null.
    default: return nullptr;
  }
}

}  // namespace

SparkplugTopics::SparkplugTopics(const std::string &group, const std::string &node)
    : base_("spBv1.0/" + group + "/"), node_(node) {}

std::optional<std::string> SparkplugTopics::ParseCommand(const std::string &topic) const {
  // The node's own command topic gives an empty device name, which tells it apart from any
  // device's.
  if (topic == NodeCommands()) return std::string();
  const std::string devices = Node("DCMD") + "/";
  // A device command is the node's DCMD topic plus "/" and one nonempty level; anything shorter,
  // longer or different gives nothing.
  if (topic.size() <= devices.size() || topic.compare(0, devices.size(), devices) != 0) return std::nullopt;
  std::string device = topic.substr(devices.size());
  if (device.find('/') != std::string::npos) return std::nullopt;
  return device;
}

SparkplugType TypeOfGate(GateKind kind, const GateMeta &meta) {
  // A scaled integer gate's metric is its engineering value (23.7), which no
  // integer type holds; a word is unsigned unless the gate says `signed`.
  const bool integer = kind == GateKind::Int16 || kind == GateKind::Int32;
  if (integer && meta.Scaled()) return SparkplugType::Double;
  switch (kind) {
    case GateKind::Float: return SparkplugType::Float;
    case GateKind::Int16: return meta.isSigned ? SparkplugType::Int16 : SparkplugType::UInt16;
    case GateKind::Int32: return meta.isSigned ? SparkplugType::Int32 : SparkplugType::UInt32;
    case GateKind::Digital: return SparkplugType::Boolean;
    case GateKind::String: return SparkplugType::String;
  }
  // Reached only for a kind outside the names the switch lists.
  return SparkplugType::Float;
}

SparkplugCatalog::SparkplugCatalog(const std::vector<GateSnapshot> &gates) {
  uint64_t alias = 1;  // 0 is left to no metric, so that a forgotten alias never hits one
  for (size_t index = 0; index < gates.size(); ++index) {
    const GateSnapshot &gate = gates[index];
    // Not a structured binding: C++17 lets no lambda capture one (clang refuses it).
    const auto emplaced = metrics_.try_emplace(gate.line);
    // A line seen for the first time becomes a device, so devices_ lists lines in the order their
    // first gate appears.
    if (emplaced.second) devices_.push_back(gate.line);
    std::vector<Metric> &deviceMetrics = emplaced.first->second;
    const SparkplugType type = TypeOfGate(gate.kind, gate.meta);
    auto add = [&](std::string name, std::optional<size_t> member) {
      // The position is taken before emplace_back, so it is the new metric's index. Positions are
      // kept rather than pointers because the device's vector may reallocate as metrics are added.
      byGate_[gate.name].emplace_back(gate.line, deviceMetrics.size());
      Metric &metric = deviceMetrics.emplace_back();
      metric.name = std::move(name);
      metric.alias = alias++;
      metric.type = type;
      metric.gate = index;
      metric.member = member;
    };
    // A gate with block 0 is one metric under its own name, and a block of n gives n metrics named
    // gate/0 up to gate/(n-1). Aliases run on across devices: gate A (block 0) then gate B (block
    // 2) get aliases 1, 2 and 3 for A, B/0 and B/1.
    if (gate.block == 0) add(gate.name, std::nullopt);
    for (size_t member = 0; member < gate.block; ++member) add(gate.name + "/" + std::to_string(member), member);
  }
}

const std::vector<SparkplugCatalog::Metric> &SparkplugCatalog::MetricsOf(const std::string &device) const {
  static const std::vector<Metric> kNone;
  const auto found = metrics_.find(device);
  return found == metrics_.end() ? kNone : found->second;
}

std::vector<const SparkplugCatalog::Metric *> SparkplugCatalog::MetricsOfGate(const std::string &gate) const {
  std::vector<const Metric *> metrics;
  const auto found = byGate_.find(gate);
  if (found == byGate_.end()) return metrics;
  // at() finds the device, since each byGate_ entry was made beside its metric.
  for (const auto &[device, index] : found->second) metrics.push_back(&metrics_.at(device)[index]);
  return metrics;
}

const std::string *SparkplugCatalog::DeviceOf(const std::string &gate) const {
  const auto found = byGate_.find(gate);
  // A byGate_ entry holds at least one element, as the constructor adds one or more for every
  // gate.
  return found == byGate_.end() ? nullptr : &found->second.front().first;
}

const SparkplugCatalog::Metric *SparkplugCatalog::Find(const std::string &device, const std::string &name,
                                                       std::optional<uint64_t> alias) const {
  for (const Metric &metric : MetricsOf(device))
    if (alias ? metric.alias == *alias : metric.name == name) return &metric;
  return nullptr;
}

std::string NodeBirth(uint64_t bdSeq, int64_t nowMs) {
  Payload payload;
  payload.set_timestamp(static_cast<uint64_t>(nowMs));
  // A node birth starts the sequence at 0 and carries bdSeq and the kRebirthMetric flag set false.
  payload.set_seq(0);
  AddNodeMetric(&payload, kBdSeqMetric, SparkplugType::Int64, bdSeq, nowMs);
  AddNodeMetric(&payload, kRebirthMetric, SparkplugType::Boolean, 0, nowMs);
  return Encoded(payload);
}

std::string NodeDeath(uint64_t bdSeq, int64_t nowMs) {
  Payload payload;
  // A node death carries no seq, only bdSeq.
  payload.set_timestamp(static_cast<uint64_t>(nowMs));
  AddNodeMetric(&payload, kBdSeqMetric, SparkplugType::Int64, bdSeq, nowMs);
  return Encoded(payload);
}

std::string DeviceBirth(const SparkplugCatalog &catalog, const std::string &device,
                        const std::vector<GateSnapshot> &gates, uint64_t seq, int64_t nowMs) {
  Payload payload;
  payload.set_timestamp(static_cast<uint64_t>(nowMs));
  payload.set_seq(seq);
  for (const SparkplugCatalog::Metric &entry : catalog.MetricsOf(device)) {
    const GateSnapshot &gate = gates.at(entry.gate);
    PbMetric *metric = payload.add_metrics();
    metric->set_name(entry.name);
    metric->set_alias(entry.alias);
    // A gate never polled is stamped with the birth's own time.
    metric->set_timestamp(static_cast<uint64_t>(gate.lastPoll ? MsOf(*gate.lastPoll) : nowMs));
    // Each metric, whole gate or block member, takes the gate's current value with its catalog
    // type and the gate's quality.
    SetValue(metric, entry.type, MemberOf(gate.value, entry.member), gate.quality);
    AddMeta(metric, gate.meta);
  }
  return Encoded(payload);
}

std::string DeviceData(const SparkplugCatalog &catalog, const std::vector<SparkplugPoint> &points, uint64_t seq,
                       int64_t nowMs) {
  Payload payload;
  payload.set_timestamp(static_cast<uint64_t>(nowMs));
  payload.set_seq(seq);
  for (const SparkplugPoint &point : points) {
    const Sample &sample = *point.sample;
    // One sample may give several metrics, one per block member, each stamped with the sample's
    // own time; a gate not in the catalog adds none.
    for (const SparkplugCatalog::Metric *entry : catalog.MetricsOfGate(sample.gate)) {
      PbMetric *metric = payload.add_metrics();
      metric->set_alias(entry->alias);
      metric->set_timestamp(static_cast<uint64_t>(sample.timeMs));
      // is_historical is set only for points marked so, and left unset otherwise.
      if (point.historical) metric->set_is_historical(true);
      SetValue(metric, entry->type, MemberOf(sample.value, entry->member), sample.quality);
    }
  }
  return Encoded(payload);
}

std::string DeviceDeath(uint64_t seq, int64_t nowMs) {
  Payload payload;
  payload.set_timestamp(static_cast<uint64_t>(nowMs));
  // A device death carries seq but no metrics.
  payload.set_seq(seq);
  return Encoded(payload);
}

std::optional<std::vector<SparkplugCommand>> ParseCommands(const std::string &payload, std::string *error) {
  Payload decoded;
  // Only a failed protobuf decode is an error; metrics with unknown names or aliases are returned
  // as they are, for the caller to match.
  if (!decoded.ParseFromString(payload)) {
    *error = "the payload is no Sparkplug B payload";
    return std::nullopt;
  }
  std::vector<SparkplugCommand> commands;
  for (const PbMetric &metric : decoded.metrics()) {
    SparkplugCommand command;
    command.name = metric.name();
    if (metric.has_alias()) command.alias = metric.alias();
    // A null metric leaves the command's value at its default.
    if (!metric.is_null()) command.value = CommandValue(metric);
    commands.push_back(std::move(command));
  }
  return commands;
}

std::optional<bool> ParseHostState(const std::string &payload) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON, which fails
  // is_object and returns nothing.
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  // Only an object with a boolean "online" counts; "online": 1 gives nothing.
  if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean()) return std::nullopt;
  return state["online"].get<bool>();
}

int32_t QualityCode(const std::string &quality) {
  if (quality == "good") return 192;
  if (quality == "stale") return 68;
  if (quality == "no_answer") return 24;
  // Any other quality text maps to 0.
  return 0;
}

}  // namespace zylgate
