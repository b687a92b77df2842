// Stand-in for the host's log library: err() formats the message and hands it
// to a sink; by default one line per message on standard error.
#include "zyltorm/hostlog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

void DefaultSink(int32_t level, const char *message, void *) {
  std::fprintf(stderr, "[%d] %s\n", static_cast<int>(level), message);
}

modrak_sink g_sink = DefaultSink;
void *g_user = nullptr;

}  // namespace

extern "C" MODRAK_API void MODRAK_CALL err(int32_t level, const char *format, ...) {
  if (format == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;  // an unformattable message is dropped: the log must not fail its caller
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    g_sink(level, small, g_user);
    return;
  }
  // Messages quote the host's address strings, which may be of any length.
  std::string large(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&large[0], large.size(), format, again);
  va_end(again);
  g_sink(level, large.c_str(), g_user);
}

extern "C" MODRAK_API void MODRAK_CALL modrak_set_sink(modrak_sink sink, void *user) {
  g_sink = sink != nullptr ? sink : DefaultSink;
  g_user = sink != nullptr ? user : nullptr;
}
