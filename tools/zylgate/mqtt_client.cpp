#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "broker_link.h"
#include "event_log.h"

namespace zylgate {
namespace {

// How long a pass of the thread waits for the broker before it looks at the
// store and the writes again.
constexpr int kLoopMs = 50;
// At a stop: time to publish what the store still holds, and then the "offline".
constexpr std::chrono::seconds kDrainWait{5};
constexpr std::chrono::seconds kOfflineWait{2};
// How often the confirmed row is written to the store.
constexpr std::chrono::seconds kSaveEvery{1};

// A property's binary or text value, freed as libmosquitto wants.
std::optional<std::string> ReadProperty(const mosquitto_property *properties, int identifier) {
  void *value = nullptr;
  uint16_t length = 0;
  char *text = nullptr;
  std::optional<std::string> read;
  if (identifier == MQTT_PROP_CORRELATION_DATA) {
    if (mosquitto_property_read_binary(properties, identifier, &value, &length, false))
      read = std::string(static_cast<const char *>(value), length);
  } else if (mosquitto_property_read_string(properties, identifier, &text, false)) {
    read = std::string(text);
  }
  std::free(value);
  std::free(text);
  return read;
}

}  // namespace

struct MqttClient::Session {
  mosquitto *handle = nullptr;
  ~Session() {
    if (handle) mosquitto_destroy(handle);
  }
};

MqttClient::MqttClient(MqttConfig config, std::string gateway, bool writes, const LiveState *state,
                       const Store *store, WriteSubmitter submit, const Clock &clock)
    : config_(std::move(config)),
      broker_(config_.broker),
      topics_(config_.topicPrefix, gateway, config_.replyPrefix),
      writes_(writes),
      state_(state),
      store_(store),
      submit_(std::move(submit)),
      clock_(&clock) {
  const std::vector<GateSnapshot> gates = state_->Gates();
  for (size_t index = 0; index < gates.size(); ++index) {
    gates_[gates[index].name] = GateRoute{index, gates[index].line, gates[index].meta.unit};
    if (gates[index].block != 0) blockGates_.insert(gates[index].name);
  }
}

MqttClient::~MqttClient() { Stop(); }

bool MqttClient::Start(const std::string &database, std::string *error) {
  if (!Prepare(database, error)) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool MqttClient::Prepare(const std::string &database, std::string *error) {
  InitBrokerLibrary();
  if (!backlog_.Open(database, kForwarder, error)) return false;
  handed_ = confirmed_ = backlog_.Confirmed();
  confirmedStat_ = confirmed_;
  // A session made now finds what the configuration lacks (an unreadable
  // key, say) at start-up rather than at every retry.
  Session trial;
  const int rc = NewSession(&trial);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "mqtt: cannot set up the connection to " + broker_ + ": " + BrokerErrorText(rc) +
             (config_.tls ? " (ca_file, cert_file and key_file must be readable PEM files)" : "");
    return false;
  }
  LogEvent("mqtt: publishing to " + broker_ + " as " + config_.clientId + ", topics " +
           topics_.Gate("<line>", "<gate>"));
  return true;
}

void MqttClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

MqttStats MqttClient::Stats() const {
  MqttStats stats;
  stats.connected = connectedStat_;
  stats.backlog = std::max<int64_t>(0, store_->LastRow() - confirmedStat_);
  stats.published = published_;
  stats.refused = refused_;
  stats.expired = expired_;
  stats.connects = connects_;
  stats.writes = writesTaken_;
  return stats;
}

void MqttClient::Run() {
  Begin();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    if (const auto retry = Step())
      WaitFor(std::min<Duration>(*retry - clock_->Now(), std::chrono::milliseconds(kLoopMs)));
  }
  Finish();
}

void MqttClient::Begin() {
  retryAt_ = clock_->Now();
  savedAt_ = retryAt_;
}

std::optional<TimePoint> MqttClient::Step() {
  if (!session_) {
    if (clock_->Now() < retryAt_) return retryAt_;
    Connect();
    return std::nullopt;
  }
  const int rc = mosquitto_loop(session_->handle, kLoopMs, 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost(BrokerErrorText(rc));
    return std::nullopt;
  }
  if (!connected_) {
    if (clock_->Now() >= connectDeadline_) Lost("no answer within " + SecondsText(kConnectWait));
    return std::nullopt;
  }
  Forward();
  PublishLineStatus(false);
  AnswerWrites(false);
  SaveConfirmed(false);
  return std::nullopt;
}

