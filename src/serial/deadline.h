// A deadline on the monotonic clock, in nanoseconds: the read time-out, a
// write's wait for room, the bound of a discard. Pure arithmetic on the times
// it is given, so that its rules are tested without waiting: it counts from
// the moment it is started (for a read, its first wait: bytes already there
// cost no clock read), and a wait cut short by a signal goes on to the same
// end, never to a fresh one.
#pragma once

#include <climits>
#include <cstdint>

namespace zyltorm::serial {

inline constexpr int64_t kNsPerMs = 1000000;

class Deadline {
 public:
  // Started at once.
  static Deadline After(int64_t startNs, int64_t lengthNs) {
    Deadline deadline(lengthNs);
    deadline.StartAt(startNs);
    return deadline;
  }
  // Started by the first StartAt.
  static Deadline Unstarted(int64_t lengthNs) { return Deadline(lengthNs); }

  // No effect once started.
  void StartAt(int64_t nowNs) {
    if (started_) return;
    startNs_ = nowNs;
    started_ = true;
  }

  bool Passed(int64_t nowNs) const { return RemainingNs(nowNs) <= 0; }

  // What is left at nowNs, never more than the whole length: a clock that
  // stepped back must not stretch the wait.
  int64_t RemainingNs(int64_t nowNs) const {
    const int64_t left = startNs_ + lengthNs_ - nowNs;
    return left > lengthNs_ ? lengthNs_ : left;
  }

  // The milliseconds to hand to poll: rounded up, so that the wait never
  // ends before the deadline; 0 once it passed.
  int PollMs(int64_t nowNs) const {
    const int64_t left = RemainingNs(nowNs);
    if (left <= 0) return 0;
    const int64_t ms = (left - 1) / kNsPerMs + 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  explicit Deadline(int64_t lengthNs) : lengthNs_(lengthNs) {}

  int64_t lengthNs_;
  int64_t startNs_ = 0;
  bool started_ = false;
};

}  // namespace zyltorm::serial
