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
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "serial/deadline.h"
#include "serial/device_names.h"
#include "serial/handshake.h"
#include "serial/nonblocking_port.h"
#include "serial/port.h"
#include "serial/port_table.h"
#include "serial/read_timeout.h"
#include "serial/termios_line.h"
#include "serial/wire_time.h"

namespace zyltorm::serial {
namespace {

// What this layer keeps of each port it opened: its descriptor and what the
// loops keep (nonblocking_port.h). A handle not in the table is refused, so a
// stale or foreign one never reads or closes someone else's file.
struct PortState {
  int fd;
  NonBlockingPort io;
};

PortTable<PortState> g_ports;

// The handle is the descriptor plus one: descriptor 0 is a valid port, handle 0 is none.
uint32_t HandleOf(int fd) { return static_cast<uint32_t>(fd) + 1; }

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
  port.io.readTimeoutMs = kOpenReadTimeoutMs;
  port.io.characterTimeUs = CharacterTimeUs(line);

  tcflag_t format = 0;
  speed_t speed = B0;
  if (!FormatOf(line, &format) || !SpeedOf(line.baudRate, &speed)) return kPortLineRefused;
  // A pseudo-terminal carries bytes, not characters on a wire: once the
  // format is known to be valid, it is asked for the 8N1 it keeps anyway
  // (the bits it does keep, parity sense and stop bits, as asked).
  const bool pseudoTerminal = IsPseudoTerminal(fd);
  port.io.hasTransmitter = !pseudoTerminal;
  if (pseudoTerminal) format = PseudoTerminalFormat(format);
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

// The clock and the system's calls on one port's descriptor, as the loops of
// nonblocking_port.h ask for them.
class PosixSystem {
 public:
  explicit PosixSystem(int fd) : fd_(fd) {}

  int64_t NowNs() const { return MonotonicNs(); }
  IoResult Read(uint8_t *buffer, uint32_t size, uint32_t *got) const { return Moved(read(fd_, buffer, size), got); }
  IoResult Write(const uint8_t *buffer, uint32_t size, uint32_t *put) const {
    return Moved(write(fd_, buffer, size), put);
  }
  Readiness WaitInput(int ms) const { return Wait(POLLIN, ms); }
  Readiness WaitRoom(int ms) const { return Wait(POLLOUT, ms); }
  bool NoInputWaiting() const {
    int waiting = 0;
    return ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  uint32_t OutputQueued() const {
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<uint32_t>(queued) : 0;
  }
  void Nap(int64_t ns) const {
    const timespec nap{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&nap, nullptr);
  }
  void AwaitSent() const {
    while (tcdrain(fd_) != 0 && errno == EINTR) {
    }
  }
  void DropInput() const { tcflush(fd_, TCIFLUSH); }
  void DropOutput() const { tcflush(fd_, TCOFLUSH); }

 private:
  // What read() or write() came to: 0 is end of file (or nothing taken).
  static IoResult Moved(ssize_t n, uint32_t *moved) {
    *moved = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (n > 0) return IoResult::kDone;
    if (n < 0 && errno == EINTR) return IoResult::kInterrupted;
    if (n < 0 && errno == EAGAIN) return IoResult::kWouldBlock;
    return IoResult::kFailed;
  }
  // A hang-up or error without the event asked for fails the wait.
  Readiness Wait(short events, int ms) const {
    pollfd port{fd_, events, 0};
    const int ready = poll(&port, 1, ms);
    if (ready == 0) return Readiness::kTimedOut;
    if (ready < 0) return errno == EINTR ? Readiness::kInterrupted : Readiness::kFailed;
    return (port.revents & events) != 0 ? Readiness::kReady : Readiness::kFailed;
  }

  int fd_;
};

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
  const int32_t previous = port->io.readTimeoutMs;
  port->io.readTimeoutMs = ReadTimeoutMs(timeout);
  return ReadTimeoutUnits(previous);
}

PortResult FlushInput(uint32_t handle) {
  PortState *port = g_ports.Find(handle);
  if (port == nullptr) return kPortNotOpened;
  PosixSystem system(port->fd);
  return DiscardInput(system, port->io);
}

PortResult WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written) {
  PortState *port = g_ports.Find(handle);
  if (port == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  PosixSystem system(port->fd);
  return WriteWithin(system, port->io, buffer, count, written);
}

PortResult ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got) {
  if (got != nullptr) *got = 0;
  PortState *port = g_ports.Find(handle);
  if (port == nullptr || (buffer == nullptr && count > 0)) return kPortIoFailed;
  PosixSystem system(port->fd);
  uint32_t total = 0;
  const ReadEnd end = ReadWithin(system, port->io, buffer, count, &total);
  if (got != nullptr) *got = total;
  return end == ReadEnd::kAll ? kPortOk : kPortIoFailed;
}

uint32_t LineTimeMs(uint32_t handle, uint32_t characters) {
  const PortState *port = g_ports.Find(handle);
  return port != nullptr ? port->io.LineTime(characters) : 0;
}

uint64_t NowMs() { return static_cast<uint64_t>(MonotonicNs() / kNsPerMs); }

void PauseMs(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace zyltorm::serial
