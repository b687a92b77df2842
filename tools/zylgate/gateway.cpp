/*
 * Builds the running service from the configuration and tears it down again. The constructor
 * registers every line and gate in the live state and fills route_ in that same order. Start then
 * opens the store, the optional MQTT and Sparkplug forwarders, the Modbus map and socket, and the
 * HTTP API and server. Only after that does it start the store's writer, one LineWorker per line,
 * the staleness watcher and the listeners. Clients reach a line only through Submit, which uses
 * route_ to turn a live-state gate index into a line and a position on it. RunOnce stands apart:
 * it opens its own links and polls each gate once.
 */
#include "gateway.h"

#include <cstdlib>
#include <iostream>

#include "event_log.h"
#include "metrics.h"
#include "scaled_link.h"

namespace zylgate {
namespace {

// The store writes about once a second; a test that needs many batches (an
// output's message counter around its wrap, say) asks for a shorter interval.
std::chrono::milliseconds StoreBatchInterval() {
  // A missing variable, a non-number (strtol gives 0) or a value of 0 or below keeps the
  // one-second interval. For example, "50" gives 50 ms and "-5" gives 1 s.
  const char *ms = std::getenv("ZYLGATE_TEST_BATCH_MS");
  const long value = ms ? std::strtol(ms, nullptr, 10) : 0;
  return value > 0 ? std::chrono::milliseconds(value) : std::chrono::milliseconds(std::chrono::seconds(1));
}

}  // namespace

// Gates enter the live state line after line, in configuration order. The index AddGate gives a
// gate therefore equals its position in route_ and the id Start computes for it.
Gateway::Gateway(GatewayConfig config, DriverSession *driver) : config_(std::move(config)), driver_(driver) {
  for (size_t line = 0; line < config_.lines.size(); ++line) {
    const LineConfig &lineConfig = config_.lines[line];
    LineSnapshot snapshot;
    snapshot.name = lineConfig.name;
    snapshot.port = lineConfig.port;
    snapshot.settings = lineConfig.settings;
    state_.AddLine(snapshot);
    for (size_t gate = 0; gate < lineConfig.gates.size(); ++gate) {
      const GateConfig &gateConfig = lineConfig.gates[gate];
      GateSnapshot gateSnapshot;
      gateSnapshot.name = gateConfig.name;
      gateSnapshot.line = lineConfig.name;
      gateSnapshot.address = gateConfig.address;
      gateSnapshot.kind = KindOf(gateConfig);
      gateSnapshot.block = gateConfig.block;
      gateSnapshot.writable = gateConfig.writable;
      gateSnapshot.meta = gateConfig.meta;
      gateSnapshot.lineId = line;
      gateSnapshot.staleAfter = StaleAfter(gateConfig, lineConfig);
      gateSnapshot.eightBitLine = EightBitLine(lineConfig);
      state_.AddGate(gateSnapshot);
      // route_[i] holds the line and the position on that line for live-state gate i. Submit
      // relies on this pairing.
      route_.emplace_back(line, gate);
    }
  }
}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string *error) {
  // The store opens first because the forwarders, the HTTP API and the bus subscription below all
  // take its address.
  if (!store_.Open(config_.database, config_.retentionDays, error)) return false;
  // The store is subscribed before any line starts, since the bus takes its sinks only before the
  // lines publish.
  bus_.Subscribe(&store_);
  const WriteSubmitter submit = [this](size_t gate, nlohmann::json value) { return Submit(gate, std::move(value)); };
  if (config_.mqtt) {
    mqtt_ = std::make_unique<MqttClient>(*config_.mqtt, config_.name, config_.writes, &state_, &store_, submit);
    if (!mqtt_->Start(config_.database, error)) return false;
  } else if (!store_.ForgetForwarded(MqttClient::kForwarder, error)) {
    return false;
  }
  if (config_.sparkplug) {
    sparkplug_ = std::make_unique<SparkplugNode>(*config_.sparkplug, config_.writes, &state_, &store_, submit);
    if (!sparkplug_->Start(config_.database, error)) return false;
  } else if (!store_.ForgetForwarded(SparkplugNode::kForwarder, error)) {
    return false;
  }
  if (config_.modbus && !BindModbus(submit, error)) return false;
  // The metrics text is built on each request from fresh counters and snapshots, not once at
  // start.
  const auto metrics = [this] { return RenderMetrics(Stats(), state_.Lines(), state_.Gates()); };
  ApiSettings settings;
  settings.gateway = config_.name;
  settings.writes = config_.writes;
  settings.token = config_.token;
  settings.webRoot = config_.webRoot;
  settings.heartbeatS = static_cast<int64_t>(config_.heartbeat.count());
  // The map's JSON is filled only when the Modbus server was bound. HttpApi takes a null map to
  // mean there is no Modbus server.
  if (modbus_) settings.modbusMap = ModbusMapJson(modbusMap_, config_);
  http_ = std::make_unique<HttpApi>(std::move(settings), &state_, &store_, submit, metrics);
  HttpLimits limits;
  limits.maxConnections = config_.httpMaxConnections;
  limits.maxPerClient = config_.httpMaxConnectionsPerClient;
  limits.maxBody = HttpApi::kMaxBody;
  server_ = std::make_unique<HttpServer>([this](const HttpRequest &request) { return http_->Handle(request); },
                                         HttpApi::TooLarge(), limits);
  // Every return before started_ is set leaves Stop (and the destructor) doing nothing.
  if (!server_->Bind(config_.listenHost, config_.listenPort, error)) return false;
  // The store's writer starts before any line can publish a sample.
  store_.Start(StoreBatchInterval());
  // `first` rebuilds the live-state ids in the constructor's order. For example, lines of 3 and 2
  // gates get ids 0, 1, 2 and 3, 4.
  size_t first = 0;
  for (size_t line = 0; line < config_.lines.size(); ++line) {
    const LineConfig &lineConfig = config_.lines[line];
    std::vector<size_t> ids;
    for (size_t gate = 0; gate < lineConfig.gates.size(); ++gate) ids.push_back(first + gate);
    first += lineConfig.gates.size();
    lines_.push_back(std::make_unique<LineWorker>(line, lineConfig, ids, config_.heartbeat,
                                                  ScaledLinkOf(driver_->MakeLink(lineConfig), lineConfig),
                                                  &state_, &bus_));
    lines_.back()->Start();
  }
  staleThread_ = std::thread([this] { WatchStaleness(); });
  if (modbus_) modbus_->Start();
  // started_ is set before the HTTP server starts. If that start fails, Stop then ends the lines,
  // the watcher and the Modbus server already running.
  started_ = true;
  if (!server_->Start(error)) {
    Stop();
    return false;
  }
  LogEvent("serving http://" + config_.listenHost + ":" + std::to_string(server_->Port()) + "/ (" +
           std::to_string(config_.lines.size()) + " lines, " + std::to_string(route_.size()) + " gates, history in " +
           config_.database + ")");
  return true;
}

