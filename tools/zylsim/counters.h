// What the simulator has seen and done, for the summary at exit and the dump.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "faults.h"

namespace zylsim {

struct Counters {
  uint64_t polls = 0;    // polls to a served address
  uint64_t writes = 0;   // write messages to a served address
  uint64_t replies = 0;  // value replies sent
  uint64_t acks = 0;
  uint64_t naks = 0;
  uint64_t declined = 0;    // EOT answered to a poll of an unknown parameter
  uint64_t foreign = 0;     // frames for an address not served, left unanswered
  uint64_t closes = 0;      // lone EOTs that ended an exchange
  uint64_t bad_frames = 0;  // runs of bytes that were no frame, up to the next EOT
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t bytes_dropped = 0;  // output the peer did not take
  uint64_t faults[kFaultKinds] = {};
  uint64_t delays = 0;

  nlohmann::json ToJson() const;
  // Two lines for standard error at exit.
  std::string Summary(uint64_t seed) const;
};

}  // namespace zylsim
