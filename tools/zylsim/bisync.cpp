/*
 * Takes a master's frames apart one byte at a time and frames reply texts for the line.
 * FrameParser is a state machine: an EOT moves it to kAddress, four address characters to kBody,
 * STX there to kWriteText, and ETX to kWriteBcc. Each Take* method handles one state and either
 * waits, rejects to kHunt, or hands back a finished Frame through Finish. Feed, Expire and Flush
 * all send unfinished work through FinishPending, so a cut-off frame comes back as kBad, or as
 * kClose when it was a lone EOT. BuildReply uses BlockCheck for each block's check character.
 */
#include "bisync.h"

#include <algorithm>

namespace zylsim {

namespace {

// Address, channel and mnemonic characters are printable 7-bit characters.
bool IsPrintable(uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

}  // namespace

// XOR of all bytes: zero bytes give 0, and 0x41 0x42 give 0x03.
uint8_t BlockCheck(const uint8_t *data, size_t size) {
  uint8_t check = 0;
  for (size_t i = 0; i < size; ++i) check ^= data[i];
  return check;
}

uint8_t BlockCheck(const std::string &text) {
  return BlockCheck(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::optional<Frame> FrameParser::Feed(uint8_t byte, Clock::time_point when) {
  // An EOT always starts a frame, except as the block check of a write, which may be any byte.
  if (byte == kEot && state_ != State::kWriteBcc) {
    // The frame under way ends at the time of its own last byte, not of this EOT; Start then
    // clears frame_ so the EOT becomes the new frame's first raw byte.
    std::optional<Frame> ended = FinishPending(last_byte_, "frame cut short by EOT");
    Start(when);
    Keep(byte);
    return ended;
  }
  last_byte_ = when;
  Keep(byte);
  switch (state_) {
    case State::kHunt:
      // In kHunt bytes only pile up in raw; a reason already set by Reject is kept, so a garbled
      // frame still shows why it went bad.
      if (frame_.bad_reason.empty()) frame_.bad_reason = "bytes outside a frame";
      return std::nullopt;
    case State::kAddress: return TakeAddress(byte, when);
    case State::kBody: return TakeBody(byte, when);
    case State::kWriteText: return TakeWriteText(byte, when);
    // Any byte, even an EOT, is taken as the check here; the frame is returned whether or not it
    // matches, and BccOk tells later.
    case State::kWriteBcc: frame_.bcc_received = byte; return Finish(Frame::Kind::kWrite, when);
  }
  return std::nullopt;
}

std::optional<Frame> FrameParser::Expire(Clock::time_point now) {
  std::optional<Clock::time_point> deadline = Deadline();
  if (!deadline || now < *deadline) return std::nullopt;
  return FinishPending(last_byte_, "frame timed out");
}

std::optional<Frame> FrameParser::Flush() {
  return FinishPending(last_byte_, "cut short by the end of the run");
}

std::optional<Clock::time_point> FrameParser::Deadline() const {
  // Rejected bytes waiting in kHunt count as pending too. With a 500 ms time-out and the last byte
  // at t, Expire acts at t + 500 ms.
  bool pending = state_ != State::kHunt || frame_.raw_size > 0;
  if (!pending || frame_timeout_.count() <= 0) return std::nullopt;
  return last_byte_ + frame_timeout_;
}

void FrameParser::Keep(uint8_t byte) {
  // A 3000-byte run keeps its first 96 bytes but raw_size reads 3000.
  if (frame_.raw.size() < kRawKept) frame_.raw.push_back(byte);
  ++frame_.raw_size;
}

void FrameParser::Start(Clock::time_point when) {
  frame_ = Frame{};
  address_.clear();
  state_ = State::kAddress;
  last_byte_ = when;
}

void FrameParser::Reject(const char *reason) {
  if (frame_.bad_reason.empty()) frame_.bad_reason = reason;
  frame_.body.clear();
  // Frees the capacity of a long write text once it is rejected.
  frame_.body.shrink_to_fit();
  state_ = State::kHunt;
}

std::optional<Frame> FrameParser::Finish(Frame::Kind kind, Clock::time_point when) {
  Frame done = std::move(frame_);
  done.kind = kind;
  done.done = when;
  frame_ = Frame{};
  address_.clear();
  state_ = State::kHunt;
  return done;
}

// Ends whatever is under way when an EOT or the time-out cuts it off.
std::optional<Frame> FrameParser::FinishPending(Clock::time_point when, const char *reason) {
  // An EOT with no address byte after it is the master's close: EOT EOT gives a kClose for the
  // first, and so does EOT followed by silence until the time-out.
  if (state_ == State::kAddress && address_.empty()) return Finish(Frame::Kind::kClose, when);
  if (state_ == State::kHunt && frame_.raw_size == 0) return std::nullopt;
  // In kHunt the frame was rejected already with its own reason; otherwise it is cut now with the
  // caller's reason.
  if (state_ != State::kHunt) Reject(reason);
  return Finish(Frame::Kind::kBad, when);
}

std::optional<Frame> FrameParser::TakeAddress(uint8_t byte, Clock::time_point) {
  if (!IsPrintable(byte)) {
    Reject("control byte in the address");
    return std::nullopt;
  }
  address_.push_back(static_cast<char>(byte));
  if (address_.size() < 4) return std::nullopt;
  // Group and unit each go twice: two copies that differ mean a garbled address.
  if (address_[0] != address_[1] || address_[2] != address_[3]) {
    Reject("address characters differ");
    return std::nullopt;
  }
  frame_.group = address_[0];
  frame_.unit = address_[2];
  state_ = State::kBody;
  return std::nullopt;
}

std::optional<Frame> FrameParser::TakeBody(uint8_t byte, Clock::time_point when) {
  // STX starts a write only as the first byte after the address; later it is a control byte and
  // rejects the poll.
  if (byte == kStx && frame_.body.empty()) {
    state_ = State::kWriteText;
    return std::nullopt;
  }
  if (byte == kEnq) {
    // Two or three characters pass: the mnemonic, with the optional channel.
    if (frame_.body.size() == 2 || frame_.body.size() == 3) return Finish(Frame::Kind::kPoll, when);
    Reject("poll without a mnemonic");
    return std::nullopt;
  }
  if (!IsPrintable(byte)) {
    Reject("control byte in a poll");
    return std::nullopt;
  }
  frame_.body.push_back(static_cast<char>(byte));
  // A fourth character rejects at once rather than waiting for ENQ.
  if (frame_.body.size() > 3) Reject("poll too long");
  return std::nullopt;
}

std::optional<Frame> FrameParser::TakeWriteText(uint8_t byte, Clock::time_point) {
  if (byte == kEtx) {
    // The expected check covers the text and ETX but not STX: text "A" (0x41) gives 0x41 ^ 0x03 =
    // 0x42.
    frame_.bcc_expected = static_cast<uint8_t>(BlockCheck(frame_.body) ^ kEtx);
    state_ = State::kWriteBcc;
    return std::nullopt;
  }
  // Checked before the push, so exactly kMaxWriteText bytes pass and the next one rejects.
  if (frame_.body.size() == kMaxWriteText) {
    Reject("write text too long");
    return std::nullopt;
  }
  frame_.body.push_back(static_cast<char>(byte));
  return std::nullopt;
}

Reply BuildReply(const std::string &text, size_t max_block, bool headers) {
  Reply reply;
  // The max with 1 keeps per_block nonzero for an empty text; with the do-while, an empty text
  // still yields one block, STX ETX and its check.
  size_t per_block = max_block == 0 ? std::max<size_t>(text.size(), 1) : max_block;
  size_t pos = 0;
  unsigned sequence = 0;
  do {
    size_t length = std::min(per_block, text.size() - pos);
    // A 5-byte text with max_block 2 gives blocks of 2, 2 and 1; only the third ends with ETX.
    bool last = pos + length >= text.size();
    size_t check_from;
    if (headers) {
      // The check of a block with header covers its sequence character and STX.
      reply.bytes.push_back(kSoh);
      check_from = reply.bytes.size();
      // The ninth block wraps back to 0x31.
      reply.bytes.push_back(static_cast<uint8_t>(0x31 + sequence % 8));
      ++sequence;
      reply.bytes.push_back(kStx);
    } else {
      reply.bytes.push_back(kStx);
      check_from = reply.bytes.size();
    }
    reply.bytes.insert(reply.bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
                       text.begin() + static_cast<std::ptrdiff_t>(pos + length));
    reply.bytes.push_back(last ? kEtx : kEtb);
    // Covers text and ETB/ETX as well: without headers, text "A" gives the check 0x42.
    uint8_t check = BlockCheck(reply.bytes.data() + check_from, reply.bytes.size() - check_from);
    // Taken before the push, so it is the index of the check byte itself.
    reply.bcc_positions.push_back(reply.bytes.size());
    reply.bytes.push_back(check);
    pos += length;
  } while (pos < text.size());
  return reply;
}

}  // namespace zylsim
