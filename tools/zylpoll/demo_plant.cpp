#include "demo_plant.h"

namespace zylpoll {
namespace {

// The process value, the set point, the status word, the instrument's name
// and the composite block of zylsim's demo controller.
const std::vector<std::string> kGates = {"01 PVF", "01 SLF", "01 SWX", "01 IDS"};
constexpr size_t kSetPoint = 1;
// Set points the demo moves between, so the process value is seen to follow.
const char *const kSetPoints[] = {"80", "40"};
constexpr uint64_t kRoundsPerSetPoint = 4;

}  // namespace

const std::vector<std::string> &DemoGates() { return kGates; }

std::optional<DemoWrite> DemoWriteOfRound(uint64_t round) {
  if (round % kRoundsPerSetPoint != 2) return std::nullopt;
  const uint64_t change = round / kRoundsPerSetPoint;
  return DemoWrite{kSetPoint, kSetPoints[change % 2]};
}

}  // namespace zylpoll
