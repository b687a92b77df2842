// Checks, under Wine, what the Win32 port backend needs of a pseudo-terminal
// linked as a COM port in the prefix's dosdevices (com5 and com12 to the same
// pty). A peer on the pty's master side answers (wine_tests.py com-pty):
//   - it receives the 256 byte values 0..255 and answers them in reverse order;
//   - on 'Q' it sends the ten bytes "0123456789" and nothing more.
// Prints "check NAME ok|FAIL DETAIL" for what the driver relies on and
// "note NAME DETAIL" for what Wine does differently from Windows on a pty.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int g_failures = 0;

void Check(const char *name, bool ok, const char *detailFormat, unsigned long a = 0, unsigned long b = 0) {
  char detail[200];
  std::snprintf(detail, sizeof detail, detailFormat, a, b);
  std::printf("check %s %s %s\n", name, ok ? "ok" : "FAIL", detail);
  if (!ok) ++g_failures;
}

HANDLE Open(const char *name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The line state as the driver's backend builds it for ColdStart's default line
// (9600 baud, 7 data bits, even parity, one stop bit, handshake word 0x0303).
bool SetDriverState(HANDLE port, DWORD baud, BYTE byteSize, BYTE parity, DWORD dtr, DWORD rts) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = dtr & 0x3u;  // the member is two bits wide
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = rts & 0x3u;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = byteSize;
  dcb.Parity = parity;
  dcb.StopBits = ONESTOPBIT;
  dcb.ErrorChar = static_cast<char>(0xFC);
  return SetCommState(port, &dcb) != FALSE;
}

bool SetReadTimeout(HANDLE port, DWORD milliseconds) {
  COMMTIMEOUTS timeouts;
  std::memset(&timeouts, 0, sizeof timeouts);
  timeouts.ReadTotalTimeoutConstant = milliseconds;
  return SetCommTimeouts(port, &timeouts) != FALSE;
}

void CheckNames() {
  HANDLE bare = Open("COM12");
  const DWORD bareError = bare == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (bare != INVALID_HANDLE_VALUE) CloseHandle(bare);
  // As on Windows, only COM1..COM9 are found without the device prefix.
  Check("bare_com12_not_found", bareError == ERROR_FILE_NOT_FOUND, "error %lu", bareError);
  HANDLE prefixed = Open("\\\\.\\COM12");
  Check("prefixed_com12_opens", prefixed != INVALID_HANDLE_VALUE, "error %lu",
        prefixed == INVALID_HANDLE_VALUE ? GetLastError() : 0);
  if (prefixed != INVALID_HANDLE_VALUE) CloseHandle(prefixed);
}

void CheckTransfers(HANDLE port) {
  BYTE sent[256];
  for (int i = 0; i < 256; ++i) sent[i] = static_cast<BYTE>(i);
  DWORD count = 0;
  const BOOL wrote = WriteFile(port, sent, sizeof sent, &count, nullptr);
  Check("write_all_bytes", wrote && count == sizeof sent, "wrote %lu of 256", count);

  // One read for all 256 returns once they are there, well before the time-out.
  BYTE got[256];
  const DWORD start = GetTickCount();
  const BOOL read = ReadFile(port, got, sizeof got, &count, nullptr);
  const DWORD elapsed = GetTickCount() - start;
  bool reversed = read && count == sizeof got;
  for (int i = 0; reversed && i < 256; ++i) reversed = got[i] == 255 - i;
  Check("read_all_bytes", reversed, "read %lu of 256 in %lu ms", count, elapsed);

  // The driver's FlushInput asks how many bytes wait before it reads them.
  WriteFile(port, "Q", 1, &count, nullptr);
  Sleep(1000);
  COMSTAT status;
  DWORD errors = 0;
  const BOOL cleared = ClearCommError(port, &errors, &status);
  Check("queue_count", cleared && status.cbInQue == 10, "cbInQue %lu errors %lu", cleared ? status.cbInQue : 0, errors);
  const BOOL drained = ReadFile(port, got, sizeof got, &count, nullptr);
  Check("read_returns_what_came", drained && count == 10 && std::memcmp(got, "0123456789", 10) == 0,
        "read %lu bytes", count);

  // A read on a silent line ends with nothing after the total time-out, not at
  // once and not never (the bounds only prove it waited and did not hang).
  SetReadTimeout(port, 500);
  const DWORD silentStart = GetTickCount();
  const BOOL silent = ReadFile(port, got, 1, &count, nullptr);
  const DWORD waited = GetTickCount() - silentStart;
  Check("silent_read_times_out", silent && count == 0 && waited >= 250 && waited < 30000, "%lu bytes after %lu ms",
        count, waited);
}

// What Wine does on a pty where Windows on a serial port would differ: reported,
// not checked, since it is Wine's and the pty's and none of the driver's doing.
void NoteDifferences(HANDLE port) {
  HANDLE second = Open("COM5");
  std::printf("note second_open %s\n", second != INVALID_HANDLE_VALUE ? "succeeds (Windows refuses it)" : "refused");
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  std::printf("note line_state_kept %u data bits, parity %u (a pty carries 8N1 whatever is asked)\n", dcb.ByteSize,
              dcb.Parity);

  struct Attempt {
    const char *name;
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    DWORD dtr;
    DWORD rts;
  };
  const Attempt attempts[] = {
      {"same_7E1_again", 9600, 7, EVENPARITY, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"8N1_again", 9600, 8, NOPARITY, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"dtr_handshake_8N1", 9600, 8, NOPARITY, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE},
      {"rts_toggle_8N1", 9600, 8, NOPARITY, DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE},
      {"speed_12345_8N1", 12345, 8, NOPARITY, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"speed_19200_7E1", 19200, 7, EVENPARITY, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
  };
  for (const Attempt &a : attempts) {
    const bool ok = SetDriverState(port, a.baud, a.byteSize, a.parity, a.dtr, a.rts);
    const DWORD error = ok ? 0 : GetLastError();
    GetCommState(port, &dcb);
    std::printf("note %s %s (error %lu), reads back %lu baud\n", a.name, ok ? "accepted" : "refused", error,
                dcb.BaudRate);
  }
  std::printf("note setup_comm %s\n", SetupComm(port, 1200, 1200) ? "accepted" : "refused (the driver ignores it)");
}

}  // namespace

int main() {
  HANDLE port = Open("COM5");
  Check("com5_opens", port != INVALID_HANDLE_VALUE, "error %lu", port == INVALID_HANDLE_VALUE ? GetLastError() : 0);
  if (port == INVALID_HANDLE_VALUE) return 1;
  // The first SetCommState on a pty in raw mode: the one every test's ColdStart makes.
  const bool configured = SetDriverState(port, 9600, 7, EVENPARITY, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE);
  Check("driver_line_state", configured, "error %lu", configured ? 0 : GetLastError());
  const bool timed = SetReadTimeout(port, 5000);
  Check("timeouts", timed, "error %lu", timed ? 0 : GetLastError());
  CheckNames();
  CheckTransfers(port);
  NoteDifferences(port);
  CloseHandle(port);
  std::fflush(stdout);
  return g_failures == 0 ? 0 : 1;
}
