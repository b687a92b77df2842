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

#include "serial/deadline.h"
#include "serial/device_names.h"
#include "serial/handshake.h"
#include "serial/port.h"
#include "serial/port_table.h"
#include "serial/read_timeout.h"
#include "serial/wire_time.h"

namespace zyltorm::serial {
namespace {

// What this layer keeps of each port it opened. On the host's platform these
// belong to the port and are kept by the system: the read time-out
// (COMMTIMEOUTS; a tty has none of a usable kind, as VTIME counts tenths up to
// 25.5 s and restarts with every byte) and the input queue, of which the
// read-ahead is the part already taken from the kernel. A handle not in the
// table is refused, so a stale or foreign one never reads or closes someone
// else's file.
// Holds a whole short reply (a value with its framing is 10 to 30 bytes).
constexpr uint32_t kReadAhead = 64;

struct PortState {
  int fd;
  int32_t readTimeoutMs;
  uint32_t characterTimeUs;  // of the line asked for, also on a pty
  // A pseudo-terminal hands what is written to its other side at once: it
  // has no transmitter to wait for, and its drain would be a system call
  // that does nothing.
  bool hasTransmitter;
  // Written since the last wait for input: the drain is owed before the
  // time-out of the next wait starts (see ReadWithin), and must be done by
  // drainBy.
  bool drainOwed;
  Deadline drainBy = Deadline::After(0, 0);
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
  // Milliseconds that `count` characters take on the line.
  uint32_t LineTime(uint32_t count) const { return WireTimeMs(characterTimeUs, count); }
};
static_assert(kReadAhead <= 255, "the read-ahead is indexed by bytes");

PortTable<PortState> g_ports;

// The handle is the descriptor plus one: descriptor 0 is a valid port, handle 0 is none.
uint32_t HandleOf(int fd) { return static_cast<uint32_t>(fd) + 1; }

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

// Configures a freshly opened device into its entry; the caller closes it
// on failure. Exclusive use is TIOCEXCL, which root ignores, plus an advisory
// lock that holds against root too. A device another program holds with
// TIOCEXCL alone opens for root all the same, so the flag is looked at first.
// TIOCEXCL is set last, so that a failed open never clears an exclusivity it
// did not set.
PortResult Configure(PortState &port, const LineSettings &line, uint16_t handshake) {
  const int fd = port.fd;
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return kPortNotOpened;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return kPortNotOpened;
  termios current{};
  if (tcgetattr(fd, &current) != 0) return kPortNoLineState;
  port.readTimeoutMs = kOpenReadTimeoutMs;
  port.characterTimeUs = CharacterTimeUs(line);

  tcflag_t format = 0;
  speed_t speed = B0;
  if (!FormatOf(line, &format) || !SpeedOf(line.baudRate, &speed)) return kPortLineRefused;
  // A pseudo-terminal carries bytes, not characters on a wire: once the
  // format is known to be valid, it is asked for the 8N1 it keeps anyway
  // (the bits it does keep, parity sense and stop bits, as asked).
  const bool pseudoTerminal = IsPseudoTerminal(fd);
  port.hasTransmitter = !pseudoTerminal;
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
// the message. A device that stops taking output (a stalled USB adapter)
// would hold tcdrain for ever: the queue is watched until it is empty or the
// deadline passed, and what is still queued then is dropped.
void Drain(int fd, const PortState &port, const Deadline &by) {
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    const int64_t now = MonotonicNs();
    if (by.Passed(now)) {
      tcflush(fd, TCOFLUSH);
      return;
    }
    const int64_t sendNs = static_cast<int64_t>(port.LineTime(static_cast<uint32_t>(queued))) * kNsPerMs;
    const int64_t napNs = sendNs < by.RemainingNs(now) ? sendNs : by.RemainingNs(now);
    timespec nap{static_cast<time_t>(napNs / 1000000000), static_cast<long>(napNs % 1000000000)};
    nanosleep(&nap, nullptr);
  }
  while (tcdrain(fd) != 0 && errno == EINTR) {
  }
}

// One read of what the kernel holds: straight into the caller's buffer when
// it wants at least as much as the read-ahead takes, else into the read-ahead,
// from which the caller gets its share. The result is read()'s.
ssize_t ReadSome(PortState &port, uint8_t *out, uint32_t wanted) {
  if (wanted >= kReadAhead) return read(port.fd, out, wanted);
  const ssize_t n = read(port.fd, port.ahead, kReadAhead);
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
ReadEnd ReadWithin(PortState &port, uint8_t *buffer, uint32_t count, uint32_t *got) {
  const int fd = port.fd;
  // Started at the first wait: waiting bytes cost no clock read.
  Deadline deadline = Deadline::Unstarted(static_cast<int64_t>(port.readTimeoutMs) * kNsPerMs);
  uint32_t total = port.TakeAhead(buffer, count);
  bool waitFirst = port.drainOwed;
  ReadEnd end = ReadEnd::kAll;
  while (total < count) {
    if (!waitFirst) {
      const ssize_t n = ReadSome(port, buffer + total, count - total);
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
      if (port.hasTransmitter) Drain(fd, port, port.drainBy);
      port.drainOwed = false;
    }
    const int64_t now = MonotonicNs();
    deadline.StartAt(now);
    if (deadline.Passed(now)) {
      end = ReadEnd::kTimedOut;
      break;
    }
    pollfd input{fd, POLLIN, 0};
    const int ready = poll(&input, 1, deadline.PollMs(now));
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

// False once the deadline passed without room for output, or on an error.
bool WaitWritable(int fd, const Deadline &deadline) {
  for (;;) {
    const int64_t now = MonotonicNs();
    if (deadline.Passed(now)) return false;
    pollfd port{fd, POLLOUT, 0};
    const int ready = poll(&port, 1, deadline.PollMs(now));
    if (ready > 0) return (port.revents & POLLOUT) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Discarding waiting input also takes what is still arriving, until a 50 ms
// read comes back short, so that the rest of a late answer is dropped too.
// A peer that never pauses (a streaming device, a bridge relaying a busy
// line) is cut off after kDiscardMs or kDiscardBytes, and what the system
// holds then is dropped: a try never waits on the peer's good will.
constexpr int32_t kQuietMs = 50;
constexpr int64_t kDiscardMs = 100;
constexpr uint32_t kDiscardBytes = 2 * ZYL_BUFFER_SIZE;

// How long a write may wait for room: the frame's time on the wire plus the
// port's read time-out, the time the host lets a silent instrument take.
Deadline WriteDeadline(const PortState &port, uint32_t count, int64_t nowNs) {
  return Deadline::After(nowNs, (static_cast<int64_t>(port.LineTime(count)) + port.readTimeoutMs) * kNsPerMs);
}

}  // namespace

PortResult OpenPort(const char (&portName)[ZYL_PORT_NAME_SIZE], const LineSettings &line, uint16_t handshake,
                    uint32_t *handle) {
  if (handle == nullptr) return kPortNotOpened;
  *handle = 0;
  char path[kDevicePathSize];
  if (!DevicePath(portName, path)) return kPortNotOpened;
  // Non-blocking: the open must not wait for a modem's carrier.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kPortNotOpened;
  PortState *port = g_ports.Claim(HandleOf(fd));
  PortResult result = kPortNotOpened;  // with every entry taken
  if (port != nullptr) {
    port->fd = fd;
    result = Configure(*port, line, handshake);
  }
  if (result != kPortOk) {
    g_ports.Release(HandleOf(fd));
    close(fd);
    return result;
  }
  *handle = HandleOf(fd);
  return kPortOk;
}

PortResult ClosePort(uint32_t handle) {
  const PortState *port = g_ports.Find(handle);
  if (port == nullptr) return kPortIoFailed;
  const int fd = port->fd;
  // Exclusivity belongs to the device and outlives this descriptor while
  // another one (a pseudo-terminal's own slave) is open.
  ioctl(fd, TIOCNXCL);
  g_ports.Release(handle);
  return close(fd) == 0 ? kPortOk : kPortIoFailed;  // Linux frees the descriptor either way
}

int32_t SetReadTimeout(uint32_t handle, int32_t timeout) {
  PortState *port = g_ports.Find(handle);
  if (port == nullptr) return 0;
  const int32_t previous = port->readTimeoutMs;
  port->readTimeoutMs = ReadTimeoutMs(timeout);
  return ReadTimeoutUnits(previous);
}

PortResult FlushInput(uint32_t handle) {
  PortState *found = g_ports.Find(handle);
  if (found == nullptr) return kPortNotOpened;
  PortState &port = *found;
  // Input already taken into the read-ahead is waiting input too; the reads
  // below hand it out first.
  int waiting = 0;
  if (port.Buffered() == 0 && ioctl(port.fd, FIONREAD, &waiting) == 0 && waiting == 0) return kPortOk;
  const int32_t timeoutMs = port.readTimeoutMs;
  port.readTimeoutMs = kQuietMs;
  const Deadline discard = Deadline::After(MonotonicNs(), kDiscardMs * kNsPerMs);
  uint8_t scratch[512];
  uint32_t discarded = 0;
  ReadEnd end = ReadEnd::kAll;
  do {
    uint32_t got = 0;
    end = ReadWithin(port, scratch, sizeof scratch, &got);
    discarded += got;
  } while (end == ReadEnd::kAll && discarded < kDiscardBytes && !discard.Passed(MonotonicNs()));
  if (end == ReadEnd::kAll) {
    tcflush(port.fd, TCIFLUSH);
    port.aheadStart = port.aheadEnd = 0;
  }
  port.readTimeoutMs = timeoutMs;
  return end == ReadEnd::kFailed ? kPortNotOpened : kPortOk;
}

PortResult WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written) {
  PortState *found = g_ports.Find(handle);
  if (found == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  PortState &port = *found;
  const Deadline deadline = WriteDeadline(port, count, MonotonicNs());
  uint32_t total = 0;
  while (total < count) {
    const ssize_t n = write(port.fd, buffer + total, count - total);
    if (n > 0) {
      total += static_cast<uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (!(n < 0 && errno == EAGAIN && WaitWritable(port.fd, deadline))) {
      break;
    }
  }
  // A frame cut short must not go out later in front of the next one.
  if (total < count) tcflush(port.fd, TCOFLUSH);
  if (total == 0 && count > 0) return kPortIoFailed;
  if (total > 0) {
    port.drainOwed = true;
    port.drainBy = WriteDeadline(port, total, MonotonicNs());
  }
  if (written != nullptr) *written = total;
  return total == count ? kPortOk : kPortShortWrite;
}

PortResult ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got) {
  if (got != nullptr) *got = 0;
  PortState *port = g_ports.Find(handle);
  if (port == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  uint32_t total = 0;
  const ReadEnd end = ReadWithin(*port, buffer, count, &total);
  if (got != nullptr) *got = total;
  return end == ReadEnd::kAll ? kPortOk : kPortIoFailed;
}

uint32_t LineTimeMs(uint32_t handle, uint32_t characters) {
  const PortState *port = g_ports.Find(handle);
  return port != nullptr ? port->LineTime(characters) : 0;
}

uint64_t NowMs() { return static_cast<uint64_t>(MonotonicNs() / kNsPerMs); }

void PauseMs(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace zyltorm::serial
