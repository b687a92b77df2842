// The instrument's side of the Bisync ASCII link: the frames a master sends (polls, writes,
// the closing EOT), taken apart byte by byte, and the replies an instrument sends back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zylsim {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kEtb = 0x17;
constexpr uint8_t kRs = 0x1E;
constexpr uint8_t kUs = 0x1F;

// A master builds its write messages in a 2 KiB buffer, so a longer write text is garbage.
constexpr size_t kMaxWriteText = 2048;
// Bytes of a frame kept for the trace; the rest is only counted.
constexpr size_t kRawKept = 96;

// Exclusive-or of the bytes: the block check character of a block.
uint8_t BlockCheck(const uint8_t *data, size_t size);
uint8_t BlockCheck(const std::string &text);

// One frame taken from the line.
struct Frame {
  enum class Kind {
    kPoll,   // EOT, group x2, unit x2, optional channel, mnemonic, ENQ
    kWrite,  // EOT, group x2, unit x2, STX, text, ETX, block check
    kClose,  // an EOT on its own: the master ends an exchange
    kBad,    // anything else, up to the next EOT (or the frame time-out)
  };
  Kind kind = Kind::kBad;
  char group = 0;
  char unit = 0;
  std::string body;          // poll: channel and mnemonic; write: the text between STX and ETX
  uint8_t bcc_received = 0;  // write only
  uint8_t bcc_expected = 0;  // write only
  std::string bad_reason;    // kBad only
  std::vector<uint8_t> raw;  // the frame's first kRawKept bytes, for the trace
  size_t raw_size = 0;       // all its bytes
  Clock::time_point done{};  // when its last byte was taken (on the wire, when paced)

  bool BccOk() const { return bcc_received == bcc_expected; }
};

// Takes frames apart byte by byte. Every EOT starts a frame afresh, so whatever came before
// it (garbage, a cut frame) is given up and the parser is in step again. Nothing grows without
// bound: a write text longer than kMaxWriteText turns the frame into garbage.
class FrameParser {
 public:
  // frame_timeout: a frame whose next byte is this late is given up (zero: wait for ever).
  explicit FrameParser(std::chrono::milliseconds frame_timeout) : frame_timeout_(frame_timeout) {}

  // Feeds one byte taken at `when`; hands back the frame it completes or gives up, if any.
  std::optional<Frame> Feed(uint8_t byte, Clock::time_point when);
  // Gives up a frame left unfinished for longer than the frame time-out.
  std::optional<Frame> Expire(Clock::time_point now);
  // Hands back what is pending at once, as the frame time-out would: the end of a run.
  std::optional<Frame> Flush();
  // When Expire() has something to do next; nullopt when nothing waits.
  std::optional<Clock::time_point> Deadline() const;

 private:
  enum class State { kHunt, kAddress, kBody, kWriteText, kWriteBcc };

  void Keep(uint8_t byte);
  void Start(Clock::time_point when);
  void Reject(const char *reason);
  std::optional<Frame> Finish(Frame::Kind kind, Clock::time_point when);
  std::optional<Frame> FinishPending(Clock::time_point when, const char *reason);
  std::optional<Frame> TakeAddress(uint8_t byte, Clock::time_point when);
  std::optional<Frame> TakeBody(uint8_t byte, Clock::time_point when);
  std::optional<Frame> TakeWriteText(uint8_t byte, Clock::time_point when);

  std::chrono::milliseconds frame_timeout_;
  State state_ = State::kHunt;
  Frame frame_;
  std::string address_;
  Clock::time_point last_byte_{};
};

// A reply as it goes on the line, with where each block check sits (for fault injection).
struct Reply {
  std::vector<uint8_t> bytes;
  std::vector<size_t> bcc_positions;
};

// Frames a reply text in blocks of at most max_block text bytes (0: one block). With headers,
// every block starts SOH and its sequence character, 0x31 to 0x38 and round again; without,
// each is a plain STX block. Every block but the last ends with ETB, the last with ETX.
Reply BuildReply(const std::string &text, size_t max_block, bool headers);

}  // namespace zylsim
