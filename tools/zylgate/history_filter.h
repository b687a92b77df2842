// Which readings become history: a line's thread runs each reading through
// its gate's filter and hands the samples to keep to the SampleBus.
#pragma once

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace zylgate {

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
