/*
 * Keeps gate and line snapshots under one mutex and hands out copies whose quality reads "stale"
 * where IsStale holds at that moment; TakeNewlyStale reports each such turn once, until the gate's
 * next read clears staleSent.
 */
#include "live_state.h"

namespace zylgate {

const char *QualityOf(int32_t result) {
  switch (result) {
    case 0: return "good";
    case 1: return "bad";
    case 2: return "no_answer";
    default: return "unknown";
  }
}

bool IsStale(const GateSnapshot &gate, bool lineUp, std::chrono::steady_clock::time_point now) {
  // A gate never polled keeps "unknown", even on a line that is down.
  if (gate.result == -1) return false;
  if (!lineUp) return true;
  // A failed last read is never stale. E.g. result 0, polled 10 s ago, staleAfter 5 s: stale.
  return gate.result == 0 && now - gate.polledAt > gate.staleAfter;
}

GateSnapshot LiveState::Aged(const GateSnapshot &gate, std::chrono::steady_clock::time_point now) const {
  GateSnapshot copy = gate;
  if (IsStale(gate, LineUp(gate.lineId), now)) copy.quality = "stale";
  return copy;
}

void LiveState::TakeNewlyStale(std::chrono::steady_clock::time_point now,
                               const std::function<void(const GateSnapshot &)> &turned) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (GateSnapshot &gate : gates_) {
    // staleSent is set here and cleared by the line worker's next read, so each turn calls
    // `turned` once.
    if (gate.staleSent || !IsStale(gate, LineUp(gate.lineId), now)) continue;
    gate.staleSent = true;
    turned(Aged(gate, now));
  }
}

void LiveState::AddLine(LineSnapshot line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

size_t LiveState::AddGate(GateSnapshot gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated name points the index at the newest gate; the older one is then found by position
  // only.
  index_[gate.name] = gates_.size();
  gates_.push_back(std::move(gate));
  return gates_.size() - 1;
}

std::vector<GateSnapshot> LiveState::Gates() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<GateSnapshot> copies;
  copies.reserve(gates_.size());
  for (const GateSnapshot &gate : gates_) copies.push_back(Aged(gate, now));
  return copies;
}

std::vector<LineSnapshot> LiveState::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<GateSnapshot> LiveState::Gate(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return Aged(gates_[found->second], std::chrono::steady_clock::now());
}

std::optional<size_t> LiveState::GateIndex(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

}  // namespace zylgate
