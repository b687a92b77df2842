// The shipped library, loaded like a host loads it, against the instrument
// simulator on a real pseudo-terminal: every format letter and gate type both
// ways, composite blocks, bit gates, channels, multi-block replies, faults.
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "driver_host.h"
#include "float_bits.h"
#include "pty_pair.h"
#include "zylsim_fixture.h"

namespace {

using zyltest::DriverHost;
using zyltest::Zylsim;

// Holds one instrument, group '0' unit '1'. An address is group and unit, a channel character
// (space for none, '2' for PV), the two-letter mnemonic and a format letter, optionally followed
// by a bit number or block suffix. RO is not writable, and CB, CF and CS are composites of three
// hex4, two float and two string fields.
const char kPlant[] = R"({"instruments": [
  {"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "FA", "form": "float", "decimals": 3, "value": 12.5},
    {"mnemonic": "FB", "form": "float", "decimals": 2, "value": -3.25},
    {"mnemonic": "IA", "form": "five", "value": -12.3},
    {"mnemonic": "JA", "form": "five", "value": 1234.5},
    {"mnemonic": "PA", "form": "packed4", "value": 1.0},
    {"mnemonic": "PB", "form": "packed6", "value": -2.5},
    {"mnemonic": "HB", "form": "hex2", "value": 18},
    {"mnemonic": "HX", "form": "hex4", "value": 4660},
    {"mnemonic": "HY", "form": "hex8", "value": 240},
    {"mnemonic": "HZ", "form": "hex", "value": 2748},
    {"mnemonic": "ST", "form": "string", "value": "Furnace 1"},
    {"mnemonic": "RO", "form": "float", "decimals": 1, "value": 55.5, "writable": false},
    {"mnemonic": "PV", "channel": "2", "form": "float", "decimals": 1, "value": 45.2},
    {"mnemonic": "CB", "form": "composite", "fields": [
      {"form": "hex4", "value": 1}, {"form": "hex4", "value": 2}, {"form": "hex4", "value": 3}]},
    {"mnemonic": "CF", "form": "composite", "fields": [
      {"form": "float", "decimals": 2, "value": 35.5}, {"form": "float", "decimals": 2, "value": -1.25}]},
    {"mnemonic": "CS", "form": "composite", "fields": [
      {"form": "string", "value": "auto"}, {"form": "string", "value": "manual"}]}
  ]}
]})";

using zyltest::AsFloat;
using zyltest::AsWord;

class Line : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the simulator is running before the body
  // cold-starts the host on its device. The log is then cleared so each test sees only its own
  // lines.
  explicit Line(std::vector<std::string> options = {}) : sim_(kPlant, options) {
    EXPECT_EQ(0, host_.ColdStart(sim_.device()));
    log_.clear();
  }
  // Closes the port while host_ and sim_ still exist.
  ~Line() override { host_.CloseCom(); }

  // Reads the instrument's own value from the simulator dump, bypassing the driver. A channel of 0
  // means the parameter has none.
  double SimValue(const char *mnemonic, char channel = 0) {
    return Zylsim::Value(sim_.Dump(), '0', '1', mnemonic, channel).get<double>();
  }

  zyltest::HostLogCapture log_;
  Zylsim sim_;
  DriverHost host_;
};

// 16-bit gates hold the value in the upper half, so HB's 18 (0x12) reads as 0x00120000, while HY's
// 240 read as INT32 stays 0xF0. The digital gates take bits 3 and 4 of 0xF0, which are 0 and 1,
// giving 0 and 0x00010000.
struct NumberCase {
  const char *address;
  int32_t memType;
  uint32_t cell;  // the word the host's cell holds after a read
};

