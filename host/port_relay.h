// The relay of a remote port: the driver opens a pseudo-terminal, and a
// thread carries its bytes to and from the terminal server. One
// implementation per platform (port_relay_posix.cpp, port_relay_win32.cpp).
#pragma once

#include <memory>
#include <string>

#include "zyltorm/host.hpp"

namespace zyltorm {

// Why this platform opens no remote port; empty where it does.
extern const char *const kRemotePortsRefused;

// While connected, the relay's terminal exists and carries the line. A lost
// connection closes the terminal, so that the driver's port hangs up as a
// device that went away does; the relay then connects again with back-off
// and makes a new terminal.
class PortRelay {
 public:
  virtual ~PortRelay() = default;
  // The terminal's name for the driver once connected. Not connected, it
  // waits for the attempt under way, or has one made at once, up to the
  // connect time-out; empty with the reason in *error when that fails.
  virtual std::string Terminal(std::string *error) = 0;
  // The settings the server gives the line, from now on and on every new
  // connection (only telnet carries them).
  virtual void SetLine(const LineSettings &line) = 0;
};

// Connects in the background at once. Throws Error where remote ports are
// refused.
std::shared_ptr<PortRelay> StartPortRelay(const RemotePort &port, const LineSettings &line);

}  // namespace zyltorm
