// The frame layer over the scripted port: sending whole messages and single
// bytes, and the reply receiver with its block checks and buffer bound.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reply_frames.h"
#include "scripted_port.h"

namespace {

using zyltest::HeaderBlock;
using zyltest::Joined;
using zyltest::PlainBlock;
using zyltorm::serial::ScriptedEventKind;
using zyltorm::serial::ScriptedPort;
using Reply = zyltorm::link::Reply;
using Transfer = zyltorm::link::Transfer;

constexpr Reply kComplete = Reply::kComplete;
constexpr Reply kRefused = Reply::kRefused;
constexpr Reply kLineError = Reply::kLineError;
constexpr Transfer kDone = Transfer::kDone;
constexpr Transfer kFailed = Transfer::kFailed;

// Any guard byte that no longer holds this value means the receiver wrote past the end of the
// buffer, which GuardIntact() checks byte by byte.
constexpr uint8_t kGuard = 0xA5;

// The receive buffer as it sits in the context, with guard bytes after it
// that no reply may reach.
struct RxArea {
  // The buffer is prefilled with 0xEE, so the 0 the receiver puts after the text, and the text
  // itself, stand out from leftover bytes.
  std::array<uint8_t, ZYL_BUFFER_SIZE> buffer;
  std::array<uint8_t, 64> guard;
  RxArea() {
    buffer.fill(0xEE);
    guard.fill(kGuard);
  }
  bool GuardIntact() const {
    for (uint8_t b : guard)
      if (b != kGuard) return false;
    return true;
  }
  // Copies the first count bytes, so count must not exceed ZYL_BUFFER_SIZE.
  std::string Text(uint32_t count) const { return std::string(buffer.begin(), buffer.begin() + count); }
};

struct Received {
  Reply result;
  uint32_t count;
};

Received ReceiveFrom(ScriptedPort &port, RxArea &rx) {
  // The count is preset to a value no reply can give, so a complete reply that leaves the count
  // unwritten fails the length check.
  uint32_t count = 0xFFFFFFFF;
  const Reply result = zyltorm::link::Receive(rx.buffer.data(), &count, port.handle());
  return {result, count};
}

// One scripted line and what Receive must make of it; text is checked only for kComplete.
struct ReceiveCase {
  const char *name;
  std::vector<uint8_t> line;  // the instrument's bytes; silence after them
  Reply result;
  std::string text;  // the text left in the buffer of a complete reply
  size_t unread;     // bytes the receiver must not have read
};

// Nine blocks with header carrying "1" to "9", the ninth with the given sequence character.
std::vector<uint8_t> NineHeaderBlocks(uint8_t ninth) {
  // The first eight blocks carry sequence 0x31 to 0x38 and end with ETB (0x17); the ninth carries
  // the given character and ends with ETX. The texts are "1" to "9". The two cases built from this
  // expect 0x31 accepted and 0x39 refused at the ninth header, so the sequence cycles back after
  // 0x38.
  std::vector<uint8_t> line;
  for (uint8_t n = 0; n < 9; ++n) {
    const auto block = HeaderBlock(n < 8 ? 0x31 + n : ninth, std::string(1, static_cast<char>('1' + n)), n < 8 ? 0x17 : 0x03);
    line.insert(line.end(), block.begin(), block.end());
  }
  return line;
}

const std::vector<ReceiveCase> &ReceiveCases() {
  // The unread counts show where the receiver stops. A stray first byte leaves all six bytes of
  // the PV1 block after it. A header whose sequence is wrong leaves everything after its SOH and
  // sequence byte, for example 4 of the 6 bytes of HeaderBlock(0x32, "A"). Without an STX after
  // the header, the receiver stops at the first text byte and leaves ETX and the check. The check
  // covers the bytes after STX up to and including ETX, so a check that also includes the STX is a
  // line error.
  static const std::vector<ReceiveCase> cases = {
      {"plain reply", {0x02, 0x53, 0x4C, 0x31, 0x30, 0x30, 0x2E, 0x30, 0x03, 0x33}, kComplete, "SL100.0", 0},
      {"two blocks with header",
       {0x01, 0x31, 0x02, 0x53, 0x4C, 0x31, 0x17, 0x0A, 0x01, 0x32, 0x02, 0x30, 0x30, 0x2E, 0x30, 0x03, 0x2D},
       kComplete,
       "SL100.0",
       0},
      {"empty text", {0x02, 0x03, 0x03}, kComplete, "", 0},
      {"EOT first declines", {0x04}, kRefused, "", 0},
      {"stray first byte stops at once", Joined({{0x00}, PlainBlock("PV1")}), kLineError, "", 6},
      {"stray printable first byte", Joined({{0x41}, PlainBlock("PV1")}), kLineError, "", 6},
      {"check that includes the STX", {0x02, 0x41, 0x03, 0x02 ^ 0x41 ^ 0x03}, kLineError, "", 0},
      {"wrong check", {0x02, 0x41, 0x03, 0x00}, kLineError, "", 0},
      {"first header must carry 0x31", HeaderBlock(0x32, "A"), kRefused, "", 4},
      {"no STX after the header", {0x01, 0x31, 0x41, 0x03, 0x00}, kLineError, "", 2},
      // The sequence advances: a block that repeats the one before is no part of this reply.
      {"second header repeats 0x31", Joined({HeaderBlock(0x31, "SL1", 0x17), HeaderBlock(0x31, "00.0")}), kRefused, "", 7},
      {"third header repeats 0x32",
       Joined({HeaderBlock(0x31, "A", 0x17), HeaderBlock(0x32, "B", 0x17), HeaderBlock(0x32, "C")}), kRefused, "", 4},
      {"nine headers, the ninth 0x31 again", NineHeaderBlocks(0x31), kComplete, "123456789", 0},
      {"ninth header 0x39 refused", NineHeaderBlocks(0x39), kRefused, "", 4},
      {"plain blocks do not count",
       Joined({PlainBlock("A", 0x17), HeaderBlock(0x31, "B", 0x17), PlainBlock("C", 0x17), HeaderBlock(0x32, "D")}),
       kComplete,
       "ABCD",
       0},
      {"ETB then EOT", Joined({PlainBlock("PV", 0x17), {0x04}}), kRefused, "", 0},
      {"time-out before the check", {0x02, 0x41, 0x03}, kLineError, "", 0},
      {"silence on the line", {}, kLineError, "", 0},
      {"control bytes are text", PlainBlock(std::string("\x1E>1\x1F\0\x01\x04\x05", 8)), kComplete,
       std::string("\x1E>1\x1F\0\x01\x04\x05", 8), 0},
  };
  return cases;
}

TEST(Receive, RepliesAndFailures) {
  // Each case gets a fresh port, buffer and log capture, so no case sees bytes or messages left by
  // another.
  for (const ReceiveCase &c : ReceiveCases()) {
    SCOPED_TRACE(c.name);
    ScriptedPort port;
    ASSERT_TRUE(port.Queue(c.line.data(), c.line.size()));
    RxArea rx;
    zyltest::LogCapture log;
    const Received got = ReceiveFrom(port, rx);
    EXPECT_EQ(c.result, got.result);
    if (c.result == kComplete) {
      EXPECT_EQ(c.text.size(), got.count);
      EXPECT_EQ(c.text, rx.Text(got.count));
      EXPECT_EQ(0, rx.buffer[got.count]) << "0 byte in place of the ETX";
    }
    // Bytes left unread show that the receiver stops at the first bad byte and does not drain the
    // line.
    EXPECT_EQ(c.unread, port.Pending());
    EXPECT_TRUE(log.lines().empty());
    // Receive only reads; handshaking bytes such as ACK are sent elsewhere.
    EXPECT_TRUE(port.Events(ScriptedEventKind::kWrite).empty()) << "the receiver sends nothing";
  }
}

TEST(Receive, SilenceMarkerInsideAReplyIsATimeOut) {
  ScriptedPort port;
  // The silence marker falls between the text byte and the ETX. The receiver must take it as a
  // time-out and leave the ETX and the check byte queued.
  port.Queue({0x02, 0x41});
  port.QueueSilence();
  port.Queue({0x03, 0x02 ^ 0x02 ^ 0x41 ^ 0x03});
  RxArea rx;
  EXPECT_EQ(kLineError, ReceiveFrom(port, rx).result);
  EXPECT_EQ(2u, port.Pending()) << "what follows a failure stays for the caller's flush";
}

// Text split over blocks: sizes per block, the last ending with ETX.
std::vector<uint8_t> TextInBlocks(const std::vector<size_t> &sizes) {
  // Even-indexed blocks carry a header whose sequence starts at 0x31, odd-indexed ones are plain,
  // and each block is filled with the next letter from 'a'. For {1000, 1000, 46}: header 0x31 with
  // 1000 'a' and ETB, a plain block with 1000 'b' and ETB, then header 0x32 with 46 'c' and ETX.
  std::vector<uint8_t> line;
  uint8_t sequence = 0x31;
  char fill = 'a';
  for (size_t i = 0; i < sizes.size(); ++i) {
    const bool last = i + 1 == sizes.size();
    const std::string text(sizes[i], fill++);
    const auto block = i % 2 == 0 ? HeaderBlock(sequence++, text, last ? 0x03 : 0x17)
                                  : PlainBlock(text, last ? 0x03 : 0x17);
    line.insert(line.end(), block.begin(), block.end());
  }
  return line;
}

// 2046 text bytes across three blocks is the longest reply these tests accept. One byte more is
// refused, and buffer[2046] must then hold the terminating 0.
TEST(Receive, TakesTheLargestReplyThatFits) {
  ScriptedPort port;
  const auto line = TextInBlocks({1000, 1000, 46});
  ASSERT_TRUE(port.Queue(line.data(), line.size()));
  RxArea rx;
  zyltest::LogCapture log;
  const Received got = ReceiveFrom(port, rx);
  EXPECT_EQ(kComplete, got.result);
  EXPECT_EQ(2046u, got.count);
  EXPECT_EQ(std::string(1000, 'a') + std::string(1000, 'b') + std::string(46, 'c'), rx.Text(2046));
  EXPECT_EQ(0, rx.buffer[2046]);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(rx.GuardIntact());
}

TEST(Receive, RefusesAReplyOneByteTooLong) {
  // Each line carries 2047 or more text bytes. {2046, 1} shows that the bound counts text summed
  // over all blocks, not per block, and {3000} shows that one block larger than the buffer is
  // refused without writing into the guard.
  for (const auto &sizes : std::vector<std::vector<size_t>>{{1000, 1000, 47}, {2047}, {2046, 1}, {3000}}) {
    SCOPED_TRACE(sizes.size());
    ScriptedPort port;
    const auto line = TextInBlocks(sizes);
    ASSERT_TRUE(port.Queue(line.data(), line.size()));
    RxArea rx;
    zyltest::LogCapture log;
    EXPECT_EQ(kRefused, ReceiveFrom(port, rx).result);
    // The buffer-full message is logged at level 32, not at the level 8 used by the transactions.
    EXPECT_EQ((std::vector<zyltest::LogLine>{{32, "ZYLTA> Receive() receive buffer full!!"}}), log.lines());
    EXPECT_TRUE(rx.GuardIntact());
  }
}

std::vector<uint8_t> EmptyEtbBlocks(size_t count) {
  // Each block is STX, ETB and a check of 0x17, the check being over the ETB alone; no block
  // carries text.
  std::vector<uint8_t> line;
  for (size_t i = 0; i < count; ++i) line.insert(line.end(), {0x02, 0x17, 0x17});
  return line;
}

// The receiver reads exactly ZYL_BUFFER_SIZE three-byte blocks and then refuses. The pending count
// is therefore the bytes of the blocks it never read: (3000 - ZYL_BUFFER_SIZE) blocks of 3 bytes.
TEST(Receive, BoundsTheBlocksOfOneReply) {
  // A peer that sends empty ETB blocks without end must not hold the host.
  ScriptedPort port;
  const auto line = EmptyEtbBlocks(3000);
  ASSERT_TRUE(port.Queue(line.data(), line.size()));
  RxArea rx;
  zyltest::LogCapture log;
  EXPECT_EQ(kRefused, ReceiveFrom(port, rx).result);
  EXPECT_EQ((std::vector<zyltest::LogLine>{{32, "ZYLTA> Receive() receive buffer full!!"}}), log.lines());
  EXPECT_EQ((3000u - ZYL_BUFFER_SIZE) * 3, port.Pending()) << "stops at the bound";
}

TEST(Receive, AcceptsAsManyBlocksAsTheBufferHasBytes) {
  // ZYL_BUFFER_SIZE - 1 empty blocks plus one closing block make ZYL_BUFFER_SIZE blocks, the most
  // one reply may have, and the reply is still accepted.
  ScriptedPort port;
  auto line = EmptyEtbBlocks(ZYL_BUFFER_SIZE - 1);
  const auto last = PlainBlock("PV1");
  line.insert(line.end(), last.begin(), last.end());
  ASSERT_TRUE(port.Queue(line.data(), line.size()));
  RxArea rx;
  const Received got = ReceiveFrom(port, rx);
  EXPECT_EQ(kComplete, got.result);
  EXPECT_EQ("PV1", rx.Text(got.count));
}

TEST(SendFrame, WritesTheWholeMessage) {
  ScriptedPort port;
  // A poll for "01 PV": EOT, the group digit twice, the unit digit twice, the mnemonic, ENQ.
  const std::vector<uint8_t> poll{0x04, 0x30, 0x30, 0x31, 0x31, 0x50, 0x56, 0x05};
  EXPECT_EQ(kDone, zyltorm::link::SendFrame(poll.data(), 8, port.handle()));
  EXPECT_EQ(poll, port.Written());
}

TEST(SendFrame, ShortOrFailedWriteIsALineFailure) {
  const std::vector<uint8_t> poll{0x04, 0x30, 0x30, 0x31, 0x31, 0x50, 0x56, 0x05};
  ScriptedPort port;
  // The port takes only five bytes of the next write, so the first five poll bytes reach the line.
  // The failed write adds nothing, and a short write of zero bytes for SendByte also adds nothing.
  // The expected line is therefore those five bytes followed by the single EOT of the last,
  // successful SendByte.
  port.ShortNextWrite(5);
  EXPECT_EQ(kFailed, zyltorm::link::SendFrame(poll.data(), 8, port.handle()));
  port.FailNextWrite();
  EXPECT_EQ(kFailed, zyltorm::link::SendFrame(poll.data(), 8, port.handle()));
  port.ShortNextWrite(0);
  EXPECT_EQ(kFailed, zyltorm::link::SendByte(port.handle(), 0x04));
  port.FailNextWrite();
  EXPECT_EQ(kFailed, zyltorm::link::SendByte(port.handle(), 0x04));
  EXPECT_EQ(kDone, zyltorm::link::SendByte(port.handle(), 0x04));
  EXPECT_EQ((std::vector<uint8_t>{0x04, 0x30, 0x30, 0x31, 0x31, 0x04}), port.Written());
}

TEST(ReceiveByte, OneByteOrATimeOut) {
  ScriptedPort port;
  port.Queue({0x06});
  uint8_t byte = 0;
  EXPECT_EQ(kDone, zyltorm::link::ReceiveByte(port.handle(), &byte));
  EXPECT_EQ(0x06, byte);
  // The queue is empty now, so the read times out and ReceiveByte gives kFailed.
  EXPECT_EQ(kFailed, zyltorm::link::ReceiveByte(port.handle(), &byte));
  port.Queue({0x06});
  // Once the port is closed, the byte queued just before can no longer be read.
  EXPECT_EQ(0, zyltorm::serial::ClosePort(port.handle()));
  EXPECT_EQ(kFailed, zyltorm::link::ReceiveByte(port.handle(), &byte)) << "a read error";
}

}  // namespace
