#include "sparkplug_node.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>

#include "event_log.h"

namespace zylgate {
namespace {

// How long a pass of the thread waits for the broker before it looks at the
// store, the lines and the writes again.
constexpr int kLoopMs = 50;
// At a stop: time to publish what the store still holds, and then the death.
constexpr std::chrono::seconds kDrainWait{5};
constexpr std::chrono::seconds kDeathWait{2};
constexpr std::chrono::seconds kSaveEvery{1};
// A line's death waits for its samples from before it at most this long.
constexpr std::chrono::seconds kDeathDelay{5};
// Refused writes logged one by one, then every thousandth: a host repeating
// a bad command does not fill the log.
constexpr uint64_t kRefusalsLogged = 100;
// Deaths travel at QoS 1 whatever the data's QoS: a host must not miss one.
constexpr int kDeathQos = 1;

// Its port open. A line's thread ends only at a stop, where the node's own
// death covers every line: no line dies of that.
bool LineUp(const std::vector<LineSnapshot> &lines, const std::string &name) {
  for (const LineSnapshot &line : lines)
    if (line.name == name) return line.up;
  return false;
}

std::string ErrorOf(const WriteReply &reply) {
  return reply.body.value("error", "status " + std::to_string(reply.status));
}

}  // namespace

SparkplugNode::SparkplugNode(SparkplugConfig config, bool writes, const LiveState *state, const Store *store,
                             WriteSubmitter submit)
    : config_(std::move(config)),
      topics_(config_.groupId, config_.edgeNodeId),
      writes_(writes),
      state_(state),
      store_(store),
      submit_(std::move(submit)),
      catalog_(state_->Gates()) {
  for (const GateSnapshot &gate : state_->Gates())
    if (gate.block != 0) blockGates_.insert(gate.name);
}

SparkplugNode::~SparkplugNode() { Stop(); }

bool SparkplugNode::Start(const std::string &database, std::string *error) {
  InitBrokerLibrary();
  if (!backlog_.Open(database, kForwarder, error)) return false;
  handed_ = confirmed_ = backlog_.Confirmed();
  confirmedStat_ = confirmed_;
  int rc = MOSQ_ERR_SUCCESS;
  mosquitto *trial = NewBrokerHandle(config_.broker, kWindow, BrokerWill{topics_.Node("NDEATH"), "", kDeathQos, false},
                                     this, &rc);
  if (trial) mosquitto_destroy(trial);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "sparkplug: cannot set up the connection to " + config_.broker.broker + ": " + BrokerErrorText(rc) +
             (config_.broker.tls ? " (ca_file, cert_file and key_file must be readable PEM files)" : "");
    return false;
  }
  LogEvent("sparkplug: edge node " + config_.groupId + "/" + config_.edgeNodeId + " on " + config_.broker.broker +
           " as " + config_.broker.clientId + ", " + std::to_string(catalog_.Devices().size()) + " devices" +
           (config_.primaryHostId.empty() ? "" : ", publishing while primary host " + config_.primaryHostId + " is online"));
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SparkplugNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SparkplugStats SparkplugNode::Stats() const {
  SparkplugStats stats;
  stats.connected = connectedStat_;
  stats.publishing = publishingStat_;
  stats.backlog = std::max<int64_t>(0, store_->LastRow() - confirmedStat_);
  stats.published = published_;
  stats.births = births_;
  stats.bdSeq = bdSeqStat_;
  stats.writes = writesTaken_;
  stats.refused = refused_;
  stats.brokerRefused = brokerRefused_;
  return stats;
}

void SparkplugNode::Run() {
  retryAt_ = SteadyClock::now();
  savedAt_ = retryAt_;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    if (!handle_) {
      if (SteadyClock::now() >= retryAt_) Connect();
      else WaitFor(std::min<SteadyClock::duration>(retryAt_ - SteadyClock::now(), std::chrono::milliseconds(kLoopMs)));
      continue;
    }
    const int rc = mosquitto_loop(handle_, kLoopMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost(BrokerErrorText(rc));
      continue;
    }
    if (!connected_) {
      if (SteadyClock::now() >= connectDeadline_) Lost("no answer within " + SecondsText(kBrokerConnectWait));
      continue;
    }
    if (dying_) {
      Die();
      Lost("the primary host " + config_.primaryHostId + " went offline");
      continue;
    }
    publishingStat_ = Publishing();
    if (Publishing()) {
      if (!born_) Birth();
      FollowLines();
      Forward();
    }
    AnswerWrites(false);
    SaveConfirmed(false);
  }
  Finish();
}

