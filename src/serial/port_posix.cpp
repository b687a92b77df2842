// POSIX backend of the port layer: termios on Linux. The descriptor stays
// non-blocking and a read waits in poll, bounded by the port's time-out. The
// link reads a reply one byte per ReadBytes; what the kernel holds is taken in
// one read into a small read-ahead beside the descriptor, so a reply that
// arrives in a burst costs one system call, not one per byte.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "serial/device_names.h"
#include "serial/handshake.h"
#include "serial/port.h"
#include "serial/read_timeout.h"

namespace zyltorm::serial {
namespace {

// What this layer keeps of each port it opened, by descriptor. On the host's
// platform both belong to the port and are kept by the system: the read
// time-out (COMMTIMEOUTS; a tty has none of a usable kind, as VTIME counts
// tenths up to 25.5 s and restarts with every byte) and the input queue, of
// which the read-ahead is the part already taken from the kernel. A time-out
// of 0 marks a descriptor that is not such a port, so a stale or foreign
// handle is refused instead of reading or closing someone else's file. Each
// entry is touched only by requests on its own port.
constexpr int kDescriptorLimit = 4096;
// Holds a whole short reply (a value with its framing is 10 to 30 bytes).
constexpr uint32_t kReadAhead = 64;

struct PortState {
  int32_t readTimeoutMs;
  // A pseudo-terminal hands what is written to its other side at once: it
  // has no transmitter to wait for, and its drain would be a system call
  // that does nothing.
  bool hasTransmitter;
  // Written since the last wait for input: the drain is owed before the
  // time-out of the next wait starts (see ReadWithin).
  bool drainOwed;
  uint8_t aheadStart;  // ahead[aheadStart, aheadEnd) is input not yet handed out
  uint8_t aheadEnd;
  uint8_t ahead[kReadAhead];

