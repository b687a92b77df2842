// POSIX backend of the port layer (placeholder until the termios backend lands).
#include "serial/port.h"

namespace zyltorm::serial {

int32_t OpenPort(const char (&)[ZYL_PORT_NAME_SIZE], const LineSettings &, uint16_t, uint32_t *) {
  return kPortNotOpened;
}
int32_t ClosePort(uint32_t) { return kPortIoFailed; }
int32_t SetReadTimeout(uint32_t, int32_t) { return 0; }
int32_t FlushInput(uint32_t) { return kPortNotOpened; }
int32_t WriteBytes(uint32_t, const uint8_t *, uint32_t, uint32_t *) { return kPortIoFailed; }
int32_t ReadBytes(uint32_t, uint8_t *, uint32_t, uint32_t *got) {
  if (got) *got = 0;
  return kPortIoFailed;
}
void PauseMs(uint32_t) {}

}  // namespace zyltorm::serial
