// /metrics rendered from hand-built counters and snapshots: each counter under
// its own family, the MQTT families only with a broker, and label values that
// cannot break the text format.
#include "metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>
#include <sstream>
#include <string>

namespace zylgate {
namespace {

// Each sample line of the text: its name with labels -> its value as written.
std::map<std::string, std::string> Samples(const std::string &text) {
  // Keyed by the full name with its label set, so samples of one family with different labels stay
  // apart, and comparing whole maps catches any extra or missing sample.
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Blank lines and comment lines starting with '#' carry no sample.
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    // The value is whatever follows the last space, so a space inside a quoted label value stays
    // part of the key.
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// Every counter gets a different number, so one written under another family's name shows up as a
// wrong value instead of passing by chance; mqtt is left as constructed.
GatewayStats DistinctStats() {
  GatewayStats stats;
  stats.recorded = 11;
  stats.store.stored = 12;
  stats.store.dropped = 13;
  stats.store.pruned = 14;
  stats.store.batches = 15;
  stats.store.queueDepth = 16;
  // A true flag is expected as the sample value 1.
  stats.store.writeFailing = true;
  stats.http.connections = 31;
  stats.http.refusedTotal = 32;
  stats.http.refusedClient = 33;
  stats.http.late = 34;
  stats.http.writeRequests = 35;
  return stats;
}

TEST(RenderMetrics, EachCounterIsShownUnderItsOwnFamily) {
  GatewayStats stats = DistinctStats();
  MqttStats mqtt;
  mqtt.connected = true;
  mqtt.backlog = 21;
  mqtt.published = 22;
  mqtt.expired = 23;
  mqtt.connects = 24;
  mqtt.writes = 25;
  mqtt.refused = 26;
  stats.mqtt = mqtt;
  // No lines and no gates are passed, so only gateway-wide families appear, and the exact map
  // comparison below fails on any sample beyond these.
  const auto samples = Samples(RenderMetrics(stats, {}, {}));
  const std::map<std::string, std::string> expected = {
      {"zylgate_samples_recorded_total", "11"}, {"zylgate_samples_stored_total", "12"},
      {"zylgate_samples_dropped_total", "13"},  {"zylgate_samples_pruned_total", "14"},
      {"zylgate_store_batches_total", "15"},    {"zylgate_store_queue_depth", "16"},
      {"zylgate_store_failing", "1"},           {"zylgate_http_connections", "31"},
      {"zylgate_http_connections_refused_total{cap=\"total\"}", "32"},
      {"zylgate_http_connections_refused_total{cap=\"client\"}", "33"},
      {"zylgate_http_requests_late_total", "34"}, {"zylgate_http_write_requests_total", "35"},
      {"zylgate_mqtt_connected", "1"},
      {"zylgate_mqtt_backlog_samples", "21"},   {"zylgate_mqtt_published_total", "22"},
      {"zylgate_mqtt_expired_total", "23"},     {"zylgate_mqtt_connects_total", "24"},
      {"zylgate_mqtt_write_requests_total", "25"}, {"zylgate_mqtt_refused_total", "26"}};
  EXPECT_EQ(samples, expected);
}

TEST(RenderMetrics, WithoutABrokerThereAreNoMqttFamilies) {
  const std::string text = RenderMetrics(DistinctStats(), {}, {});
  // With mqtt left as DistinctStats builds it, no MQTT family name may occur anywhere in the text,
  // comment lines included.
  EXPECT_EQ(text.find("zylgate_mqtt_"), std::string::npos) << text;
  // The families that do not depend on a broker are still rendered.
  EXPECT_EQ(Samples(text).at("zylgate_samples_stored_total"), "12");
}

TEST(RenderMetrics, LinesAndGatesAreLabelledAndOddNamesEscaped) {
  LineSnapshot line;
  // A quote, a backslash and a newline: in the label each becomes a backslash escape, as the
  // expected label shows.
  line.name = "a\"b\\c\nd";
  line.up = true;
  // Two transactions in the first bucket and one in the last; buckets are cumulative, so
  // le="0.005" reads 2 while le="+Inf" and _count read 2 + 1 = 3.
  line.latencyCounts[0] = 2;
  line.latencyCounts.back() = 1;
  GateSnapshot gate;
  gate.name = "pv";
  gate.line = "north";
  gate.quality = "good";
  // The key is op and result, rendered as the op and result labels after the gate's line and name.
  gate.transactions[{"read", 2}] = 7;
  const auto samples = Samples(RenderMetrics(GatewayStats{}, {line}, {gate}));
  const std::string label = "line=\"a\\\"b\\\\c\\nd\"";
  EXPECT_EQ(samples.at("zylgate_line_up{" + label + "}"), "1");
  EXPECT_EQ(samples.at("zylgate_transaction_latency_seconds_bucket{" + label + ",le=\"0.005\"}"), "2");
  EXPECT_EQ(samples.at("zylgate_transaction_latency_seconds_bucket{" + label + ",le=\"+Inf\"}"), "3");
  EXPECT_EQ(samples.at("zylgate_transaction_latency_seconds_count{" + label + "}"), "3");
  EXPECT_EQ(samples.at("zylgate_transactions_total{line=\"north\",gate=\"pv\",op=\"read\",result=\"2\"}"), "7");
  EXPECT_EQ(samples.at("zylgate_gates{line=\"north\",quality=\"good\"}"), "1");
  // A quality that no gate of the line has still gets a sample of 0.
  EXPECT_EQ(samples.at("zylgate_gates{line=\"north\",quality=\"stale\"}"), "0");
}

// Process values: a number in its unit, a bit as 0/1, nothing for a text, a
// block or a gate never read; good only while good and current; the age of
// the last good read, +Inf before the first.
TEST(RenderMetrics, NumberGatesGiveTheirValueGoodnessAndAge) {
  // The same instant is passed as RenderMetrics' clock, so ages come out exact: lastGood 1500 ms
  // before gives 1.5.
  const auto now = SystemClock::now();
  const auto gate = [&](const char *name, GateKind kind, nlohmann::json value, const char *quality,
                        std::optional<SystemClock::time_point> lastGood) {
    GateSnapshot snapshot;
    snapshot.name = name;
    snapshot.line = "l1";
    snapshot.kind = kind;
    snapshot.value = std::move(value);
    snapshot.quality = quality;
    snapshot.lastGood = lastGood;
    return snapshot;
  };
  std::vector<GateSnapshot> gates = {
      gate("pv", GateKind::Float, 23.5, "good", now - std::chrono::milliseconds(1500)),
      gate("valve", GateKind::Int16, -1.5, "stale", now - std::chrono::seconds(90)),
      gate("run", GateKind::Digital, true, "good", now),
      gate("label", GateKind::String, "Furnace 1", "good", now),
      gate("alarms", GateKind::Int16, nlohmann::json{1, 2}, "good", now),
      gate("new", GateKind::Float, nullptr, "unknown", std::nullopt),
  };
  // Only pv has a unit; the other gates carry an empty unit label rather than none.
  gates[0].meta.unit = "°C";
  // An array value with a block count: like the text and the null, it yields no value sample.
  gates[4].block = 2;
  const auto samples = Samples(RenderMetrics(GatewayStats{}, {}, gates, now));
  // A missing sample reads as "(none)" in the failure message instead of throwing from at().
  const auto at = [&](const std::string &key) { return samples.count(key) ? samples.at(key) : "(none)"; };
  EXPECT_EQ(at("zylgate_gate_value{line=\"l1\",gate=\"pv\",unit=\"°C\"}"), "23.5");
  EXPECT_EQ(at("zylgate_gate_value{line=\"l1\",gate=\"valve\",unit=\"\"}"), "-1.5");
  EXPECT_EQ(at("zylgate_gate_value{line=\"l1\",gate=\"run\",unit=\"\"}"), "1");
  // Checks by prefix over every key, so no value sample exists for these gates whatever its unit
  // label.
  for (const char *none : {"label", "alarms", "new"})
    for (const auto &[key, value] : samples)
      EXPECT_EQ(key.find(std::string("zylgate_gate_value{line=\"l1\",gate=\"") + none), std::string::npos) << key;
  EXPECT_EQ(at("zylgate_gate_good{line=\"l1\",gate=\"pv\"}"), "1");
  // A stale gate is not good even though its value is still shown.
  EXPECT_EQ(at("zylgate_gate_good{line=\"l1\",gate=\"valve\"}"), "0");
  EXPECT_EQ(at("zylgate_gate_age_seconds{line=\"l1\",gate=\"pv\"}"), "1.5");
  EXPECT_EQ(at("zylgate_gate_age_seconds{line=\"l1\",gate=\"valve\"}"), "90");
  // No good read yet, so the age is +Inf.
  EXPECT_EQ(at("zylgate_gate_age_seconds{line=\"l1\",gate=\"new\"}"), "+Inf");
}

}  // namespace
}  // namespace zylgate
