// The host log's default line for a message: its level in brackets, then the
// message on one line. Messages quote the host's address strings, whose first
// characters may be any byte: control bytes are written as \xNN so that one
// message stays one line. The host library writes the same line when no
// capture receives a message, so both read alike on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zyltorm::hostlog {

inline std::string LogLine(int32_t level, const char *message) {
  std::string line = "[" + std::to_string(level) + "] ";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(message); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
      line += escaped;
    } else {
      line += static_cast<char>(*p);
    }
  }
  line += '\n';
  return line;
}

}  // namespace zyltorm::hostlog
