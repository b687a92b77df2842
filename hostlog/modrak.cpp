// Stand-in for the host's log library: err() formats the message and hands it
// to a sink; by default one line per message on standard error.
#include "zyltorm/hostlog.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <string>

#include "log_line.h"

namespace {

// The line goes out in one write, as standard error is unbuffered.
void DefaultSink(int32_t level, const char *message, void *) {
  const std::string line = zyltorm::hostlog::LogLine(level, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Lines log from the host's threads while the host may set its sink: the
// pair is read and written under a lock held for two words (a spin lock, as
// the host's platform toolchain has no std::mutex), and the sink is called
// outside it, so that a sink may log itself.
std::atomic_flag g_sinkLock = ATOMIC_FLAG_INIT;
modrak_sink g_sink = DefaultSink;
void *g_user = nullptr;

class SinkLock {
 public:
  SinkLock() {
    while (g_sinkLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SinkLock() { g_sinkLock.clear(std::memory_order_release); }
  SinkLock(const SinkLock &) = delete;
  SinkLock &operator=(const SinkLock &) = delete;
};

void Hand(int32_t level, const char *message) {
  modrak_sink sink = nullptr;
  void *user = nullptr;
  {
    const SinkLock lock;
    sink = g_sink;
    user = g_user;
  }
  sink(level, message, user);
}

// The log must not fail its caller: a message that cannot be formatted or
// stored is dropped, and nothing thrown below escapes into the driver.
void Deliver(int32_t level, const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  try {
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
      Hand(level, small);
    } else if (needed >= 0) {
      // Messages quote the host's address strings, which may be of any length.
      std::string large(static_cast<size_t>(needed) + 1, '\0');
      std::vsnprintf(&large[0], large.size(), format, again);
      Hand(level, large.c_str());
    }
  } catch (...) {
  }
  va_end(again);
}

}  // namespace

extern "C" MODRAK_API void MODRAK_CALL err(int32_t level, const char *format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  Deliver(level, format, args);
  va_end(args);
}

extern "C" MODRAK_API void MODRAK_CALL modrak_set_sink(modrak_sink sink, void *user) {
  const SinkLock lock;
  g_sink = sink != nullptr ? sink : DefaultSink;
  g_user = sink != nullptr ? user : nullptr;
}
