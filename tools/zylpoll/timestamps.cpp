/*
 * Turns wall-clock time points into local time-of-day, local date or UTC ISO text. Each function
 * splits the point into whole seconds and microseconds, breaks the seconds down with the
 * thread-safe calendar helpers, and prints the fraction on its own.
 */
#include "timestamps.h"

#include <cstdio>
#include <ctime>

#include "system.h"

namespace zylpoll {
namespace {

// Seconds since the epoch and the fraction of the second in microseconds.
std::time_t SplitTime(WallClock::time_point time, long *micros) {
  // For example, 1,234,567 µs since the epoch gives 234567 micros and 1 second.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  *micros = static_cast<long>(since % 1000000);
  return static_cast<std::time_t>(since / 1000000);
}

}  // namespace

std::string TimeOfDay(WallClock::time_point time, int decimals) {
  long micros = 0;
  std::tm parts{};
  LocalTime(SplitTime(time, &micros), &parts);
  char text[80];
  // Any value below 6 prints milliseconds, cut rather than rounded: 234567 µs shows as 234.
  if (decimals >= 6)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec, micros / 1000);
  return text;
}

std::string LocalDate(WallClock::time_point time) {
  long micros = 0;
  std::tm parts{};
  LocalTime(SplitTime(time, &micros), &parts);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

std::string IsoTime(WallClock::time_point time) {
  long micros = 0;
  std::tm parts{};
  UtcTime(SplitTime(time, &micros), &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros / 1000);
  return text;
}

}  // namespace zylpoll
