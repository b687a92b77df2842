// What the simulator answers to well-formed frames: the read and write examples of the
// protocol, every wire form, multi-block replies and composite blocks.
#include <gtest/gtest.h>

#include "wire.h"
#include "zylsim_fixture.h"

namespace zylsimtest {
namespace {

using zyltest::Zylsim;

// One instrument at group '0', unit '1'.
std::string OneInstrument(const std::string &parameters) {
  return R"({"instruments": [{"group": "0", "unit": "1", "parameters": [)" + parameters + "]}]}";
}

TEST(ZylsimProtocol, ReadExampleGetsTheFreeFloatReply) {
  Zylsim sim(OneInstrument(R"({"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4})"));
  Wire wire(sim.device());
  Bytes poll = {0x04, 0x30, 0x30, 0x31, 0x31, 0x50, 0x56, 0x05};
  // The block check 2F is the exclusive-or of 50 56 31 32 33 2E 34 03.
  EXPECT_EQ(Hex(wire.Exchange(poll, 10)), "02 50 56 31 32 33 2E 34 03 2F");
  wire.Send({EOT});
  EXPECT_EQ(Hex(wire.Drain(100ms)), "") << "the closing EOT is taken without an answer";
}

TEST(ZylsimProtocol, WriteExampleIsAcknowledgedAndStored) {
  Zylsim sim(OneInstrument(R"({"mnemonic": "SL", "form": "hex8", "value": 0})"));
  Wire wire(sim.device());
  Bytes write = {0x04, 0x30, 0x30, 0x31, 0x31, 0x02, 0x53, 0x4C, 0x3E, 0x30,
                 0x30, 0x30, 0x30, 0x30, 0x30, 0x44, 0x32, 0x03, 0x54};
  EXPECT_EQ(Hex(wire.Exchange(write, 1)), "06");
  wire.Send({EOT});
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "SL"), PlainBlock("SL>000000D2").size())), Hex(PlainBlock("SL>000000D2")));
  EXPECT_EQ(Zylsim::Value(sim.Dump(), '0', '1', "SL"), 0xD2);
}

TEST(ZylsimProtocol, EveryFormHasItsReplyText) {
  struct Case {
    const char *mnemonic;
    const char *parameter;  // JSON without the mnemonic
    std::string text;       // the value text expected after the mnemonic
  };
  const Case cases[] = {
      {"F1", R"("form": "float", "decimals": 1, "value": 123.4)", "123.4"},
      {"F2", R"("form": "float", "decimals": 0, "value": 7.6)", "8"},
      {"F3", R"("form": "float", "decimals": 3, "value": -2.5)", "-2.500"},
      {"I1", R"("form": "five", "value": 12.3)", "012.3"},
      {"I2", R"("form": "five", "value": -12.3)", "012-3"},
      {"I3", R"("form": "five", "value": -0.5)", "000-5"},
      {"I4", R"("form": "five", "value": 1234.5)", "1234."},
      {"I5", R"("form": "five", "value": -1234.5)", "1234-"},
      {"I6", R"("form": "five", "value": 123456.0)", "12345"},
      {"P1", R"("form": "packed4", "value": 1.0)", "\x40\x4F\x78\x40\x40"},
      {"P2", R"("form": "packed6", "value": 1.0)", "\x40\x4F\x78\x40\x40\x40\x40"},
      {"P3", R"("form": "packed6", "value": -2.5)", "\x40\x70\x42\x40\x40\x40\x40"},
      {"P4", R"("form": "packed6", "value": 0.1)", "\x40\x4F\x5C\x73\x4C\x73\x50"},
      {"P5", R"("form": "packed4", "value": 0.1)", "\x40\x4F\x5C\x73\x4C"},
      {"B1", R"("form": "hex2", "value": 13)", ">0D"},
      {"X1", R"("form": "hex4", "value": "0x1234")", ">1234"},
      {"Y1", R"("form": "hex8", "value": 4660)", ">00001234"},
      {"Z1", R"("form": "hex", "value": 4660)", ">1234"},
      {"Z2", R"("form": "hex", "value": 0)", ">0"},
      {"S1", R"("form": "string", "value": "Furnace 1")", "'Furnace 1"},
      {"S2", R"("form": "string", "value": "")", "'"},
      {"R1", R"("form": "raw", "value": "-  12")", "-  12"},
  };
  std::string parameters;
  for (const Case &c : cases)
    parameters += std::string(parameters.empty() ? "" : ",") + R"({"mnemonic": ")" + c.mnemonic + R"(", )" + c.parameter + "}";
  Zylsim sim(OneInstrument(parameters));
  Wire wire(sim.device());
  for (const Case &c : cases) {
    Bytes expected = PlainBlock(c.mnemonic + c.text);
    EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', c.mnemonic), expected.size())), Hex(expected)) << c.mnemonic;
    wire.Send({EOT});
  }
}

