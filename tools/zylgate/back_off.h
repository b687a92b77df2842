// How long to wait before the next try of something that keeps failing (a
// port to reopen, a silent station to probe, a broker to reach): `first`
// after a success, twice the last wait after each failure, never more than
// `cap`.
#pragma once

#include <random>
#include <string>

#include "clock.h"

namespace zylgate {

class BackOff {
 public:
  // jitter: each wait drawn from (1 - jitter) to (1 + jitter) times the
  // doubling's step, so that the gateways of a plant do not all come back to
  // a restarted broker at once. Zero: exactly the step.
  BackOff(Duration first, Duration cap, double jitter = 0);

  // The wait before the next try.
  Duration Next();
  // Something worked: the next wait is `first` again.
  void Reset() { step_ = Duration{0}; }
  // The doubling's current step, without jitter; zero after a reset.
  Duration Step() const { return step_; }
  bool Active() const { return step_.count() != 0; }

  // "<doing> in 2 s, then less often, up to every 60 s": the current step
  // (`first` before any) and the cap, for the log.
  std::string Text(const std::string &doing) const;

 private:
  Duration first_;
  Duration cap_;
  double jitter_;
  Duration step_{0};
  std::minstd_rand random_;
};

// Whole seconds, as the log shows a wait ("2 s").
std::string SecondsText(Duration duration);

}  // namespace zylgate
