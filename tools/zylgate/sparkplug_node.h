// The gateway as a Sparkplug B edge node, each line one of its devices. On a
// broker connection of its own, whose last will is the node's death: births
// describe every gate, every sample the store keeps goes out as device data
// in the order stored (what waited through an outage flagged historical,
// after the births), a line lost is a device's death and its return a new
// birth; commands ask for rebirth or write to gates, checked as every write
// is. One thread of its own runs it, so a broker that is slow or away never
// delays a line or the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "back_off.h"
#include "broker_link.h"
#include "config.h"
#include "gateway_stats.h"
#include "live_state.h"
#include "sparkplug_messages.h"
#include "store.h"
#include "writes.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace zylgate {

class SparkplugNode {
 public:
  // Data messages handed to the broker and not yet confirmed, at most; also
  // the samples read from the store in one pass.
  static constexpr size_t kWindow = 200;
  static constexpr size_t kMaxWrites = 256;
  // A command larger than this is not decoded.
  static constexpr size_t kMaxPayload = 64 * 1024;
  // The name under which the store keeps how far this node has come.
  static constexpr const char *kForwarder = "sparkplug";

  SparkplugNode(SparkplugConfig config, bool writes, const LiveState *state, const Store *store,
                WriteSubmitter submit);
  ~SparkplugNode();
  SparkplugNode(const SparkplugNode &) = delete;
  SparkplugNode &operator=(const SparkplugNode &) = delete;

  bool Start(const std::string &database, std::string *error);
  // Publishes what the store still holds (a few seconds at most), then the
  // node's death, and disconnects.
  void Stop();
  SparkplugStats Stats() const;

 private:
  struct InFlight {
    int mid;
    int64_t row;
    bool confirmed;
  };
  struct PendingWrite {
    std::shared_ptr<WriteSlot> slot;
    GateSnapshot gate;
    nlohmann::json value;
  };

  void Run();
  void Connect();
  void Lost(const std::string &reason);
  bool Publishing() const { return connected_ && (config_.primaryHostId.empty() || hostOnline_); }
  bool Publish(const std::string &topic, const std::string &payload, int qos, int *mid = nullptr);
  // Publishes the node's death and disconnects, as at a stop or when the
  // primary host goes offline.
  void Die();
  void Birth();
  void FollowLines();
  // True once a line that went down can be declared dead.
  bool DeathDue(const std::string &device);
  void Forward();
  void Confirm(int mid);
  void SaveConfirmed(bool now);
  void TakeCommand(const mosquitto_message &message);
  void TakeHostState(const std::string &payload);
  void Write(const std::string &device, const SparkplugCommand &command);
  void Refused(const std::string &what, const std::string &why);
  void AnswerWrites(bool all);
  void Finish();
  void WaitFor(std::chrono::steady_clock::duration duration);

  static void OnConnect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *);
  static void OnPublish(mosquitto *, void *self, int mid, int rc, const mqtt5__property *);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mqtt5__property *);

  SparkplugConfig config_;
  SparkplugTopics topics_;
  bool writes_;
  const LiveState *state_;
  const Store *store_;
  WriteSubmitter submit_;
  SparkplugCatalog catalog_;
  std::set<std::string> blockGates_;
  Backlog backlog_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;

  // The thread's own.
  mosquitto *handle_ = nullptr;
  bool connected_ = false;
  bool hostOnline_ = false;
  bool born_ = false;  // the node's birth went out on this connection
  bool finishing_ = false;
  bool dying_ = false;  // the primary host went offline: die and connect anew
  int deathMid_ = -1;
  bool deathConfirmed_ = false;
  bool outage_ = false;
  std::string refusal_;
  std::string outageProblem_;
  BackOff retry_ = BrokerRetry();
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::steady_clock::time_point connectDeadline_;
  uint64_t bdSeq_ = 0;
  bool anyConnection_ = false;
  SparkplugSeq seq_;
  std::map<std::string, bool> deviceBorn_;
  struct PendingDeath {
    uint64_t batches;  // the store's at the loss
    std::chrono::steady_clock::time_point since;
    std::optional<int64_t> row;  // the last row to hand on first
  };
  std::map<std::string, PendingDeath> deathsDue_;
  int64_t historicalUntil_ = 0;  // rows up to this were stored before the connection
  int64_t handed_ = 0;
  int64_t confirmed_ = 0;
  std::deque<InFlight> inFlight_;
  std::deque<PendingWrite> pendingWrites_;
  std::set<std::string> unknownGates_;
  std::set<int> brokerReasons_;  // failures the broker answered with, logged once each
  std::chrono::steady_clock::time_point savedAt_;

  std::atomic<bool> connectedStat_{false};
  std::atomic<bool> publishingStat_{false};
  std::atomic<int64_t> confirmedStat_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> births_{0};
  std::atomic<uint64_t> bdSeqStat_{0};
  std::atomic<uint64_t> writesTaken_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> brokerRefused_{0};
};

}  // namespace zylgate