bool Gateway::Stop() {
  // Stop runs only once: a second call, or the destructor after an explicit Stop, returns true at
  // once.
  if (!started_) return true;
  started_ = false;
  {
    // The flag is set under the watcher's mutex, so the watcher's wait predicate cannot miss it
    // between its check and its sleep.
    std::lock_guard<std::mutex> lock(staleMutex_);
    staleStop_ = true;
  }
  staleWake_.notify_all();
  if (staleThread_.joinable()) staleThread_.join();
  // The lines first: their waiting writes are answered, and no HTTP or MQTT
  // request is left waiting on one.
  for (auto &line : lines_) line->RequestStop();
  // One deadline is shared by all lines, so the whole wait lasts at most kLineStopGrace (2 s), not
  // 2 s per line.
  const TimePoint deadline = SteadyClock::now() + kLineStopGrace;
  bool allEnded = true;
  for (size_t line = 0; line < lines_.size(); ++line) {
    if (lines_[line]->StopWithin(deadline)) continue;
    allEnded = false;
    const LineConfig &config = config_.lines[line];
    LogEvent("line " + config.name + ": left behind at the stop, still inside the driver (time-out " +
             std::to_string(config.timeoutMs) + " ms); the process ends without waiting for it");
  }
  // The listeners stop only after the lines have answered their waiting writes. The store stops
  // before the forwarders, which take what it stored.
  server_->Stop();
  if (modbus_) modbus_->Stop();
  store_.Stop();
  if (mqtt_) mqtt_->Stop();
  if (sparkplug_) sparkplug_->Stop();
  LogEvent("stopped; " + std::to_string(bus_.Published()) + " samples recorded, " +
           std::to_string(store_.Stats().stored) + " stored in this run");
  return allEnded;
}

