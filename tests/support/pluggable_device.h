// A serial device that can be pulled out and plugged in again, as a USB
// adapter can: a pseudo-terminal reached through a symbolic link whose path
// stays the same (the driver opens a name beginning with '/' as a path), with
// an instrument on its master. Pulling closes the master, which hangs up
// every descriptor of the slave: writes fail with EIO, reads see end of file.
// Plugging in makes a new pseudo-terminal and points the link at it.
//
// The instrument runs on its own thread and hands every message the driver
// sends (a poll, ending in ENQ, or a write message, ETX and its BCC; a lone
// EOT is none) to a handler, which answers it and may pull the plug after.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "pty_pair.h"
#include "short_link.h"

namespace zyltest {

class PluggableDevice {
 public:
  struct Answer {
    std::string bytes;  // sent back at once
    bool pull = false;  // then the device is pulled
  };
  using Handler = std::function<Answer(const std::string &message)>;

  PluggableDevice() = default;
  ~PluggableDevice() { Pull(); }
  PluggableDevice(const PluggableDevice &) = delete;
  PluggableDevice &operator=(const PluggableDevice &) = delete;

  const std::string &path() const { return link_.path(); }

  // A new pseudo-terminal behind the link, its instrument answering with handler.
  void PlugIn(Handler handler) {
    Pull();
    pty_ = std::make_unique<PtyPair>();
    const std::string fresh = path() + ".new";
    unlink(fresh.c_str());
    if (symlink(pty_->path().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path().c_str()) != 0) {
      throw std::runtime_error("cannot link " + path());
    }
    SetHandler(std::move(handler));
    stop_ = false;
    pulled_ = false;
    instrument_ = std::thread([this] { Serve(); });
  }

  // How the instrument answers from now on, the device staying in.
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  // Pulled between operations; also what the handler's pull comes to.
  void Pull() {
    stop_ = true;
    if (instrument_.joinable()) instrument_.join();
    pty_.reset();  // the master and the fixture's own slave descriptor
    pulled_ = true;
  }

  bool pulled() const { return pulled_; }

 private:
  Answer Handle(const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_(message);
  }

  void Serve() {
    std::string pending;
    while (!stop_) {
      pollfd master{pty_->master(), POLLIN, 0};
      if (poll(&master, 1, 20) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(pty_->master(), buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.append(buffer, static_cast<size_t>(n));
      std::string message;
      while (TakeMessage(pending, &message)) {
        const Answer answer = Handle(message);
        if (!answer.bytes.empty()) pty_->Send(answer.bytes);
        if (answer.pull) {
          pty_->CloseMaster();
          pulled_ = true;
          return;
        }
      }
    }
  }

  // Cuts the first whole message off the front of the bytes received.
  static bool TakeMessage(std::string &pending, std::string *message) {
    while (pending.size() > 1 && pending[0] == '\x04' && pending[1] == '\x04') pending.erase(0, 1);
    for (size_t i = 0; i < pending.size(); ++i) {
      const bool poll = pending[i] == '\x05';
      const bool write = pending[i] == '\x03' && i + 1 < pending.size();
      if (poll || write) {
        const size_t end = poll ? i + 1 : i + 2;
        *message = pending.substr(0, end);
        pending.erase(0, end);
        return true;
      }
    }
    return false;
  }

  ShortLink link_;
  std::unique_ptr<PtyPair> pty_;
  std::thread instrument_;
  std::mutex mutex_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pulled_{true};
};

}  // namespace zyltest
