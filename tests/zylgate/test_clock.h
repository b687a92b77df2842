// A clock that moves only when the test moves it: a worker's waits, back-offs
// and deadlines pass at once, in the order they would.
#pragma once

#include <atomic>
#include <chrono>

#include "clock.h"

namespace zylgate {

class TestClock : public Clock {
 public:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1));

  TimePoint Now() const override { return now_.load(); }
  void Set(TimePoint now) { now_ = now; }
  void Advance(Duration by) { now_ = now_.load() + by; }
  // Seconds since kStart.
  double Offset(TimePoint when) const { return std::chrono::duration<double>(when - kStart).count(); }

 private:
  std::atomic<TimePoint> now_{kStart};
};

}  // namespace zylgate
