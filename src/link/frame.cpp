#include "link/frame.h"

#include "link/messages.h"
#include "serial/port.h"
#include "zyltorm/hostlog.h"

namespace zyltorm::link {
namespace {

constexpr uint8_t kFirstSequence = 0x31;
// A reply can never need more blocks than the buffer has bytes; empty ETB
// blocks add no text, so without this bound a peer sending them without end
// would hold the host's thread for ever.
constexpr uint32_t kMaxBlocks = ZYL_BUFFER_SIZE;

// The bytes of one reply. The read time-out runs per byte, as hosts know it;
// a peer that dribbles bytes just inside it (empty ETB blocks, say) would
// stretch a reply without end, so the whole reply also has a bound: the time
// a full receive buffer takes on the line. No byte is waited for past it, so
// a reply ends within that time plus one read time-out, whatever the peer does.
class ReplyBytes {
 public:
  explicit ReplyBytes(uint32_t port)
      : port_(port), endMs_(serial::NowMs() + serial::LineTimeMs(port, ZYL_BUFFER_SIZE)) {}
  // True when one byte was read; false on an error, a time-out or past the bound.
  bool Next(uint8_t *byte) const { return serial::NowMs() <= endMs_ && ReceiveByte(port_, byte) == Transfer::kDone; }

 private:
  uint32_t port_;
  uint64_t endMs_;
};

Reply BufferFull() {
  err(HOSTLOG_LEVEL_NOTICE, msg::kReceiveBufferFull);
  return Reply::kRefused;
}

}  // namespace

Transfer SendFrame(const uint8_t *data, uint32_t count, uint32_t port) {
  uint32_t written = 0;
  const bool whole = serial::WriteBytes(port, data, count, &written) == serial::kPortOk && written == count;
  return whole ? Transfer::kDone : Transfer::kFailed;
}

Transfer SendByte(uint32_t port, uint8_t byte) { return SendFrame(&byte, 1, port); }

Transfer ReceiveByte(uint32_t port, uint8_t *byte) {
  uint32_t got = 0;
  const bool read = serial::ReadBytes(port, byte, 1, &got) == serial::kPortOk && got == 1;
  return read ? Transfer::kDone : Transfer::kFailed;
}

Reply Receive(uint8_t *rxBuffer, uint32_t *count, uint32_t port) {
  *count = 0;
  const ReplyBytes reply(port);
  uint8_t sequence = 0;  // blocks with header so far, mod 8
  for (uint32_t blocks = 0;; ++blocks) {
    if (blocks == kMaxBlocks) return BufferFull();

    // Block start. The check of a plain block begins after its STX; that of
    // a block with header takes in the sequence character and the STX.
    uint8_t check = 0;
    uint8_t byte = 0;
    if (!reply.Next(&byte)) return Reply::kLineError;
    if (byte == SOH) {
      if (!reply.Next(&byte)) return Reply::kLineError;
      if (byte != kFirstSequence + sequence) return Reply::kRefused;
      sequence = (sequence + 1) & 7;
      check = byte;
      if (!reply.Next(&byte)) return Reply::kLineError;
      if (byte != STX) return Reply::kLineError;
      check ^= STX;
    } else if (byte == EOT) {
      return Reply::kRefused;
    } else if (byte != STX) {
      return Reply::kLineError;  // no byte is skipped in search of a block start
    }

    // Text, in place after the text of the blocks before; the terminator is
    // stored too, and the last buffer position always ends the reply.
    uint8_t *store = rxBuffer + *count;
    uint32_t index = 0;
    uint8_t terminator = 0;
    do {
      if (!reply.Next(&store[index])) return Reply::kLineError;
      terminator = store[index++];
      check ^= terminator;
      if (*count + index >= ZYL_BUFFER_SIZE) return BufferFull();
    } while (terminator != ETX && terminator != ETB);

    if (!reply.Next(&byte) || byte != check) return Reply::kLineError;

    // Commit: the 0 byte in place of the terminator, overwritten by the next
    // block's first text byte.
    store[index - 1] = 0;
    *count += index - 1;
    if (terminator == ETX) return Reply::kComplete;
  }
}

}  // namespace zyltorm::link
