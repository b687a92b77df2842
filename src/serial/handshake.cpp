/*
 * Turns the host's handshake word into DTR and RTS settings; each line starts off and takes the
 * first bit test that matches, so 0x8001 gives DTR on, not handshake.
 */
#include "serial/handshake.h"

namespace zyltorm::serial {

ModemControl ModemControlOf(uint16_t handshake) {
  const auto has = [handshake](uint16_t bits) { return (handshake & bits) != 0; };
  ModemControl control{DtrControl::kOff, RtsControl::kOff};
  if (has(0x0001 | 0x0100)) {
    control.dtr = DtrControl::kOn;
  } else if (has(0x8000)) {
    control.dtr = DtrControl::kHandshake;
  }
  if (has(0x0002 | 0x0200)) {
    control.rts = RtsControl::kOn;
  } else if (has(0x1000)) {
    control.rts = RtsControl::kHandshake;
  } else if (has(0x2000)) {
    control.rts = RtsControl::kToggle;
  }
  return control;
}

}  // namespace zyltorm::serial
