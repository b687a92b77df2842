// The host log's sink, routed per thread: the driver logs on the thread that
// called ZylMain, so each message belongs to the captures of that thread.
#include <cstdio>
#include <cstring>

#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

constexpr const char *kDriverTag = "ZYLTA> ";
constexpr const char *kRetValMark = "ret val is";

thread_local LogCapture *t_innermost = nullptr;

// As the host log writes a message when no one receives it: one line, with
// control bytes as \xNN.
void WriteToStandardError(int32_t level, const char *text) {
  std::string line = "[" + std::to_string(level) + "] ";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
      line += escaped;
    } else {
      line += static_cast<char>(*p);
    }
  }
  line += '\n';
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
