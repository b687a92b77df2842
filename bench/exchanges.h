// One transaction per call, by the driver or by a plain loop on the same
// device: the Bisync float read every line benchmark is about.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_line.h"
#include "reply_frames.h"

namespace zylbench {

constexpr uint8_t kEot = 0x04, kEnq = 0x05;

// The poll of gate "01 PVF" and the reply "PV123.4", as they go on the line.
inline const std::vector<uint8_t> &FloatPoll() {
  static const std::vector<uint8_t> poll{kEot, '0', '0', '1', '1', 'P', 'V', kEnq};
  return poll;
}
inline const std::vector<uint8_t> &FloatReply() {
  static const std::vector<uint8_t> reply = zyltest::PlainBlock("PV123.4");
  return reply;
}

class Exchange {
 public:
  virtual ~Exchange() = default;
  // One transaction; false when it failed.
  virtual bool Once() = 0;
};

// SingleRead through the shipped library, with a 1 s read time-out.
class DriverExchange : public Exchange {
 public:
  explicit DriverExchange(const std::string &devicePath) : line_(devicePath, 100) {}
  bool Once() override { return line_.SingleRead() == ZYL_OK; }

 private:
  HostLine line_;
};

// The floor: the same bytes by plain blocking read and write, one byte per
// read or as many as there are, without time-out, retry or check.
class RawExchange : public Exchange {
 public:
  RawExchange(const std::string &devicePath, bool bulk) : bulk_(bulk) {
    fd_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + devicePath);
    termios raw{};
    tcgetattr(fd_, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd_, TCSANOW, &raw);
  }
  ~RawExchange() override { close(fd_); }
  RawExchange(const RawExchange &) = delete;
  RawExchange &operator=(const RawExchange &) = delete;

  bool Once() override {
    const std::vector<uint8_t> &poll = FloatPoll();
    if (write(fd_, poll.data(), poll.size()) != static_cast<ssize_t>(poll.size())) return false;
    const size_t size = FloatReply().size();
    uint8_t reply[64];
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd_, reply + got, bulk_ ? size - got : 1);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return write(fd_, &kEot, 1) == 1;
  }

 private:
  int fd_ = -1;
  bool bulk_;
};

}  // namespace zylbench
