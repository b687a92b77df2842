// Pseudo-terminals for the line benchmarks: a pair whose slave a client opens
// by name like a serial device, and a responder that plays the far end on the
// masters from its own thread, answering as fast as the kernel lets it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
  const std::string &path() const { return path_; }        // "/dev/pts/N"

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Plays the far end of several pseudo-terminals from one thread: reads what
// comes in bulk and, whenever a request is complete, writes the fixed answer
// in one write. One thread for all, so that every client meets the same far
// end, whatever core the scheduler puts it on. A request is complete at a
// given byte (the ENQ of a poll) or after a given count (an RTU request has
// no end mark). Everything else (the EOT that closes an exchange) is taken
// and dropped.
class Responder {
 public:
  struct Rule {
    int endByte = -1;        // answer after this byte, or
    size_t requestSize = 0;  // after this many bytes
    std::vector<uint8_t> answer;
  };

  // The ptys must outlive the responder.
  explicit Responder(std::vector<std::pair<const Pty *, Rule>> lines) : lines_(std::move(lines)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    const uint8_t wake = 0;
    [[maybe_unused]] ssize_t ignored = write(stop_[1], &wake, 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

 private:
  void Serve() {
    std::vector<pollfd> watched;
    for (const auto &line : lines_) watched.push_back({line.first->master(), POLLIN, 0});
    watched.push_back({stop_[0], POLLIN, 0});
    std::vector<size_t> taken(lines_.size(), 0);
    uint8_t buffer[512];
    for (;;) {
      if (poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched.back().revents != 0) return;
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (watched[i].revents == 0) continue;
        const ssize_t n = read(watched[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (!Answer(lines_[i].second, watched[i].fd, buffer, static_cast<size_t>(n), taken[i])) return;
      }
    }
  }

  static bool Answer(const Rule &rule, int master, const uint8_t *bytes, size_t count, size_t &taken) {
    for (size_t i = 0; i < count; ++i) {
      ++taken;
      const bool complete = rule.endByte >= 0 ? bytes[i] == rule.endByte : taken == rule.requestSize;
      if (!complete) continue;
      taken = 0;
      size_t done = 0;
      while (done < rule.answer.size()) {
        const ssize_t w = write(master, rule.answer.data() + done, rule.answer.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
    }
    return true;
  }

  std::vector<std::pair<const Pty *, Rule>> lines_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace zylbench
