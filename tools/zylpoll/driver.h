// The driver as zylpoll uses it: one DeviceContext, the lifecycle and gate
// operations through ZylMain, and the driver's log messages as they come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gate.h"
#include "loader.h"
#include "timestamps.h"
#include "zyltorm/driver_interface.h"

namespace zylpoll {

struct LogLine {
  int32_t level;
  std::string text;
  WallClock::time_point time;
};

// Receives every message of the driver through the host log's sink while it
// exists; with echo on, shows each on standard error as it comes.
class DriverLog {
 public:
  explicit DriverLog(SetSinkFunction setSink);
  ~DriverLog();
  DriverLog(const DriverLog &) = delete;
  DriverLog &operator=(const DriverLog &) = delete;

  void SetEcho(bool echo) { echo_ = echo; }
  // Forgets what was logged so far: the start of an operation.
  void Clear() { lines_.clear(); }
  const std::vector<LogLine> &Lines() const { return lines_; }
  // The driver's own account of a failure since Clear(): its last message
  // that is more than the "ret val is" summary (or that one, when alone),
  // without the tag.
  std::string Reason() const;

 private:
  static void Sink(int32_t level, const char *message, void *user);
  SetSinkFunction setSink_;
  bool echo_ = false;
  std::vector<LogLine> lines_;
};

class Driver {
 public:
  explicit Driver(ZylMainFunction zylMain) : zylMain_(zylMain) {}

  int32_t GetZylInfo(DriverInfo *info);
  // Allocates the DeviceContext at the size GetZylInfo reported.
  void AllocateContext(uint32_t size) { context_.assign(size, 0); }
  int32_t ColdStart(const PortSettings &settings);
  // SingleAddressParser, or BlockAddressParser for a block; fills gate->words.
  int32_t ParseGate(Gate *gate);
  // SingleRead or BlockRead into the cells.
  int32_t Read(const Gate &gate, Cells *cells);
  // SingleWrite or BlockWrite of the cells.
  int32_t Write(const Gate &gate, Cells *cells);
  int32_t EndZyl();

 private:
  int32_t Call(uint32_t operation, void *parameter);
  GateRecord RecordOf(const Gate &gate, Cells *cells) const;

  ZylMainFunction zylMain_;
  std::vector<uint8_t> context_;
};

}  // namespace zylpoll
