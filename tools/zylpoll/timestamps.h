// Time stamps of samples, log lines and trace frames.
#pragma once

#include <chrono>
#include <string>

namespace zylpoll {

using WallClock = std::chrono::system_clock;

// Local time of day, "12:04:05.123" (3 decimals) or "12:04:05.123456" (6).
std::string TimeOfDay(WallClock::time_point time, int decimals);
// Local date, "2024-03-25": rows show it when a poll crosses midnight.
std::string LocalDate(WallClock::time_point time);
// UTC in ISO 8601 with milliseconds, "2024-03-25T11:51:53.123Z".
std::string IsoTime(WallClock::time_point time);

}  // namespace zylpoll
