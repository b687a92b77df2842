// Decodes the bytes on the line into the protocol's frames for --trace: polls,
// writes and lone EOTs from the host; replies, ACK, NAK and EOT from the
// instrument. Whatever fits none of them is shown as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "timestamps.h"

namespace zylpoll {

struct TraceFrame {
  bool toInstrument = true;
  WallClock::time_point time;  // of its first byte
  std::vector<uint8_t> bytes;
  const char *kind = "bad";  // poll, write, close; reply, ack, nak, eot; bad
  std::string note;
};

class TraceDecoder {
 public:
  // The frames that these bytes complete.
  std::vector<TraceFrame> Feed(bool toInstrument, const uint8_t *bytes, size_t count, WallClock::time_point now);
  // After a silence on the line: what is pending, as far as it goes. A lone
  // EOT from the host is known only this way, as it also begins every poll.
  std::vector<TraceFrame> Flush();

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    WallClock::time_point start;  // of the first pending byte
    WallClock::time_point last;   // of the latest bytes fed
  };
  std::vector<TraceFrame> Cut(bool toInstrument, bool idle);

  Pending host_, instrument_;
};

// One line in the notation zylsim traces in: time, direction as the host sees
// the line, kind, the frame by its characters and in hex, a note.
std::string FormatTraceFrame(const TraceFrame &frame);

}  // namespace zylpoll
