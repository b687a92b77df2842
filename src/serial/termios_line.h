// A serial line's termios settings, as the driver sets up a port it opens:
// the speed and character format of the host's line settings, raw and 8-bit
// clean. Header-only, so that the host-side programs that open lines of their
// own (tools/posix_line) set them up by the same rules.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cstdint>

#include "zyltorm/driver_interface.h"

namespace zyltorm::serial {

inline bool SpeedOf(uint16_t baudRate, speed_t *speed) {
  struct Rate {
    uint16_t baud;
    speed_t speed;
  };
  // Every termios rate the 16-bit field can name.
  static constexpr Rate kRates[] = {{50, B50},     {75, B75},       {110, B110},     {134, B134},
                                    {150, B150},   {200, B200},     {300, B300},     {600, B600},
                                    {1200, B1200}, {1800, B1800},   {2400, B2400},   {4800, B4800},
                                    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}};
  for (const Rate &rate : kRates) {
    if (rate.baud == baudRate) {
      *speed = rate.speed;
      return true;
    }
  }
  return false;
}

inline constexpr tcflag_t kFormatBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

// The c_cflag bits of the character format; false when the line cannot carry it.
inline bool FormatOf(const LineSettings &line, tcflag_t *format) {
  const unsigned dataBits = line.dataBits & 0xFFu;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (dataBits < 5 || dataBits > 8) return false;
  tcflag_t bits = kSizes[dataBits - 5];

  // Mark and space: CMSPAR makes the parity bit constant, 1 with PARODD.
  static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
  const unsigned parity = line.parity & 0xFFu;
  if (parity > 4) return false;
  bits |= kParities[parity];

  // A UART sends one and a half stop bits when told "two" at 5 data bits and
  // cannot send them at any other size; so 1.5 is taken at 5 data bits only
  // and 2 at 6 or more, the combinations the host's platform accepts.
  switch (line.stopBits & 0xFFu) {
    case 0:
      break;
    case 1:
      if (dataBits != 5) return false;
      bits |= CSTOPB;
      break;
    case 2:
      if (dataBits == 5) return false;
      bits |= CSTOPB;
      break;
    default:
      return false;
  }
  *format = bits;
  return true;
}

// Raw and 8-bit clean: no translation of input or output, no echo, no signal
// characters, no flow control by XON/XOFF or CTS. Parity is not checked (with
// replacement off, the host's platform delivers such bytes as received); the
// block check of every reply catches a corrupted byte. CLOCAL: the port never
// waits for nor hangs up on the carrier line. VMIN 1 makes an empty
// non-blocking read answer EAGAIN rather than 0, which is kept for hang-up.
inline termios RawLine(const termios &current, tcflag_t format, speed_t speed) {
  termios line = current;
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | XCASE);
  line.c_cflag &= ~static_cast<tcflag_t>(kFormatBits | CRTSCTS);
  line.c_cflag |= format | CREAD | CLOCAL;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  cfsetispeed(&line, speed);
  cfsetospeed(&line, speed);
  return line;
}

// Linux keeps a pseudo-terminal at 8 data bits without parity whatever it is
// told (and glibc then reports the change as failed); its slaves have these
// major numbers.
inline bool IsPseudoTerminal(int fd) {
  constexpr unsigned kUnix98SlaveFirst = 136, kUnix98SlaveLast = 143, kLegacySlave = 3;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned kind = major(status.st_rdev);
  return (kind >= kUnix98SlaveFirst && kind <= kUnix98SlaveLast) || kind == kLegacySlave;
}

// What a pseudo-terminal is asked for: the 8 bits without parity it keeps
// anyway, the rest of the format as given.
inline tcflag_t PseudoTerminalFormat(tcflag_t format) {
  return (format & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
}

// tcsetattr succeeds when any part of a change was taken, and drivers quietly
// replace what they cannot do; only reading back shows a refused setting.
inline bool LineTaken(int fd, const termios &wanted) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  return (now.c_cflag & kFormatBits) == (wanted.c_cflag & kFormatBits) &&
         cfgetospeed(&now) == cfgetospeed(&wanted) && cfgetispeed(&now) == cfgetispeed(&wanted);
}

}  // namespace zyltorm::serial