TEST(ZylsimProtocol, ChannelsAddressesAndUnknownParameters) {
  Zylsim sim(R"({"instruments": [
    {"group": "0", "unit": "1", "parameters": [
      {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 1.5},
      {"mnemonic": "PV", "channel": "2", "form": "float", "decimals": 2, "value": 45.25}]},
    {"group": "A", "unit": "7", "parameters": [
      {"mnemonic": "PV", "form": "hex4", "value": 7},
      {"mnemonic": "BA", "form": "raw", "value": "", "bare": true}]}]})");
  Wire wire(sim.device());
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), PlainBlock("PV1.5").size())), Hex(PlainBlock("PV1.5")));
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV", '2'), PlainBlock("2PV45.25").size())), Hex(PlainBlock("2PV45.25")));
  EXPECT_EQ(Hex(wire.Exchange(Poll('A', '7', "PV"), PlainBlock("PV>0007").size())), Hex(PlainBlock("PV>0007")));
  // A bare parameter answers with the value text alone: here an empty text.
  EXPECT_EQ(Hex(wire.Exchange(Poll('A', '7', "BA"), 3)), "02 03 03");
  // Unknown parameter, or a channel the parameter does not have: EOT.
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "XX"), 1)), "04");
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV", '3'), 1)), "04");
  // Another instrument's address: silence, and the next poll is answered as usual.
  wire.Send(Poll('0', '2', "PV"));
  wire.Send(WriteMessage('0', '2', "PV1.0"));
  EXPECT_EQ(Hex(wire.Drain(200ms)), "");
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), PlainBlock("PV1.5").size())), Hex(PlainBlock("PV1.5")));

  nlohmann::json counters = sim.Dump()["counters"];
  EXPECT_EQ(counters["polls"], 7);
  EXPECT_EQ(counters["declined"], 2);
  EXPECT_EQ(counters["foreign"], 2);
}

