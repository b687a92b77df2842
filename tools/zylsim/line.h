// The line zylsim serves: the master side of a fresh pseudo-terminal, or a serial device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "bisync.h"

namespace zylsim {

struct LineSettings {
  unsigned baud = 9600;
  int data_bits = 7;
  char parity = 'E';  // N, E or O
  int stop_bits = 1;

  // Wire time of one character: start bit, data bits, parity bit, stop bits.
  Clock::duration CharTime() const;
};

bool IsStandardBaud(unsigned baud);

struct LineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Line {
 public:
  // A fresh pseudo-terminal pair in raw mode; the slave's path goes to *slave_path.
  static Line OpenPty(std::string *slave_path);
  // A serial device for exclusive use, with the line settings.
  static Line OpenDevice(const std::string &path, const LineSettings &settings);

  Line(Line &&other) noexcept;
  Line &operator=(Line &&) = delete;
  Line(const Line &) = delete;
  ~Line();

  int fd() const { return fd_; }
  // With a character time, output leaves at the pace of a real line of those settings.
  void SetPacing(std::optional<Clock::duration> char_time) { char_time_ = char_time; }

  // Takes what has arrived without waiting: the count, 0 when nothing, -1 when the line failed.
  ssize_t Read(uint8_t *buffer, size_t size);
  // Clears the exclusive mark of a client that went away without clearing it
  // (killed): see line.cpp.
  void ReleaseAbandonedExclusive();
  // Writes the bytes, paced when asked. A peer that takes nothing for a second loses the rest,
  // so an absent reader never blocks the simulator. Gives back the count written.
  size_t Write(const uint8_t *data, size_t size);

 private:
  Line(int fd, int keep_fd) : fd_(fd), keep_fd_(keep_fd) {}
  size_t WriteNow(const uint8_t *data, size_t size);

  int fd_ = -1;
  int keep_fd_ = -1;  // our own hold on a pty's slave, so the master never sees a hang-up
  std::optional<Clock::duration> char_time_;
  Clock::time_point tx_free_{};
};

}  // namespace zylsim
