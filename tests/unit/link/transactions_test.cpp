// The read and write transactions against the scripted port: every byte on
// the line, every try, pause, flush, message and result, and the host's cells.
#include "link/transactions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "address/address_parser.h"
#include "gate_records.h"
#include "float_bits.h"
#include "line_settings.h"
#include "log_capture.h"
#include "reply_frames.h"
#include "scripted_port.h"

namespace {

using zyltest::LogLine;
using zyltorm::serial::ScriptedEventKind;
using zyltorm::serial::ScriptedPort;
using Bytes = std::vector<uint8_t>;

// Answer() queues nothing for an empty entry, so that try gets no reply and its read times out.
const Bytes kSilence{};  // an answer of nothing: the read times out
const Bytes kAck{0x06};
const Bytes kNak{0x15};
const Bytes kEotByte{0x04};

// A plain block: STX, the text, ETX and the check byte.
Bytes Reply(std::string_view text) { return zyltest::PlainBlock(text); }

// A space in the channel position means no channel byte. For example, "01 SL" gives 04 30 30 31 31
// 53 4C 05, and "012SL" adds 0x32 before the mnemonic.
Bytes Poll(std::string_view address) {
  // EOT, group, group, unit, unit, [channel], mnemonic, ENQ
  Bytes poll{0x04, uint8_t(address[0]), uint8_t(address[0]), uint8_t(address[1]), uint8_t(address[1])};
  if (address[2] != ' ') poll.push_back(uint8_t(address[2]));
  for (uint8_t byte : {uint8_t(address[3]), uint8_t(address[4]), uint8_t(0x05)}) poll.push_back(byte);
  return poll;
}

Bytes WriteMessage(std::string_view address, std::string_view text) {
  // Only two characters after the channel position are taken as the mnemonic, so the Y of "01 SLY"
  // never goes out. The check is the XOR of every byte after STX up to and including ETX. In the
  // worked write, "SL>000000D2" plus ETX gives the check 0x54.
  Bytes message{0x04, uint8_t(address[0]), uint8_t(address[0]), uint8_t(address[1]), uint8_t(address[1]), 0x02};
  std::string body;
  if (address[2] != ' ') body += address[2];
  body += address.substr(3, 2);
  body += text;
  body += '\x03';
  uint8_t bcc = 0;
  for (char c : body) {
    message.push_back(uint8_t(c));
    bcc ^= uint8_t(c);
  }
  message.push_back(bcc);
  return message;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto &part : parts)
    for (uint8_t byte : part) all.push_back(byte);
  return all;
}

class Transactions : public ::testing::Test {
 protected:
  // port_ is declared before context_, so it is already constructed when its handle is stored
  // here.
  Transactions() : context_(new DeviceContext{}) { context_->portHandle = port_.handle(); }

  // Answers the n-th message the driver writes (EOTs it sends alone are not
  // messages) with answers[n]; past the list, silence.
  void Answer(std::vector<Bytes> answers) {
    answers_ = std::move(answers);
    // Called on every write. A lone EOT closes an exchange and is neither counted nor answered.
    // Answer() does not reset messages_, so tests that call it more than once set messages_ to 0
    // first.
    port_.SetResponder([this](ScriptedPort &port, const uint8_t *bytes, uint32_t count) {
      if (count == 1 && bytes[0] == 0x04) return;
      const size_t n = messages_++;
      if (n < answers_.size() && !answers_[n].empty()) port.Queue(answers_[n].data(), answers_[n].size());
    });
  }

  GateRecord Gate(const char *address, int32_t memType, void *cells, int32_t elementCount = 1) {
    // The address must parse, or the gate would carry no usable address. Parsing logs lines of its
    // own, which Log() filters out.
    ParseRecord parse = zyltest::ParseRequest(address, memType);
    EXPECT_EQ(0, zyltorm::Parse(*context_, parse)) << address;
    return zyltest::GateOf(parse, cells, elementCount);
  }

