/*
 * Writes one line per frame received or sent, and one per reply held back on purpose. Each line is
 * stamped with local wall-clock time to the microsecond and flushed at once. Received and Sent
 * both go through Line, which leaves the byte notation to zyltools::TraceLine. The stream is
 * standard error or a file the Trace owns and closes.
 */
#include "trace.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "frame_notation.h"

namespace zylsim {

namespace {

std::string Timestamp(Clock::time_point when) {
  // Converts a steady-clock point to wall time by subtracting how long ago it was from the current
  // wall time. For example, a frame finished 2.5 ms ago is stamped 2.5 ms before now.
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - when);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace

Trace::Trace(const std::string &path)
    : out_(path.empty() ? stderr : std::fopen(path.c_str(), "w")), owned_(!path.empty()) {
  if (out_ == nullptr) throw std::runtime_error("trace file " + path + ": " + std::strerror(errno));
}

Trace::~Trace() {
  if (owned_) std::fclose(out_);
}

void Trace::Received(const Frame &frame, const std::string &note) {
  static constexpr const char *kKinds[] = {"poll", "write", "close", "bad"};
  // The frame's kind, as an integer, picks its name from kKinds. The time is when the frame was
  // done, and raw_size is passed as the total, so the line can report more bytes than the raw
  // bytes it shows.
  Line(frame.done, "rx", kKinds[static_cast<int>(frame.kind)], frame.raw.data(), frame.raw.size(),
       frame.raw_size, note);
}

void Trace::Sent(const uint8_t *bytes, size_t size, const char *kind, const std::string &note) {
  Line(Clock::now(), "tx", kind, bytes, size, size, note);
}

void Trace::Silent(const std::string &note) {
  std::fprintf(out_, "%s tx none  (%s)\n", Timestamp(Clock::now()).c_str(), note.c_str());
  std::fflush(out_);
}

void Trace::Line(Clock::time_point when, const char *direction, const char *kind,
                 const uint8_t *bytes, size_t size, size_t total, const std::string &note) {
  const std::string line =
      zyltools::TraceLine(Timestamp(when), direction, kind, bytes, size, note, total) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

}  // namespace zylsim