// A new handle, and a new bdSeq, for each connection: its will is the death
// of this connection's birth, and nothing unconfirmed of a lost one is sent
// again behind our back.
void SparkplugNode::Connect() {
  if (anyConnection_) bdSeq_ = (bdSeq_ + 1) % 256;
  anyConnection_ = true;
  bdSeqStat_ = bdSeq_;
  refusal_.clear();
  int rc = MOSQ_ERR_SUCCESS;
  handle_ = NewBrokerHandle(config_.broker, kWindow,
                            BrokerWill{topics_.Node("NDEATH"), NodeDeath(bdSeq_, NowMs()), kDeathQos, false}, this, &rc);
  if (handle_) {
    mosquitto_connect_v5_callback_set(handle_, &SparkplugNode::OnConnect);
    mosquitto_publish_v5_callback_set(handle_, &SparkplugNode::OnPublish);
    mosquitto_message_v5_callback_set(handle_, &SparkplugNode::OnMessage);
  }
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_async(handle_, config_.broker.host.c_str(), config_.broker.port,
                                 static_cast<int>(config_.broker.keepAlive.count()));
  if (rc != MOSQ_ERR_SUCCESS) return Lost(BrokerErrorText(rc));
  connectDeadline_ = SteadyClock::now() + kBrokerConnectWait;
}

void SparkplugNode::Lost(const std::string &reason) {
  const bool wasConnected = connected_;
  const std::string problem =
      refusal_.empty() ? " cannot be reached: " + reason : " refuses the connection: " + refusal_;
  if (handle_) mosquitto_destroy(handle_);
  handle_ = nullptr;
  connected_ = born_ = hostOnline_ = dying_ = false;
  connectedStat_ = publishingStat_ = false;
  inFlight_.clear();
  handed_ = confirmed_;
  retryAt_ = SteadyClock::now() + retry_.Next();
  SaveConfirmed(true);
  const std::string broker = config_.broker.broker;
  if (wasConnected) {
    LogEvent("sparkplug: connection to " + broker + " ended: " + reason + "; samples wait in the store, " +
             retry_.Text("trying again"));
  } else if (!outage_ || problem != outageProblem_) {
    LogEvent("sparkplug: " + broker + problem + "; samples wait in the store, " + retry_.Text("trying again"));
  }
  outage_ = true;
  outageProblem_ = problem;
}

void SparkplugNode::OnConnect(mosquitto *handle, void *self, int rc, int, const mqtt5__property *) {
  auto *node = static_cast<SparkplugNode *>(self);
  if (rc != 0) {
    node->refusal_ = node->config_.broker.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    return;  // the broker closes it; the loop reports that
  }
  const int qos = node->config_.broker.qos;
  mosquitto_subscribe_v5(handle, nullptr, node->topics_.NodeCommands().c_str(), qos, 0, nullptr);
  mosquitto_subscribe_v5(handle, nullptr, node->topics_.DeviceCommands().c_str(), qos, 0, nullptr);
  // Its retained STATE says whether to publish; nothing goes out before it.
  if (!node->config_.primaryHostId.empty())
    mosquitto_subscribe_v5(handle, nullptr, SparkplugTopics::State(node->config_.primaryHostId).c_str(), 1, 0, nullptr);
  node->connected_ = true;
  node->connectedStat_ = true;
  node->born_ = false;
  node->historicalUntil_ = node->store_->LastRow();
  node->retry_.Reset();
  const int64_t waiting = node->historicalUntil_ - node->confirmed_;
  LogEvent("sparkplug: connected to " + node->config_.broker.broker + ", bdSeq " + std::to_string(node->bdSeq_) +
           (waiting > 0 ? "; " + std::to_string(waiting) + " samples stored meanwhile follow the births as historical"
                        : ""));
  node->outage_ = false;
}