  std::vector<uint32_t> Pauses() const {
    std::vector<uint32_t> pauses;
    // The duration each pause asked for, in the order the pauses happened.
    for (const auto &event : port_.Events(ScriptedEventKind::kPause)) pauses.push_back(event.asked);
    return pauses;
  }

  // The log after the address parsing that Gate() did.
  std::vector<LogLine> Log() {
    std::vector<LogLine> lines;
    for (const auto &line : log_.lines())
      if (line.text.rfind("ZYLTA> Station", 0) != 0) lines.push_back(line);
    return lines;
  }

  ScriptedPort port_;
  std::unique_ptr<DeviceContext> context_;
  zyltest::LogCapture log_;
  std::vector<Bytes> answers_;
  // Counts the messages answered since the last reset, and indexes answers_.
  size_t messages_ = 0;
};

using zyltest::AsFloat;
using zyltest::AsWord;

// ---- reads ----------------------------------------------------------------

TEST_F(Transactions, ReadOfTheWorkedExample) {
  uint32_t cell = 0;
  // One poll and one good reply: one try, no pause, and an EOT to close the exchange after the
  // reply is stored.
  GateRecord gate = Gate("01 PVF", ZYL_MEM_FLOAT, &cell);
  Answer({Reply("PV123.4")});
  EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_FLOAT_EQ(123.4f, AsFloat(cell));
  EXPECT_EQ(Concat({{0x04, 0x30, 0x30, 0x31, 0x31, 0x50, 0x56, 0x05}, kEotByte}), port_.Written());
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Pauses().empty());
}

// polls is the number of tries. The pauses expected are polls - 1 of 200 each, one between each
// pair of tries.
struct ReadCase {
  const char *name;
  std::vector<Bytes> answers;
  int32_t result;
  std::vector<LogLine> log;
  int polls;
  bool eot;  // the driver closed the exchange with EOT
  uint32_t cell;
};

