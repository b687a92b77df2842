// The Sparkplug B edge node's pure parts: topics, the message counter, the
// metrics of each line, and the payloads of births, data and commands, read
// back through the generated decoder. The service test decodes them again
// with an implementation nobody here wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sparkplug_messages.h"
#include "sparkplug_payload.pb.h"

namespace zylgate {
namespace {

using PbMetric = sparkplug::Payload::Metric;

// Parses the bytes with the generated decoder. A parse failure only marks the test failed:
// whatever was filled in is still returned, so the checks that follow report on it.
sparkplug::Payload Decoded(const std::string &bytes) {
  sparkplug::Payload payload;
  EXPECT_TRUE(payload.ParseFromString(bytes));
  return payload;
}

// Every gate built here has quality "good" and the same lastPoll of 1700000000123 ms, which the
// birth test expects back as each metric's timestamp. A block stays 0 unless given, as for the
// three-member temps gate.
GateSnapshot Gate(const char *name, const char *line, GateKind kind, nlohmann::json value, uint32_t block = 0) {
  GateSnapshot gate;
  gate.name = name;
  gate.line = line;
  gate.kind = kind;
  gate.block = block;
  gate.value = std::move(value);
  gate.quality = "good";
  gate.lastPoll = SystemClock::time_point(std::chrono::milliseconds(1700000000123));
  return gate;
}

// Two lines, every kind of gate, a block of three and a gate between lines.
std::vector<GateSnapshot> Plant() {
  // The order here is what the catalog test expects back: lines in order of first appearance
  // (kiln, then dryer) and each line's gates in this order, with the block expanded into temps/0
  // to temps/2.
  return {Gate("pv", "kiln", GateKind::Float, 25.5),
          Gate("word", "kiln", GateKind::Int16, 65535),
          Gate("count", "dryer", GateKind::Int32, 4294967295LL),
          Gate("bit", "kiln", GateKind::Digital, 1),
          Gate("label", "kiln", GateKind::String, "Zone °1"),
          Gate("temps", "dryer", GateKind::Float, nlohmann::json::array({1.5, 2.5, 3.5}), 3)};
}

// Looks for the first property named "Quality" and compares its value, read back as signed, with
// the code. A metric without that property gives false.
bool HasQuality(const PbMetric &metric, int32_t code) {
  const auto &properties = metric.properties();
  for (int index = 0; index < properties.keys_size(); ++index)
    if (properties.keys(index) == "Quality") return static_cast<int32_t>(properties.values(index).int_value()) == code;
  return false;
}

// A node command (NCMD) gives an empty target, and a device command (DCMD) gives its one device.
// Any other case gives no target: an empty or two-part device, another node id or one with a
// suffix, a message type other than a command, or another group.
TEST(SparkplugTopics, NamesEachMessageAndTakesOnlyThisNodesCommands) {
  const SparkplugTopics topics("plant7", "gw1");
  EXPECT_EQ(topics.Node("NBIRTH"), "spBv1.0/plant7/NBIRTH/gw1");
  EXPECT_EQ(topics.Device("DDATA", "kiln"), "spBv1.0/plant7/DDATA/gw1/kiln");
  EXPECT_EQ(SparkplugTopics::State("scada"), "spBv1.0/STATE/scada");
  EXPECT_EQ(topics.DeviceCommands(), "spBv1.0/plant7/DCMD/gw1/+");
  const std::pair<const char *, std::optional<std::string>> cases[] = {
      {"spBv1.0/plant7/NCMD/gw1", ""},
      {"spBv1.0/plant7/DCMD/gw1/kiln", "kiln"},
      {"spBv1.0/plant7/DCMD/gw1/", std::nullopt},
      {"spBv1.0/plant7/DCMD/gw1/kiln/x", std::nullopt},
      {"spBv1.0/plant7/DCMD/gw2/kiln", std::nullopt},
      {"spBv1.0/plant7/NCMD/gw1x", std::nullopt},
      {"spBv1.0/plant7/DDATA/gw1/kiln", std::nullopt},
      {"spBv1.0/plant8/NCMD/gw1", std::nullopt}};
  for (const auto &[topic, target] : cases) EXPECT_EQ(topics.ParseCommand(topic), target) << topic;
}

// The counter yields 0 to 255 and then 0 again. Reset starts it over at 0 from wherever it stands,
// here after it has already yielded 0 and then 1.
TEST(SparkplugSeq, StartsAtZeroAndWrapsAfter255) {
  SparkplugSeq seq;
  for (uint64_t expected = 0; expected < 256; ++expected) ASSERT_EQ(seq.Next(), expected);
  EXPECT_EQ(seq.Next(), 0u);
  seq.Next();
  seq.Reset();
  EXPECT_EQ(seq.Next(), 0u);
}

// The aliases go into one set across both lines, so the test requires them to be unique over the
// whole catalog, not only within a line, and never 0.
TEST(SparkplugCatalog, GivesEveryGateAndBlockMemberAUniqueAliasOnItsLine) {
  const SparkplugCatalog catalog(Plant());
  EXPECT_EQ(catalog.Devices(), (std::vector<std::string>{"kiln", "dryer"}));
  std::vector<std::string> names;
  std::set<uint64_t> aliases;
  for (const std::string &device : catalog.Devices())
    for (const auto &metric : catalog.MetricsOf(device)) {
      names.push_back(device + ":" + metric.name);
      EXPECT_NE(metric.alias, 0u);
      EXPECT_TRUE(aliases.insert(metric.alias).second) << metric.name;
    }
  EXPECT_EQ(names, (std::vector<std::string>{"kiln:pv", "kiln:word", "kiln:bit", "kiln:label", "dryer:count",
                                             "dryer:temps/0", "dryer:temps/1", "dryer:temps/2"}));
  EXPECT_EQ(catalog.MetricsOfGate("temps").size(), 3u);
  EXPECT_TRUE(catalog.MetricsOfGate("gone").empty());
  const auto *word = catalog.Find("kiln", "word", std::nullopt);
  ASSERT_NE(word, nullptr);
  // With an empty name, Find goes by alias and must reach the very entry found by name. An alias
  // from kiln is not found on dryer.
  EXPECT_EQ(catalog.Find("kiln", "", word->alias), word);
  EXPECT_EQ(catalog.Find("dryer", "word", std::nullopt), nullptr);  // another line's gate
  EXPECT_EQ(catalog.Find("dryer", "", word->alias), nullptr);
}

// The birth for one line holds only that line's gates, with the seq passed in. With default
// metadata the Int16 gate's 65535 is typed UInt16.
TEST(SparkplugPayloads, BirthDescribesEveryGateWithItsTypeAndValue) {
  const std::vector<GateSnapshot> gates = Plant();
  const SparkplugCatalog catalog(gates);
  const sparkplug::Payload kiln = Decoded(DeviceBirth(catalog, "kiln", gates, 7, 1700000009000));
  EXPECT_EQ(kiln.seq(), 7u);
  ASSERT_EQ(kiln.metrics_size(), 4);
  struct Expected {
    const char *name;
    SparkplugType type;
  };
  const Expected expected[] = {{"pv", SparkplugType::Float},
                               {"word", SparkplugType::UInt16},
                               {"bit", SparkplugType::Boolean},
                               {"label", SparkplugType::String}};
  for (int index = 0; index < 4; ++index) {
    const PbMetric &metric = kiln.metrics(index);
    EXPECT_EQ(metric.name(), expected[index].name);
    EXPECT_EQ(metric.datatype(), static_cast<uint32_t>(expected[index].type)) << metric.name();
    // The timestamp comes from the gate's lastPoll, not from the birth time 1700000009000.
    EXPECT_EQ(metric.timestamp(), 1700000000123u);
    EXPECT_FALSE(metric.is_null());
  }
  EXPECT_FLOAT_EQ(kiln.metrics(0).float_value(), 25.5f);
  EXPECT_EQ(kiln.metrics(1).int_value(), 65535u);
  EXPECT_TRUE(kiln.metrics(2).boolean_value());
  EXPECT_EQ(kiln.metrics(3).string_value(), "Zone °1");

  // Dryer's four metrics are count followed by the three block members. So metrics(3) is temps/2,
  // holding 3.5, the third array element. The Int32 gate's 4294967295 travels as UInt32 in
  // long_value.
  const sparkplug::Payload dryer = Decoded(DeviceBirth(catalog, "dryer", gates, 8, 1700000009000));
  ASSERT_EQ(dryer.metrics_size(), 4);
  EXPECT_EQ(dryer.metrics(0).datatype(), static_cast<uint32_t>(SparkplugType::UInt32));
  EXPECT_EQ(dryer.metrics(0).long_value(), 4294967295u);
  EXPECT_EQ(dryer.metrics(3).name(), "temps/2");
  EXPECT_FLOAT_EQ(dryer.metrics(3).float_value(), 3.5f);
}

// Takes the gate by value and returns it with only sign and scale changed.
GateSnapshot WithMeta(GateSnapshot gate, bool isSigned, double scale) {
  gate.meta.isSigned = isSigned;
  gate.meta.scale = scale;
  return gate;
}

// The metric's type follows the gate's metadata: a signed word is signed, a
// scaled integer gate carries its engineering value.
TEST(SparkplugPayloads, AnIntegerGatesTypeFollowsItsSignAndScale) {
  // With a scale of 1 the sign alone picks the integer type. Any other scale turns an integer gate
  // into Double carrying the engineering value, such as 23.7 or -1.5. A Float gate stays Float
  // even with scale 10.
  struct Case {
    GateSnapshot gate;
    SparkplugType type;
  };
  const Case cases[] = {
      {WithMeta(Gate("w", "l", GateKind::Int16, 65535), false, 1), SparkplugType::UInt16},
      {WithMeta(Gate("w", "l", GateKind::Int16, -12), true, 1), SparkplugType::Int16},
      {WithMeta(Gate("w", "l", GateKind::Int32, -70000), true, 1), SparkplugType::Int32},
      {WithMeta(Gate("w", "l", GateKind::Int32, 4294967295LL), false, 1), SparkplugType::UInt32},
      {WithMeta(Gate("w", "l", GateKind::Int16, 23.7), false, 0.1), SparkplugType::Double},
      {WithMeta(Gate("w", "l", GateKind::Int32, -1.5), true, 0.1), SparkplugType::Double},
      {WithMeta(Gate("w", "l", GateKind::Float, 237.0), false, 10), SparkplugType::Float},
  };
  for (const Case &c : cases) {
    const std::vector<GateSnapshot> gates = {c.gate};
    // Each case becomes a one-gate catalog on line "l", with seq 1 and time 0; only its single
    // metric is read.
    const PbMetric metric = Decoded(DeviceBirth(SparkplugCatalog(gates), "l", gates, 1, 0)).metrics(0);
    EXPECT_EQ(metric.datatype(), static_cast<uint32_t>(c.type)) << c.gate.value;
    // int_value is unsigned on the wire, so casting it to int32_t must give back -12 and -70000.
    // Double is compared as the value given. The unsigned and Float cases check only the type.
    switch (c.type) {
      case SparkplugType::Int16:
      case SparkplugType::Int32:
        EXPECT_EQ(static_cast<int32_t>(metric.int_value()), c.gate.value.get<int64_t>());
        break;
      case SparkplugType::Double: EXPECT_DOUBLE_EQ(metric.double_value(), c.gate.value.get<double>()); break;
      default: break;
    }
  }
}

// Properties come in the order engUnit, description, engLow, engHigh. Text is typed String and
// limits Double. A gate carries only the properties it sets, and a gate with no metadata carries
// none.
TEST(SparkplugPayloads, BirthCarriesTheGatesUnitDescriptionAndLimitsAsProperties) {
  GateSnapshot sp = Gate("sp", "kiln", GateKind::Float, 40.0);
  sp.meta.unit = "°C";
  sp.meta.description = "zone 1 set point";
  sp.meta.min = -10.0;
  sp.meta.max = 600.0;
  GateSnapshot high = Gate("high", "kiln", GateKind::Float, 1.0);
  high.meta.max = 5.0;
  const std::vector<GateSnapshot> gates = {sp, high, Gate("pv", "kiln", GateKind::Float, 25.5)};
  const SparkplugCatalog catalog(gates);
  const sparkplug::Payload birth = Decoded(DeviceBirth(catalog, "kiln", gates, 1, 0));
  const auto keys = [&](int index) {
    std::vector<std::string> out;
    for (const auto &key : birth.metrics(index).properties().keys()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(0), (std::vector<std::string>{"engUnit", "description", "engLow", "engHigh"}));
  const auto &values = birth.metrics(0).properties().values();
  EXPECT_EQ(values[0].type(), static_cast<uint32_t>(SparkplugType::String));
  EXPECT_EQ(values[0].string_value(), "°C");
  EXPECT_EQ(values[1].string_value(), "zone 1 set point");
  EXPECT_EQ(values[2].type(), static_cast<uint32_t>(SparkplugType::Double));
  EXPECT_EQ(values[2].double_value(), -10.0);
  EXPECT_EQ(values[3].double_value(), 600.0);
  EXPECT_EQ(keys(1), (std::vector<std::string>{"engHigh"})) << "only what the gate sets";
  EXPECT_TRUE(keys(2).empty());

  // A Sample is gate, time in ms, value, result and quality. DeviceData takes pairs of a sample
  // and its historical flag, then seq and time.
  const Sample sample{"sp", 1700000000500, 41.0, 2, "good"};
  EXPECT_EQ(Decoded(DeviceData(catalog, {{&sample, false}}, 2, 0)).metrics(0).properties().keys_size(), 0)
      << "data repeats no metadata";
}

// Each quality is paired with the Quality code the test expects. Even where a value is present, as
// with stale 25.5, the metric is sent as null with no value set and carries only the code. This
// holds in both the birth and the data.
TEST(SparkplugPayloads, AValueNotGoodIsNeverSentAsAValue) {
  struct Case {
    const char *quality;
    nlohmann::json value;
    int32_t code;
  };
  const Case cases[] = {{"stale", 25.5, 68}, {"no_answer", 25.5, 24}, {"bad", nullptr, 0}, {"unknown", nullptr, 0}};
  for (const Case &c : cases) {
    std::vector<GateSnapshot> gates = {Gate("pv", "kiln", GateKind::Float, c.value)};
    gates[0].quality = c.quality;
    const SparkplugCatalog catalog(gates);
    const PbMetric birth = Decoded(DeviceBirth(catalog, "kiln", gates, 1, 0)).metrics(0);
    EXPECT_TRUE(birth.is_null()) << c.quality;
    EXPECT_EQ(birth.value_case(), PbMetric::VALUE_NOT_SET) << c.quality;
    EXPECT_TRUE(HasQuality(birth, c.code)) << c.quality;

    const Sample sample{"pv", 1700000000500, c.value, 2, c.quality};
    const PbMetric data = Decoded(DeviceData(catalog, {{&sample, false}}, 2, 0)).metrics(0);
    EXPECT_TRUE(data.is_null()) << c.quality;
    EXPECT_TRUE(HasQuality(data, c.code)) << c.quality;
  }
}

// Samples come out in the order given, and a block sample adds one metric per member. So these
// three samples give five metrics: word, temps/0, temps/1, temps/2, word. Each metric is named by
// alias alone and carries its sample's time. The payload carries the seq and time passed in.
TEST(SparkplugPayloads, DataCarriesSamplesInOrderByAliasWithTheirTimesAndHistory) {
  const std::vector<GateSnapshot> gates = Plant();
  const SparkplugCatalog catalog(gates);
  const std::vector<Sample> samples = {{"word", 1000, 7, 0, "good"},
                                       {"temps", 1001, nlohmann::json::array({4.0, 5.0, 6.0}), 0, "good"},
                                       {"word", 1002, 8, 0, "good"}};
  const sparkplug::Payload data =
      Decoded(DeviceData(catalog, {{&samples[0], true}, {&samples[1], true}, {&samples[2], false}}, 255, 5000));
  EXPECT_EQ(data.seq(), 255u);
  EXPECT_EQ(data.timestamp(), 5000u);
  ASSERT_EQ(data.metrics_size(), 5);
  const uint64_t word = catalog.Find("kiln", "word", std::nullopt)->alias;
  const uint64_t temps1 = catalog.Find("dryer", "temps/1", std::nullopt)->alias;
  EXPECT_EQ(data.metrics(0).alias(), word);
  EXPECT_FALSE(data.metrics(0).has_name());
  EXPECT_EQ(data.metrics(0).int_value(), 7u);
  EXPECT_TRUE(data.metrics(0).is_historical());
  EXPECT_EQ(data.metrics(2).alias(), temps1);
  EXPECT_FLOAT_EQ(data.metrics(2).float_value(), 5.0f);
  EXPECT_EQ(data.metrics(2).timestamp(), 1001u);
  EXPECT_EQ(data.metrics(4).int_value(), 8u);
  EXPECT_EQ(data.metrics(4).timestamp(), 1002u);
  // A sample passed with false leaves the historical field out entirely rather than setting it to
  // false.
  EXPECT_FALSE(data.metrics(4).has_is_historical());
}

// The node birth always has a seq, here 0, and two metrics: bdSeq as Int64 and a rebirth control
// set to false. The death has no seq and only the same bdSeq.
TEST(SparkplugPayloads, NodeBirthAndDeathCarryTheSameBdSeq) {
  const sparkplug::Payload birth = Decoded(NodeBirth(42, 1000));
  EXPECT_TRUE(birth.has_seq());
  EXPECT_EQ(birth.seq(), 0u);
  ASSERT_EQ(birth.metrics_size(), 2);
  EXPECT_EQ(birth.metrics(0).name(), "bdSeq");
  EXPECT_EQ(birth.metrics(0).datatype(), static_cast<uint32_t>(SparkplugType::Int64));
  EXPECT_EQ(birth.metrics(0).long_value(), 42u);
  EXPECT_EQ(birth.metrics(1).name(), "Node Control/Rebirth");
  EXPECT_EQ(birth.metrics(1).datatype(), static_cast<uint32_t>(SparkplugType::Boolean));
  EXPECT_FALSE(birth.metrics(1).boolean_value());
  const sparkplug::Payload death = Decoded(NodeDeath(42, 2000));
  EXPECT_FALSE(death.has_seq());
  ASSERT_EQ(death.metrics_size(), 1);
  EXPECT_EQ(death.metrics(0).long_value(), 42u);
}

TEST(SparkplugCommands, ValuesComeOutByTheirDeclaredType) {
  sparkplug::Payload command;
  auto add = [&](const char *name, SparkplugType type) {
    PbMetric *metric = command.add_metrics();
    metric->set_name(name);
    metric->set_datatype(static_cast<uint32_t>(type));
    return metric;
  };
  add("signed", SparkplugType::Int32)->set_int_value(static_cast<uint32_t>(-5));
  add("word", SparkplugType::UInt16)->set_int_value(65535);
  add("long", SparkplugType::Int64)->set_long_value(static_cast<uint64_t>(-7));
  add("float", SparkplugType::Float)->set_float_value(12.5f);
  add("bit", SparkplugType::Boolean)->set_boolean_value(true);
  add("text", SparkplugType::String)->set_string_value("abc");
  add("none", SparkplugType::Float)->set_is_null(true);
  PbMetric *byAlias = command.add_metrics();
  byAlias->set_alias(9);
  byAlias->set_double_value(0.25);
  std::string bytes, error;
  command.SerializeToString(&bytes);
  const auto parsed = ParseCommands(bytes, &error);
  ASSERT_TRUE(parsed) << error;
  const std::vector<nlohmann::json> values = {-5, 65535, -7, 12.5, true, "abc", nullptr, 0.25};
  ASSERT_EQ(parsed->size(), values.size());
  for (size_t index = 0; index < values.size(); ++index)
    EXPECT_EQ((*parsed)[index].value, values[index]) << (*parsed)[index].name;
  EXPECT_FALSE((*parsed)[0].alias);
  EXPECT_EQ((*parsed)[7].alias, 9u);

  // Bytes that do not parse give no result and a non-empty error.
  EXPECT_FALSE(ParseCommands(std::string("\xff\xff\xff", 3), &error));
  EXPECT_FALSE(error.empty());
}

// Only a JSON object whose online field is a boolean gives an answer. A quoted "true", plain text,
// an empty payload or an array give none.
TEST(SparkplugCommands, HostStateIsOnlineOnlyWhenItSaysSo) {
  const std::pair<const char *, std::optional<bool>> cases[] = {{R"({"online":true,"timestamp":1})", true},
                                                                {R"({"online":false,"timestamp":1})", false},
                                                                {R"({"online":"true"})", std::nullopt},
                                                                {"ONLINE", std::nullopt},
                                                                {"", std::nullopt},
                                                                {"[1]", std::nullopt}};
  for (const auto &[payload, online] : cases) EXPECT_EQ(ParseHostState(payload), online) << payload;
}

}  // namespace
}  // namespace zylgate
