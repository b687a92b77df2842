/*
 * Checks the host's record before any line traffic, prepares each try by pausing and discarding
 * pending input, and writes the five-byte address header that both the poll and the write message
 * begin with.
 */
#include "link/transaction_steps.h"

#include "link/frame.h"
#include "link/messages.h"
#include "serial/port.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::link {

int32_t CheckAddressAndCell(const GateRecord &gate, const char *step) {
  if (gate.addressString == nullptr) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kNoAddressString, step);
    return ZYL_FAILED;
  }
  // Index 1 is read only when index 0 is not the NUL, so a one-character text is never read past
  // its end; PutAddress relies on both characters being there.
  if (gate.addressString[0] == '\0' || gate.addressString[1] == '\0') {
    err(HOSTLOG_LEVEL_NORMAL, msg::kShortAddress, step, QuotedAddress(gate.addressString).c_str());
    return ZYL_FAILED;
  }
  if (gate.valuePtr == nullptr) {
    err(HOSTLOG_LEVEL_NORMAL, msg::kNoValueCell, step, QuotedAddress(gate.addressString).c_str());
    return ZYL_FAILED;
  }
  return ZYL_OK;
}

void PrepareTry(uint32_t port, int tryNumber) {
  if (tryNumber > 1) serial::PauseMs(kPauseBetweenTriesMs);
  serial::FlushInput(port);
}

uint32_t PutAddress(const GateRecord &gate, uint8_t *out) {
  const uint8_t group = static_cast<uint8_t>(gate.addressString[0]);
  const uint8_t unit = static_cast<uint8_t>(gate.addressString[1]);
  out[0] = EOT;
  out[1] = group;
  out[2] = group;
  out[3] = unit;
  out[4] = unit;
  return 5;
}

}  // namespace zyltorm::link
