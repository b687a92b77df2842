// How the host's handshake word drives the modem lines DTR and RTS. Pure, so
// both backends apply the same mapping and it is tested on every platform.
#pragma once

#include <cstdint>

namespace zyltorm::serial {

enum class DtrControl : uint8_t {
  kOff,
  kOn,         // raised while the port is open
  kHandshake,  // input flow control
};

enum class RtsControl : uint8_t {
  kOff,
  kOn,         // raised while the port is open
  kHandshake,  // input flow control
  kToggle,     // raised only while transmitting (RS-485 converters)
};

struct ModemControl {
  DtrControl dtr;
  RtsControl rts;
};

// For each line the first matching bit test wins; bits not named are ignored.
ModemControl ModemControlOf(uint16_t handshake);

}  // namespace zyltorm::serial
