// The host log's sink, routed per thread: the driver logs on the thread that
// called ZylMain, so each message belongs to the captures of that thread.
#include <cstdio>
#include <cstring>

#include "log_line.h"
#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

constexpr const char *kDriverTag = "ZYLTA> ";
constexpr const char *kRetValMark = "ret val is";

thread_local LogCapture *t_innermost = nullptr;

// As the host log writes a message when no one receives it.
void WriteToStandardError(int32_t level, const char *text) {
  const std::string line = hostlog::LogLine(level, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

LogCapture::LogCapture() : outer_(t_innermost) { t_innermost = this; }

LogCapture::~LogCapture() { t_innermost = outer_; }

void LogCapture::Deliver(int32_t level, const char *text) {
  if (t_innermost == nullptr) {
    WriteToStandardError(level, text);
    return;
  }
  const LogMessage message{level, text};
  for (LogCapture *capture = t_innermost; capture != nullptr; capture = capture->outer_) {
    capture->messages_.push_back(message);
    if (capture->listener_) capture->listener_(message);
  }
}

std::string Outcome::Reason() const {
  if (messages.empty()) return "the driver gave no message";
  auto chosen = messages.rbegin();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->text.find(kRetValMark) == std::string::npos) {
      chosen = it;
      break;
    }
  }
  const size_t tag = std::strlen(kDriverTag);
  return chosen->text.compare(0, tag, kDriverTag) == 0 ? chosen->text.substr(tag) : chosen->text;
}

}  // namespace zyltorm
