// What zylpoll needs of the operating system besides loading the driver: the
// terminal, time, the serial device's state, the built-in simulator's process
// and the relay of --trace. One implementation per platform (system_posix.cpp,
// system_win32.cpp); the simulator and the relay exist on POSIX only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zyltorm/driver_interface.h"

namespace zylpoll {

bool IsTerminal(std::FILE *stream);
void SleepMs(uint32_t milliseconds);
// Thread-safe breakdowns of a calendar time.
void LocalTime(std::time_t time, std::tm *out);
void UtcTime(std::time_t time, std::tm *out);

// Work on a thread of its own, so that whoever waits for it can stop waiting:
// a Ctrl-C need not wait for all the driver's tries on a silent line. A task
// given up runs on until it ends or the process does.
class Task {
 public:
  virtual ~Task() = default;
  // True once the work has ended; waits up to `milliseconds` for it.
  virtual bool Wait(uint32_t milliseconds) = 0;
};
std::unique_ptr<Task> StartTask(std::function<void()> work);

enum class PortState { Missing, InUse, NoAccess, Available };
// Why a port the driver could not open did not open, as far as the system tells.
PortState ProbePort(const std::string &driverName);
// Which device the port's name leads to now, empty when none: a device that
// went away (unplugged, or the program serving a pseudo-terminal ended) and
// came back at the same name is another one, even before the driver noticed
// the loss. The port is not opened for it. On Windows, where an open port
// refuses a second opener, only a port that is not there differs.
std::string DeviceIdentity(const std::string &driverName);

// zylsim started on a pseudo-terminal of its own with these further
// arguments, stopped when destroyed.
class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual const std::string &DevicePath() const = 0;
};
std::unique_ptr<Simulator> StartSimulator(const std::string &program, const std::vector<std::string> &arguments,
                                          bool showOutput, std::string *error);

// Raw traffic seen by the relay: the bytes, which way they went, and when.
using TraceSink = std::function<void(bool toInstrument, const uint8_t *bytes, size_t count)>;
// A silence on both directions of the line, after traffic.
using IdleSink = std::function<void()>;

// Sits between the driver and the real port: the driver opens a
// pseudo-terminal of the relay's, and every byte is passed on and reported.
// The driver's side stays open for the whole run; the device may go away and
// be opened anew behind it.
class TraceRelay {
 public:
  virtual ~TraceRelay() = default;
  virtual const std::string &DriverPortName() const = 0;
  // Whether the device hung up (unplugged, or the program serving it ended)
  // and has not been opened again since.
  virtual bool DeviceGone() const = 0;
  // Opens the device anew with the line settings it had; once this returns
  // true, every byte the driver sends goes to it. False when it does not open.
  virtual bool ReopenDevice() = 0;
};
std::unique_ptr<TraceRelay> StartTraceRelay(const std::string &devicePath, const LineSettings &line, TraceSink traffic,
                                            IdleSink idle, std::string *error);

}  // namespace zylpoll
