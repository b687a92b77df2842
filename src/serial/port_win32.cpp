// Win32 backend of the port layer: the communications functions of the host's
// platform. The handle is the Win32 handle itself; on the 32-bit target it is
// the same word. Only handles of ports opened here are served: a context the
// host never started may hold one of the host's own files.
#include <windows.h>

#include "serial/device_names.h"
#include "serial/handshake.h"
#include "serial/port.h"
#include "serial/port_table.h"
#include "serial/read_timeout.h"
#include "serial/wire_time.h"

namespace zyltorm::serial {
namespace {

constexpr DWORD kQueueSize = 1200;
constexpr char kErrorChar = static_cast<char>(0xFC);  // without effect while replacement is off

struct PortState {
  uint32_t characterTimeUs;  // of the line asked for
};

PortTable<PortState> g_ports;

HANDLE PortOf(uint32_t handle) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)); }
uint32_t HandleOf(HANDLE port) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port)); }

DWORD DtrControlOf(DtrControl control) {
  switch (control) {
    case DtrControl::kOn:
      return DTR_CONTROL_ENABLE;
    case DtrControl::kHandshake:
      return DTR_CONTROL_HANDSHAKE;
    case DtrControl::kOff:
      break;
  }
  return DTR_CONTROL_DISABLE;
}

DWORD RtsControlOf(RtsControl control) {
  switch (control) {
    case RtsControl::kOn:
      return RTS_CONTROL_ENABLE;
    case RtsControl::kHandshake:
      return RTS_CONTROL_HANDSHAKE;
    case RtsControl::kToggle:
      return RTS_CONTROL_TOGGLE;
    case RtsControl::kOff:
      break;
  }
  return RTS_CONTROL_DISABLE;
}

// Changes exactly the members the driver owns; the rest keep the port's values.
// The parity (0-4) and stop-bit (0-2) codes are Win32's own.
void SetLineState(DCB &state, const LineSettings &line, uint16_t handshake) {
  const ModemControl control = ModemControlOf(handshake);
  state.BaudRate = line.baudRate;
  state.fBinary = TRUE;
  state.fParity = TRUE;
  state.fOutxCtsFlow = FALSE;
  state.fOutxDsrFlow = FALSE;
  state.fDtrControl = DtrControlOf(control.dtr) & 0x3u;  // the member is two bits wide
  state.fDsrSensitivity = FALSE;
  state.fOutX = FALSE;
  state.fInX = FALSE;
  state.fErrorChar = FALSE;
  state.fNull = FALSE;
  state.fRtsControl = RtsControlOf(control.rts) & 0x3u;
  state.fAbortOnError = FALSE;
  state.ByteSize = static_cast<BYTE>(line.dataBits & 0xFFu);
  state.Parity = static_cast<BYTE>(line.parity & 0xFFu);
  state.StopBits = static_cast<BYTE>(line.stopBits & 0xFFu);
  state.ErrorChar = kErrorChar;
}

// A read ends when all bytes arrived or the total time-out ran out; no
// time-out between bytes. A write may take the bytes' time on the line plus
// the read time-out: a device that stops taking output must not hold the
// host's thread for ever.
COMMTIMEOUTS TimeoutsOf(uint32_t characterTimeUs, DWORD readTimeoutMs) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = readTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = WireTimeMs(characterTimeUs, 1);
  timeouts.WriteTotalTimeoutConstant = readTimeoutMs;
  return timeouts;
}

// Configures a freshly opened port; the caller closes it on failure.
PortResult Configure(HANDLE port, const LineSettings &line, uint16_t handshake) {
  DCB state{};
  state.DCBlength = sizeof state;
  if (!GetCommState(port, &state)) return kPortNoLineState;
  COMMTIMEOUTS timeouts = TimeoutsOf(CharacterTimeUs(line), static_cast<DWORD>(kOpenReadTimeoutMs));
  if (!SetCommTimeouts(port, &timeouts)) return kPortNotOpened;
  SetLineState(state, line, handshake);
  if (!SetCommState(port, &state)) return kPortLineRefused;
  SetupComm(port, kQueueSize, kQueueSize);  // a port that keeps its own queues is fine too
  return kPortOk;
}

}  // namespace