class ReadOutcomes : public Transactions, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadOutcomes, BytesMessagesPausesResultAndCell) {
  const ReadCase &c = GetParam();
  // A pattern no case stores, so a failure that left the cell untouched shows as 0xDEADBEEF.
  uint32_t cell = 0xDEADBEEF;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  Answer(c.answers);
  EXPECT_EQ(c.result, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_EQ(c.log, Log());
  EXPECT_EQ(c.cell, cell);

  Bytes expected;
  for (int i = 0; i < c.polls; ++i) expected = Concat({expected, Poll("01 SL")});
  if (c.eot) expected = Concat({expected, kEotByte});
  EXPECT_EQ(expected, port_.Written());
  EXPECT_EQ(std::vector<uint32_t>(static_cast<size_t>(c.polls - 1), 200u), Pauses());
  // Pending input is discarded before every try, the first included.
  size_t flushesBeforePolls = 0;
  // Counts every flush that is directly followed by a write. One per poll means the driver
  // discards pending input right before each try.
  for (size_t i = 0; i + 1 < port_.EventCount(); ++i)
    if (port_.Event(i).kind == ScriptedEventKind::kFlush && port_.Event(i + 1).kind == ScriptedEventKind::kWrite)
      ++flushesBeforePolls;
  EXPECT_EQ(size_t(c.polls), flushesBeforePolls);
}

const char kRet1[] = "ZYLTA> SingleRead() , ret val is 1";
const char kRet2[] = "ZYLTA> SingleRead() , ret val is 2";
// Level 8 is the level of every transaction message checked here.
LogLine L8(std::string text) { return {8, std::move(text)}; }
LogLine Receiving(int retry) {
  return L8("ZYLTA> DoRead() error receiving data, retry " + std::to_string(retry) + " '01 SLY'");
}

Bytes BadBcc() {
  Bytes reply = Reply("SL>00000001");
  // Flipping every bit of the last byte breaks the check while the text stays the same.
  reply.back() ^= 0xFF;
  return reply;
}

// In these cases, text after '>' is read as hex: "000000D2" stores 0xD2. A line error (silence or
// a bad check) is retried up to four times and returns 2. A wrong mnemonic is retried too, but
// gives 1 if it never improves. An empty text, an EOT answer or a reply too long for the buffer
// gives 1 after one try, with no EOT sent. Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadOutcomes,
    ::testing::Values(
        ReadCase{"GoodReply", {Reply("SL>000000D2")}, 0, {}, 1, true, 0xD2},
        // An empty text stores nothing: a failure, after one try, no EOT.
        ReadCase{"EmptyText",
                 {Reply("")},
                 1,
                 {L8("ZYLTA> DoRead() illegal parameter mnemonic gate '01 SLY'"), L8(kRet1)},
                 1,
                 false,
                 0xDEADBEEF},
        ReadCase{"InstrumentAnswersEot",
                 {kEotByte},
                 1,
                 {L8("ZYLTA> DoRead() illegal parameter mnemonic gate '01 SLY'"), L8(kRet1)},
                 1,
                 false,
                 0xDEADBEEF},
        ReadCase{"WrongMnemonicThenGood",
                 {Reply("PV>00000001"), Reply("SL>00000002")},
                 0,
                 {L8("ZYLTA> StoreData() wrong mnemonic in reply")},
                 2,
                 true,
                 2},
        ReadCase{"Silence",
                 {},
                 2,
                 {Receiving(1), Receiving(2), Receiving(3), Receiving(4), L8(kRet2)},
                 4,
                 false,
                 0xDEADBEEF},
        ReadCase{"BadBccOnEveryTry",
                 {BadBcc(), BadBcc(), BadBcc(), BadBcc()},
                 2,
                 {Receiving(1), Receiving(2), Receiving(3), Receiving(4), L8(kRet2)},
                 4,
                 false,
                 0xDEADBEEF},
        ReadCase{"WrongMnemonicOnEveryTry",
                 {Reply("PV>1"), Reply("PV>1"), Reply("PV>1"), Reply("PV>1")},
                 1,
                 {L8("ZYLTA> StoreData() wrong mnemonic in reply"), L8("ZYLTA> StoreData() wrong mnemonic in reply"),
                  L8("ZYLTA> StoreData() wrong mnemonic in reply"), L8("ZYLTA> StoreData() wrong mnemonic in reply"),
                  L8(kRet1)},
                 4,
                 false,
                 0xDEADBEEF},
        ReadCase{"SilenceThenGood", {kSilence, Reply("SL>7")}, 0, {Receiving(1)}, 2, true, 7},
        ReadCase{"ReceiveBufferOverflow",
                 {Concat({{0x02}, Bytes(2100, 'A')})},
                 1,
                 {{32, "ZYLTA> Receive() receive buffer full!!"},
                  L8("ZYLTA> DoRead() illegal parameter mnemonic gate '01 SLY'"),
                  L8(kRet1)},
                 1,
                 false,
                 0xDEADBEEF}),
    [](const ::testing::TestParamInfo<ReadCase> &test) { return std::string(test.param.name); });

TEST_F(Transactions, ChannelCharacterGoesIntoThePollAndIsCheckedInTheReply) {
  uint32_t cell = 0;
  // Channel 2 goes into the poll as 0x32. The first reply carries channel 1 and is refused; the
  // second carries 2, so 6 is stored after two polls.
  GateRecord gate = Gate("012SLY", ZYL_MEM_INT32, &cell);
  Answer({Reply("1SL>5"), Reply("2SL>6")});
  EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_EQ(6u, cell);
  EXPECT_EQ(Concat({{0x04, 0x30, 0x30, 0x31, 0x31, 0x32, 0x53, 0x4C, 0x05},
                    {0x04, 0x30, 0x30, 0x31, 0x31, 0x32, 0x53, 0x4C, 0x05},
                    kEotByte}),
            port_.Written());
  EXPECT_EQ((std::vector<LogLine>{L8("ZYLTA> StoreData() wrong channel nr in reply")}), Log());
}