// A libmosquitto handle with every setting of the configuration, the last
// will and the callbacks: a new one for each connection, so that nothing of
// a lost one (its unconfirmed messages) is sent again behind our back.
int MqttClient::NewSession(Session *session) {
  int rc = MOSQ_ERR_SUCCESS;
  mosquitto *handle = session->handle =
      NewBrokerHandle(config_, kWindow, BrokerWill{topics_.Status(), "offline", config_.qos, true}, this, &rc);
  if (!handle) return rc;
  mosquitto_connect_v5_callback_set(handle, &MqttClient::OnConnect);
  mosquitto_publish_v5_callback_set(handle, &MqttClient::OnPublish);
  mosquitto_message_v5_callback_set(handle, &MqttClient::OnMessage);
  return rc;
}

void MqttClient::Connect() {
  session_ = std::make_unique<Session>();
  refusal_.clear();
  int rc = NewSession(session_.get());
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_async(session_->handle, config_.host.c_str(), config_.port,
                                 static_cast<int>(config_.keepAlive.count()));
  if (rc != MOSQ_ERR_SUCCESS) return Lost(BrokerErrorText(rc));
  connectDeadline_ = clock_->Now() + kConnectWait;
}

void MqttClient::Lost(const std::string &reason) {
  const bool wasConnected = connected_;
  const std::string problem =
      refusal_.empty() ? " cannot be reached: " + reason : " refuses the connection: " + refusal_;
  session_.reset();
  connected_ = false;
  connectedStat_ = false;
  // What the broker had not confirmed goes again on the next connection.
  inFlight_.clear();
  handed_ = confirmed_;
  retryAt_ = clock_->Now() + retry_.Next();
  SaveConfirmed(true);
  if (wasConnected) {
    LogEvent("mqtt: connection to " + broker_ + " lost: " + reason + "; samples wait in the store, " + RetryText());
    outage_ = true;
  } else if (!outage_ || problem != outageProblem_) {
    // Once per outage, and again when its cause changes (a broker back up
    // that now refuses the password, say).
    LogEvent("mqtt: " + broker_ + problem + "; samples wait in the store, " + RetryText());
    outage_ = true;
  }
  outageProblem_ = problem;
}

std::string MqttClient::RetryText() const { return retry_.Text("trying again"); }

void MqttClient::OnConnect(mosquitto *, void *self, int rc, int, const mqtt5__property *) {
  auto *client = static_cast<MqttClient *>(self);
  if (rc != 0) {
    const std::string reason =
        client->config_.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    client->refusal_ = reason;
    return;  // the broker closes it; the loop reports that
  }
  mosquitto *handle = client->session_->handle;
  const std::string status = client->topics_.Status();
  mosquitto_publish_v5(handle, nullptr, status.c_str(), 6, "online", client->config_.qos, true, nullptr);
  mosquitto_subscribe_v5(handle, nullptr, client->topics_.SetFilter().c_str(), client->config_.qos, 0, nullptr);
  for (const std::string &filter : {client->topics_.MetaFilter(), client->topics_.LineStatusFilter()})
    mosquitto_subscribe_v5(handle, nullptr, filter.c_str(), 0, 0, nullptr);
  client->connected_ = true;
  client->connectedStat_ = true;
  client->PublishLineStatus(true);
  client->PublishMeta();
  client->retry_.Reset();
  ++client->connects_;
  const int64_t waiting = client->store_->LastRow() - client->confirmed_;
  LogEvent("mqtt: connected to " + client->broker_ + " as " + client->config_.clientId +
           (waiting > 0 ? "; publishing " + std::to_string(waiting) + " samples stored meanwhile" : ""));
  client->outage_ = false;
}

