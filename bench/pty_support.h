// Pseudo-terminals for the line benchmarks: a pair whose slave a client opens
// by name like a serial device, and responders that play the far end on the
// master from their own thread, answering as fast as the kernel lets them.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zylbench {

class Pty {
 public:
  // The slave in raw mode from the start, so nothing is echoed or translated
  // before the client has set the line up itself.
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    char path[64] = {};
    if (ttyname_r(slave_, path, sizeof path) != 0) throw std::runtime_error("ttyname_r failed");
    path_ = path;
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  int master() const { return master_; }
  // Kept open here so the master never sees a hang-up while clients come and go.
  int slave() const { return slave_; }
  const std::string &path() const { return path_; }        // "/dev/pts/N"

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Plays the far end on the master: reads what comes in bulk and, whenever the
// request is complete, writes the fixed answer in one write. The request is
// complete at a given byte (the ENQ of a poll) or after a given count (an RTU
// request has no end mark). Everything else (the EOT that closes an exchange)
// is taken and dropped.
class Responder {
 public:
  struct Rule {
    int endByte = -1;         // answer after this byte, or
    size_t requestSize = 0;   // after this many bytes
    std::vector<uint8_t> answer;
  };

  Responder(const Pty &pty, Rule rule) : pty_(pty), rule_(std::move(rule)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_.store(true);
    // Wakes the read: a byte from the slave side, which the stop flag discards.
    const uint8_t wake = 0;
    [[maybe_unused]] ssize_t ignored = write(pty_.slave(), &wake, 1);
    thread_.join();
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

 private:
  void Serve() {
    uint8_t buffer[512];
    size_t taken = 0;
    for (;;) {
      const ssize_t n = read(pty_.master(), buffer, sizeof buffer);
      if (stop_.load() || n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        ++taken;
        const bool complete = rule_.endByte >= 0 ? buffer[i] == rule_.endByte : taken == rule_.requestSize;
        if (!complete) continue;
        taken = 0;
        size_t done = 0;
        while (done < rule_.answer.size()) {
          const ssize_t w = write(pty_.master(), rule_.answer.data() + done, rule_.answer.size() - done);
          if (w <= 0) return;
          done += static_cast<size_t>(w);
        }
      }
    }
  }

  const Pty &pty_;
  Rule rule_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zylbench
