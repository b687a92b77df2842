// Which readings become history, and who receives them. A line's thread runs
// each reading through its gate's HistoryFilter and hands the samples to keep
// to the SampleBus, whose sinks (the store; a publisher such as an MQTT
// client) each queue them for a thread of their own: a sink never makes a line
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylgate {

struct Sample {
  std::string gate;
  int64_t timeMs = 0;  // milliseconds since the epoch, UTC
  nlohmann::json value;  // null when the read failed
  int32_t result = 0;
  std::string quality;
  nlohmann::json raw = nullptr;  // the instrument's own value where a scaled gate's differs; else null
};

class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Takes the sample without blocking on disk or network.
  virtual void Offer(const Sample &sample) = 0;
};

class SampleBus {
 public:
  // Sinks are added before the lines start and outlive them.
  void Subscribe(SampleSink *sink);
  void Publish(const Sample &sample);
  uint64_t Published() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SampleSink *> sinks_;
  uint64_t published_ = 0;
};

// A reading is kept when it is the first, when its result differs from the
// last kept one, when its value moved beyond the deadband since the last kept
// value, or when the heartbeat has passed since the last kept sample.
class HistoryFilter {
 public:
  HistoryFilter(double deadband, std::chrono::milliseconds heartbeat) : deadband_(deadband), heartbeat_(heartbeat) {}
  bool Keep(const nlohmann::json &value, int32_t result, int64_t timeMs);

 private:
  double deadband_;
  std::chrono::milliseconds heartbeat_;
  bool any_ = false;
  nlohmann::json value_;
  int32_t result_ = 0;
  int64_t timeMs_ = 0;
};

}  // namespace zylgate
