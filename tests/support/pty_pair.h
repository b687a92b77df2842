// A pseudo-terminal standing in for a serial device: the driver opens the
// slave by name, the test plays the instrument on the master. The fixture keeps
// its own slave descriptor open, so the master never sees a hang-up when the
// driver closes its port, and so the test can look at the line from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "zyltorm/driver_interface.h"

namespace zyltest {

class PtyPair {
 public:
  PtyPair() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    char path[64] = {};
    if (ttyname_r(slave_, path, sizeof path) != 0) throw std::runtime_error("ttyname_r failed");
    path_ = path;
  }
  ~PtyPair() {
    CloseMaster();
    close(slave_);
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  const std::string &path() const { return path_; }               // "/dev/pts/N"
  std::string deviceName() const { return path_.substr(5); }      // "pts/N", a name under /dev
  int master() const { return master_; }
  int slave() const { return slave_; }

  // The name as the host's 12-byte field holds it.
  void NameInto(char (&field)[ZYL_PORT_NAME_SIZE]) const { CopyName(deviceName(), field); }
  static void CopyName(const std::string &name, char (&field)[ZYL_PORT_NAME_SIZE]) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field);
  }

  // The instrument sends.
  void Send(const std::string &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to the master failed");
      done += static_cast<size_t>(n);
    }
  }

  // Bytes waiting to be read on the device side.
  int Waiting() const {
    int waiting = 0;
    ioctl(slave_, FIONREAD, &waiting);
    return waiting;
  }

  // A pseudo-terminal hands bytes over through a kernel work queue: waits
  // until count of them are waiting (or a generous bound passed).
  bool WaitWaiting(int count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Waiting() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // What the driver sent: up to count bytes, waiting at most timeoutMs for each.
  std::string Receive(size_t count, int timeoutMs = 2000) const {
    std::string got;
    while (got.size() < count) {
      pollfd port{master_, POLLIN, 0};
      if (poll(&port, 1, timeoutMs) <= 0) break;
      char buffer[4096];
      const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
      const ssize_t n = read(master_, buffer, want);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  termios LineState() const {
    termios state{};
    tcgetattr(slave_, &state);
    return state;
  }

  // The instrument hangs up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace zyltest
