// The gates of zylsim's built-in demo plant that zylpoll polls when it starts
// the simulator itself and no gates are named, and the writes of that demo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zylpoll {

// Gate arguments, as on the command line.
const std::vector<std::string> &DemoGates();

struct DemoWrite {
  size_t gate;        // index into DemoGates()
  std::string value;  // as for --write
};
// The write that round (from 1) of the demo makes before its reads, if any.
std::optional<DemoWrite> DemoWriteOfRound(uint64_t round);

}  // namespace zylpoll
