/*
 * Next doubles the step from `first` up to `cap` and, with jitter, scales the result by a random
 * factor.
 */
#include "back_off.h"

#include <algorithm>

namespace zylgate {

BackOff::BackOff(Duration first, Duration cap, double jitter)
    : first_(first), cap_(cap), jitter_(jitter), random_(jitter > 0 ? std::random_device{}() : 1) {}

Duration BackOff::Next() {
  // With first 2 s and cap 60 s: 2, 4, 8, 16, 32, 60, 60.
  step_ = Active() ? std::min<Duration>(step_ * 2, cap_) : first_;
  if (jitter_ <= 0) return step_;
  std::uniform_real_distribution<double> factor(1 - jitter_, 1 + jitter_);
  return std::chrono::duration_cast<Duration>(step_ * factor(random_));
}

std::string BackOff::Text(const std::string &doing) const {
  // Shows the step without jitter.
  return doing + " in " + SecondsText(Active() ? step_ : first_) + ", then less often, up to every " +
         SecondsText(cap_);
}

std::string SecondsText(Duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace zylgate
