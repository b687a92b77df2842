// The port layer: the driver's only contact with the serial device. One
// interface, one backend file per platform chosen by the build (port_posix.cpp,
// port_win32.cpp), plus the scripted in-memory backend that tests link instead
// (tests/scripted_port).
// Nothing here knows the protocol or the host's log: results go up as codes,
// and the layer that owns the operation says what they mean.
#pragma once

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::serial {

// The layer's own result codes; they never reach the host.
enum PortResult : int32_t {
  kPortOk = 0,
  kPortNotOpened = 1,    // OpenPort: device missing or in use, time-outs refused; FlushInput: last read failed
  kPortShortWrite = 2,   // WriteBytes: fewer bytes written than asked
  kPortNoLineState = 4,  // OpenPort: the line state could not be read
  kPortLineRefused = 5,  // OpenPort: speed or character format refused
  kPortIoFailed = 7,     // ClosePort, WriteBytes, ReadBytes failed; ReadBytes: nothing within the time-out
};

// The name is read up to its NUL or its 12th byte, whichever comes first.
PortResult OpenPort(const char (&portName)[ZYL_PORT_NAME_SIZE], const LineSettings &line, uint16_t handshake,
                    uint32_t *handle);
PortResult ClosePort(uint32_t handle);
// Sets the read total time-out (units of 10 ms); returns the previous one, or 0.
int32_t SetReadTimeout(uint32_t handle, int32_t timeout);
// Discards waiting input and what is still arriving, within a bound that a
// peer sending without a pause cannot stretch.
PortResult FlushInput(uint32_t handle);
// Waits for room no longer than the bytes' time on the line plus the read
// time-out; a write cut short there drops what it queued and reports
// kPortShortWrite, or kPortIoFailed when nothing went out.
PortResult WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written);
// Returns once count bytes arrived or the read time-out ran out since the call began.
PortResult ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got);
// Milliseconds (rounded up) that `characters` take on the port's line at its
// speed and character format; 0 for a handle that is no open port.
uint32_t LineTimeMs(uint32_t handle, uint32_t characters);

// A clock in milliseconds that never goes back, for bounds above the port's
// own (the whole of a reply).
uint64_t NowMs();

// The pause between tries of a transaction. With NowMs the clock seam, so the
// scripted backend can record pauses and keep time instead of sleeping.
void PauseMs(uint32_t milliseconds);

}  // namespace zyltorm::serial
