// Captures the host log's messages for a test: every (level, text) pair in the
// order the driver logged them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zyltorm/hostlog.h"

namespace zyltest {

struct LogLine {
  int32_t level;
  std::string text;
  bool operator==(const LogLine &other) const { return level == other.level && text == other.text; }
};

// Prints a line as {level, "text"}, e.g. {2, "port closed"}.
inline std::ostream &operator<<(std::ostream &out, const LogLine &line) {
  return out << "{" << line.level << ", \"" << line.text << "\"}";
}

class LogCapture {
 public:
  // Registers Sink with this object as its user pointer, so each message the driver logs lands in
  // lines_; copying is deleted because the registered pointer names this one object.
  LogCapture() { modrak_set_sink(&LogCapture::Sink, this); }
  ~LogCapture() { modrak_set_sink(nullptr, nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogLine> &lines() const { return lines_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &line : lines_) out.push_back(line.text);
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  // Casts user back to the registered capture and copies message into an owned string.
  static void Sink(int32_t level, const char *message, void *user) {
    static_cast<LogCapture *>(user)->lines_.push_back({level, message});
  }
  std::vector<LogLine> lines_;
};

}  // namespace zyltest
