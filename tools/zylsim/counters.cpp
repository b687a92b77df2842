/*
 * Turns the Counters into a JSON object for the dump and into a two-line summary for standard
 * error, naming each fault kind through FaultName in both.
 */
#include "counters.h"

namespace zylsim {

nlohmann::json Counters::ToJson() const {
  nlohmann::json faults_json;
  // Starts at 1, so kNone is never reported; each other kind gets its count under its name.
  for (int kind = 1; kind < kFaultKinds; ++kind)
    faults_json[FaultName(static_cast<Fault>(kind))] = faults[kind];
  // Delay is not a Fault kind and may come on top of one, so its count is added by hand after the
  // loop.
  faults_json["delay"] = delays;
  return {{"polls", polls},       {"writes", writes},       {"replies", replies},
          {"acks", acks},         {"naks", naks},           {"declined", declined},
          {"foreign", foreign},   {"closes", closes},       {"bad_frames", bad_frames},
          {"bytes_in", bytes_in}, {"bytes_out", bytes_out}, {"bytes_dropped", bytes_dropped},
          {"faults", faults_json}};
}

std::string Counters::Summary(uint64_t seed) const {
  std::string text =
      "zylsim: polls " + std::to_string(polls) + ", writes " + std::to_string(writes) +
      ", replies " + std::to_string(replies) + ", ACK " + std::to_string(acks) + ", NAK " +
      std::to_string(naks) + ", declined " + std::to_string(declined) + ", not ours " +
      std::to_string(foreign) + ", closing EOTs " + std::to_string(closes) + ", bad frames " +
      std::to_string(bad_frames) + ", bytes in " + std::to_string(bytes_in) + " out " +
      std::to_string(bytes_out) + " dropped " + std::to_string(bytes_dropped) + "\n";
  text += "zylsim: faults injected:";
  // Each fault entry ends with a comma, and the delay count closes the list.
  for (int kind = 1; kind < kFaultKinds; ++kind)
    text += std::string(" ") + FaultName(static_cast<Fault>(kind)) + " " +
            std::to_string(faults[kind]) + ",";
  text += " delay " + std::to_string(delays) + " (seed " + std::to_string(seed) + ")\n";
  return text;
}

}  // namespace zylsim
