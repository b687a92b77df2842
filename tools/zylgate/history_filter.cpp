#include "history_filter.h"

#include "gate_values.h"

namespace zylgate {

bool HistoryFilter::Keep(const nlohmann::json &value, int32_t result, int64_t timeMs) {
  // A clock set back (NTP, an operator) must not hold the heartbeat back
  // until it has caught up again.
  const bool keep = !any_ || result != result_ || timeMs - timeMs_ >= heartbeat_.count() || timeMs < timeMs_ ||
                    (result == 0 && MovedBeyond(value_, value, deadband_));
  if (keep) {
    any_ = true;
    value_ = value;
    result_ = result;
    timeMs_ = timeMs;
  }
  return keep;
}

}  // namespace zylgate
