/*
 * A single process-wide Clock that reads std::chrono::steady_clock.
 */
#include "clock.h"

namespace zylgate {

const Clock &Clock::Steady() {
  struct Steady : Clock {
    TimePoint Now() const override { return SteadyClock::now(); }
  };
  static const Steady steady;
  return steady;
}

}  // namespace zylgate
