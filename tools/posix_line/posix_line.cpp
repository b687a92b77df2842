/*
 * Opens serial devices and pseudo-terminals for the host programs and probes a device without
 * taking it. OpenLine opens non-blocking, takes an advisory lock, sets the line through Configure
 * and only then marks the terminal exclusive. ProbeDevice makes the same checks from outside.
 * Every descriptor is owned by a Descriptor. After an error return the caller's Descriptor may
 * still hold the opened device, which it closes on its next Reset or on destruction.
 */
#include "posix_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/termios_line.h"

namespace zyltorm::posix_line {
namespace {

// Must be called before anything else can change errno.
std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

bool IsLockedByOthers(int fd) {
  // A fresh open has its own lock, so success means nobody holds one; it is released at once. Any
  // other flock error counts as not locked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(fd, LOCK_UN);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // POSIX record locks are separate from flock; F_GETLK with zero start and length asks about the
  // whole file.
  return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool IsMarkedExclusive(int fd) {
  int exclusive = 0;
  // A failing ioctl counts as not exclusive.
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Set up as the driver sets up a port; a pseudo-terminal is asked for the
// 8N1 it keeps anyway.
std::string Configure(int fd, const LineSettings &line) {
  tcflag_t format = 0;
  speed_t speed = B0;
  if (!serial::FormatOf(line, &format) || !serial::SpeedOf(line.baudRate, &speed))
    return "a serial port cannot take these line settings";
  if (serial::IsPseudoTerminal(fd)) format = serial::PseudoTerminalFormat(format);
  termios current{};
  if (tcgetattr(fd, &current) != 0) return SystemError("cannot read the line settings");
  const termios wanted = serial::RawLine(current, format, speed);
  // The result is also checked with serial::LineTaken against the wanted settings, not only by the
  // return of tcsetattr.
  if (tcsetattr(fd, TCSANOW, &wanted) != 0 || !serial::LineTaken(fd, wanted))
    return "the device refused the line settings";
  // An empty string means success, as for every function here.
  return "";
}

}  // namespace

void Descriptor::Reset(int fd) {
  // Closes the held descriptor before taking the new one; Reset(-1) just closes.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string OpenLine(const std::string &devicePath, const LineSettings &line, Descriptor *device) {
  device->Reset(open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (device->get() < 0) return SystemError("cannot open " + devicePath);
  // The lock comes before any setting, so a port another program holds is never reconfigured.
  if (flock(device->get(), LOCK_EX | LOCK_NB) != 0) return "port " + devicePath + " is in use by another program";
  // Files and sockets keep the lock but get neither settings nor TIOCEXCL.
  if (!isatty(device->get())) return "";  // a file or a socket: nothing to set
  if (const std::string refused = Configure(device->get(), line); !refused.empty()) return refused;
  // TIOCEXCL comes last, only after the settings were taken.
  if (ioctl(device->get(), TIOCEXCL) != 0) return SystemError("cannot take " + devicePath + " for exclusive use");
  return "";
}

std::string OpenPseudoTerminal(Descriptor *master, Descriptor *slave, std::string *slavePath) {
  // The slave can be opened only after grantpt and unlockpt.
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
    // EBUSY is what opening a terminal marked with TIOCEXCL gives a non-root caller.
    if (errno == EBUSY) return DeviceState::HeldExclusively;
    if (errno == EACCES || errno == EPERM) return DeviceState::NoAccess;
    // Any other open error is reported as Missing too.
    return DeviceState::Missing;
  }
  // The probe's own descriptor is closed when fd goes out of scope.
  return IsMarkedExclusive(fd.get()) || IsLockedByOthers(fd.get()) ? DeviceState::HeldExclusively
                                                                    : DeviceState::Available;
}

std::string DeviceIdentity(const std::string &devicePath) {
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return {};
  // Device, inode and represented device joined by colons; nothing is opened.
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_rdev);
}

}  // namespace zyltorm::posix_line
