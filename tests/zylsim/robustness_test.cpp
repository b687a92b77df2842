// Bad input on the line: the simulator answers nothing it should not, never crashes or
// hangs, and is in step again at the next EOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "wire.h"
#include "zylsim_fixture.h"

namespace zylsimtest {
namespace {

using zyltest::Zylsim;

const char *const kPlant = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": false},
  {"mnemonic": "SL", "form": "hex8", "value": 0},
  {"mnemonic": "BL", "form": "composite", "fields": [{"form": "hex4"}, {"form": "string"}]}]}]})";

const Bytes kGoodPoll = Poll('0', '1', "PV");
const Bytes kGoodReply = PlainBlock("PV123.4");

TEST(ZylsimRobustness, BadFramesAreDroppedAndTheNextEotResynchronises) {
  Zylsim sim(kPlant, {"--frame-timeout", "100"});
  Wire wire(sim.device());
  Bytes bad_check = WriteMessage('0', '1', "SL>000000D2");
  bad_check.back() ^= 0x40;
  const struct Case {
    const char *name;
    Bytes bytes;
    const char *answer;
    bool settle;  // wait out the frame time-out before the next frame
  } cases[] = {
      {"garbage", Of("hello") + Bytes{0xFF, 0x00, 0x7F}, "", false},
      {"control bytes", {SOH, STX, ETX, ETB, ENQ, ACK, NAK, RS, US}, "", false},
      {"truncated address", {EOT, '0', '0', '1'}, "", false},
      {"poll without ENQ", {EOT, '0', '0', '1', '1', 'P', 'V'}, "", false},
      {"poll of four characters", {EOT, '0', '0', '1', '1', '1', 'P', 'V', 'X', ENQ}, "", false},
      {"poll without mnemonic", {EOT, '0', '0', '1', '1', ENQ}, "", false},
      {"address copies differ", {EOT, '0', '1', '1', '1', 'P', 'V', ENQ}, "", false},
      {"control byte in the address", {EOT, '0', STX, '1', '1', 'P', 'V', ENQ}, "", false},
      {"eight-bit address", {EOT, 0xB0, 0xB0, 0xB1, 0xB1, 'P', 'V', ENQ}, "", false},
      {"write cut before ETX", Bytes{EOT, '0', '0', '1', '1', STX} + Of("SL>0"), "", false},
      {"write cut before its check", Bytes{EOT, '0', '0', '1', '1', STX} + Of("SL>0") + Bytes{ETX}, "", true},
      {"over-long write", Bytes{EOT, '0', '0', '1', '1', STX, 'S', 'L', '>'} + Bytes(5000, '0') + Bytes{ETX, 0x00}, "", false},
      {"wrong block check", bad_check, "15", false},
      {"control bytes in a write text", WriteMessage('0', '1', std::string("SL>\0\x01", 5)), "15", false},
      {"composite with a broken field", WriteMessage('0', '1', "BL\x1e>12\x1f'a\x1e"), "15", false},
      {"EOT storm", Bytes(50, EOT), "", false},
  };
  for (const Case &c : cases) {
    wire.Send(c.bytes);
    if (c.settle) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Hex(wire.Drain(100ms)), c.answer) << c.name;
    EXPECT_EQ(Hex(wire.Exchange(kGoodPoll, kGoodReply.size())), Hex(kGoodReply)) << "after " << c.name;
    wire.Send({EOT});
  }
  nlohmann::json dump = sim.Dump();
  EXPECT_EQ(Zylsim::Value(dump, '0', '1', "SL"), 0);
  EXPECT_GE(dump["counters"]["bad_frames"].get<int>(), 12);
  EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
}

// Random bytes, rich in control and address characters so that the parser reaches every
// state, and good frames among them so that answers (and their faults) go out between the
// garbage; the answers are drained. ZYLSIM_FUZZ_SECONDS makes the run longer.
void Fuzz(Zylsim &sim, Wire &wire, uint32_t seed) {
  const char *setting = std::getenv("ZYLSIM_FUZZ_SECONDS");
  auto length = std::chrono::milliseconds(setting ? std::atoi(setting) * 1000 : 2000);
  const Bytes frequent = Bytes{SOH, STX, ETX, EOT, ENQ, ACK, NAK, ETB, RS, US} + Of("0011PVSLBL>'@-.5");
  const Bytes good[] = {Poll('0', '1', "PV"), Poll('0', '1', "BL"), Poll('0', '1', "XX"),
                        WriteMessage('0', '1', "SL>0000ABCD"), WriteMessage('0', '1', "BL\x1e>1\x1f'x")};
  std::mt19937 random(seed);
  auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    if (random() % 4 == 0) {
      wire.Send(good[random() % std::size(good)]);
      continue;
    }
    Bytes chunk(1 + random() % 64);
    for (uint8_t &byte : chunk) {
      const auto pick = random() % 10;
      byte = pick < 6 ? frequent[random() % frequent.size()] : uint8_t(random());
    }
    wire.Send(chunk);
    wire.Drain(0ms);
  }
  ASSERT_TRUE(sim.running()) << sim.Stderr();
}

TEST(ZylsimRobustness, SurvivesRandomBytes) {
  Zylsim sim(kPlant, {"--frame-timeout", "100"});
  Wire wire(sim.device());
  Fuzz(sim, wire, 20240611);
  // An EOT ends whatever was under way (or is taken as a write's check); the time-out the rest.
  wire.Send({EOT});
  std::this_thread::sleep_for(300ms);
  wire.Drain(100ms);
  EXPECT_EQ(Hex(wire.Exchange(kGoodPoll, kGoodReply.size())), Hex(kGoodReply));
  EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
}

TEST(ZylsimRobustness, SurvivesRandomBytesWithEveryFault) {
  Zylsim sim(kPlant, {"--frame-timeout", "100", "--seed", "77", "--fault", "silence=0.1", "--fault",
                      "bcc=0.1", "--fault", "stray=0.1", "--fault", "truncate=0.1", "--fault", "eot=0.1",
                      "--fault", "nak=0.1", "--fault", "delay=0.1", "--fault-delay", "1",
                      "--max-block", "3"});
  Wire wire(sim.device());
  Fuzz(sim, wire, 42);
  EXPECT_GT(sim.Dump()["counters"]["polls"].get<int>(), 0);
  EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
}

}  // namespace
}  // namespace zylsimtest
