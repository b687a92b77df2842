// A float gate's cell holds the IEEE single-precision bits of its value.
#pragma once

#include <cstdint>
#include <cstring>

namespace zyltest {

inline float AsFloat(uint32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

inline uint32_t AsWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

}  // namespace zyltest