TEST_F(Transactions, StaleAnswerLeftOnTheLineIsDiscardedBeforeThePoll) {
  uint32_t cell = 0;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  // Queued before the first poll, so only the flush ahead of that poll keeps 0xBAD from being
  // stored.
  const Bytes late = Reply("SL>00000BAD");  // reply of an earlier transaction that gave up
  port_.Queue(late.data(), late.size());
  Answer({Reply("SL>00000001")});
  EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_EQ(1u, cell);
}

// The instrument answers try 1 too late, during the pause before try 2: that
// reply is discarded, and try 2 stores its own.
TEST_F(Transactions, LateReplyToTheFirstTryIsNeverTakenForTheSecond) {
  uint32_t cell = 0;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  const Bytes late = Reply("SL>00000BAD");
  const Bytes own = Reply("SL>00000002");
  int polls = 0;
  // Try 1 gets a silence marker and then the late reply. The flush before try 2 must discard that
  // reply, so only try 2's own answer is stored.
  port_.SetResponder([&](ScriptedPort &port, const uint8_t *bytes, uint32_t count) {
    if (count == 1 && bytes[0] == 0x04) return;
    if (polls++ == 0) {
      port.QueueSilence();  // nothing within the time-out of try 1
      port.Queue(late.data(), late.size());
    } else {
      port.Queue(own.data(), own.size());
    }
  });
  EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_EQ(2, polls);
  EXPECT_EQ(2u, cell);
}