  uint32_t Buffered() const { return static_cast<uint32_t>(aheadEnd - aheadStart); }
  uint32_t TakeAhead(uint8_t *out, uint32_t wanted) {
    const uint32_t n = wanted < Buffered() ? wanted : Buffered();
    for (uint32_t i = 0; i < n; ++i) out[i] = ahead[aheadStart + i];
    aheadStart = static_cast<uint8_t>(aheadStart + n);
    return n;
  }
};
static_assert(kReadAhead <= 255, "the read-ahead is indexed by bytes");

PortState g_ports[kDescriptorLimit];

// The handle is the descriptor plus one: descriptor 0 is a valid port, handle 0 is none.
uint32_t HandleOf(int fd) { return static_cast<uint32_t>(fd) + 1; }

int DescriptorOf(uint32_t handle) {
  if (handle == 0 || handle > static_cast<uint32_t>(kDescriptorLimit)) return -1;
  const int fd = static_cast<int>(handle - 1);
  return g_ports[fd].readTimeoutMs != 0 ? fd : -1;
}

bool SpeedOf(uint16_t baudRate, speed_t *speed) {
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

constexpr tcflag_t kFormatBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

// The c_cflag bits of the character format; false when the line cannot carry it.
bool FormatOf(const LineSettings &line, tcflag_t *format) {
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
termios RawLine(const termios &current, tcflag_t format, speed_t speed) {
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
bool IsPseudoTerminal(int fd) {
  constexpr unsigned kUnix98SlaveFirst = 136, kUnix98SlaveLast = 143, kLegacySlave = 3;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned kind = major(status.st_rdev);
  return (kind >= kUnix98SlaveFirst && kind <= kUnix98SlaveLast) || kind == kLegacySlave;
}

// tcsetattr succeeds when any part of a change was taken, and drivers quietly
// replace what they cannot do; only reading back shows a refused setting.
bool LineTaken(int fd, const termios &wanted) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  return (now.c_cflag & kFormatBits) == (wanted.c_cflag & kFormatBits) &&
         cfgetospeed(&now) == cfgetospeed(&wanted) && cfgetispeed(&now) == cfgetispeed(&wanted);
}

// RTS raised only while sending needs the kernel's RS-485 mode; a port
// without it refuses, rather than leaving a half-duplex converter mute.
bool EnableRtsToggle(int fd) {
  serial_rs485 rs485{};
  if (ioctl(fd, TIOCGRS485, &rs485) != 0) return false;
  rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
  return ioctl(fd, TIOCSRS485, &rs485) == 0;
}

// Sets DTR and RTS. Linux has no flow control on DTR, nor on RTS alone: a
// handshake line is raised whenever the receiver has room, and the tty's
// buffer is far larger than any reply, so such a line is simply raised.
// A device whose driver has no modem lines (a pseudo-terminal) has nothing to set.
bool ApplyModemControl(int fd, ModemControl control) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return errno == ENOTTY || errno == EINVAL;
  lines &= ~(TIOCM_DTR | TIOCM_RTS);
  if (control.dtr != DtrControl::kOff) lines |= TIOCM_DTR;
  if (control.rts == RtsControl::kOn || control.rts == RtsControl::kHandshake) lines |= TIOCM_RTS;
  if (ioctl(fd, TIOCMSET, &lines) != 0) return false;
  return control.rts != RtsControl::kToggle || EnableRtsToggle(fd);
}

// Configures a freshly opened device; the caller closes it on failure.
// Exclusive use is TIOCEXCL, which root ignores, plus an advisory lock that
// holds against root too; TIOCEXCL comes last so that a failed open never
// clears an exclusivity it did not set.
int32_t Configure(int fd, const LineSettings &line, uint16_t handshake) {
  if (fd >= kDescriptorLimit) return kPortNotOpened;  // no room for its state
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return kPortNotOpened;
  termios current{};
  if (tcgetattr(fd, &current) != 0) return kPortNoLineState;
  g_ports[fd] = PortState{};
  g_ports[fd].readTimeoutMs = kOpenReadTimeoutMs;

  tcflag_t format = 0;
  speed_t speed = B0;
  if (!FormatOf(line, &format) || !SpeedOf(line.baudRate, &speed)) return kPortLineRefused;
  // A pseudo-terminal carries bytes, not characters on a wire: once the
  // format is known to be valid, it is asked for the 8N1 it keeps anyway
  // (the bits it does keep, parity sense and stop bits, as asked).
  const bool pseudoTerminal = IsPseudoTerminal(fd);
  g_ports[fd].hasTransmitter = !pseudoTerminal;
  if (pseudoTerminal) format = (format & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  const termios wanted = RawLine(current, format, speed);
  if (tcsetattr(fd, TCSANOW, &wanted) != 0 || !LineTaken(fd, wanted)) return kPortLineRefused;
  if (!ApplyModemControl(fd, ModemControlOf(handshake))) return kPortLineRefused;

  if (ioctl(fd, TIOCEXCL) != 0) return kPortNotOpened;
  return kPortOk;
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits until the bytes written have left the port, as a write does on the
// host's platform, so that the time-out of the reply counts from the end of
// the message.
void Drain(int fd) {
  while (tcdrain(fd) != 0 && errno == EINTR) {
  }
}

// One read of what the kernel holds: straight into the caller's buffer when
// it wants at least as much as the read-ahead takes, else into the read-ahead,
// from which the caller gets its share. The result is read()'s.
ssize_t ReadSome(int fd, PortState &port, uint8_t *out, uint32_t wanted) {
  if (wanted >= kReadAhead) return read(fd, out, wanted);
  const ssize_t n = read(fd, port.ahead, kReadAhead);
  if (n <= 0) return n;
  port.aheadStart = 0;
  port.aheadEnd = static_cast<uint8_t>(n);
  return static_cast<ssize_t>(port.TakeAhead(out, wanted));
}

enum class ReadEnd { kAll, kTimedOut, kFailed };

// Reads until count bytes arrived or the port's read time-out ran out since
// the call began. End of file or a hang-up ends it as a failure at once.
// Right after a write nothing can have come back yet, so the read waits
// first; otherwise it tries first and waits only when nothing is there.
ReadEnd ReadWithin(int fd, uint8_t *buffer, uint32_t count, uint32_t *got) {
  PortState &port = g_ports[fd];
  const int64_t timeoutNs = static_cast<int64_t>(port.readTimeoutMs) * 1000000;
  int64_t deadline = -1;  // taken at the first wait: waiting bytes cost no clock read
  uint32_t total = port.TakeAhead(buffer, count);
  bool waitFirst = port.drainOwed;
  ReadEnd end = ReadEnd::kAll;
  while (total < count) {
    if (!waitFirst) {
      const ssize_t n = ReadSome(fd, port, buffer + total, count - total);
      if (n > 0) {
        total += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) {
        end = ReadEnd::kFailed;
        break;
      }
    }
    waitFirst = false;
    // The drain of the writes before, owed until the line is waited on: a
    // write that no read follows (the EOT that closes an exchange) costs none,
    // and the host's next message queues behind it on the line.
    if (port.drainOwed) {
      if (port.hasTransmitter) Drain(fd);
      port.drainOwed = false;
    }
    const int64_t now = MonotonicNs();
    if (deadline < 0) deadline = now + timeoutNs;
    if (now >= deadline) {
      end = ReadEnd::kTimedOut;
      break;
    }
    pollfd input{fd, POLLIN, 0};
    const int64_t waitMs = (deadline - now + 999999) / 1000000;  // rounded up: never return early
    const int ready = poll(&input, 1, static_cast<int>(waitMs));
    if (ready == 0) {
      end = ReadEnd::kTimedOut;
      break;
    }
    if (ready < 0 ? errno != EINTR : (input.revents & POLLIN) == 0) {
      end = ReadEnd::kFailed;
      break;
    }
  }
  *got = total;
  return end;
}

bool WaitWritable(int fd) {
  for (;;) {
    pollfd port{fd, POLLOUT, 0};
    const int ready = poll(&port, 1, -1);
    if (ready > 0) return (port.revents & POLLOUT) != 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int32_t OpenPort(const char (&portName)[ZYL_PORT_NAME_SIZE], const LineSettings &line, uint16_t handshake,
                 uint32_t *handle) {
  if (handle == nullptr) return kPortNotOpened;
  *handle = 0;
  char path[kDevicePathSize];
  if (!DevicePath(portName, path)) return kPortNotOpened;
  // Non-blocking: the open must not wait for a modem's carrier.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kPortNotOpened;
  const int32_t result = Configure(fd, line, handshake);
  if (result != kPortOk) {
    if (fd < kDescriptorLimit) g_ports[fd] = PortState{};
    close(fd);
    return result;
  }
  *handle = HandleOf(fd);
  return kPortOk;
}

int32_t ClosePort(uint32_t handle) {
  const int fd = DescriptorOf(handle);
  if (fd < 0) return kPortIoFailed;
  // Exclusivity belongs to the device and outlives this descriptor while
  // another one (a pseudo-terminal's own slave) is open.
  ioctl(fd, TIOCNXCL);
  g_ports[fd] = PortState{};
  return close(fd) == 0 ? kPortOk : kPortIoFailed;  // Linux frees the descriptor either way
}

int32_t SetReadTimeout(uint32_t handle, int32_t timeout) {
  const int fd = DescriptorOf(handle);
  if (fd < 0) return 0;
  const int32_t previous = g_ports[fd].readTimeoutMs;
  g_ports[fd].readTimeoutMs = ReadTimeoutMs(timeout);
  return ReadTimeoutUnits(previous);
}

int32_t FlushInput(uint32_t handle) {
  const int fd = DescriptorOf(handle);
  if (fd < 0) return kPortNotOpened;
  // Input already taken into the read-ahead is waiting input too; the reads
  // below hand it out first.
  const bool taken = g_ports[fd].Buffered() > 0;
  int waiting = 0;
  if (!taken && ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) return kPortOk;
  // Also takes what is still arriving: until a 50 ms read comes back short.
  const int32_t previous = SetReadTimeout(handle, 5);
  uint8_t scratch[512];
  uint32_t got = 0;
  ReadEnd end = ReadEnd::kAll;
  do {
    end = ReadWithin(fd, scratch, sizeof scratch, &got);
  } while (end == ReadEnd::kAll);
  if (previous != 0) SetReadTimeout(handle, previous);
  return end == ReadEnd::kFailed ? kPortNotOpened : kPortOk;
}

int32_t WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written) {
  const int fd = DescriptorOf(handle);
  if (fd < 0 || (buffer == nullptr && count > 0)) return kPortIoFailed;
  uint32_t total = 0;
  while (total < count) {
    const ssize_t n = write(fd, buffer + total, count - total);
    if (n > 0) {
      total += static_cast<uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (!(n < 0 && errno == EAGAIN && WaitWritable(fd))) {
      break;
    }
  }
  if (total == 0 && count > 0) return kPortIoFailed;
  if (total > 0) g_ports[fd].drainOwed = true;
  if (written != nullptr) *written = total;
  return total == count ? kPortOk : kPortShortWrite;
}

int32_t ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got) {
  if (got != nullptr) *got = 0;
  const int fd = DescriptorOf(handle);
  if (fd < 0 || (buffer == nullptr && count > 0)) return kPortIoFailed;
  uint32_t total = 0;
  const ReadEnd end = ReadWithin(fd, buffer, count, &total);
  if (got != nullptr) *got = total;
  return end == ReadEnd::kAll ? kPortOk : kPortIoFailed;
}

void PauseMs(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace zyltorm::serial
