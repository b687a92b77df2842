// Telnet as a client of a terminal server speaks it, with the COM port
// control option: the line's bytes escaped both ways, the options agreed,
// the line's settings and purges sent as sub-negotiations once the server
// took the option. No sockets here: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "zyltorm/driver_interface.h"

namespace zyltorm {

class TelnetLink {
 public:
  // Forgets the last connection; what to send first on a new one.
  std::string Start(const LineSettings &line);
  // The line's bytes as they go on the connection.
  static void Escape(const uint8_t *bytes, size_t count, std::string *out);
  // Bytes from the server: the line's bytes to *data, what this side
  // answers (to option requests, or the settings once the option is agreed)
  // to *reply.
  void Take(const uint8_t *bytes, size_t count, std::string *data, std::string *reply);
  // The settings from now on; what to send for them (nothing before the
  // server took the option: they go once it does).
  std::string SetLine(const LineSettings &line);
  // Discards of the server's buffers: input, the bytes received from the
  // line not yet sent to us; output, ours not yet on the line. Nothing when
  // the option is not agreed.
  std::string Purge(bool input, bool output) const;
  bool ComPortAgreed() const { return comPortAgreed_; }

 private:
  enum class State { Data, Command, Option, Sub, SubCommand };
  void Answer(uint8_t request, uint8_t option, std::string *reply);
  std::string LineCommands() const;

  State state_ = State::Data;
  uint8_t request_ = 0;
  size_t subLength_ = 0;
  LineSettings line_{};
  bool comPortAgreed_ = false;
  std::set<uint16_t> sent_;  // (verb << 8 | option): each answered once per connection
};

}  // namespace zyltorm