void MqttClient::Forward() {
  if (store_->LastRow() <= handed_ || inFlight_.size() >= kWindow) return;
  std::vector<StoredSample> samples;
  std::string error;
  if (!backlog_.After(handed_, kWindow - inFlight_.size(), blockGates_, &samples, &error)) {
    LogEvent("mqtt: cannot read the store: " + error);
    return;
  }
  for (const StoredSample &stored : samples) {
    if (stored.row > handed_ + 1) {
      const int64_t gone = stored.row - handed_ - 1;
      expired_ += static_cast<uint64_t>(gone);
      LogEvent("mqtt: " + std::to_string(gone) +
               " samples were pruned by retention_days before the broker could take them");
    }
    const auto route = gates_.find(stored.sample.gate);
    if (route == gates_.end()) {
      // A gate since taken out of the configuration: no topic of it any more.
      if (unknownGates_.insert(stored.sample.gate).second)
        LogEvent("mqtt: samples of gate '" + stored.sample.gate + "', no longer configured, are not published");
      inFlight_.push_back(InFlight{kNoMessage, stored.row, true, ""});
      handed_ = stored.row;
      continue;
    }
    const std::string topic = topics_.Gate(route->second.line, stored.sample.gate);
    const std::string payload = SamplePayload(stored.sample, route->second.unit);
    int mid = 0;
    const int rc = mosquitto_publish_v5(session_->handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), config_.qos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) break;  // the connection is going; the loop reports why
    inFlight_.push_back(InFlight{mid, stored.row, false, topic});
    handed_ = stored.row;
  }
  Confirm(kNoMessage);
}

// At every connection: a broker that lost its retained messages, or a gate
// whose metadata changed with the configuration, has it anew.
void MqttClient::PublishMeta() {
  for (const GateSnapshot &gate : state_->Gates()) {
    const std::string topic = topics_.Meta(gate.line, gate.name);
    const std::string payload = MetaPayload(gate, writes_);
    mosquitto_publish_v5(session_->handle, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                         config_.qos, true, nullptr);
  }
}

void MqttClient::PublishLineStatus(bool all, bool down) {
  const std::vector<LineSnapshot> lines = state_->Lines();
  lineOnline_.resize(lines.size());
  for (size_t line = 0; line < lines.size(); ++line) {
    const bool online = !down && lines[line].up && lines[line].threadAlive;
    if (!all && online == lineOnline_[line]) continue;
    const std::string topic = topics_.LineStatus(lines[line].name);
    const char *payload = online ? "online" : "offline";
    if (mosquitto_publish_v5(session_->handle, nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)), payload,
                             config_.qos, true, nullptr) == MOSQ_ERR_SUCCESS)
      lineOnline_[line] = online;
  }
}

void MqttClient::OnPublish(mosquitto *, void *self, int mid, int reason, const mqtt5__property *) {
  auto *client = static_cast<MqttClient *>(self);
  if (mid == client->offlineMid_) client->offlineConfirmed_ = true;
  if (reason >= MQTT_RC_UNSPECIFIED) client->Refused(mid, reason);
  client->Confirm(mid);
}

// A sample the broker refuses (not authorised, quota exceeded, ...) is counted
// as refused, not published, and not sent again: the broker would refuse it
// again, and the samples behind it would wait for ever. It stays in the history.
void MqttClient::Refused(int mid, int reason) {
  for (InFlight &flight : inFlight_) {
    if (flight.mid != mid || flight.confirmed) continue;
    flight.refused = true;
    // Once per topic, a bounded number of them: every sample of a gate refused
    // does not fill the log; zylgate_mqtt_refused_total counts them all.
    if (refusedSamples_.size() < kMaxLoggedTopics && refusedSamples_.insert(flight.topic).second)
      LogEvent("mqtt: the broker refused a sample on " + flight.topic + ": " + mosquitto_reason_string(reason) +
               " (reason code " + std::to_string(reason) + "); such samples are counted as refused, not sent again");
  }
}

void MqttClient::Confirm(int mid) {
  for (InFlight &flight : inFlight_)
    if (flight.mid == mid && mid != kNoMessage) flight.confirmed = true;
  while (!inFlight_.empty() && inFlight_.front().confirmed) {
    if (inFlight_.front().mid != kNoMessage) ++(inFlight_.front().refused ? refused_ : published_);
    confirmed_ = inFlight_.front().row;
    inFlight_.pop_front();
  }
  confirmedStat_ = confirmed_;
}

void MqttClient::SaveConfirmed(bool now) {
  if (backlog_.Confirmed() == confirmed_ || (!now && clock_->Now() - savedAt_ < kSaveEvery)) return;
  savedAt_ = clock_->Now();
  backlog_.Confirm(confirmed_);
  std::string error;
  if (!backlog_.Save(&error)) LogEvent("mqtt: cannot keep the position in the store: " + error);
}

