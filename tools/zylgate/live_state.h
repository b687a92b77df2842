// What the gateway knows now of every gate and line: the snapshot the HTTP API
// and the metrics read. Line threads update it after each transaction; readers
// take copies, so nobody waits on a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate_values.h"

namespace zylgate {

using SystemClock = std::chrono::system_clock;

// The outcome of a gate's last write, apart from its reads: a refused write
// leaves the gate's value and quality as its last read left them.
struct LastWrite {
  int32_t result = 0;
  std::string reason;   // in plain words; empty when written
  std::string message;  // the driver's own account; empty when written
  SystemClock::time_point time;
  double latencyMs = 0;
};

struct GateSnapshot {
  // From the configuration.
  std::string name;
  std::string line;
  std::string address;
  GateKind kind = GateKind::Float;
  uint32_t block = 0;
  bool writable = false;
  size_t lineId = 0;  // its line's index in the live state
  // How long after its newest good read the value is stale (StaleAfter in
  // driver_link.h).
  std::chrono::milliseconds staleAfter{0};
  bool eightBitLine = true;  // its line has 8 data bits: a text may hold characters above U+007F
  // From the last read.
  nlohmann::json value;  // null until a read succeeded; the last good value after a failure
  std::string quality = "unknown";  // "stale" in a copy taken when the value is no longer current
  int32_t result = -1;  // -1: never polled
  std::string reason;   // why the last read failed, in plain words
  std::string message;  // the driver's own account of it
  std::optional<SystemClock::time_point> lastGood;
  std::optional<SystemClock::time_point> lastPoll;
  std::chrono::steady_clock::time_point polledAt;  // lastPoll, on a clock that is never set
  bool staleSent = false;  // a stale sample went out since the last read
  std::optional<LastWrite> lastWrite;
  double latencyMs = 0;  // of the last transaction
  // Transactions by "read"/"write" and result code.
  std::map<std::pair<std::string, int32_t>, uint64_t> transactions;
};

// Upper bounds of the latency buckets, in seconds.
inline constexpr std::array<double, 10> kLatencyBuckets = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};

struct LineSnapshot {
  std::string name;
  std::string port;
  std::string settings;
  bool threadAlive = false;
  bool up = false;  // its port is open
  std::string lastError;
  double busySeconds = 0;  // in driver calls
  double busyRatio = 0;    // over the last full measuring window
  std::array<uint64_t, kLatencyBuckets.size() + 1> latencyCounts{};  // the last one: +Inf
  double latencySum = 0;
  std::map<std::string, double> stationBackOff;  // station -> seconds (0: polled normally)
  size_t writeQueue = 0;
  uint64_t reopens = 0;
};

// The quality of a result code: the driver's 0 good, 1 refused or unusable
// data, 2 no (good) answer.
const char *QualityOf(int32_t result);

// A value read but no longer current: its line is down, or its newest read,
// a good one, is older than the gate's bound. A gate whose newest read
// failed already says so (bad, no_answer) and keeps saying it, so that a
// station that is only probed now and then does not flip between the two.
bool IsStale(const GateSnapshot &gate, bool lineUp, std::chrono::steady_clock::time_point now);

class LiveState {
 public:
  void AddLine(LineSnapshot line);
  size_t AddGate(GateSnapshot gate);

  template <typename Change>
  void UpdateGate(size_t gate, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(gates_[gate]);
  }
  template <typename Change>
  void UpdateLine(size_t line, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(lines_[line]);
  }

  // Copies, each gate's quality "stale" where IsStale holds now.
  std::vector<GateSnapshot> Gates() const;
  std::vector<LineSnapshot> Lines() const;
  std::optional<GateSnapshot> Gate(const std::string &name) const;
  std::optional<size_t> GateIndex(const std::string &name) const;

  // Calls `turned` with a copy of each gate that has turned stale since its
  // last read, once per turn; under the state's lock, so that no newer read
  // of the gate can be published before what `turned` publishes.
  void TakeNewlyStale(std::chrono::steady_clock::time_point now,
                      const std::function<void(const GateSnapshot &)> &turned);

 private:
  bool LineUp(size_t line) const { return line < lines_.size() && lines_[line].up; }
  GateSnapshot Aged(const GateSnapshot &gate, std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::vector<GateSnapshot> gates_;
  std::vector<LineSnapshot> lines_;
  std::map<std::string, size_t> index_;
};

}  // namespace zylgate
