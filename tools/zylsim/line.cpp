#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "signals.h"

namespace zylsim {

namespace {

struct BaudEntry {
  unsigned baud;
  speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A peer that takes no byte for this long is taken to be gone.
constexpr auto kWriteStall = std::chrono::seconds(1);

[[noreturn]] void Fail(const std::string &what) {
  throw LineError(what + ": " + std::strerror(errno));
}

// Closes a descriptor on every path out of an open that fails part way.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

void SetFlags(termios &tio, const LineSettings &settings) {
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= kSizes[settings.data_bits - 5] | CLOCAL | CREAD;
  if (settings.parity != 'N') tio.c_cflag |= PARENB;
  if (settings.parity == 'O') tio.c_cflag |= PARODD;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

Clock::duration LineSettings::CharTime() const {
  unsigned bits = 1 + static_cast<unsigned>(data_bits) + (parity == 'N' ? 0 : 1) +
                  static_cast<unsigned>(stop_bits);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<long long>(bits) * 1000000000LL / static_cast<long long>(baud)));
}

bool IsStandardBaud(unsigned baud) {
  return std::any_of(std::begin(kBauds), std::end(kBauds),
                     [baud](const BaudEntry &entry) { return entry.baud == baud; });
}

Line Line::OpenPty(std::string *slave_path) {
  FdGuard master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.fd < 0) Fail("posix_openpt");
  if (grantpt(master.fd) != 0 || unlockpt(master.fd) != 0) Fail("unlockpt");
  char name[128];
  if (ptsname_r(master.fd, name, sizeof name) != 0) Fail("ptsname");
  if (fcntl(master.fd, F_SETFL, fcntl(master.fd, F_GETFL) | O_NONBLOCK) != 0) Fail("fcntl");
  // Holding the slave open keeps the master from reporting a hang-up between two clients,
  // and lets us put the pair in raw mode before any client comes: no echo of our own replies.
  FdGuard slave{open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (slave.fd < 0) Fail(std::string("open ") + name);
  termios tio{};
  if (tcgetattr(slave.fd, &tio) != 0) Fail("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(slave.fd, TCSANOW, &tio) != 0) Fail("tcsetattr");
  *slave_path = name;
  int keep = slave.Release();
  return Line(master.Release(), keep);
}

Line Line::OpenDevice(const std::string &path, const LineSettings &settings) {
  FdGuard device{open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (device.fd < 0) Fail("open " + path);
  if (ioctl(device.fd, TIOCEXCL) != 0) Fail("TIOCEXCL " + path);
  // TIOCEXCL does not stop root; the advisory lock does, for programs that honour it.
  if (flock(device.fd, LOCK_EX | LOCK_NB) != 0) Fail("lock " + path);
  termios tio{};
  if (tcgetattr(device.fd, &tio) != 0) Fail("tcgetattr " + path);
  SetFlags(tio, settings);
  auto entry = std::find_if(std::begin(kBauds), std::end(kBauds),
                            [&](const BaudEntry &e) { return e.baud == settings.baud; });
  if (entry == std::end(kBauds)) {
    errno = EINVAL;
    Fail("baud rate");
  }
  cfsetispeed(&tio, entry->speed);
  cfsetospeed(&tio, entry->speed);
  if (tcsetattr(device.fd, TCSANOW, &tio) != 0) Fail("tcsetattr " + path);
  tcflush(device.fd, TCIOFLUSH);
  return Line(device.Release(), -1);
}

Line::Line(Line &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      keep_fd_(std::exchange(other.keep_fd_, -1)),
      char_time_(other.char_time_),
      tx_free_(other.tx_free_) {}

Line::~Line() {
  if (keep_fd_ >= 0) close(keep_fd_);
  if (fd_ >= 0) close(fd_);
}

// A client takes the terminal with TIOCEXCL and an advisory lock. On a real
// tty the mark goes with the last close, but our own hold on the slave keeps
// it after a client killed before it could clear it, and every later open
// would be refused. The lock goes with the client's process: a mark that no
// lock stands behind has lost its owner. A client opening in the instant we
// hold the lock is refused once and opens at its next try.
void Line::ReleaseAbandonedExclusive() {
  if (keep_fd_ < 0) return;
  int exclusive = 0;
  if (ioctl(keep_fd_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
  if (flock(keep_fd_, LOCK_EX | LOCK_NB) != 0) return;
  ioctl(keep_fd_, TIOCNXCL);
  flock(keep_fd_, LOCK_UN);
}

ssize_t Line::Read(uint8_t *buffer, size_t size) {
  ssize_t count = read(fd_, buffer, size);
  if (count > 0) return count;
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;  // end of file or an error: the device is gone
}

size_t Line::Write(const uint8_t *data, size_t size) {
  if (!char_time_) return WriteNow(data, size);
  // Each byte is handed over when its last bit would have left a real line.
  size_t written = 0;
  Clock::time_point start = std::max(Clock::now(), tx_free_);
  while (written < size) {
    Clock::time_point now = Clock::now();
    size_t due = written;
    while (due < size && start + *char_time_ * static_cast<long>(due + 1) <= now) ++due;
    if (due == written) {
      if (!SleepUntil(start + *char_time_ * static_cast<long>(written + 1))) break;
      continue;
    }
    size_t wanted = due - written;
    size_t sent = WriteNow(data + written, wanted);
    written += sent;
    if (sent < wanted) break;
  }
  tx_free_ = start + *char_time_ * static_cast<long>(written);
  return written;
}

size_t Line::WriteNow(const uint8_t *data, size_t size) {
  size_t written = 0;
  while (written < size) {
    ssize_t count = write(fd_, data + written, size - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd out{fd_, POLLOUT, 0};
    int ready = WaitFor(&out, 1, Clock::now() + kWriteStall);
    if (ready == 0 || (ready < 0 && errno != EINTR) || StopRequested()) break;
  }
  return written;
}

}  // namespace zylsim
