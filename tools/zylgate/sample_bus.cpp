/*
 * Fans each published sample out to every subscribed sink in subscription order, under one mutex
 * that also guards the publication count.
 */
#include "sample_bus.h"

namespace zylgate {

void SampleBus::Subscribe(SampleSink *sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.push_back(sink);
}

void SampleBus::Publish(const Sample &sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++published_;
  for (SampleSink *sink : sinks_) sink->Offer(sample);
}

uint64_t SampleBus::Published() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

}  // namespace zylgate