void MqttClient::OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                           const mqtt5__property *properties) {
  auto *client = static_cast<MqttClient *>(self);
  if (client->ForgetRemoved(*message)) return;
  client->TakeWrite(*message, properties);
}

// The broker keeps what an earlier configuration published: a gate taken out
// (or moved to another line) would go on showing its metadata and last value,
// a line taken out its availability, to every new subscriber as if current.
// Such retained topics are cleared (an empty retained message) as they come
// back at connection. True for a metadata or status topic, handled.
bool MqttClient::ForgetRemoved(const mosquitto_message &message) {
  const std::string topic = message.topic;
  std::vector<std::string> gone;
  std::string what;
  if (const auto gate = topics_.ParseMeta(topic)) {
    const auto route = gates_.find(gate->second);
    if (route == gates_.end() || route->second.line != gate->first) {
      gone = {topic, topics_.Gate(gate->first, gate->second)};
      what = "gate '" + gate->second + "' of line '" + gate->first + "'";
    }
  } else if (const auto line = topics_.ParseLineStatus(topic)) {
    const std::vector<LineSnapshot> lines = state_->Lines();
    if (std::none_of(lines.begin(), lines.end(), [&](const LineSnapshot &known) { return known.name == *line; })) {
      gone = {topic};
      what = "line '" + *line + "'";
    }
  } else {
    return false;
  }
  if (!message.retain || message.payloadlen == 0 || gone.empty()) return true;
  for (const std::string &retained : gone)
    mosquitto_publish_v5(session_->handle, nullptr, retained.c_str(), 0, nullptr, config_.qos, true, nullptr);
  LogEvent("mqtt: " + what + " is no longer configured: its retained topics are cleared");
  return true;
}

void MqttClient::TakeWrite(const mosquitto_message &message, const mqtt5__property *properties) {
  const auto target = topics_.ParseSet(message.topic);
  if (!target) return;
  ++writesTaken_;
  ReplyTo replyTo{topics_.Result(target->first, target->second), ""};
  if (auto correlation = ReadProperty(properties, MQTT_PROP_CORRELATION_DATA)) replyTo.correlation = *correlation;
  if (auto topic = ReadProperty(properties, MQTT_PROP_RESPONSE_TOPIC)) {
    // Refused as a whole, not carried out with its result elsewhere: a client
    // that asks for a result on another gate's topic gets no write either.
    if (auto refused = RefuseResponseTopic(*topic, replyTo.topic, message.topic)) return Reply(replyTo, *refused);
    replyTo.topic = *topic;
  }
  if (auto refused = Submit(*target, message, replyTo)) Reply(replyTo, std::move(*refused));
}

std::optional<WriteReply> MqttClient::RefuseResponseTopic(const std::string &topic, const std::string &result,
                                                          const std::string &request) {
  const auto problem = topics_.ResponseTopicProblem(topic, result);
  if (!problem) return std::nullopt;
  const std::string shown = nlohmann::json(topic).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Once per topic, a bounded number of them: a client repeating it does not fill the log.
  if (refusedTopics_.size() < kMaxLoggedTopics && refusedTopics_.insert(topic).second)
    LogEvent("mqtt: write request on " + request + " refused: its response topic " + shown + " " + *problem);
  WriteReply refused = WriteError(400, "the response topic " + shown + " " + *problem + "; nothing written");
  // The requester's acknowledgement comes from the broker, never from the
  // gateway: MQTT 5's reason code for a topic not accepted goes in the result.
  refused.body["reason_code"] = MQTT_RC_TOPIC_NAME_INVALID;
  return refused;
}

