// Reply blocks as an instrument sends them, for scripting the line in tests.
// Written here from the wire rules, apart from the driver's own framing code,
// so that a fault there is not mirrored here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zyltest {

inline constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEtb = 0x17;

// STX, text, terminator, and the exclusive-or of text and terminator.
inline std::vector<uint8_t> PlainBlock(std::string_view text, uint8_t terminator = kEtx) {
  std::vector<uint8_t> block{kStx};
  uint8_t check = terminator;
  for (char c : text) {
    block.push_back(static_cast<uint8_t>(c));
    check ^= static_cast<uint8_t>(c);
  }
  block.push_back(terminator);
  block.push_back(check);
  return block;
}

// SOH, sequence character, STX, text, terminator, and the exclusive-or of
// everything after the SOH.
inline std::vector<uint8_t> HeaderBlock(uint8_t sequence, std::string_view text, uint8_t terminator = kEtx) {
  std::vector<uint8_t> block = PlainBlock(text, terminator);
  block.back() ^= static_cast<uint8_t>(sequence ^ kStx);
  block.insert(block.begin(), {kSoh, sequence});
  return block;
}

inline std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace zyltest
