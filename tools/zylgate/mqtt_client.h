// The gateway's MQTT client (libmosquitto). It publishes every sample the
// store keeps, in the order stored, as its gate's retained value; announces
// the gateway with a retained "online" and an "offline" last will; and takes
// write requests, checked as the HTTP API checks them. One thread of its own
// runs the connection, so a broker that is slow or away never delays a line
// or the store: samples wait in the store and go out once it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "back_off.h"
#include "broker_link.h"
#include "clock.h"
#include "config.h"
#include "gateway_stats.h"
#include "live_state.h"
#include "mqtt_messages.h"
#include "store.h"
#include "writes.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace zylgate {

class MqttClient {
 public:
  // Samples handed to the broker and not yet confirmed, at most.
  static constexpr size_t kWindow = 200;
  static constexpr std::chrono::seconds kConnectWait = kBrokerConnectWait;
  // Write requests waiting for their lines, at most; more answer 503.
  static constexpr size_t kMaxWrites = 256;
  // As the HTTP API's body limit.
  static constexpr size_t kMaxPayload = 64 * 1024;
  // The name under which the store keeps how far this client has come.
  static constexpr const char *kForwarder = "mqtt";
  // Distinct refused response topics logged, at most.
  static constexpr size_t kMaxLoggedTopics = 64;

  // Retries, deadlines and the saving of its place are on `clock`, which
  // must outlive the client.
  MqttClient(MqttConfig config, std::string gateway, bool writes, const LiveState *state, const Store *store,
             WriteSubmitter submit, const Clock &clock = Clock::Steady());
  ~MqttClient();
  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  // Prepare(), then starts the thread, which connects. False with a message;
  // nothing runs then.
  bool Start(const std::string &database, std::string *error);
  // Opens its place in the store and checks the TLS files. False with a message.
  bool Prepare(const std::string &database, std::string *error);
  // Publishes what the store still holds (a few seconds at most), then the
  // status "offline", and disconnects.
  void Stop();
  MqttStats Stats() const;

  // The thread's passes, which a unit test runs itself, after Prepare() and
  // without Start(), at its own clock's time. Each Step() connects when a
  // try is due, or serves the connection for a moment (kLoopMs at most); it
  // returns the time of the next try when there is nothing to do before it.
  void Begin();
  std::optional<TimePoint> Step();

 private:
  struct Session;  // one connection attempt's libmosquitto handle
  // libmosquitto numbers the messages it sends from 1: this is none (a sample
  // passed over unpublished, the "offline" not yet sent).
  static constexpr int kNoMessage = -1;
  struct InFlight {
    int mid;  // kNoMessage: passed over, confirmed as it stands
    int64_t row;
    bool confirmed;
    std::string topic;     // for the message when the broker refuses it
    bool refused = false;  // answered with an MQTT 5 reason code of failure
  };
  struct ReplyTo {
    std::string topic;
    std::string correlation;  // MQTT 5 correlation data, given back as it came
  };
  struct PendingWrite {
    std::shared_ptr<WriteSlot> slot;
    GateSnapshot gate;
    nlohmann::json value;
    ReplyTo replyTo;
  };
  struct GateRoute {
    size_t index;  // in the live state
    std::string line;
    std::string unit;
  };

  void Run();
  int NewSession(Session *session);
  void Connect();
  void Lost(const std::string &reason);
  void Forward();
  // Publishes each line's availability where it changed (every line's, when
  // `all`); `down` says every line is offline, as at a stop.
  // Each gate's metadata on its retained meta topic.
  void PublishMeta();
  void PublishLineStatus(bool all, bool down = false);
  // Marks the sample of `mid` confirmed (none for kNoMessage), and moves the
  // confirmed row over every sample confirmed in order.
  void Confirm(int mid);
  // The broker answered `mid` with a reason code of failure (MQTT 5).
  void Refused(int mid, int reason);
  void SaveConfirmed(bool now);
  bool ForgetRemoved(const mosquitto_message &message);
  void TakeWrite(const mosquitto_message &message, const mqtt5__property *properties);
  std::optional<WriteReply> RefuseResponseTopic(const std::string &topic, const std::string &result,
                                                const std::string &request);
  std::optional<WriteReply> Submit(const std::pair<std::string, std::string> &target, const mosquitto_message &message,
                                   const ReplyTo &replyTo);
  void AnswerWrites(bool all);
  std::optional<WriteReply> ReplyOf(const PendingWrite &write, bool all);
  void Reply(const ReplyTo &replyTo, WriteReply reply);
  void Finish();
  void WaitFor(Duration duration);
  std::string RetryText() const;

  static void OnConnect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *);
  static void OnPublish(mosquitto *, void *self, int mid, int rc, const mqtt5__property *);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mqtt5__property *properties);

  MqttConfig config_;
  std::string broker_;  // for messages: the URI as configured
  MqttTopics topics_;
  bool writes_;
  const LiveState *state_;
  const Store *store_;
  WriteSubmitter submit_;
  const Clock *clock_;
  std::map<std::string, GateRoute> gates_;
  std::set<std::string> blockGates_;
  Backlog backlog_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;

  // The thread's own.
  std::unique_ptr<Session> session_;
  bool connected_ = false;
  bool finishing_ = false;
  bool outage_ = false;  // logged since the last connection
  std::string refusal_;  // the broker's reason, when it refused the connection
  std::string outageProblem_;
  TimePoint retryAt_;
  TimePoint connectDeadline_;
  BackOff retry_ = BrokerRetry();
  int64_t handed_ = 0;     // the last row handed to the broker
  int64_t confirmed_ = 0;  // every row up to it is confirmed
  std::deque<InFlight> inFlight_;
  std::deque<PendingWrite> pendingWrites_;
  std::vector<bool> lineOnline_;  // as last published, per line of the live state
  std::set<std::string> unknownGates_;
  std::set<std::string> refusedTopics_;  // response topics logged as refused
  std::set<std::string> refusedSamples_;  // sample topics logged as refused by the broker
  TimePoint savedAt_;
  int offlineMid_ = kNoMessage;
  bool offlineConfirmed_ = false;

  std::atomic<bool> connectedStat_{false};
  std::atomic<int64_t> confirmedStat_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> expired_{0};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> writesTaken_{0};
};

}  // namespace zylgate
