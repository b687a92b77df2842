#include "posix_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyltorm::posix_line {
namespace {

constexpr tcflag_t kFormatBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

bool IsLockedByOthers(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(fd, LOCK_UN);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool IsMarkedExclusive(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

bool SpeedOf(uint16_t baudRate, speed_t *speed) {
  struct Rate {
    uint16_t baud;
    speed_t speed;
  };
  // Every termios rate the host's 16-bit field can name.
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

// The c_cflag bits of the character format; false when a UART cannot carry
// it: one and a half stop bits exist at 5 data bits only, two at 6 or more.
bool FormatOf(const LineSettings &line, tcflag_t *format) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // Mark and space: CMSPAR makes the parity bit constant, 1 with PARODD.
  static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
  if (line.dataBits < 5 || line.dataBits > 8 || line.parity > 4 || line.stopBits > 2) return false;
  const bool oneAndAHalf = line.stopBits == 1, two = line.stopBits == 2;
  if ((oneAndAHalf && line.dataBits != 5) || (two && line.dataBits == 5)) return false;
  *format = kSizes[line.dataBits - 5] | kParities[line.parity] | (line.stopBits != 0 ? CSTOPB : 0);
  return true;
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

// tcsetattr succeeds when any part of a change was taken; only reading back
// shows a refused setting.
bool Taken(int fd, const termios &wanted) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  return (now.c_cflag & kFormatBits) == (wanted.c_cflag & kFormatBits) && cfgetospeed(&now) == cfgetospeed(&wanted);
}

// Raw, no flow control, CLOCAL so the carrier line neither holds nor hangs
// up the port; a pseudo-terminal is asked for the 8N1 it keeps anyway.
std::string Configure(int fd, const LineSettings &line) {
  tcflag_t format = 0;
  speed_t speed = B0;
  if (!FormatOf(line, &format) || !SpeedOf(line.baudRate, &speed))
    return "a serial port cannot take these line settings";
  if (IsPseudoTerminal(fd)) format = (format & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return SystemError("cannot read the line settings");
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(kFormatBits | CRTSCTS);
  settings.c_cflag |= format | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  if (tcsetattr(fd, TCSANOW, &settings) != 0 || !Taken(fd, settings))
    return "the device refused the line settings";
  return "";
}

}  // namespace

void Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string OpenLine(const std::string &devicePath, const LineSettings &line, Descriptor *device) {
  device->Reset(open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (device->get() < 0) return SystemError("cannot open " + devicePath);
  if (flock(device->get(), LOCK_EX | LOCK_NB) != 0) return "port " + devicePath + " is in use by another program";
  if (!isatty(device->get())) return "";  // a file or a socket: nothing to set
  if (const std::string refused = Configure(device->get(), line); !refused.empty()) return refused;
  if (ioctl(device->get(), TIOCEXCL) != 0) return SystemError("cannot take " + devicePath + " for exclusive use");
  return "";
}

std::string OpenPseudoTerminal(Descriptor *master, Descriptor *slave, std::string *slavePath) {
  master->Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (master->get() < 0 || grantpt(master->get()) != 0 || unlockpt(master->get()) != 0 ||
      ptsname_r(master->get(), name, sizeof name) != 0)
    return SystemError("cannot make a pseudo-terminal");
  slave->Reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios settings{};
  if (slave->get() < 0 || tcgetattr(slave->get(), &settings) != 0)
    return SystemError(std::string("cannot open ") + name);
  cfmakeraw(&settings);
  if (tcsetattr(slave->get(), TCSANOW, &settings) != 0) return SystemError(std::string("cannot set ") + name + " raw");
  *slavePath = name;
  return "";
}

DeviceState ProbeDevice(const std::string &devicePath) {
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return DeviceState::Missing;
  Descriptor fd(open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == EBUSY) return DeviceState::HeldExclusively;
    if (errno == EACCES || errno == EPERM) return DeviceState::NoAccess;
    return DeviceState::Missing;
  }
  return IsMarkedExclusive(fd.get()) || IsLockedByOthers(fd.get()) ? DeviceState::HeldExclusively
                                                                    : DeviceState::Available;
}

std::string DeviceIdentity(const std::string &devicePath) {
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_rdev);
}

}  // namespace zyltorm::posix_line