bool Gateway::BindModbus(const WriteSubmitter &submit, std::string *error) {
  std::vector<std::string> errors;
  // Only the first error is reported; any others are dropped.
  modbusMap_ = BuildModbusMap(config_, &errors);
  if (!errors.empty()) {
    *error = errors.front();
    return false;
  }
  const ModbusConfig &modbus = *config_.modbus;
  modbus_ = std::make_unique<ModbusServer>(
      modbus, ModbusHandler(&modbusMap_, &state_, submit, config_.writes, modbus.writeWait));
  if (!modbus_->Bind(error)) return false;
  LogEvent("serving modbus " + modbus.listenHost + ":" + std::to_string(modbus_->Port()) + " (" +
           std::to_string(modbusMap_.units.size()) + " units)");
  return true;
}

void Gateway::WatchStaleness() {
  // The mutex is held during each scan and each publish and released only inside wait_for. Stop's
  // lock therefore waits for a scan under way to finish.
  std::unique_lock<std::mutex> lock(staleMutex_);
  while (!staleStop_) {
    state_.TakeNewlyStale(std::chrono::steady_clock::now(), [this](const GateSnapshot &gate) {
      Sample sample;
      sample.gate = gate.name;
      // The sample carries the time of the gate's last poll, converted to milliseconds since the
      // epoch, not the time the staleness was noticed.
      sample.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(gate.lastPoll->time_since_epoch()).count();
      sample.value = gate.value;
      sample.result = gate.result;
      sample.quality = gate.quality;
      sample.raw = gate.raw;
      bus_.Publish(sample);
    });
    // The watcher wakes every kStaleCheck (250 ms), or at once when Stop sets the flag. The
    // predicate ignores spurious wake-ups.
    staleWake_.wait_for(lock, kStaleCheck, [this] { return staleStop_; });
  }
}

GatewayStats Gateway::Stats() const {
  GatewayStats stats;
  stats.recorded = bus_.Published();
  stats.store = store_.Stats();
  // The server's counters are copied first. writeRequests then comes from the API, which is the
  // part that counts POSTs to a write resource.
  if (server_) stats.http = server_->Stats();
  if (http_) stats.http.writeRequests = http_->WriteRequests();
  if (mqtt_) stats.mqtt = mqtt_->Stats();
  if (sparkplug_) stats.sparkplug = sparkplug_->Stats();
  if (modbus_) stats.modbus = modbus_->Stats();
  return stats;
}

WriteTicket Gateway::Submit(size_t gate, nlohmann::json value) {
  // `gate` must be below route_.size(), and lines_ is filled only by Start, so a write can be
  // submitted only after a start.
  const auto [line, index] = route_[gate];
  return lines_[line]->Submit(index, std::move(value));
}

int RunOnce(const GatewayConfig &config, DriverSession *driver) {
  // Each thread fills only its own line's vector, so no lock is needed. The output keeps
  // configuration order, whatever order the threads finish in.
  std::vector<std::vector<nlohmann::json>> results(config.lines.size());
  std::vector<std::thread> threads;
  for (size_t line = 0; line < config.lines.size(); ++line)
    threads.emplace_back([&, line] {
      const LineConfig &lineConfig = config.lines[line];
      std::unique_ptr<LineLink> link = ScaledLinkOf(driver->MakeLink(lineConfig), lineConfig);
      std::string error;
      const bool opened = link->Open(&error);
      for (size_t gate = 0; gate < lineConfig.gates.size(); ++gate) {
        Outcome outcome;
        if (opened) outcome = link->Read(gate);
        else outcome = Outcome::Failed(2, error);
        const GateConfig &gateConfig = lineConfig.gates[gate];
        results[line].push_back(nlohmann::json{{"name", gateConfig.name},
                                               {"line", lineConfig.name},
                                               {"address", gateConfig.address},
                                               {"type", KindName(KindOf(gateConfig))},
                                               {"value", outcome.value},
                                               {"result", outcome.result},
                                               {"quality", QualityOf(outcome.result)},
                                               {"reason", outcome.plain},
                                               {"messages", outcome.messages},
                                               {"latency_ms", outcome.latencyMs}});
      }
    });
  for (auto &thread : threads) thread.join();
  nlohmann::json gates = nlohmann::json::array();
  int exitCode = 0;
  for (const auto &line : results)
    for (const auto &gate : line) {
      // Any non-zero result, whether from a read or from a failed open, makes the exit code 1.
      if (gate["result"] != 0) exitCode = 1;
      gates.push_back(gate);
    }
  std::cout << nlohmann::json{{"gateway", config.name}, {"time", IsoTime(NowMs())}, {"gates", gates}}.dump(2)
            << std::endl;
  return exitCode;
}

}  // namespace zylgate