TEST_F(Line, ReadsEveryNumericFormat) {
  const NumberCase cases[] = {
      {"01 FAF", ZYL_MEM_FLOAT, AsWord(12.5f)},      {"01 FBf", ZYL_MEM_FLOAT, AsWord(-3.25f)},
      {"01 IAI", ZYL_MEM_FLOAT, AsWord(-12.3f)},     {"01 JAJ", ZYL_MEM_FLOAT, AsWord(1234.0f)},  // "1234.": five characters
      {"01 PAP", ZYL_MEM_FLOAT, AsWord(1.0f)},       {"01 PBp", ZYL_MEM_FLOAT, AsWord(-2.5f)},
      {"01 HBB", ZYL_MEM_INT16, 0x00120000},         {"01 HXX", ZYL_MEM_INT16_ALT, 0x12340000},
      {"01 HYY", ZYL_MEM_INT32, 0xF0},               {"01 HZZ", ZYL_MEM_INT32_ALT, 0xABC},
      {"01 HYY3", ZYL_MEM_DIGITAL, 0},               {"01 HYY4", ZYL_MEM_DIGITAL, 0x00010000},
      {"012PVF", ZYL_MEM_FLOAT, AsWord(45.2f)},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.address);
    // The cell starts as 0xDEADBEEF so a read that left any byte alone would not match.
    uint32_t cell = 0xDEADBEEF;
    GateRecord gate = host_.Gate(c.address, c.memType, &cell);
    EXPECT_EQ(0, host_.SingleRead(gate));
    EXPECT_EQ(c.cell, cell) << AsFloat(cell);
  }
}

TEST_F(Line, WritesEveryFormatAndReadsItBack) {
  struct Case {
    const char *address;
    int32_t memType;
    uint32_t cell;
    double simulator;  // what the instrument holds afterwards
  };
  const Case cases[] = {
      {"01 FAF", ZYL_MEM_FLOAT, AsWord(-7.125f), -7.125}, {"01 FBf", ZYL_MEM_FLOAT, AsWord(42.5f), 42.5},
      {"01 IAI", ZYL_MEM_FLOAT, AsWord(-0.5f), -0.5},     {"01 JAJ", ZYL_MEM_FLOAT, AsWord(99.9f), 99.9},
      {"01 PAP", ZYL_MEM_FLOAT, AsWord(-2.5f), -2.5},     {"01 PBp", ZYL_MEM_FLOAT, AsWord(0.1f), 0.1f},
      {"01 HBB", ZYL_MEM_INT16, 0x00340000, 0x34},         {"01 HXX", ZYL_MEM_INT16, 0xBEEF0000, 0xBEEF},
      {"01 HYY", ZYL_MEM_INT32, 0x12345678, 0x12345678},   {"01 HZZ", ZYL_MEM_INT32, 0x7, 0x7},
      {"012PVF", ZYL_MEM_FLOAT, AsWord(-1.5f), -1.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    uint32_t cell = c.cell;
    GateRecord gate = host_.Gate(c.address, c.memType, &cell);
    ASSERT_EQ(0, host_.SingleWrite(gate));
    // The channel sits at index 2 and the mnemonic at 3 and 4, so "012PVF" gives channel '2' and
    // PV.
    const std::string address = c.address;
    const char channel = address[2] == ' ' ? 0 : address[2];
    EXPECT_NEAR(c.simulator, SimValue(address.substr(3, 2).c_str(), channel), 1e-4);
    uint32_t back = 0;
    gate.valuePtr = &back;
    EXPECT_EQ(0, host_.SingleRead(gate));
    // Floats pass through the instrument's decimal text and come back rounded to its decimals, so
    // they compare within 1e-3. Integers must come back exact, including 0xBEEF written from the
    // upper half of an INT16 cell.
    if (c.memType == ZYL_MEM_FLOAT)
      EXPECT_NEAR(AsFloat(c.cell), AsFloat(back), 1e-3);
    else
      EXPECT_EQ(c.cell, back);
  }
}

// The texts of writes exactly as they go on the wire, seen in zylsim's trace:
// F and f print six decimals and cut the text to the field, never rounding
// again (a value whose dropped digits would round up shows it); I and J put
// '-' in place of the point. Each value is read back from the instrument.
TEST(LineTexts, WriteTextsExactlyOnTheWire) {
  struct Case {
    const char *address;
    float value;
    const char *wire;  // mnemonic and text, as the trace shows the write
    double simulator;
  };
  // Each F text here is eight characters and each f text six. 123.45678f prints as 123.456779 and
  // is cut to 123.4567, not rounded to 123.4568.
  const Case cases[] = {
      {"01 FAF", 123.45678f, "FA123.4567", 123.4567},  // "%f" gives 123.456779
      {"01 FAF", -12.34567f, "FA-12.3456", -12.3456},
      {"01 FBf", 1.23456f, "FB1.2345", 1.2345},
      {"01 FBf", -1.23456f, "FB-1.234", -1.234},
      {"01 IAI", -12.3f, "IA012-3", -12.3},
      {"01 JAJ", -1234.5f, "JA1234-", -1234.0},  // the point is the last character: no decimal
      {"01 JAJ", -0.5f, "JA000-5", -0.5},
  };
  // mkstemp creates a unique file; its descriptor is closed at once because zylsim writes the
  // trace through the path.
  char tracePath[] = "/tmp/zyl-line-trace-XXXXXX";
  const int traceFd = mkstemp(tracePath);
  ASSERT_GE(traceFd, 0);
  close(traceFd);
  std::string trace;
  {
    Zylsim sim(kPlant, {"--trace", tracePath});
    DriverHost host;
    ASSERT_EQ(0, host.ColdStart(sim.device()));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.address + std::string(" ") + c.wire);
      uint32_t cell = AsWord(c.value);
      GateRecord gate = host.Gate(c.address, ZYL_MEM_FLOAT, &cell);
      ASSERT_EQ(0, host.SingleWrite(gate));
      const std::string address = c.address;
      EXPECT_NEAR(c.simulator, Zylsim::Value(sim.Dump(), '0', '1', address.substr(3, 2).c_str(), 0).get<double>(),
                  1e-6);
    }
    host.CloseCom();
    sim.Stop();
    std::ifstream in(tracePath);
    trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(tracePath);
  // The trace spells the framing bytes as <STX> and <ETX>, so each wire text must appear whole
  // between them.
  for (const Case &c : cases) EXPECT_NE(std::string::npos, trace.find(std::string("<STX>") + c.wire + "<ETX>")) << c.wire;
}

