// The wait of a remote port's relay between its attempts to connect: soon at
// first, then twice as long after each failure or loss, up to every 5 s; a
// connection made starts it over. Durations only, no clock: the relay's
// thread waits them, a test steps them.
#pragma once

#include <algorithm>
#include <chrono>

namespace zyltorm {

class RelayBackOff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  // A terminal server back after a restart is found within this long.
  static constexpr std::chrono::milliseconds kLongest{5000};

  // The wait before the next attempt.
  std::chrono::milliseconds Next() {
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
  }
  // Connected: the wait after its loss is the first again.
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace zyltorm
