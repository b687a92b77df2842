// The master's end of the line for the simulator's tests: frames built by hand from the
// protocol (poll, write message, block check), a raw terminal to send them on, and a reader of
// replies that checks every block.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "reply_frames.h"

namespace zylsimtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                  NAK = 0x15, ETB = 0x17, RS = 0x1E, US = 0x1F;

inline Bytes operator+(Bytes left, const Bytes &right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

inline Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// "02 50 56": readable in a failed expectation.
inline std::string Hex(const Bytes &bytes) {
  std::string text;
  char item[4];
  for (uint8_t byte : bytes) {
    std::snprintf(item, sizeof item, text.empty() ? "%02X" : " %02X", byte);
    text += item;
  }
  return text;
}

inline uint8_t Xor(const Bytes &bytes) {
  uint8_t check = 0;
  for (uint8_t byte : bytes) check ^= byte;
  return check;
}

// EOT, group twice, unit twice, the channel if any, the mnemonic, ENQ.
inline Bytes Poll(char group, char unit, const std::string &mnemonic, char channel = 0) {
  Bytes poll = {EOT, uint8_t(group), uint8_t(group), uint8_t(unit), uint8_t(unit)};
  if (channel != 0) poll.push_back(uint8_t(channel));
  return poll + Of(mnemonic) + Bytes{ENQ};
}

// EOT, the address, STX, the text (channel, mnemonic, value), ETX and the block check over
// everything after STX up to and including ETX.
inline Bytes WriteMessage(char group, char unit, const std::string &text) {
  Bytes checked = Of(text) + Bytes{ETX};
  return Bytes{EOT, uint8_t(group), uint8_t(group), uint8_t(unit), uint8_t(unit), STX} + checked +
         Bytes{Xor(checked)};
}

// Reply blocks: PlainBlock(text) is STX, text, ETX and the block check (the STX not included).
using zyltest::HeaderBlock;
using zyltest::PlainBlock;

// What a master makes of a reply: the text of all blocks, the sequence characters of the
// blocks with headers, and whether every block was well formed and checked.
struct Received {
  bool ok = false;
  std::string text;
  std::string sequence;
  size_t blocks = 0;
};

inline Received Decode(const Bytes &bytes) {
  Received got;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t check_from;
    if (bytes[pos] == SOH) {
      if (pos + 2 >= bytes.size() || bytes[pos + 2] != STX) return got;
      got.sequence.push_back(char(bytes[pos + 1]));
      check_from = pos + 1;
      pos += 3;
    } else if (bytes[pos] == STX) {
      check_from = pos + 1;
      pos += 1;
    } else {
      return got;
    }
    while (pos < bytes.size() && bytes[pos] != ETX && bytes[pos] != ETB) got.text.push_back(char(bytes[pos++]));
    if (pos + 1 >= bytes.size()) return got;
    uint8_t end = bytes[pos];
    Bytes checked(bytes.begin() + long(check_from), bytes.begin() + long(pos) + 1);
    if (Xor(checked) != bytes[pos + 1]) return got;
    pos += 2;
    ++got.blocks;
    if (end == ETX) {
      got.ok = pos == bytes.size();
      return got;
    }
  }
  return got;
}

// The slave end of the simulator's pseudo-terminal (or any terminal), raw and non-blocking.
class Wire {
 public:
  explicit Wire(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  // Takes over an open terminal descriptor (the master of a pair the test made) as it is.
  explicit Wire(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  ~Wire() { close(fd_); }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  int fd() const { return fd_; }

  void Send(const Bytes &bytes) {
    size_t sent = 0;
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (sent < bytes.size()) {
      ssize_t count = write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (count > 0) {
        sent += size_t(count);
        continue;
      }
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the line takes nothing");
      // The simulator may be busy: take its output meanwhile, so neither side waits for ever.
      Drain(1ms);
    }
  }

  // Reads until `count` bytes have come or the time is up.
  Bytes Read(size_t count, std::chrono::milliseconds limit = 5000ms) {
    Bytes got;
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, int(left.count()) + 1) <= 0) continue;
      uint8_t buffer[4096];
      ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // Whatever arrives within the window.
  Bytes Drain(std::chrono::milliseconds window) {
    Bytes got;
    auto until = std::chrono::steady_clock::now() + window;
    do {
      uint8_t buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        got.insert(got.end(), buffer, buffer + n);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd in{fd_, POLLIN, 0};
      poll(&in, 1, int(std::max<long>(0, left.count())));
    } while (std::chrono::steady_clock::now() < until);
    return got;
  }

  // Sends a frame and reads an answer of the length expected.
  Bytes Exchange(const Bytes &frame, size_t expected) {
    Send(frame);
    return Read(expected);
  }

 private:
  int fd_;
};

}  // namespace zylsimtest