// Checks the request as the HTTP API does and hands it to its line; the
// refusal when it goes no further.
std::optional<WriteReply> MqttClient::Submit(const std::pair<std::string, std::string> &target,
                                             const mosquitto_message &message, const ReplyTo &replyTo) {
  const auto &[line, name] = target;
  if (finishing_) return WriteError(503, "the gateway is stopping");
  const auto route = gates_.find(name);
  if (route == gates_.end() || route->second.line != line)
    return WriteError(404, "no gate named '" + name + "' on line '" + line + "'");
  // A retained request would be carried out again at every reconnect.
  if (message.retain) return WriteError(400, "a retained write request is not carried out; publish it without retain");
  if (static_cast<size_t>(message.payloadlen) > kMaxPayload) return WriteError(413, "request larger than 64 KiB");
  const GateSnapshot gate = *state_->Gate(name);
  if (auto refused = RefuseGate(gate, writes_)) return refused;
  std::string problem;
  const std::string payload =
      message.payloadlen > 0
          ? std::string(static_cast<const char *>(message.payload), static_cast<size_t>(message.payloadlen))
          : std::string();
  const std::optional<nlohmann::json> value = SetValue(payload, gate.kind, &problem);
  if (!value) return WriteError(400, problem);
  if (auto refused = RefuseValue(gate, *value)) return refused;
  if (pendingWrites_.size() >= kMaxWrites) return WriteError(503, "too many writes waiting; try again");
  WriteTicket ticket = submit_(route->second.index, *value);
  if (auto refused = RefuseTicket(ticket, gate)) return refused;
  pendingWrites_.push_back(PendingWrite{std::move(ticket.slot), gate, *value, replyTo});
  return std::nullopt;
}

// Publishes the outcome of each write its line has answered, or has not
// taken in time (withdrawn then, never sent); at a stop (`all`), of every one.
void MqttClient::AnswerWrites(bool all) {
  for (auto write = pendingWrites_.begin(); write != pendingWrites_.end();) {
    if (auto reply = ReplyOf(*write, all)) {
      Reply(write->replyTo, std::move(*reply));
      write = pendingWrites_.erase(write);
    } else {
      ++write;
    }
  }
}

// Nothing while the write is still to be answered.
std::optional<WriteReply> MqttClient::ReplyOf(const PendingWrite &write, bool all) {
  WriteSlot &slot = *write.slot;
  WriteAnswer answer;
  switch (slot.Settle(clock_->Now(), &answer)) {
    case WriteSlot::Look::Answered: return AnswerReply(write.gate, write.value, answer);
    case WriteSlot::Look::Late: return LateReply(write.gate);
    case WriteSlot::Look::Waiting: break;
  }
  // In the queue or on the wire: waited for, unless the gateway is stopping.
  if (!all) return std::nullopt;
  if (slot.Withdraw())
    return WriteError(503, "the gateway stopped before line '" + write.gate.line + "' carried the write");
  answer.fate = WriteAnswer::Fate::CutOff;
  return AnswerReply(write.gate, write.value, answer);
}

void MqttClient::Reply(const ReplyTo &replyTo, WriteReply reply) {
  reply.body["status"] = reply.status;
  const std::string payload = reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  mosquitto_property *properties = nullptr;
  if (!replyTo.correlation.empty())
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, replyTo.correlation.data(),
                                  static_cast<uint16_t>(replyTo.correlation.size()));
  if (session_)
    mosquitto_publish_v5(session_->handle, nullptr, replyTo.topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), config_.qos, false, properties);
  mosquitto_property_free_all(&properties);
}

// At a stop, after the store wrote its last samples: publishes them, then
// "offline", and disconnects.
void MqttClient::Finish() {
  finishing_ = true;
  if (connected_) {
    const auto drainEnd = clock_->Now() + kDrainWait;
    while (clock_->Now() < drainEnd && (confirmed_ < store_->LastRow() || !pendingWrites_.empty())) {
      Forward();
      AnswerWrites(true);
      if (mosquitto_loop(session_->handle, kLoopMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
    PublishLineStatus(true, true);
    const std::string status = topics_.Status();
    if (mosquitto_publish_v5(session_->handle, &offlineMid_, status.c_str(), 7, "offline", config_.qos, true,
                             nullptr) == MOSQ_ERR_SUCCESS) {
      const auto offlineEnd = clock_->Now() + kOfflineWait;
      while (clock_->Now() < offlineEnd && !offlineConfirmed_ && config_.qos > 0)
        if (mosquitto_loop(session_->handle, kLoopMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect_v5(session_->handle, 0, nullptr);
    const int64_t left = store_->LastRow() - confirmed_;
    LogEvent("mqtt: disconnected from " + broker_ +
             (left > 0 ? "; " + std::to_string(left) + " samples wait in the store for the next start" : ""));
  }
  SaveConfirmed(true);
  session_.reset();
  connected_ = false;
  connectedStat_ = false;
}

void MqttClient::WaitFor(Duration duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stopping_; });
}

}  // namespace zylgate