bool SparkplugNode::Publish(const std::string &topic, const std::string &payload, int qos, int *mid) {
  return mosquitto_publish_v5(handle_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                              false, nullptr) == MOSQ_ERR_SUCCESS;
}

// The node's birth (seq 0), then each line's whose port is open.
void SparkplugNode::Birth() {
  const int64_t now = NowMs();
  seq_.Reset();
  if (!Publish(topics_.Node("NBIRTH"), NodeBirth(bdSeq_, now), config_.broker.qos)) return;
  seq_.Next();
  born_ = true;
  ++births_;
  const std::vector<GateSnapshot> gates = state_->Gates();
  const std::vector<LineSnapshot> lines = state_->Lines();
  deviceBorn_.clear();
  deathsDue_.clear();
  for (const std::string &device : catalog_.Devices()) {
    deviceBorn_[device] = LineUp(lines, device) &&
                          Publish(topics_.Device("DBIRTH", device),
                                  DeviceBirth(catalog_, device, gates, seq_.Next(), now), config_.broker.qos);
  }
}

// A line whose port closed dies, once what it read before is out: the store
// has committed a batch begun after the loss (or kDeathDelay has passed, for
// a store that has nothing more to write) and all of it was handed on. One
// that opened again is born anew with its values now.
void SparkplugNode::FollowLines() {
  const std::vector<LineSnapshot> lines = state_->Lines();
  std::vector<GateSnapshot> gates;
  for (const std::string &device : catalog_.Devices()) {
    const bool up = LineUp(lines, device);
    bool &born = deviceBorn_[device];
    if (up || !born) deathsDue_.erase(device);
    if (born && !up && DeathDue(device)) {
      born = !Publish(topics_.Device("DDEATH", device), DeviceDeath(seq_.Next(), NowMs()), kDeathQos);
      deathsDue_.erase(device);
    }
    if (born || !up) continue;
    if (gates.empty()) gates = state_->Gates();
    born = Publish(topics_.Device("DBIRTH", device), DeviceBirth(catalog_, device, gates, seq_.Next(), NowMs()),
                   config_.broker.qos);
  }
}

bool SparkplugNode::DeathDue(const std::string &device) {
  auto [due, added] = deathsDue_.try_emplace(device, PendingDeath{store_->Stats().batches, SteadyClock::now(), std::nullopt});
  if (added) return false;
  if (!due->second.row && (store_->Stats().batches >= due->second.batches + 2 || SteadyClock::now() - due->second.since >= kDeathDelay))
    due->second.row = store_->LastRow();
  return due->second.row && handed_ >= *due->second.row;
}

// One DDATA per line of the samples read in this pass, in the order stored.
// Samples of a line that is dead now are not sent: its death told the host
// that its values are not current, and its birth will give them anew.
void SparkplugNode::Forward() {
  if (store_->LastRow() <= handed_ || inFlight_.size() >= kWindow) return;
  std::vector<StoredSample> samples;
  std::string error;
  if (!backlog_.After(handed_, kWindow - inFlight_.size(), blockGates_, &samples, &error)) {
    LogEvent("sparkplug: cannot read the store: " + error);
    return;
  }
  if (samples.empty()) return;
  std::vector<std::pair<std::string, std::vector<SparkplugPoint>>> byDevice;
  int64_t last = handed_;
  for (const StoredSample &stored : samples) {
    if (stored.row > last + 1)
      LogEvent("sparkplug: " + std::to_string(stored.row - last - 1) +
               " samples were pruned by retention_days before the broker could take them");
    last = stored.row;
    const std::string *device = catalog_.DeviceOf(stored.sample.gate);
    if (!device) {
      if (unknownGates_.insert(stored.sample.gate).second)
        LogEvent("sparkplug: samples of gate '" + stored.sample.gate + "', no longer configured, are not published");
      continue;
    }
    if (!deviceBorn_[*device]) continue;
    auto entry = std::find_if(byDevice.begin(), byDevice.end(), [&](const auto &e) { return e.first == *device; });
    if (entry == byDevice.end()) entry = byDevice.emplace(byDevice.end(), *device, std::vector<SparkplugPoint>{});
    entry->second.push_back(SparkplugPoint{&stored.sample, stored.row <= historicalUntil_});
  }
  const int64_t now = NowMs();
  bool any = false;
  for (const auto &[device, points] : byDevice) {
    int mid = 0;
    if (!Publish(topics_.Device("DDATA", device), DeviceData(catalog_, points, seq_.Next(), now), config_.broker.qos,
                 &mid))
      return;  // the connection is going; the loop reports why, and all of it goes again
    inFlight_.push_back(InFlight{mid, last, false});
    published_ += points.size();
    any = true;
  }
  if (!any) inFlight_.push_back(InFlight{-1, last, true});
  handed_ = last;
  Confirm(-1);
}

