// The trace: every frame taken from and put on the line, decoded, with a timestamp.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "bisync.h"

namespace zylsim {

class Trace {
 public:
  // An empty path traces to standard error. Throws std::runtime_error when the file cannot
  // be opened.
  explicit Trace(const std::string &path);
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  void Received(const Frame &frame, const std::string &note);
  void Sent(const uint8_t *bytes, size_t size, const char *kind, const std::string &note);
  // An exchange left unanswered on purpose.
  void Silent(const std::string &note);

 private:
  void Line(Clock::time_point when, const char *direction, const char *kind, const uint8_t *bytes,
            size_t size, size_t total, const std::string &note);

  FILE *out_;
  bool owned_;
};

}  // namespace zylsim
