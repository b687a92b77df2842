// The read time-out crosses the host boundary in units of 10 ms; ports count
// milliseconds. Shared by the backends so both treat odd values alike.
#pragma once

#include <cstdint>

namespace zyltorm::serial {

// In force from OpenPort until the operation sets the line's own.
inline constexpr int32_t kOpenReadTimeoutMs = 1000;

// A time-out of 0 or below would mean "wait for data without limit" on the
// host's platform, which hangs the host's thread on a silent line; the host
// has no way to ask for that deliberately (its records use 0 and -1 for "not
// set"), so such values get the open time-out of 1 s. Values too large for
// milliseconds in 32 bits are capped (about 24.8 days).
constexpr int32_t ReadTimeoutMs(int32_t units) {
  if (units <= 0) return kOpenReadTimeoutMs;
  constexpr int32_t kLargest = INT32_MAX / 10;
  return units > kLargest ? INT32_MAX : units * 10;
}

constexpr int32_t ReadTimeoutUnits(int32_t milliseconds) { return milliseconds / 10; }

}  // namespace zyltorm::serial
