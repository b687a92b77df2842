/*
 * Builds the Prometheus text exposition from plain snapshots and counters. RenderMetrics feeds one
 * Writer through the family helpers in a fixed order: lines, gate transactions and qualities,
 * process values when any gate exists, store counters, HTTP, then the MQTT, Sparkplug and Modbus
 * families only when their stats are present. Writer accumulates text in a string stream, and each
 * helper writes a family's HELP and TYPE header before that family's samples, so each family's
 * samples stay together. Every label value goes through Escaped and every sample value through
 * Number; each render starts from a fresh Writer and keeps no state between calls.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace zylgate {
namespace {

// A backslash or double quote gets a leading backslash, and a newline becomes the two characters
// \n, so a"b is written as a\"b; every other character is copied unchanged.
std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The shortest text that reads back as the same number: a bucket's le="0.05"
// must match a query's le="0.05", and Prometheus keeps a label as written.
std::string Number(double value) {
  // Infinities and NaN are spelled as the exposition's own tokens rather than what to_chars would
  // write for them.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  // Without a format or precision, to_chars writes the shortest form that reads back exactly, so
  // 0.05 stays "0.05" and 3.0 becomes "3"; 32 characters hold any double in that form.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

class Writer {
 public:
  // The header goes before the family's samples, and each helper calls it once per metric name per
  // render.
  void Family(const char *name, const char *type, const char *help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // labels: pairs of name and value.
  void Sample(const std::string &name, std::initializer_list<std::pair<const char *, std::string>> labels,
              double value) {
    out_ << name;
    // An empty label list writes the bare name, so Sample("x", {}, 2) gives "x 2"; with labels it
    // gives x{line="a",le="0.05"} 2.
    if (labels.size() != 0) {
      out_ << '{';
      bool first = true;
      for (const auto &[label, text] : labels) {
        out_ << (first ? "" : ",") << label << "=\"" << Escaped(text) << '"';
        first = false;
      }
      out_ << '}';
    }
    out_ << ' ' << Number(value) << '\n';
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

void LineFamilies(Writer *out, const std::vector<LineSnapshot> &lines) {
  out->Family("zylgate_line_up", "gauge", "1 while the line's port is open.");
  for (const auto &line : lines) out->Sample("zylgate_line_up", {{"line", line.name}}, line.up ? 1 : 0);
  out->Family("zylgate_line_thread_alive", "gauge", "1 while the line's thread runs.");
  for (const auto &line : lines) out->Sample("zylgate_line_thread_alive", {{"line", line.name}}, line.threadAlive);
  out->Family("zylgate_line_reopens_total", "counter", "Attempts to reopen the line's port.");
  for (const auto &line : lines) out->Sample("zylgate_line_reopens_total", {{"line", line.name}}, double(line.reopens));
  out->Family("zylgate_line_busy_seconds_total", "counter", "Time spent in driver transactions.");
  for (const auto &line : lines) out->Sample("zylgate_line_busy_seconds_total", {{"line", line.name}}, line.busySeconds);
  out->Family("zylgate_line_busy_ratio", "gauge", "Share of the last 5 s spent in driver transactions.");
  for (const auto &line : lines) out->Sample("zylgate_line_busy_ratio", {{"line", line.name}}, line.busyRatio);
  out->Family("zylgate_line_write_queue_depth", "gauge", "Writes waiting for the line.");
  for (const auto &line : lines)
    out->Sample("zylgate_line_write_queue_depth", {{"line", line.name}}, double(line.writeQueue));
  out->Family("zylgate_transaction_latency_seconds", "histogram", "Duration of the line's transactions.");
  for (const auto &line : lines) {
    // The counts are kept per bucket but written cumulatively, as histogram buckets must be; for
    // example, counts {3,1,2} with kLatencyBuckets {0.01,0.05} give le="0.01" 3, le="0.05" 4 and
    // le="+Inf" 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < line.latencyCounts.size(); ++i) {
      cumulative += line.latencyCounts[i];
      // An index past the end of kLatencyBuckets is labelled +Inf.
      const double le = i < kLatencyBuckets.size() ? kLatencyBuckets[i] : INFINITY;
      out->Sample("zylgate_transaction_latency_seconds_bucket", {{"line", line.name}, {"le", Number(le)}},
                  double(cumulative));
    }
    out->Sample("zylgate_transaction_latency_seconds_sum", {{"line", line.name}}, line.latencySum);
    // The count reuses the last cumulative value, so it equals the total of all bucket counts.
    out->Sample("zylgate_transaction_latency_seconds_count", {{"line", line.name}}, double(cumulative));
  }
  out->Family("zylgate_station_backoff_seconds", "gauge",
              "Probe interval of a station that does not answer; 0 while it is polled at its gates' rates.");
  // Only stations present in stationBackOff get a series, so a line with an empty map writes none.
  for (const auto &line : lines)
    for (const auto &[station, seconds] : line.stationBackOff)
      out->Sample("zylgate_station_backoff_seconds", {{"line", line.name}, {"station", station}}, seconds);
}

// Every quality is given for every line, also at 0, so that an alert on
// stale gates has a series to look at before the first one turns.
void GateFamilies(Writer *out, const std::vector<GateSnapshot> &gates) {
  out->Family("zylgate_transactions_total", "counter", "Transactions per gate by operation and driver result.");
  // Each key is an operation name with the driver's integer result, and the result becomes the
  // label text; only keys present in the map are written.
  for (const auto &gate : gates)
    for (const auto &[key, count] : gate.transactions)
      out->Sample("zylgate_transactions_total",
                  {{"line", gate.line}, {"gate", gate.name}, {"op", key.first}, {"result", std::to_string(key.second)}},
                  double(count));
  static constexpr const char *kQualities[] = {"good", "bad", "no_answer", "stale", "unknown"};
  // With std::map, the lines and qualities come out in alphabetical order, not in the order of
  // kQualities.
  std::map<std::string, std::map<std::string, size_t>> counts;  // line -> quality -> gates
  for (const auto &gate : gates) {
    auto &line = counts[gate.line];
    // The first gate seen on a line seeds all five qualities at 0. For gates on line A with the
    // qualities good, good and stale, this writes good 2, bad 0, no_answer 0, stale 1 and unknown
    // 0. A line with no gates gets no series, and a quality outside the five gets its own series.
    if (line.empty())
      for (const char *quality : kQualities) line[quality] = 0;
    ++line[gate.quality];
  }
  out->Family("zylgate_gates", "gauge",
              "Gates by the quality of their value now; stale: the line is down or the newest good read is too old.");
  for (const auto &[line, qualities] : counts)
    for (const auto &[quality, count] : qualities)
      out->Sample("zylgate_gates", {{"line", line}, {"quality", quality}}, double(count));
}

// A number gate's single value (a bit as 0 or 1); nothing for a text, a
// block, or a gate never read.
std::optional<double> NumberOf(const GateSnapshot &gate) {
  // A block or text gate yields nothing. A boolean maps to 1.0 or 0.0. A null or any other
  // non-number yields nothing, which drops a gate that has never been read.
  if (gate.block != 0 || gate.kind == GateKind::String) return std::nullopt;
  if (gate.value.is_boolean()) return gate.value.get<bool>() ? 1.0 : 0.0;
  if (!gate.value.is_number()) return std::nullopt;
  return gate.value.get<double>();
}

// The process values themselves, so that a gate is charted and alerted on
// from Prometheus alone. A gate never read good has the age +Inf: an alert
// on age > 60 fires for it as for one that stopped.
void ProcessFamilies(Writer *out, const std::vector<GateSnapshot> &gates, SystemClock::time_point now) {
  out->Family("zylgate_gate_value", "gauge",
              "A number gate's value in its engineering unit: the last good one (see zylgate_gate_good).");
  // Only gates for which NumberOf gives a value get a series, and each carries its unit label from
  // meta.unit.
  for (const auto &gate : gates)
    if (const auto value = NumberOf(gate))
      out->Sample("zylgate_gate_value", {{"line", gate.line}, {"gate", gate.name}, {"unit", gate.meta.unit}}, *value);
  out->Family("zylgate_gate_good", "gauge", "1 while the gate's value is good and current, else 0.");
  for (const auto &gate : gates)
    out->Sample("zylgate_gate_good", {{"line", gate.line}, {"gate", gate.name}}, gate.quality == "good" ? 1 : 0);
  out->Family("zylgate_gate_age_seconds", "gauge", "Time since the gate's last good read; +Inf before the first.");
  for (const auto &gate : gates)
    out->Sample("zylgate_gate_age_seconds", {{"line", gate.line}, {"gate", gate.name}},
                gate.lastGood ? std::chrono::duration<double>(now - *gate.lastGood).count() : INFINITY);
}

// Families of one sample without labels.
struct Single {
  const char *name;
  const char *type;
  const char *help;
  double value;
};

// Each Single becomes a family of its own with one unlabelled sample, so a list of seven writes
// seven headers and seven samples.
void Singles(Writer *out, std::initializer_list<Single> singles) {
  for (const Single &single : singles) {
    out->Family(single.name, single.type, single.help);
    out->Sample(single.name, {}, single.value);
  }
}

void HttpFamilies(Writer *out, const HttpStats &http) {
  Singles(out, {{"zylgate_http_connections", "gauge", "HTTP connections open (within the caps).",
                 double(http.connections)}});
  out->Family("zylgate_http_connections_refused_total", "counter", "HTTP connections refused with 503 beyond a cap.");
  // The two refusal counters share one family header and are told apart by the cap label.
  out->Sample("zylgate_http_connections_refused_total", {{"cap", "total"}}, double(http.refusedTotal));
  out->Sample("zylgate_http_connections_refused_total", {{"cap", "client"}}, double(http.refusedClient));
  Singles(out, {
      {"zylgate_http_requests_late_total", "counter",
       "HTTP connections closed for not sending a request whole within the deadline.", double(http.late)},
      {"zylgate_http_write_requests_total", "counter", "Write requests received over HTTP.",
       double(http.writeRequests)},
  });
}

void MqttFamilies(Writer *out, const MqttStats &mqtt) {
  Singles(out, {
      {"zylgate_mqtt_connected", "gauge", "1 while the broker is connected.", mqtt.connected ? 1.0 : 0.0},
      {"zylgate_mqtt_backlog_samples", "gauge", "Samples stored that the broker has not yet confirmed.",
       double(mqtt.backlog)},
      {"zylgate_mqtt_published_total", "counter", "Samples the broker confirmed (with QoS 0: sent).",
       double(mqtt.published)},
      {"zylgate_mqtt_refused_total", "counter", "Samples the broker answered with a failure (MQTT 5): not sent again.",
       double(mqtt.refused)},
      {"zylgate_mqtt_expired_total", "counter", "Samples pruned by retention before the broker took them.",
       double(mqtt.expired)},
      {"zylgate_mqtt_connects_total", "counter", "Connections made to the broker.", double(mqtt.connects)},
      {"zylgate_mqtt_write_requests_total", "counter", "Write requests received over MQTT.", double(mqtt.writes)},
  });
}

void SparkplugFamilies(Writer *out, const SparkplugStats &node) {
  Singles(out, {
      {"zylgate_sparkplug_connected", "gauge", "1 while the Sparkplug B node's broker is connected.",
       node.connected ? 1.0 : 0.0},
      {"zylgate_sparkplug_publishing", "gauge", "1 while connected and the primary host (if any) is online.",
       node.publishing ? 1.0 : 0.0},
      {"zylgate_sparkplug_backlog_samples", "gauge", "Samples stored that the broker has not yet confirmed as data.",
       double(node.backlog)},
      {"zylgate_sparkplug_published_total", "counter", "Samples handed to the broker as Sparkplug B data.",
       double(node.published)},
      {"zylgate_sparkplug_births_total", "counter", "Node births published.", double(node.births)},
      {"zylgate_sparkplug_bdseq", "gauge", "The birth/death sequence number of the connection.", double(node.bdSeq)},
      {"zylgate_sparkplug_writes_total", "counter", "Write metrics received in device commands.", double(node.writes)},
      {"zylgate_sparkplug_refused_total", "counter", "Commands and writes refused or failed.", double(node.refused)},
      {"zylgate_sparkplug_broker_refused_total", "counter",
       "Messages the broker answered with a failure (MQTT 5): not sent again.", double(node.brokerRefused)},
  });
}

void ModbusFamilies(Writer *out, const ModbusStats &modbus) {
  out->Family("zylgate_modbus_requests_total", "counter",
              "Modbus requests answered, by function and exception code (0: a normal response).");
  // Each key is a function code with an exception code (0 for a normal response); only pairs
  // present in the map are written.
  for (const auto &[key, count] : modbus.requests)
    out->Sample("zylgate_modbus_requests_total",
                {{"function", std::to_string(key.first)}, {"exception", std::to_string(key.second)}}, double(count));
  out->Family("zylgate_modbus_connections_closed_total", "counter",
              "Modbus connections the server closed, by why: refused (beyond max_connections_per_client, or "
              "max_connections with none idle), evicted (idle, to make room for a new one), malformed "
              "(a frame that does not add up or does not arrive whole in time), idle.");
  // The four reasons come from a fixed list, so each one has a series even at 0.
  for (const auto &[reason, count] :
       {std::pair<const char *, uint64_t>{"refused", modbus.refused}, {"evicted", modbus.evicted},
        {"malformed", modbus.malformed}, {"idle", modbus.idle}})
    out->Sample("zylgate_modbus_connections_closed_total", {{"reason", reason}}, double(count));
  Singles(out, {
      {"zylgate_modbus_connections", "gauge", "Modbus connections open.", double(modbus.open)},
      {"zylgate_modbus_connections_accepted_total", "counter", "Modbus connections accepted.",
       double(modbus.accepted)},
  });
}

}  // namespace

std::string RenderMetrics(const GatewayStats &stats, const std::vector<LineSnapshot> &lines,
                          const std::vector<GateSnapshot> &gates, SystemClock::time_point now) {
  Writer out;
  LineFamilies(&out, lines);
  GateFamilies(&out, gates);
  // With no gates, the three process families are left out entirely, headers included, while the
  // line and gate-quality families are still written with their headers.
  if (!gates.empty()) ProcessFamilies(&out, gates, now);
  const StoreStats &store = stats.store;
  Singles(&out, {
      {"zylgate_samples_recorded_total", "counter", "Samples the history filters kept.", double(stats.recorded)},
      {"zylgate_samples_stored_total", "counter", "Samples committed to the database.", double(store.stored)},
      {"zylgate_samples_dropped_total", "counter", "Samples lost because the store's queue was full.",
       double(store.dropped)},
      {"zylgate_samples_pruned_total", "counter", "Samples removed by retention.", double(store.pruned)},
      {"zylgate_store_batches_total", "counter", "Transactions committed by the store.", double(store.batches)},
      {"zylgate_store_queue_depth", "gauge", "Samples waiting to be written.", double(store.queueDepth)},
      {"zylgate_store_failing", "gauge", "1 while the last write to the database failed.",
       store.writeFailing ? 1.0 : 0.0},
  });
  HttpFamilies(&out, stats.http);
  // An empty optional writes no family at all, so these families and their headers appear only
  // when their stats are present.
  if (stats.mqtt) MqttFamilies(&out, *stats.mqtt);
  if (stats.sparkplug) SparkplugFamilies(&out, *stats.sparkplug);
  if (stats.modbus) ModbusFamilies(&out, *stats.modbus);
  return out.Text();
}

}  // namespace zylgate