PortResult OpenPort(const char (&portName)[ZYL_PORT_NAME_SIZE], const LineSettings &line, uint16_t handshake,
                    uint32_t *handle) {
  if (handle == nullptr) return kPortNotOpened;
  *handle = 0;
  char device[kWin32DeviceNameSize];
  if (!Win32DeviceName(portName, device)) return kPortNotOpened;
  // No sharing: a second open of the device fails while this one holds it.
  const HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return kPortNotOpened;
  PortState *state = g_ports.Claim(HandleOf(port));
  PortResult result = kPortNotOpened;  // with every entry taken
  if (state != nullptr) {
    state->characterTimeUs = CharacterTimeUs(line);
    result = Configure(port, line, handshake);
  }
  if (result != kPortOk) {
    g_ports.Release(HandleOf(port));
    CloseHandle(port);
    return result;
  }
  *handle = HandleOf(port);
  return kPortOk;
}

PortResult ClosePort(uint32_t handle) {
  if (g_ports.Find(handle) == nullptr) return kPortIoFailed;
  g_ports.Release(handle);
  return CloseHandle(PortOf(handle)) ? kPortOk : kPortIoFailed;
}

int32_t SetReadTimeout(uint32_t handle, int32_t timeout) {
  const PortState *state = g_ports.Find(handle);
  if (state == nullptr) return 0;
  const HANDLE port = PortOf(handle);
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(port, &timeouts)) return 0;
  const DWORD previous = timeouts.ReadTotalTimeoutConstant;
  const DWORD wanted = static_cast<DWORD>(ReadTimeoutMs(timeout));
  if (previous != wanted) {
    timeouts = TimeoutsOf(state->characterTimeUs, wanted);
    if (!SetCommTimeouts(port, &timeouts)) return 0;
  }
  return static_cast<int32_t>(previous / 10);
}

// Discarding waiting input also takes what is still arriving, until a 50 ms
// read comes back short, so that the rest of a late answer is dropped too.
// A peer that never pauses is cut off after kDiscardMs or kDiscardBytes, and
// what the system holds then is dropped: a try never waits on the peer.
PortResult FlushInput(uint32_t handle) {
  constexpr ULONGLONG kDiscardMs = 100;
  constexpr DWORD kDiscardBytes = 2 * ZYL_BUFFER_SIZE;
  if (g_ports.Find(handle) == nullptr) return kPortNotOpened;
  const HANDLE port = PortOf(handle);
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(port, &errors, &status) && status.cbInQue == 0) return kPortOk;
  const int32_t previous = SetReadTimeout(handle, 5);
  const ULONGLONG end = GetTickCount64() + kDiscardMs;
  uint8_t scratch[512];
  DWORD got = 0;
  DWORD discarded = 0;
  BOOL read = FALSE;
  do {
    read = ReadFile(port, scratch, sizeof scratch, &got, nullptr);
    discarded += got;
  } while (read && got == sizeof scratch && discarded < kDiscardBytes && GetTickCount64() < end);
  if (read && got == sizeof scratch) PurgeComm(port, PURGE_RXCLEAR);
  if (previous != 0) SetReadTimeout(handle, previous);
  return read ? kPortOk : kPortNotOpened;
}

PortResult WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written) {
  if (g_ports.Find(handle) == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  const HANDLE port = PortOf(handle);
  DWORD done = 0;
  const BOOL wrote = WriteFile(port, buffer, count, &done, nullptr);
  // A frame cut short by the write time-out must not go out later in front
  // of the next one.
  if (!wrote || done != count) PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
  if (!wrote) return kPortIoFailed;
  if (written != nullptr) *written = done;
  return done == count ? kPortOk : kPortShortWrite;
}

PortResult ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got) {
  if (got != nullptr) *got = 0;
  if (g_ports.Find(handle) == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  // With only a total time-out set, one ReadFile ends when count bytes arrived
  // or the time-out ran out since it began: a short read is a time-out.
  DWORD done = 0;
  if (!ReadFile(PortOf(handle), buffer, count, &done, nullptr)) return kPortIoFailed;
  if (got != nullptr) *got = done;
  return done == count ? kPortOk : kPortIoFailed;
}

uint32_t LineTimeMs(uint32_t handle, uint32_t characters) {
  const PortState *state = g_ports.Find(handle);
  return state != nullptr ? WireTimeMs(state->characterTimeUs, characters) : 0;
}

uint64_t NowMs() { return GetTickCount64(); }

void PauseMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace zyltorm::serial
