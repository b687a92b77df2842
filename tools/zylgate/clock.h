// Time as zylgate's threads see it. The service reads the steady clock; unit
// tests hand in a clock they move themselves, and run a thread's passes one
// at a time, so that back-offs, retries and deadlines are tested without
// waiting.
#pragma once

#include <chrono>

namespace zylgate {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // The steady clock, for the service.
  static const Clock &Steady();
};

}  // namespace zylgate
