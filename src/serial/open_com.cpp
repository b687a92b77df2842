/*
 * Opens the settings' port through the port layer, logs the outcome, and returns its handle, or 0
 * when opening failed.
 */
#include "serial/port.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::serial {

uint32_t OpenCom(const ComSettings &settings) {
  uint32_t handle = 0;
  // Handle 0 means no port, so it counts as a failure too.
  if (OpenPort(settings.portName, settings.line, settings.handshake, &handle) != kPortOk || handle == 0) {
    err(HOSTLOG_LEVEL_NOTICE, "ZYLTA> OpenCom() exited with error");
    return 0;
  }
  err(HOSTLOG_LEVEL_NORMAL, "ZYLTA> OpenCom() exited OK, file handle %u", handle);
  return handle;
}

}  // namespace zyltorm::serial
