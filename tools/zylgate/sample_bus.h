// Who receives the readings kept as history: a line's thread hands each
// sample to the SampleBus, whose sinks (the store; a publisher such as an MQTT
// client) each queue it for a thread of their own: a sink never makes a line
// wait.
#pragma once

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

}  // namespace zylgate