// A message the broker refuses (not authorised, quota exceeded, ...) is not
// sent again, as the broker would refuse it again: counted, and logged once
// per reason.
void SparkplugNode::OnPublish(mosquitto *, void *self, int mid, int reason, const mqtt5__property *) {
  auto *node = static_cast<SparkplugNode *>(self);
  if (mid == node->deathMid_) node->deathConfirmed_ = true;
  if (reason >= MQTT_RC_UNSPECIFIED) {
    ++node->brokerRefused_;
    if (node->brokerReasons_.insert(reason).second)
      LogEvent(std::string("sparkplug: the broker refused a message: ") + mosquitto_reason_string(reason) +
               " (reason code " + std::to_string(reason) + "); such messages are counted, not sent again");
  }
  node->Confirm(mid);
}

// Every message of a pass carries the pass's last row: the row is confirmed
// once all of them, and all before, are.
void SparkplugNode::Confirm(int mid) {
  for (InFlight &flight : inFlight_)
    if (flight.mid == mid && mid >= 0) flight.confirmed = true;
  while (!inFlight_.empty() && inFlight_.front().confirmed) {
    confirmed_ = inFlight_.front().row;
    inFlight_.pop_front();
  }
  confirmedStat_ = confirmed_;
}

void SparkplugNode::SaveConfirmed(bool now) {
  if (backlog_.Confirmed() == confirmed_ || (!now && SteadyClock::now() - savedAt_ < kSaveEvery)) return;
  savedAt_ = SteadyClock::now();
  backlog_.Confirm(confirmed_);
  std::string error;
  if (!backlog_.Save(&error)) LogEvent("sparkplug: cannot keep the position in the store: " + error);
}

void SparkplugNode::OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mqtt5__property *) {
  static_cast<SparkplugNode *>(self)->TakeCommand(*message);
}

void SparkplugNode::TakeCommand(const mosquitto_message &message) {
  const std::string topic = message.topic ? message.topic : "";
  const size_t length = message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0;
  if (length > kMaxPayload) return Refused("command on " + topic, "larger than 64 KiB");
  const std::string payload(static_cast<const char *>(message.payload), length);
  if (!config_.primaryHostId.empty() && topic == SparkplugTopics::State(config_.primaryHostId))
    return TakeHostState(payload);
  const auto target = topics_.ParseCommand(topic);
  if (!target) return;
  std::string error;
  const auto commands = ParseCommands(payload, &error);
  if (!commands) return Refused("command on " + topic, error);
  for (const SparkplugCommand &command : *commands) {
    if (!target->empty()) {
      Write(*target, command);
    } else if (command.name == kRebirthMetric && command.value == true) {
      LogEvent("sparkplug: rebirth asked for");
      born_ = false;
    } else {
      Refused("node command '" + command.name + "'", "the node takes only " + std::string(kRebirthMetric) + " = true");
    }
  }
}

void SparkplugNode::TakeHostState(const std::string &payload) {
  const std::optional<bool> online = ParseHostState(payload);
  if (!online || *online == hostOnline_) return;
  if (*online) {
    LogEvent("sparkplug: primary host " + config_.primaryHostId + " is online; publishing");
    hostOnline_ = true;
  } else {
    LogEvent("sparkplug: primary host " + config_.primaryHostId +
             " went offline; the node dies and waits for it, samples wait in the store");
    dying_ = true;
  }
}

