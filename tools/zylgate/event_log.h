// One line per event that matters (a line lost or back, a station backed off
// or recovered, the store failing) on standard error, where a shell user or
// the journal sees it; whole lines, also from several threads.
#pragma once

#include <string>

namespace zylgate {

void LogEvent(const std::string &text);

// "2026-12-12T14:43:50.123Z"
std::string IsoTime(int64_t timeMs);
int64_t NowMs();

}  // namespace zylgate
