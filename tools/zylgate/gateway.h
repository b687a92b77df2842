// The service put together around its hub (the live state, the sample bus
// and store, the write submitter): one LineWorker per line, and the outputs
// (HTTP API, metrics, MQTT), which know the hub and never each other. This is
// the only place that knows them all. And --once, which polls every gate once
// and prints the outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "driver_link.h"
#include "gateway_stats.h"
#include "http_api.h"
#include "http_server.h"
#include "line_worker.h"
#include "modbus_server.h"
#include "live_state.h"
#include "mqtt_client.h"
#include "sample_bus.h"
#include "sparkplug_node.h"
#include "store.h"

namespace zylgate {

class Gateway {
 public:
  Gateway(GatewayConfig config, DriverSession *driver);
  ~Gateway();

  // Opens the store, binds the HTTP address, starts every thread. False
  // with a message; nothing is left running then.
  bool Start(std::string *error);
  // A line's transaction under way gets this long to end at a stop.
  static constexpr std::chrono::seconds kLineStopGrace{2};

  // Stops taking requests, ends the lines after their transaction under
  // way, writes every sample recorded to the store, and publishes them.
  // False when a line's thread was still inside the driver after
  // kLineStopGrace and was left behind: the process must then exit without
  // destroying this gateway, whose parts that thread still uses.
  bool Stop();

  uint16_t HttpPort() const { return server_ ? server_->Port() : 0; }
  uint16_t ModbusPort() const { return modbus_ ? modbus_->Port() : 0; }
  // Where other parts subscribe to the samples the history keeps (an MQTT
  // publisher, say): before Start().
  SampleBus &Samples() { return bus_; }
  const LiveState &State() const { return state_; }
  // Every part's counters, copied out now.
  GatewayStats Stats() const;
  // Hands a write to the gate's line (gate: its index in the live state; the
  // value checked with CheckWriteValue): the way in for every client part.
  WriteTicket Submit(size_t gate, nlohmann::json value);

 private:
  // How often gates are looked at for a value that turned stale without a read.
  static constexpr std::chrono::milliseconds kStaleCheck{250};
  // Publishes a sample of quality "stale" (the value kept, stamped with its
  // newest read's time) for each gate that turned stale: the history shows
  // when values stopped being current, and an MQTT subscriber's retained
  // value no longer says good.
  void WatchStaleness();
  // The register map and the server's socket; started with the lines.
  bool BindModbus(const WriteSubmitter &submit, std::string *error);

  GatewayConfig config_;
  DriverSession *driver_;
  LiveState state_;
  SampleBus bus_;
  Store store_;
  std::vector<std::unique_ptr<LineWorker>> lines_;
  // Per gate of the live state: its line and its index there.
  std::vector<std::pair<size_t, size_t>> route_;
  std::unique_ptr<MqttClient> mqtt_;
  std::unique_ptr<SparkplugNode> sparkplug_;
  std::unique_ptr<HttpApi> http_;
  std::unique_ptr<HttpServer> server_;
  ModbusMap modbusMap_;
  std::unique_ptr<ModbusServer> modbus_;
  std::thread staleThread_;
  std::mutex staleMutex_;
  std::condition_variable staleWake_;
  bool staleStop_ = false;
  bool started_ = false;
};

// Polls every gate once, each line on its own thread, and prints one JSON
// document on standard output. Returns 0 when every read succeeded, 1 when
// any failed.
int RunOnce(const GatewayConfig &config, DriverSession *driver);

}  // namespace zylgate