TEST_F(Line, StringGateBothWays) {
  char text[81] = {};
  GateRecord gate = host_.Gate("01 STS", ZYL_MEM_STRING, text);
  EXPECT_EQ(0, host_.SingleRead(gate));
  EXPECT_STREQ("Furnace 1", text);
  std::strcpy(text, "Oven 2, zone B");
  EXPECT_EQ(0, host_.SingleWrite(gate));
  // Filling the buffer with 'x' means the read must place its own terminator for STREQ to pass.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(0, host_.SingleRead(gate));
  EXPECT_STREQ("Oven 2, zone B", text);
}

TEST_F(Line, BitGateSetsAndClearsOneBitOfTheInstrumentWord) {
  uint32_t cell = 1;
  // HY holds 0xF0. Setting bit 3 gives 0xF8, then clearing bit 4 gives 0xE8, so each bit write
  // changes only its own bit. The cell keeps the 0 written, and parsing records bit 4 in the gate.
  GateRecord bit3 = host_.Gate("01 HYY3", ZYL_MEM_DIGITAL, &cell);
  EXPECT_EQ(0, host_.SingleWrite(bit3));
  EXPECT_EQ(0xF8, SimValue("HY"));
  cell = 0;
  GateRecord bit4 = host_.Gate("01 HYY4", ZYL_MEM_DIGITAL, &cell);
  EXPECT_EQ(0, host_.SingleWrite(bit4));
  EXPECT_EQ(0xE8, SimValue("HY"));
  EXPECT_EQ(0u, cell);
  EXPECT_EQ(4, bit4.gateAddress.bitNumber);
}