TEST_F(Transactions, NoPortMeansNoTraffic) {
  uint32_t cell = 5;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  // A zero handle makes both calls return 1 with nothing on the line, the cell untouched, and only
  // their result messages logged.
  context_->portHandle = 0;
  EXPECT_EQ(1, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_EQ(1, zyltorm::link::SingleWrite(*context_, gate));
  EXPECT_EQ((std::vector<LogLine>{L8(kRet1), L8("ZYLTA> SingleWrite() , ret val is 1")}), Log());
  EXPECT_TRUE(port_.Written().empty());
  EXPECT_EQ(5u, cell);
}

TEST_F(Transactions, BlockReadFillsEveryCellAndRefusesWhatItCannotHold) {
  uint32_t cells[4] = {9, 9, 9, 0xCAFE};
  GateRecord gate = Gate("01 SLX0003", ZYL_MEM_INT16, cells, 3);
  // RS follows the mnemonic and US separates the members. Only the three cells the gate counts are
  // written, so cells[3] keeps 0xCAFE.
  Answer({Reply("SL\x1E>01\x1F>02\x1F>03")});
  EXPECT_EQ(0, zyltorm::link::BlockRead(*context_, gate));
  EXPECT_EQ(1u, cells[0]);
  EXPECT_EQ(2u, cells[1]);
  EXPECT_EQ(3u, cells[2]);
  EXPECT_EQ(0xCAFEu, cells[3]);

  GateRecord plain = Gate("01 SLX", ZYL_MEM_INT16, cells, 1);
  // A gate without a block suffix, and a block of three given only two cells, are both refused
  // before any byte goes out. Log()[1] is not checked.
  GateRecord tooFewCells = Gate("01 SLX0003", ZYL_MEM_INT16, cells, 2);
  log_.clear();
  port_.ClearEvents();
  EXPECT_EQ(1, zyltorm::link::BlockRead(*context_, plain));
  EXPECT_EQ(1, zyltorm::link::BlockRead(*context_, tooFewCells));
  EXPECT_TRUE(port_.Written().empty());
  ASSERT_EQ(3u, Log().size());
  EXPECT_EQ(L8("ZYLTA> SingleRead() only comp. gates can be read in blocks,  '01 SLX'"), Log()[0]);
  EXPECT_EQ(L8("ZYLTA> BlockRead(), ret val is 1"), Log()[2]);
}

// ---- writes ---------------------------------------------------------------

TEST_F(Transactions, WriteOfTheWorkedExample) {
  // 0xD2 in an INT32 cell goes out as ">000000D2", as the read of the same text stores it.
  uint32_t cell = 0xD2;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  Answer({kAck});
  EXPECT_EQ(0, zyltorm::link::SingleWrite(*context_, gate));
  EXPECT_EQ(Concat({{0x04, 0x30, 0x30, 0x31, 0x31, 0x02, 0x53, 0x4C, 0x3E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                     0x44, 0x32, 0x03, 0x54},
                    kEotByte}),
            port_.Written());
  EXPECT_TRUE(Log().empty());
}

LogLine AckTimeout(int retry) {
  return L8("ZYLTA> DoWrite() timeout/error reading ACK, retry " + std::to_string(retry) + " '01 SLY'");
}
LogLine NotAck(int retry) {
  return L8("ZYLTA> DoWrite() received 0x15 i.s.o. ACK, retry " + std::to_string(retry) + " '01 SLY'");
}

TEST_F(Transactions, WriteOutcomes) {
  // tries is the number of times the whole message is sent. A NAK on every try gives 1, silence on
  // every try gives 2, and each case resets the events, log and message count so it starts clean.
  struct Case {
    const char *name;
    std::vector<Bytes> answers;
    int32_t result;
    std::vector<LogLine> log;
    int tries;
    bool eot;
  };
  const Case cases[] = {
      {"Ack", {kAck}, 0, {}, 1, true},
      {"NakOnEveryTry",
       {kNak, kNak, kNak, kNak},
       1,
       {NotAck(1), NotAck(2), NotAck(3), NotAck(4), L8("ZYLTA> SingleWrite() , ret val is 1")},
       4,
       false},
      {"AckAfterTwoTimeOuts", {kSilence, kSilence, kAck}, 0, {AckTimeout(1), AckTimeout(2)}, 3, true},
      {"SilenceOnEveryTry",
       {},
       2,
       {AckTimeout(1), AckTimeout(2), AckTimeout(3), AckTimeout(4), L8("ZYLTA> SingleWrite() , ret val is 2")},
       4,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t cell = 0x12;
    GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
    port_.ClearEvents();
    log_.clear();
    messages_ = 0;
    Answer(c.answers);
    EXPECT_EQ(c.result, zyltorm::link::SingleWrite(*context_, gate));
    EXPECT_EQ(c.log, Log());
    Bytes expected;
    // A retry resends the complete message, not just part of it.
    for (int i = 0; i < c.tries; ++i) expected = Concat({expected, WriteMessage("01 SLY", ">00000012")});
    if (c.eot) expected = Concat({expected, kEotByte});
    EXPECT_EQ(expected, port_.Written());
    EXPECT_EQ(std::vector<uint32_t>(static_cast<size_t>(c.tries - 1), 200u), Pauses());
    EXPECT_EQ(0x12u, cell);
  }
}

TEST_F(Transactions, NotAckByteIsPrintedAsAnUnsignedByte) {
  uint32_t cell = 1;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  // 0x95 has bit 7 set. The message must show 95, not a sign-extended value.
  Answer({{0x95}, {0x95}, {0x95}, {0x95}});
  EXPECT_EQ(1, zyltorm::link::SingleWrite(*context_, gate));
  EXPECT_EQ(L8("ZYLTA> DoWrite() received 0x95 i.s.o. ACK, retry 1 '01 SLY'"), Log().at(0));
}

TEST_F(Transactions, EncoderRefusalSendsNothing) {
  char text[81] = "bad\x03text";  // ETX inside a string would break the framing
  // The write is refused before the line is touched, so there is no pause either, and the second
  // log line is the result message.
  GateRecord gate = Gate("01 TXS", ZYL_MEM_STRING, text);
  Answer({kAck});
  EXPECT_EQ(1, zyltorm::link::SingleWrite(*context_, gate));
  EXPECT_TRUE(port_.Written().empty());
  EXPECT_TRUE(Pauses().empty());
  ASSERT_EQ(2u, Log().size());
  EXPECT_EQ(L8("ZYLTA> SingleWrite() , ret val is 1"), Log()[1]);
}

// A 7-bit line would drop bit 7 of each byte, and the block check would
// still hold: "caf\xE9" would be stored as "cafi". Refused with nothing sent;
// on an 8-bit line the same text goes out as it is.
TEST_F(Transactions, StringBytesTheLineCannotCarryAreRefusedBeforeTheLine) {
  struct Case {
    uint16_t dataBits;
    int32_t result;
  };
  // On the 8-bit line the text goes out behind an apostrophe, and the 0xE9 byte is sent unchanged.
  for (const Case &c : {Case{7, 1}, Case{0x0107, 1}, Case{8, 0}}) {
    SCOPED_TRACE(c.dataBits);
    port_.ClearEvents();
    log_.clear();
    messages_ = 0;
    context_->com.line = zyltest::Line(9600, c.dataBits, zyltest::Parity::Even);
    char text[81] = "caf\xE9";
    GateRecord gate = Gate("01 TXS", ZYL_MEM_STRING, text);
    Answer({kAck});
    EXPECT_EQ(c.result, zyltorm::link::SingleWrite(*context_, gate));
    if (c.result == 0) {
      EXPECT_EQ(Concat({WriteMessage("01 TX", "'caf\xE9"), {0x04}}), port_.Written());
    } else {
      EXPECT_TRUE(port_.Written().empty());
      EXPECT_EQ((std::vector<LogLine>{L8("ZYLTA> DoWrite() character beyond the line's data bits, '01 TXS'"),
                                      L8("ZYLTA> SingleWrite() , ret val is 1")}),
                Log());
    }
  }
}

TEST_F(Transactions, HalfWordGatesSendTheUpperHalfAndMembersTheCellAsItIs) {
  // INT16, INT16_ALT and DIGITAL gates send the upper half of the cell: 0x00050000 gives ">0005",
  // and DIGITAL sends it as eight digits. INT32 sends the whole word, so 0x00050000 gives
  // ">00050000". The member "01 SLX0102" sends its cell 0x2 as ">0002" behind RS and US.
  struct Case {
    const char *address;
    int32_t memType;
    uint32_t cell;
    const char *text;
  };
  const Case cases[] = {
      {"01 SLX", ZYL_MEM_INT16, 0x00050000, ">0005"},
      {"01 SLX", ZYL_MEM_INT16_ALT, 0x12340000, ">1234"},
      {"01 SLY", ZYL_MEM_DIGITAL, 0x00010000, ">00000001"},
      {"01 SLY", ZYL_MEM_INT32, 0x00050000, ">00050000"},
      // A member's cell is stored as decoded by a read: written back unchanged.
      {"01 SLX0102", ZYL_MEM_INT16, 0x2, "\x1E\x1F>0002"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    uint32_t cell = c.cell;
    GateRecord gate = Gate(c.address, c.memType, &cell);
    port_.ClearEvents();
    messages_ = 0;
    Answer({kAck});
    EXPECT_EQ(0, zyltorm::link::SingleWrite(*context_, gate));
    EXPECT_EQ(Concat({WriteMessage(c.address, c.text), kEotByte}), port_.Written());
  }
}

// Reads and writes share one cell layout: a value read is written back as it
// came in, also on a record whose memType no accepted address gives (unused,
// or outside the host's range), which keeps its word as it is both ways.
TEST_F(Transactions, ValueReadIsWrittenBackAsItCameIn) {
  // The gate is parsed as INT16 and its memType then replaced. ">1234" read into INT16 stores
  // 0x12340000 in the upper half, while INT32 and the three other types store 0x1234. Either way
  // the write sends ">1234" again after the poll and its closing EOT.
  struct Case {
    int32_t memType;
    uint32_t cell;  // as the read stores ">1234"
  };
  const Case cases[] = {{ZYL_MEM_INT16, 0x12340000}, {ZYL_MEM_INT32, 0x1234}, {ZYL_MEM_UNUSED, 0x1234},
                        {8, 0x1234},                 {-1, 0x1234}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.memType);
    uint32_t cell = 0;
    GateRecord gate = Gate("01 SLX", ZYL_MEM_INT16, &cell);
    gate.memType = c.memType;
    port_.ClearEvents();
    messages_ = 0;
    Answer({Reply("SL>1234"), kAck});
    EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
    EXPECT_EQ(c.cell, cell);
    EXPECT_EQ(0, zyltorm::link::SingleWrite(*context_, gate));
    EXPECT_EQ(Concat({Poll("01 SL"), kEotByte, WriteMessage("01 SLX", ">1234"), kEotByte}), port_.Written());
  }
}

TEST_F(Transactions, BitGateIsWrittenByReadModifyWrite) {
  // "01 SLY3" addresses bit 3 (0x08). The driver reads the word, then sets or clears that bit:
  // cell 1 makes F0 into F8, cell 0 makes F8 into F0, and cell 2 sets the bit as 1 does. The cell,
  // bit number and memType are unchanged afterwards.
  struct Case {
    uint32_t cell;
    const char *instrument;
    const char *written;
  };
  const Case cases[] = {{1, "SL>000000F0", ">000000F8"}, {0, "SL>000000F8", ">000000F0"}, {2, "SL>00000000", ">00000008"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    uint32_t cell = c.cell;
    GateRecord gate = Gate("01 SLY3", ZYL_MEM_DIGITAL, &cell);
    port_.ClearEvents();
    messages_ = 0;
    Answer({Reply(c.instrument), kAck});
    EXPECT_EQ(0, zyltorm::link::SingleWrite(*context_, gate));
    EXPECT_EQ(Concat({Poll("01 SL"), kEotByte, WriteMessage("01 SLY", c.written), kEotByte}), port_.Written());
    EXPECT_EQ(c.cell, cell);
    EXPECT_EQ(3, gate.gateAddress.bitNumber);
    EXPECT_EQ(ZYL_MEM_DIGITAL, gate.memType);
  }
}

TEST_F(Transactions, BitGateWhoseReadFailsWritesNothing) {
  // An EOT answer and an empty text both fail the read of the read-modify-write. Only the poll
  // reaches the line, and the write message is never sent.
  for (const Bytes &answer : {kEotByte, Reply("")}) {
    uint32_t cell = 1;
    GateRecord gate = Gate("01 SLY3", ZYL_MEM_DIGITAL, &cell);
    port_.ClearEvents();
    log_.clear();
    messages_ = 0;
    Answer({answer, kAck});
    EXPECT_EQ(1, zyltorm::link::SingleWrite(*context_, gate));
    EXPECT_EQ(Poll("01 SL"), port_.Written());
    EXPECT_EQ((std::vector<LogLine>{L8("ZYLTA> DoRead() illegal parameter mnemonic gate '01 SLY3'"),
                                    L8(kRet1),
                                    L8("ZYLTA> DoWrite() SingleRead for read-modify-write failed '01 SLY3'"),
                                    L8("ZYLTA> SingleWrite() , ret val is 1")}),
              Log());
    EXPECT_EQ(1u, cell);
    EXPECT_EQ(3, gate.gateAddress.bitNumber);
    EXPECT_EQ(ZYL_MEM_DIGITAL, gate.memType);
  }
}

TEST_F(Transactions, BlockWriteSendsTheBlockAndRefusesWhatIsNotAFirstGate) {
  uint32_t cells[3] = {1, 2, 3};
  // The block's INT16 cells 1, 2 and 3 go out as ">0001", ">0002" and ">0003" behind RS and US.
  GateRecord block = Gate("01 SLX0003", ZYL_MEM_INT16, cells, 3);
  Answer({kAck});
  EXPECT_EQ(0, zyltorm::link::BlockWrite(*context_, block));
  EXPECT_EQ(Concat({WriteMessage("01 SLX", "\x1E>0001\x1F>0002\x1F>0003"), kEotByte}), port_.Written());

  // A gate with no block suffix and the gate "01 SLX0103" are both refused with nothing written.
  GateRecord plain = Gate("01 SLX", ZYL_MEM_INT16, cells, 3);
  GateRecord member = Gate("01 SLX0103", ZYL_MEM_INT16, cells, 3);
  port_.ClearEvents();
  log_.clear();
  EXPECT_EQ(1, zyltorm::link::BlockWrite(*context_, plain));
  EXPECT_EQ(1, zyltorm::link::BlockWrite(*context_, member));
  EXPECT_TRUE(port_.Written().empty());
  EXPECT_EQ((std::vector<LogLine>{L8("ZYLTA> BlockWrite() illegal 1st gate for block, '01 SLX'"),
                                  L8("ZYLTA> BlockWrite() , ret val is 1"),
                                  L8("ZYLTA> BlockWrite() illegal 1st gate for block, '01 SLX0103'"),
                                  L8("ZYLTA> BlockWrite() , ret val is 1")}),
            Log());
}

TEST_F(Transactions, BlockWriteOfStringsIsRefusedBeforeTheLine) {
  char texts[2][81] = {"a", "b"};
  // Strings are refused for block writes before any byte goes out, though the same address is
  // accepted by the parser.
  GateRecord gate = Gate("01 SLS0002", ZYL_MEM_STRING, texts, 2);
  Answer({kAck});
  EXPECT_EQ(1, zyltorm::link::BlockWrite(*context_, gate));
  EXPECT_TRUE(port_.Written().empty());
  EXPECT_EQ(L8("ZYLTA> BlockWrite() not allowed on string gates, '01 SLS0002'"), Log().at(0));
  EXPECT_EQ(L8("ZYLTA> BlockWrite() , ret val is 1"), Log().back());
}

TEST_F(Transactions, FloatRoundTripThroughReadAndWrite) {
  uint32_t cell = AsWord(-12.3f);
  GateRecord gate = Gate("01 SPI", ZYL_MEM_FLOAT, &cell);
  // The first message, the write, gets the ACK, and the poll that follows gets "SP012-3", the same
  // text the write sent. The read must turn that text back into -12.3.
  Answer({kAck, Reply("SP012-3")});
  EXPECT_EQ(0, zyltorm::link::SingleWrite(*context_, gate));
  EXPECT_EQ(Concat({WriteMessage("01 SPI", "012-3"), kEotByte}), port_.Written());
  cell = 0;
  EXPECT_EQ(0, zyltorm::link::SingleRead(*context_, gate));
  EXPECT_FLOAT_EQ(-12.3f, AsFloat(cell));
}

TEST_F(Transactions, HostRecordsWithoutAddressOrCellAreRefused) {
  uint32_t cell = 0;
  GateRecord gate = Gate("01 SLY", ZYL_MEM_INT32, &cell);
  // Each copy spoils one field of a parsed gate: no cell, no address, or a one-character address.
  // All four operations return 1 for each, and nothing is written.
  GateRecord noCell = gate;
  noCell.valuePtr = nullptr;
  GateRecord noAddress = gate;
  noAddress.addressString = nullptr;
  GateRecord shortAddress = gate;
  shortAddress.addressString = "0";
  for (GateRecord *bad : {&noCell, &noAddress, &shortAddress}) {
    EXPECT_EQ(1, zyltorm::link::SingleRead(*context_, *bad));
    EXPECT_EQ(1, zyltorm::link::SingleWrite(*context_, *bad));
    EXPECT_EQ(1, zyltorm::link::BlockRead(*context_, *bad));
    EXPECT_EQ(1, zyltorm::link::BlockWrite(*context_, *bad));
  }
  EXPECT_TRUE(port_.Written().empty());
}

}  // namespace
