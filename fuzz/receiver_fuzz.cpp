// The reply receiver against any bytes from the line: the scripted port hands
// out the fuzzer's bytes, then the line stays silent (a read time-out).
// Receive must agree with a model of the reply rules written here on its own
// (result, text, bytes taken from the line) and never store past rxBuffer,
// which ends the context's heap block.
#include <memory>

#include "fuzz_support.h"
#include "link/frame.h"
#include "scripted_port.h"

namespace {

using zylfuzz::Require;
using zyltorm::link::Reply;

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEtb = 0x17;

struct Expected {
  Reply result = Reply::kLineError;
  std::vector<uint8_t> text;  // of a complete reply
  size_t taken = 0;           // bytes read from the line
};

// The reply rules: blocks of [SOH seq] STX text ETX|ETB BCC; EOT where a block
// begins declines; the sequence characters of headed blocks run '1' to '8';
// the BCC is the exclusive-or after SOH (headed) or after STX (plain) up to
// the terminator; text and terminator must leave the last buffer position
// free, and a reply may have no more blocks than the buffer has bytes.
Expected Model(const std::vector<uint8_t> &line) {
  Expected e;
  size_t at = 0;
  auto next = [&](uint8_t *b) {
    if (at >= line.size()) return false;
    *b = line[at++];
    return true;
  };
  auto end = [&](Reply result) {
    e.result = result;
    e.taken = at;
    return e;
  };
  unsigned headed = 0;
  for (size_t blocks = 0;; ++blocks) {
    if (blocks == ZYL_BUFFER_SIZE) return end(Reply::kRefused);
    uint8_t b = 0, check = 0;
    if (!next(&b)) return end(Reply::kLineError);
    if (b == kEot) return end(Reply::kRefused);
    if (b == kSoh) {
      uint8_t seq = 0;
      if (!next(&seq)) return end(Reply::kLineError);
      if (seq != 0x31 + headed % 8) return end(Reply::kRefused);
      ++headed;
      if (!next(&b) || b != kStx) return end(Reply::kLineError);
      check = seq ^ kStx;
    } else if (b != kStx) {
      return end(Reply::kLineError);
    }
    uint8_t c = 0;
    size_t blockText = 0;
    for (;;) {
      if (!next(&c)) return end(Reply::kLineError);
      check ^= c;
      if (e.text.size() + blockText + 1 >= ZYL_BUFFER_SIZE) return end(Reply::kRefused);
      if (c == kEtx || c == kEtb) break;
      ++blockText;
    }
    uint8_t bcc = 0;
    if (!next(&bcc) || bcc != check) return end(Reply::kLineError);
    e.text.insert(e.text.end(), line.begin() + static_cast<long>(at - 2 - blockText),
                  line.begin() + static_cast<long>(at - 2));
    if (c == kEtx) return end(Reply::kComplete);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static zyltorm::serial::ScriptedPort port("FUZZ");
  zylfuzz::Log::Get().Clear();
  port.SetRecording(false);
  port.ClearQueue();
  const std::vector<uint8_t> line(data, data + size);
  if (!line.empty() && !port.Queue(line.data(), line.size())) return -1;  // longer than the port holds

  auto context = std::make_unique<DeviceContext>();
  uint32_t count = 0xFFFFFFFF;
  const Reply result = zyltorm::link::Receive(context->rxBuffer, &count, port.handle());
  const Expected expected = Model(line);

  Require(result == expected.result, "Receive's result follows the reply rules");
  Require(line.size() - port.Pending() == expected.taken, "Receive reads no byte beyond the reply's end");
  if (result == Reply::kComplete) {
    Require(count == expected.text.size() && count <= ZYL_BUFFER_SIZE - 2, "the count is the reply's text");
    Require(count == 0 || std::memcmp(context->rxBuffer, expected.text.data(), count) == 0,
            "the text of every block, in order");
    Require(context->rxBuffer[count] == 0, "a 0 byte where the ETX was");
  }
  return 0;
}