TEST_F(Line, CompositeBlocksAndMembers) {
  uint32_t cells[3] = {};
  // Count 3 reads all three hex4 fields of CB into consecutive cells, each as decoded.
  GateRecord block = host_.Gate("01 CBX0003", ZYL_MEM_INT16, cells, 3);
  EXPECT_EQ(0, host_.BlockRead(block));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), std::vector<uint32_t>(cells, cells + 3));

  uint32_t member = 0;
  // This address selects CB's second field alone, which holds 2.
  GateRecord second = host_.Gate("01 CBX0103", ZYL_MEM_INT16, &member);
  EXPECT_EQ(0, host_.SingleRead(second));
  EXPECT_EQ(2u, member);  // a member is stored as decoded, no exchange of halves

  member = 0x22;
  EXPECT_EQ(0, host_.SingleWrite(second));
  // Changing the host cells before the block read shows the read overwrites every cell: fields 1
  // and 3 come back next to the written 0x22.
  cells[0] = 0x10;
  cells[2] = 0x30;
  uint32_t back[3] = {};
  EXPECT_EQ(0, host_.BlockRead(block));
  EXPECT_EQ((std::vector<uint32_t>{1, 0x22, 3}), std::vector<uint32_t>(cells, cells + 3));

  // A block write of 7, 8 and 9 replaces all three fields, which are then read back into a
  // separate array.
  uint32_t fresh[3] = {7, 8, 9};
  block.valuePtr = fresh;
  EXPECT_EQ(0, host_.BlockWrite(block));
  block.valuePtr = back;
  EXPECT_EQ(0, host_.BlockRead(block));
  EXPECT_EQ((std::vector<uint32_t>{7, 8, 9}), std::vector<uint32_t>(back, back + 3));

  uint32_t floats[2] = {};
  GateRecord floatBlock = host_.Gate("01 CFF0002", ZYL_MEM_FLOAT, floats, 2);
  EXPECT_EQ(0, host_.BlockRead(floatBlock));
  EXPECT_FLOAT_EQ(35.5f, AsFloat(floats[0]));
  EXPECT_FLOAT_EQ(-1.25f, AsFloat(floats[1]));

  // String blocks take one 81-byte slot per field.
  char texts[2][81] = {};
  GateRecord stringBlock = host_.Gate("01 CSS0002", ZYL_MEM_STRING, texts, 2);
  EXPECT_EQ(0, host_.BlockRead(stringBlock));
  EXPECT_STREQ("auto", texts[0]);
  EXPECT_STREQ("manual", texts[1]);
}

TEST_F(Line, ReadOnlyParameterIsRefusedByTheInstrument) {
  uint32_t cell = AsWord(1.0f);
  GateRecord gate = host_.Gate("01 ROF", ZYL_MEM_FLOAT, &cell);
  log_.clear();
  // The instrument refuses the write with 0x15 instead of ACK. After the retries the write answers
  // 1 and the value stays 55.5; log index 3 is the last retry, numbered 4, and index 4 is the
  // result.
  EXPECT_EQ(1, host_.SingleWrite(gate));
  EXPECT_EQ(55.5, SimValue("RO"));
  ASSERT_EQ(5u, log_.lines().size());
  EXPECT_EQ("ZYLTA> DoWrite() received 0x15 i.s.o. ACK, retry 4 '01 ROF'", log_.lines()[3].text);
  EXPECT_EQ("ZYLTA> SingleWrite() , ret val is 1", log_.lines()[4].text);
}

TEST_F(Line, UnknownMnemonicAndSilentStation) {
  uint32_t cell = 0x55;
  GateRecord unknown = host_.Gate("01 QQY", ZYL_MEM_INT32, &cell);
  // The instrument answers for an unknown mnemonic, and the read fails with 1. Station 99 never
  // answers, so after its retries the read fails with 2 and leaves the cell at 0x55.
  EXPECT_EQ(1, host_.SingleRead(unknown));
  GateRecord absent = host_.Gate("99 HYY", ZYL_MEM_INT32, &cell);
  log_.clear();
  EXPECT_EQ(2, host_.SingleRead(absent));
  EXPECT_EQ(0x55u, cell);
  ASSERT_EQ(5u, log_.lines().size());
  EXPECT_EQ("ZYLTA> DoRead() error receiving data, retry 4 '99 HYY'", log_.lines()[3].text);
}

class MultiBlockLine : public Line {
 protected:
  // --max-block 3 makes the simulator split replies, so "Furnace 1" and the three composite fields
  // arrive in several blocks that the driver must join.
  MultiBlockLine() : Line({"--max-block", "3"}) {}
};

