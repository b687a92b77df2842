// What zylpoll shows: one line per sample in the chosen form, and at the end
// a summary per gate and operation in the manner of ping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zyltorm/host.hpp"
#include "options.h"
#include "timestamps.h"

namespace zylpoll {

enum class Operation { Read, Write };
const char *OperationName(Operation op);
// "ok", "refused", "comm error", for the driver's results 0, 1, 2.
std::string StatusName(int32_t result);

struct Sample {
  uint64_t round = 0;
  WallClock::time_point time;
  const zyltorm::Gate *gate = nullptr;
  Operation op = Operation::Read;
  int32_t result = 0;
  double latencyMs = 0;
  std::vector<zyltorm::Value> values;  // read: the values read (none on failure); write: the values sent
  std::string reason;                  // the driver's account of a failure
  std::string plain;                   // the same in plain words
  // Given up at Ctrl-C while the driver still tried: no result, and a write
  // may or may not have been carried out.
  bool interrupted = false;

  std::string Status() const { return interrupted ? "interrupted" : StatusName(result); }
};

struct GateStats {
  const zyltorm::Gate *gate = nullptr;
  Operation op = Operation::Read;
  uint64_t samples = 0;  // with a result; an interrupted one has none
  uint64_t successes = 0;
  uint64_t interrupted = 0;
  std::map<int32_t, uint64_t> errors;  // by result code
  std::vector<double> latenciesMs;
  double busyMs = 0;  // time spent in the driver

  uint64_t Errors() const { return samples - successes; }
  double LossPercent() const;
  double MinMs() const;
  double MedianMs() const;
  double MaxMs() const;
  // Transactions per second of time spent in the driver: what the line carries.
  double Rate() const;
};

class Statistics {
 public:
  void Add(const Sample &sample);
  const std::vector<GateStats> &All() const { return stats_; }
  uint64_t Samples() const;
  uint64_t Errors() const;
  bool Saw(int32_t result) const;

 private:
  std::vector<GateStats> stats_;
};

// What the header says about the session.
struct SessionInfo {
  std::string maker;
  uint32_t driverCode = 0;
  std::string driverPath;
  std::string port;  // as the user knows it
  bool simulator = false;
  std::string line;
  uint32_t timeoutMs = 0;
  uint32_t intervalMs = 0;
  uint64_t count = 0;
  double worstSampleMs = 0;  // a sample that gets no answer takes this long
  std::string date;          // local, of the start
};

class Report {
 public:
  virtual ~Report() = default;
  virtual void Begin(const SessionInfo &info) = 0;
  virtual void Add(const Sample &sample) = 0;
  virtual void End(const Statistics &stats) = 0;
};

std::unique_ptr<Report> MakeReport(OutputMode mode, std::FILE *out, std::FILE *messages);

// The summary lines of one gate, as the table and the text summaries show them.
std::vector<std::string> SummaryLines(const GateStats &stats);

}  // namespace zylpoll