TEST(ZylsimProtocol, WritesTakeTheTextsOfTheirFormOnly) {
  Zylsim sim(OneInstrument(R"(
    {"mnemonic": "F1", "form": "float", "decimals": 1, "value": 0},
    {"mnemonic": "L1", "form": "float", "decimals": 1, "value": 0, "min": 0, "max": 100},
    {"mnemonic": "P6", "form": "packed6", "value": 0},
    {"mnemonic": "X4", "form": "hex4", "value": 0},
    {"mnemonic": "B2", "form": "hex2", "value": 0},
    {"mnemonic": "S1", "form": "string", "value": "x"},
    {"mnemonic": "RO", "form": "float", "value": 5, "writable": false},
    {"mnemonic": "PV", "channel": "2", "form": "float", "decimals": 2, "value": 0},
    {"mnemonic": "BL", "form": "composite", "fields": [
      {"form": "hex4", "value": 1}, {"form": "float", "decimals": 2, "value": 3.5},
      {"form": "string", "value": "ab"}]})"));
  Wire wire(sim.device());
  const std::string rs(1, char(RS)), us(1, char(US));
  struct Case {
    std::string text;  // of the write message: channel, mnemonic, value
    uint8_t answer;
    std::string poll;  // channel and mnemonic to read back
    std::string after; // the value text read back
  };
  const Case cases[] = {
      {"F112.30000", ACK, "F1", "12.3"},      // the F text of a master
      {"F1-12.3000", ACK, "F1", "-12.3"},
      {"F1045-6", ACK, "F1", "-45.6"},        // five characters, '-' for the point
      {"F1\x40\x4F\x78\x40\x40", ACK, "F1", "1.0"},  // packed
      {"F11e5", NAK, "F1", "1.0"},            // no master writes an exponent
      {"F1", NAK, "F1", "1.0"},
      {"F1abc", NAK, "F1", "1.0"},
      {"F11.2.3", NAK, "F1", "1.0"},
      {"L1150.0", NAK, "L1", "0.0"},          // above its maximum
      {"L150", ACK, "L1", "50.0"},
      {"P6-2.5", ACK, "P6", "\x40\x70\x42\x40\x40\x40\x40"},
      {"P6\x40\x4F\x78\x40\x40\x40", NAK, "P6", "\x40\x70\x42\x40\x40\x40\x40"},  // 5 characters
      {"P6\x40\x4F\x78\x40\x30", NAK, "P6", "\x40\x70\x42\x40\x40\x40\x40"},      // 0x30 is no packed character
      {"X4>12345", NAK, "X4", ">0000"},       // wider than the word
      {"X4>", NAK, "X4", ">0000"},
      {"X400FF", NAK, "X4", ">0000"},
      {"X4>00G0", NAK, "X4", ">0000"},
      {"X4>00fF", ACK, "X4", ">00FF"},
      {"B2>1FF", NAK, "B2", ">00"},
      {"B2>0000007F", ACK, "B2", ">7F"},      // leading zeros of a wider letter
      {"S1'hello", ACK, "S1", "'hello"},
      {"S1hello", NAK, "S1", "'hello"},
      {"S1'", ACK, "S1", "'"},
      {"RO1.0", NAK, "RO", "5.0"},            // read-only
      {"ZZ1.0", NAK, "RO", "5.0"},            // unknown parameter
      {"2PV5.5", ACK, "2PV", "5.50"},         // with a channel character
      {"BL" + rs + us + "7.25", ACK, "BL", rs + ">0001" + us + "7.25" + us + "'ab"},
      {"BL" + rs + ">0002" + us + us + "'cd", ACK, "BL", rs + ">0002" + us + "7.25" + us + "'cd"},
      {"BL" + rs + us + us + us, NAK, "BL", rs + ">0002" + us + "7.25" + us + "'cd"},  // four fields
      {"BL" + rs + ">zz", NAK, "BL", rs + ">0002" + us + "7.25" + us + "'cd"},
      {"BL>0003", NAK, "BL", rs + ">0002" + us + "7.25" + us + "'cd"},  // no RS
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Hex(wire.Exchange(WriteMessage('0', '1', c.text), 1)), Hex({c.answer})) << c.text;
    wire.Send({EOT});
    char channel = c.poll.size() == 3 ? c.poll[0] : 0;
    Bytes expected = PlainBlock(c.poll + c.after);
    EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', c.poll.substr(c.poll.size() - 2), channel), expected.size())),
              Hex(expected))
        << "after " << c.text;
    wire.Send({EOT});
  }
}

TEST(ZylsimProtocol, BlockCheckOfWrites) {
  Zylsim sim(OneInstrument(R"({"mnemonic": "SL", "form": "hex8", "value": 0})"));
  Wire wire(sim.device());
  Bytes write = WriteMessage('0', '1', "SL>000000D2");
  write.back() ^= 0x01;
  EXPECT_EQ(Hex(wire.Exchange(write, 1)), "15");
  // A check computed with the STX included is just as wrong.
  Bytes with_stx = WriteMessage('0', '1', "SL>000000D2");
  with_stx.back() ^= STX;
  EXPECT_EQ(Hex(wire.Exchange(with_stx, 1)), "15");
  EXPECT_EQ(Zylsim::Value(sim.Dump(), '0', '1', "SL"), 0);
  // A check that happens to be EOT is a check, not the start of a frame.
  Bytes eot_check = WriteMessage('0', '1', "SL>000000Db");
  ASSERT_EQ(eot_check.back(), EOT);
  EXPECT_EQ(Hex(wire.Exchange(eot_check, 1)), "06");
  EXPECT_EQ(Zylsim::Value(sim.Dump(), '0', '1', "SL"), 0xDB);
}

