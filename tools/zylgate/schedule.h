// When each gate of one line is polled: the line's thread asks it what to do
// next and tells it how each transaction went. It owns no thread and reads no
// clock, so every path is tested without waiting.
//
// - A gate is due every interval; the most overdue gate goes first, so a line
//   that cannot keep up shares what it can among its gates.
// - A station (group and unit) whose transactions fail kFailuresToBackOff times
//   in a row is backed off: its gates are no longer polled at their rates, one
//   of them is tried as a probe at a back-off interval that doubles from
//   kFirstBackOff up to kMaxBackOff. The first answer brings the station back
//   at once, all its gates due.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "back_off.h"
#include "clock.h"

namespace zylgate {

struct GateTiming {
  std::string station;  // group and unit: the two first characters of the address
  Duration interval;
};

enum class StationEvent { None, BackedOff, Recovered };

class LineSchedule {
 public:
  static constexpr int kFailuresToBackOff = 3;
  static constexpr std::chrono::seconds kFirstBackOff{2};
  static constexpr std::chrono::seconds kMaxBackOff{60};

  // Every gate is due at `start`.
  LineSchedule(const std::vector<GateTiming> &gates, TimePoint start);

  // The gate to poll at `now`, or nothing and in *wake the time the next one
  // falls due. Without probes: the gates of stations polled at their rates only.
  std::optional<size_t> Next(TimePoint now, TimePoint *wake, bool withProbes = true) const;
  // When the probe of the gate's station falls due; nothing while the
  // station is polled at its gates' rates.
  std::optional<TimePoint> ProbeDue(size_t gate) const;

  // A transaction of the gate ended at `now` (a poll, a probe or a write).
  // answered: the station replied (the driver's result 0 or 1); false for a
  // communication failure (result 2).
  StationEvent Done(size_t gate, bool answered, TimePoint now);

  // Every gate and every backed-off station's probe due at `now`: after the
  // line's port was opened again.
  void AllDue(TimePoint now);
  // The gate polled at `when` (after a write, to show the value written).
  void DueAt(size_t gate, TimePoint when) { gates_[gate].due = when; }

  const std::string &StationOf(size_t gate) const { return gates_[gate].station; }
  bool BackedOff(const std::string &station) const;
  // The station's current back-off interval; zero while it is polled normally.
  Duration BackOffOf(const std::string &station) const;
  // "probing it in 2 s, then less often, ...": for the log when it backs off.
  std::string ProbeText(const std::string &station) const;
  // True when every station of the line is backed off: nothing on the line
  // answers, which is how a lost port looks too.
  bool AllBackedOff() const;
  std::vector<std::string> Stations() const;

 private:
  struct GateState {
    std::string station;
    Duration interval;
    TimePoint due;
  };
  struct StationState {
    std::string name;
    int failures = 0;
    BackOff backOff{kFirstBackOff, kMaxBackOff};  // inactive: polled at the gates' rates
    TimePoint probeDue;
    size_t nextProbe = 0;  // index among the station's gates, so each gets its turn
    std::vector<size_t> gates;
  };

  StationState &StationFor(const std::string &name);
  const StationState *FindStation(const std::string &name) const;

  std::vector<GateState> gates_;
  std::vector<StationState> stations_;
};

}  // namespace zylgate
