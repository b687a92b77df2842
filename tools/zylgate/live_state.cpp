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

void LiveState::AddLine(LineSnapshot line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

size_t LiveState::AddGate(GateSnapshot gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  index_[gate.name] = gates_.size();
  gates_.push_back(std::move(gate));
  return gates_.size() - 1;
}

std::vector<GateSnapshot> LiveState::Gates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gates_;
}

std::vector<LineSnapshot> LiveState::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<GateSnapshot> LiveState::Gate(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return gates_[found->second];
}

std::optional<size_t> LiveState::GateIndex(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

}  // namespace zylgate