TEST(ZylsimProtocol, RepliesInBlocksWithHeaders) {
  Zylsim sim(OneInstrument(R"(
    {"mnemonic": "SL", "form": "float", "decimals": 1, "value": 100.0, "max_block": 3},
    {"mnemonic": "PL", "form": "float", "decimals": 1, "value": 100.0, "max_block": 3, "headers": false},
    {"mnemonic": "HD", "form": "float", "decimals": 1, "value": 1.0, "headers": true, "max_block": 100},
    {"mnemonic": "LG", "form": "hex8", "value": 210, "max_block": 1},
    {"mnemonic": "GL", "form": "string", "value": "abcdefgh"})"),
             {"--max-block", "4"});
  Wire wire(sim.device());
  // SL100.0 in blocks of three text bytes: the first block is 01 31 02 53 4C 31 17 and the
  // check 0A over 31 02 53 4C 31 17; the last ends with ETX.
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "SL"), 22)),
            "01 31 02 53 4C 31 17 0A 01 32 02 30 30 2E 17 09 01 33 02 30 03 02");
  // Plain blocks on request: the check leaves the STX out.
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PL"), 16)),
            "02 50 4C 31 17 3A 02 30 30 2E 17 39 02 30 03 33");
  // A header on a single block (the parameter's block size wins over --max-block).
  Bytes header = HeaderBlock('1', "HD1.0");
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "HD"), header.size())), Hex(header));
  // Eleven blocks of one byte: the sequence runs 1 to 8 and starts again.
  Bytes eleven = wire.Exchange(Poll('0', '1', "LG"), 11 * 6);
  Received got = Decode(eleven);
  EXPECT_TRUE(got.ok) << Hex(eleven);
  EXPECT_EQ(got.text, "LG>000000D2");
  EXPECT_EQ(got.sequence, "12345678123");
  // The global --max-block where the parameter sets none.
  Bytes global = wire.Exchange(Poll('0', '1', "GL"), 11 + 3 * 5);
  got = Decode(global);
  EXPECT_TRUE(got.ok) << Hex(global);
  EXPECT_EQ(got.text, "GL'abcdefgh");
  EXPECT_EQ(got.sequence, "123");
  EXPECT_EQ(Hex(wire.Drain(100ms)), "");
}

TEST(ZylsimProtocol, CompositeBlocks) {
  Zylsim sim(OneInstrument(R"(
    {"mnemonic": "BL", "form": "composite", "fields": [
      {"form": "hex4", "value": 1}, {"form": "float", "decimals": 2, "value": 3.5},
      {"form": "string", "value": "ab"}, {"form": "five", "value": -12.3}]},
    {"mnemonic": "B0", "form": "composite", "fields": []},
    {"mnemonic": "BS", "channel": "1", "form": "composite", "max_block": 5, "fields": [
      {"form": "hex2", "value": 1}, {"form": "hex2", "value": 2}, {"form": "hex2", "value": 3}]})"));
  Wire wire(sim.device());
  // RS before the first field, US between fields, nothing after the last.
  Bytes block = PlainBlock("BL\x1e>0001\x1f" "3.50\x1f'ab\x1f" "012-3");
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "BL"), block.size())), Hex(block));
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "B0"), PlainBlock("B0\x1e").size())), Hex(PlainBlock("B0\x1e")));
  Bytes split = wire.Exchange(Poll('0', '1', "BS", '1'), 15 + 3 * 5);
  Received got = Decode(split);
  EXPECT_TRUE(got.ok) << Hex(split);
  EXPECT_EQ(got.text, "1BS\x1e>01\x1f>02\x1f>03");
  // A member written alone: the other fields travel empty and keep their values.
  EXPECT_EQ(Hex(wire.Exchange(WriteMessage('0', '1', "1BS\x1e\x1f>12\x1f"), 1)), "06");
  nlohmann::json fields = Zylsim::Value(sim.Dump(), '0', '1', "BS", '1');
  EXPECT_EQ(fields[0]["value"], 1);
  EXPECT_EQ(fields[1]["value"], 0x12);
  EXPECT_EQ(fields[2]["value"], 3);
}

}  // namespace
}  // namespace zylsimtest
