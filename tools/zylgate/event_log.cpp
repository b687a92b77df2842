/*
 * Stamps each event with the current UTC time to the millisecond and writes it as one line to
 * standard error. A single function-local mutex is shared by every caller, and the flush happens
 * while it is held, so lines from several threads never interleave.
 */
#include "event_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zylgate {

std::string IsoTime(int64_t timeMs) {
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(timeMs % 1000));
  return text;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogEvent(const std::string &text) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stderr, "%s zylgate: %s\n", IsoTime(NowMs()).c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace zylgate