TEST_F(MultiBlockLine, RepliesInManyBlocksAreJoined) {
  char text[81] = {};
  GateRecord gate = host_.Gate("01 STS", ZYL_MEM_STRING, text);
  EXPECT_EQ(0, host_.SingleRead(gate));
  EXPECT_STREQ("Furnace 1", text);
  uint32_t cells[3] = {};
  GateRecord block = host_.Gate("01 CBX0003", ZYL_MEM_INT16, cells, 3);
  EXPECT_EQ(0, host_.BlockRead(block));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), std::vector<uint32_t>(cells, cells + 3));
}

class FaultyLine : public Line {
 protected:
  // Seed 11 makes the random faults repeat the same way on every run.
  FaultyLine()
      : Line({"--seed", "11", "--fault", "silence=0.05", "--fault", "bcc=0.05", "--fault", "stray=0.05",
              "--fault", "truncate=0.05", "--fault", "eot=0.03", "--fault", "nak=0.05"}) {}
};

// Whatever the line does, a value reported good is the instrument's value,
// and a failure leaves the host's cell as it was.
TEST_F(FaultyLine, NoWrongValueIsEverStored) {
  int good = 0, failed = 0;
  // Sixty rounds of one read and one write. A write that reports 0 must have stored the integer i,
  // which FA's three decimals hold exactly. More than 40 good reads shows the retries recover from
  // most faults.
  for (int i = 0; i < 60; ++i) {
    uint32_t cell = 0xDEADBEEF;
    GateRecord gate = host_.Gate("01 HYY", ZYL_MEM_INT32, &cell);
    const int32_t result = host_.SingleRead(gate);
    if (result == 0) {
      EXPECT_EQ(0xF0u, cell);
      ++good;
    } else {
      EXPECT_TRUE(result == 1 || result == 2) << result;
      EXPECT_EQ(0xDEADBEEFu, cell);
      ++failed;
    }
    uint32_t value = AsWord(float(i));
    GateRecord write = host_.Gate("01 FAF", ZYL_MEM_FLOAT, &value);
    if (host_.SingleWrite(write) == 0) {
      EXPECT_EQ(double(i), SimValue("FA"));
    }
  }
  EXPECT_GT(good, 40);
}

// The worked examples byte for byte on a pseudo-terminal, with the test
// itself playing the instrument.
TEST(LineBytes, PollAndWriteExamplesExactlyOnTheWire) {
  zyltest::PtyPair pty;
  zyltest::HostLogCapture log;
  DriverHost host;
  // No simulator here: the test's own thread answers on the pty, so every byte the driver sends is
  // checked.
  ASSERT_EQ(0, host.ColdStart(pty.path()));
  std::string text = "SL>000000D2\x03";
  // The check byte is the XOR of the text and its closing 0x03, leaving out the leading 0x02; it
  // is appended to the reply.
  char bcc = 0;
  for (char c : text) bcc ^= c;
  const std::string reply = "\x02" + text + bcc;

  std::string seen;
  // The thread reads exactly as many bytes as each message should have, so a message of the wrong
  // length shifts the comparison. It replies only after the poll and after the write.
  std::thread instrument([&] {
    seen += pty.Receive(8);  // the poll
    pty.Send(reply);
    seen += pty.Receive(1);   // EOT
    seen += pty.Receive(19);  // the write message
    pty.Send("\x06");
    seen += pty.Receive(1);  // EOT
  });
  uint32_t cell = 0;
  GateRecord gate = host.Gate("01 SLY", ZYL_MEM_INT32, &cell);
  EXPECT_EQ(0, host.SingleRead(gate));
  // The reply's 000000D2 decodes to 0xD2, and the write sends the same cell back.
  EXPECT_EQ(0xD2u, cell);
  EXPECT_EQ(0, host.SingleWrite(gate));
  instrument.join();
  // The byte counts given to the constructor match the 8 and 19 bytes the thread reads.
  const std::string expected = std::string("\x04\x30\x30\x31\x31\x53\x4C\x05", 8) + "\x04" +
                               std::string("\x04\x30\x30\x31\x31\x02\x53\x4C\x3E\x30\x30\x30\x30\x30\x30"
                                           "\x44\x32\x03\x54",
                                           19) +
                               "\x04";
  EXPECT_EQ(expected, seen);
}

}  // namespace
