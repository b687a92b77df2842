// Serial lines for the host-side programs on POSIX, set up as the driver sets
// up a port it opens (the driver's own code is behind ZylMain and out of
// their reach): raw and 8-bit clean, the host's character format and speed,
// exclusive use; and pseudo-terminals to stand between the driver and a line.
#pragma once

#include <string>
#include <utility>

#include "zyltorm/driver_interface.h"

namespace zyltorm::posix_line {

// Closes the descriptor it holds; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// Opens a device for exclusive use (TIOCEXCL and an advisory lock, which
// holds against root too) and gives it the line settings. Empty, or why not.
std::string OpenLine(const std::string &devicePath, const LineSettings &line, Descriptor *device);

// What keeps a device from being opened, as far as the device itself tells:
// nothing, its absence, its permissions, or another program's hold for
// exclusive use (TIOCEXCL, which root opens through, or the advisory lock).
enum class DeviceState { Available, Missing, NoAccess, HeldExclusively };
DeviceState ProbeDevice(const std::string &devicePath);

// The node's file system and inode, and the device it stands for: a link
// that names another pseudo-terminal, or a node made anew, is another device.
// Empty when there is none.
std::string DeviceIdentity(const std::string &devicePath);

// A fresh pseudo-terminal: its master, and its slave held open in raw mode,
// so that nothing is echoed and the master sees no hang-up between the opens
// of whoever uses the slave. Empty, or why not.
std::string OpenPseudoTerminal(Descriptor *master, Descriptor *slave, std::string *slavePath);

}  // namespace zyltorm::posix_line
