// The gateway's counters as plain values: each part copies its own out
// (Store::Stats, MqttClient::Stats, ...) and the gateway puts them together,
// so that what renders them (metrics) needs none of the parts that count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zylgate {

struct StoreStats {
  uint64_t stored = 0;   // samples committed to the database
  uint64_t dropped = 0;  // lost because the queue was full
  uint64_t pruned = 0;   // removed by retention
  uint64_t batches = 0;  // transactions committed
  size_t queueDepth = 0;
  bool writeFailing = false;  // the last write to the database failed
};

struct HttpStats {
  uint64_t connections = 0;     // open now, within the caps
  uint64_t refusedTotal = 0;    // refused with 503 beyond max_connections
  uint64_t refusedClient = 0;   // refused with 503 beyond max_connections_per_client
  uint64_t late = 0;            // closed for not sending a request whole in time
  uint64_t writeRequests = 0;   // POSTs to a gate's write resource
};

struct MqttStats {
  bool connected = false;
  int64_t backlog = 0;     // samples stored that the broker has not confirmed
  uint64_t published = 0;  // samples the broker confirmed (with QoS 0: sent)
  uint64_t refused = 0;    // samples the broker answered with a failure (MQTT 5)
  uint64_t expired = 0;    // pruned by retention before the broker took them
  uint64_t connects = 0;
  uint64_t writes = 0;     // write requests received
};

struct SparkplugStats {
  bool connected = false;
  bool publishing = false;  // connected, and the primary host (if any) online
  int64_t backlog = 0;      // samples stored that the broker has not confirmed
  uint64_t published = 0;   // samples handed on as data
  uint64_t births = 0;      // node births
  uint64_t bdSeq = 0;       // of the connection now or last
  uint64_t writes = 0;      // write metrics received
  uint64_t refused = 0;     // commands and writes refused or failed
  uint64_t brokerRefused = 0;  // messages the broker answered with a failure (MQTT 5)
};

struct ModbusStats {
  std::map<std::pair<uint8_t, uint8_t>, uint64_t> requests;  // by function and exception (0: none)
  uint64_t open = 0;       // connections now
  uint64_t accepted = 0;
  uint64_t refused = 0;    // beyond max_connections_per_client, or max_connections with none idle: closed at once
  uint64_t evicted = 0;    // idle, closed to make room for a new connection while the server was full
  uint64_t malformed = 0;  // closed for a frame that does not add up, or too slow to arrive
  uint64_t idle = 0;       // closed after the idle time-out
};

struct GatewayStats {
  uint64_t recorded = 0;  // samples the history filters kept
  StoreStats store;
  HttpStats http;
  std::optional<MqttStats> mqtt;  // none when no broker is configured
  std::optional<SparkplugStats> sparkplug;  // none without [sparkplug]
  std::optional<ModbusStats> modbus;  // none without a Modbus server
};

}  // namespace zylgate
