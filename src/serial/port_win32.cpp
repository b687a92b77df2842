// PLACEHOLDER Win32 backend of the port layer: every operation fails, so that
// ZYLTORM.dll links in the cross build until the real backend replaces this
// file. The pause is already the real one.
#include <windows.h>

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
void PauseMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace zyltorm::serial
