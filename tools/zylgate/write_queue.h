// Writes from the HTTP API (or any other client part) to a line's thread: the
// only thread that touches the line's DeviceContext. The client waits on the
// write's slot; the line answers with the driver's result and messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylgate {

// How long a client waits for its write: the deadline each queued write gets.
// ZYLGATE_WRITE_WAIT_MS shortens it for tests only; operators have no reason
// to set it.
inline std::chrono::milliseconds WriteWait() {
  static const std::chrono::milliseconds wait = [] {
    const char *given = std::getenv("ZYLGATE_WRITE_WAIT_MS");
    const long ms = given ? std::strtol(given, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 60000);
  }();
  return wait;
}

struct WriteAnswer {
  enum class Fate {
    Carried,        // the driver's result and messages below
    LineDown,       // the line's port was lost before the write was taken
    StationSilent,  // its station is backed off and the line refuses such writes: nothing sent
    Stopping,       // the gateway stopped before the line took it: nothing sent
    CutOff,         // the gateway stopped while the driver was carrying it: outcome unknown
  };
  Fate fate = Fate::Carried;
  int32_t result = 0;
  std::vector<std::string> messages;  // the driver's, without its tag
  double latencyMs = 0;
  std::string reason;  // why it failed, in plain words

  // What the driver made of a write it carried. Built by name, so that a
  // field added above never shifts an argument.
  static WriteAnswer Carried(int32_t result, std::vector<std::string> messages, double latencyMs,
                             std::string reason) {
    WriteAnswer answer;
    answer.result = result;
    answer.messages = std::move(messages);
    answer.latencyMs = latencyMs;
    answer.reason = std::move(reason);
    return answer;
  }
};

// One write's fate, shared by the client that waits for it and the line that
// carries it, and decided once under its lock: either the line takes it (the
// client then waits for its end) or it is withdrawn (its deadline passed, its
// client left, the gateway stops) and the line never sends it.
class WriteSlot {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteSlot(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point Deadline() const { return deadline_; }

  // The line, just before it sends: false when the write was withdrawn or
  // its deadline has passed (then withdrawn here), and it must not be sent.
  bool Take(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Queued && now >= deadline_) state_ = State::Withdrawn;
    if (state_ != State::Queued) return false;
    state_ = State::Taken;
    return true;
  }
  // The client: true when the line had not taken it, which it now never will.
  // False once it is taken or answered.
  bool Withdraw() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Queued && state_ != State::Withdrawn) return false;
    state_ = State::Withdrawn;
    return true;
  }
  // The line's answer; nothing once withdrawn or answered already.
  void Answer(WriteAnswer answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::Withdrawn || state_ == State::Answered) return;
      answer_ = std::move(answer);
      state_ = State::Answered;
    }
    answered_.notify_all();
  }
  // The answer, once given by `until`.
  std::optional<WriteAnswer> WaitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait_until(lock, until, [this] { return state_ == State::Answered; });
    if (state_ != State::Answered) return std::nullopt;
    return answer_;
  }
  enum class Look { Waiting, Answered, Late };
  // A waiting client's look at `now`: Answered with the line's answer in
  // *answer; Late once its deadline passed before the line took it (it is
  // withdrawn, never sent); else Waiting, in the queue or on the wire.
  Look Settle(Clock::time_point now, WriteAnswer *answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Queued && now >= deadline_) state_ = State::Withdrawn;
    if (state_ == State::Withdrawn) return Look::Late;
    if (state_ != State::Answered) return Look::Waiting;
    *answer = answer_;
    return Look::Answered;
  }
  // Neither answered nor withdrawn: in its queue or on the wire.
  bool Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Queued || state_ == State::Taken;
  }

 private:
  enum class State { Queued, Taken, Withdrawn, Answered };
  const Clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  State state_ = State::Queued;
  WriteAnswer answer_;
};

// A queued write. One dropped unanswered (a line thread that ended on an
// error, say) answers its client rather than leave it waiting.
struct WriteRequest {
  size_t gate = 0;  // index among the line's gates
  nlohmann::json value;
  std::shared_ptr<WriteSlot> slot;
  std::chrono::steady_clock::time_point queued{};  // on the line's clock

  WriteRequest(size_t gateIndex, nlohmann::json written, std::shared_ptr<WriteSlot> answeredIn)
      : gate(gateIndex), value(std::move(written)), slot(std::move(answeredIn)) {}
  WriteRequest(WriteRequest &&) = default;
  WriteRequest &operator=(WriteRequest &&other) noexcept {
    Drop();
    gate = other.gate;
    value = std::move(other.value);
    slot = std::move(other.slot);
    queued = other.queued;
    return *this;
  }
  ~WriteRequest() { Drop(); }

  void Answer(WriteAnswer::Fate fate) {
    WriteAnswer answer;
    answer.fate = fate;
    answer.result = 2;
    if (slot) slot->Answer(answer);
  }

 private:
  void Drop() { Answer(WriteAnswer::Fate::Stopping); }
};

enum class Submitted {
  Queued,
  LineDown,
  QueueFull,
  StationSilent,  // backed off, and the line refuses writes to such stations
  StationTried,   // backed off; the line tries writes to it, and one is being tried
  Stopping,
};

struct WriteTicket {
  Submitted state = Submitted::Queued;
  std::shared_ptr<WriteSlot> slot;  // set when queued
};

class WriteQueue {
 public:
  // More waiting writes than this on one line answer 503 at once: a client
  // that floods a line must not hold every HTTP thread.
  static constexpr size_t kMaxDepth = 64;

  // False when full; the request is left untouched then.
  bool Push(WriteRequest *request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxDepth) return false;
    queue_.push_back(std::move(*request));
    return true;
  }
  std::optional<WriteRequest> Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    WriteRequest request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  // When the first waiting write was queued; nothing when none waits.
  std::optional<std::chrono::steady_clock::time_point> FirstQueued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front().queued;
  }
  size_t Depth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<WriteRequest> queue_;
};

}  // namespace zylgate
