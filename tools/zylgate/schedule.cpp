/*
 * Keeps one line's polling state: a due time per gate and, per station, a failure run, a BackOff,
 * a probe time and a probe turn. Next picks the earliest-due gate among normally polled stations,
 * plus one probe per backed-off station. Done moves the gate's due time on and drives its station
 * into or out of back-off. Stations are kept in the order their first gate appears and found by
 * linear search.
 */
#include "schedule.h"

#include <algorithm>

namespace zylgate {

LineSchedule::LineSchedule(const std::vector<GateTiming> &gates, TimePoint start) {
  for (size_t i = 0; i < gates.size(); ++i) {
    gates_.push_back(GateState{gates[i].station, gates[i].interval, start});
    StationFor(gates[i].station).gates.push_back(i);
  }
}

LineSchedule::StationState &LineSchedule::StationFor(const std::string &name) {
  // Creates the station on first use; the constructor relies on this to build the list.
  for (auto &station : stations_)
    if (station.name == name) return station;
  StationState station;
  station.name = name;
  stations_.push_back(std::move(station));
  return stations_.back();
}

const LineSchedule::StationState *LineSchedule::FindStation(const std::string &name) const {
  for (const auto &station : stations_)
    if (station.name == name) return &station;
  return nullptr;
}

std::optional<size_t> LineSchedule::Next(TimePoint now, TimePoint *wake, bool withProbes) const {
  std::optional<size_t> best;
  TimePoint bestDue = TimePoint::max();
  for (const auto &station : stations_) {
    if (station.backOff.Active()) {
      // A backed-off station offers only its probe, and its gates' due times are ignored. With
      // nextProbe 4 and three gates, the probe is the station's gate at index 1.
      if (withProbes && station.probeDue < bestDue) {
        bestDue = station.probeDue;
        best = station.gates[station.nextProbe % station.gates.size()];
      }
      continue;
    }
    for (size_t gate : station.gates)
      if (gates_[gate].due < bestDue || (gates_[gate].due == bestDue && best && gate < *best)) {
        bestDue = gates_[gate].due;
        best = gate;
      }
  }
  // When nothing is due yet, *wake gets the earliest due time; with no candidate at all it stays
  // TimePoint::max().
  if (best && bestDue <= now) return best;
  *wake = bestDue;
  return std::nullopt;
}

StationEvent LineSchedule::Done(size_t gate, bool answered, TimePoint now) {
  GateState &state = gates_[gate];
  // Keep the rate from the time it was due, but never catch up on missed
  // turns in a burst after a stall.
  state.due = std::max(state.due + state.interval, now);
  StationState &station = StationFor(state.station);
  const bool wasBackedOff = station.backOff.Active();
  if (answered) {
    station.failures = 0;
    // An answer from a normally polled station only clears the failure run.
    if (!wasBackedOff) return StationEvent::None;
    station.backOff.Reset();
    // Every gate of a recovered station falls due at once, since its due times went stale while
    // backed off.
    for (size_t other : station.gates) gates_[other].due = now;
    return StationEvent::Recovered;
  }
  ++station.failures;
  // Failures below kFailuresToBackOff are only counted.
  if (!wasBackedOff && station.failures < kFailuresToBackOff) return StationEvent::None;
  // Each failure while backed off also lands here, so every failed probe sets the next probe time
  // from BackOff::Next.
  station.probeDue = now + station.backOff.Next();
  if (!wasBackedOff) return StationEvent::BackedOff;
  // Only a failed probe moves on to the station's next gate, so its gates take turns as the probe.
  ++station.nextProbe;
  return StationEvent::None;
}

std::optional<TimePoint> LineSchedule::ProbeDue(size_t gate) const {
  const StationState *station = FindStation(gates_[gate].station);
  if (!station || !station->backOff.Active()) return std::nullopt;
  return station->probeDue;
}

void LineSchedule::AllDue(TimePoint now) {
  for (auto &gate : gates_) gate.due = now;
  for (auto &station : stations_) station.probeDue = now;
}

// A zero step means the station is polled normally or is not on this line.
bool LineSchedule::BackedOff(const std::string &station) const { return BackOffOf(station).count() != 0; }

Duration LineSchedule::BackOffOf(const std::string &name) const {
  const StationState *station = FindStation(name);
  return station ? station->backOff.Step() : Duration{0};
}

std::string LineSchedule::ProbeText(const std::string &name) const {
  const StationState *station = FindStation(name);
  return station ? station->backOff.Text("probing it") : std::string();
}

bool LineSchedule::AllBackedOff() const {
  return std::all_of(stations_.begin(), stations_.end(),
                     [](const StationState &station) { return station.backOff.Active(); });
}

std::vector<std::string> LineSchedule::Stations() const {
  std::vector<std::string> names;
  for (const auto &station : stations_) names.push_back(station.name);
  return names;
}

}  // namespace zylgate