// Checked as every write is (RefuseGate, RefuseValue, RefuseTicket); its
// outcome shows as the gate's next data, a refusal in the log and the count.
void SparkplugNode::Write(const std::string &device, const SparkplugCommand &command) {
  ++writesTaken_;
  const SparkplugCatalog::Metric *metric = catalog_.Find(device, command.name, command.alias);
  const std::string what =
      "write to " + (metric ? "'" + metric->name + "'" : command.alias ? "alias " + std::to_string(*command.alias)
                                                                       : "'" + command.name + "'") +
      " on line '" + device + "'";
  if (!metric) return Refused(what, "no such metric on this device");
  if (finishing_) return Refused(what, "the gateway is stopping");
  // A block is written whole, and a command's metric is one value.
  if (metric->member) return Refused(what, "a member of a composite block cannot be written on its own");
  const GateSnapshot gate = *state_->Gate(metric->name);
  if (auto refused = RefuseGate(gate, writes_)) return Refused(what, ErrorOf(*refused));
  if (command.value.is_null()) return Refused(what, "the metric carries no value");
  if (auto refused = RefuseValue(gate, command.value)) return Refused(what, ErrorOf(*refused));
  if (pendingWrites_.size() >= kMaxWrites) return Refused(what, "too many writes waiting");
  WriteTicket ticket = submit_(metric->gate, command.value);
  if (auto refused = RefuseTicket(ticket, gate)) return Refused(what, ErrorOf(*refused));
  pendingWrites_.push_back(PendingWrite{std::move(ticket.slot), gate, command.value});
}

void SparkplugNode::Refused(const std::string &what, const std::string &why) {
  const uint64_t count = ++refused_;
  if (count <= kRefusalsLogged || count % 1000 == 0)
    LogEvent("sparkplug: " + what + " refused: " + why + " (" + std::to_string(count) + " refused so far)");
}

// Logs each write its line refused or did not take in time; at a stop
// (`all`), withdraws those still waiting.
void SparkplugNode::AnswerWrites(bool all) {
  for (auto write = pendingWrites_.begin(); write != pendingWrites_.end();) {
    WriteAnswer answer;
    std::optional<WriteReply> reply;
    switch (write->slot->Settle(SteadyClock::now(), &answer)) {
      case WriteSlot::Look::Answered: reply = AnswerReply(write->gate, write->value, answer); break;
      case WriteSlot::Look::Late: reply = LateReply(write->gate); break;
      case WriteSlot::Look::Waiting:
        if (all && write->slot->Withdraw()) reply = WriteError(503, "the gateway stopped before the line carried it");
        break;
    }
    if (!reply && !all) {
      ++write;
      continue;
    }
    if (reply && reply->status != 200)
      Refused("write to '" + write->gate.name + "' on line '" + write->gate.line + "'", ErrorOf(*reply));
    write = pendingWrites_.erase(write);
  }
}

void SparkplugNode::Die() {
  deathConfirmed_ = false;
  deathMid_ = -1;
  if (Publish(topics_.Node("NDEATH"), NodeDeath(bdSeq_, NowMs()), kDeathQos, &deathMid_)) {
    const auto end = SteadyClock::now() + kDeathWait;
    while (SteadyClock::now() < end && !deathConfirmed_)
      if (mosquitto_loop(handle_, kLoopMs, 1) != MOSQ_ERR_SUCCESS) break;
  }
  mosquitto_disconnect_v5(handle_, 0, nullptr);
}

// At a stop, after the store wrote its last samples: publishes them, then the
// node's death, and disconnects.
void SparkplugNode::Finish() {
  finishing_ = true;
  if (connected_) {
    const auto drainEnd = SteadyClock::now() + kDrainWait;
    while (Publishing() && SteadyClock::now() < drainEnd && (confirmed_ < store_->LastRow() || !pendingWrites_.empty())) {
      if (!born_) Birth();
      Forward();
      AnswerWrites(true);
      if (mosquitto_loop(handle_, kLoopMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
    Die();
    const int64_t left = store_->LastRow() - confirmed_;
    LogEvent("sparkplug: node death published, disconnected from " + config_.broker.broker +
             (left > 0 ? "; " + std::to_string(left) + " samples wait in the store for the next start" : ""));
  }
  AnswerWrites(true);
  SaveConfirmed(true);
  if (handle_) mosquitto_destroy(handle_);
  handle_ = nullptr;
  connected_ = false;
  connectedStat_ = publishingStat_ = false;
}

void SparkplugNode::WaitFor(SteadyClock::duration duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stopping_; });
}

}  // namespace zylgate
