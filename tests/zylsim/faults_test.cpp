// Faults injected on purpose: what each one does to an answer, and that they come at the
// rates asked for, the same for the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "wire.h"
#include "zylsim_fixture.h"

namespace zylsimtest {
namespace {

using zyltest::Zylsim;

// ML is a ten-character string with blocks of four, so its reply spans several blocks. The
// mnemonic, the quote and ten characters make 13 text bytes, split 4, 4, 4, 1.
const char *const kPlant = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4},
  {"mnemonic": "SL", "form": "hex8", "value": 0},
  {"mnemonic": "ML", "form": "string", "value": "abcdefghij", "max_block": 4}]}]})";

// A well-formed poll of PV and its unspoiled 10-byte reply, shared by the tests below.
const Bytes kGoodPoll = Poll('0', '1', "PV");
const Bytes kGoodReply = PlainBlock("PV123.4");
// A write of 0xD2 to SL, which is stored only when the write goes through.
const Bytes kWrite = WriteMessage('0', '1', "SL>000000D2");

// The bytes that can open a frame or a block; a stray byte must be none of them.
bool IsBlockStart(uint8_t byte) { return byte == SOH || byte == STX || byte == EOT; }

// SL's current value, taken from a dump, shows whether a write was stored.
uint64_t Written(Zylsim &sim) { return Zylsim::Value(sim.Dump(), '0', '1', "SL").get<uint64_t>(); }

// How often a fault was injected, taken from the dump's counters.
uint64_t Injected(Zylsim &sim, const char *fault) { return sim.Dump()["counters"]["faults"][fault]; }

TEST(ZylsimFaults, SilenceAnswersNothingAndLosesTheWrite) {
  Zylsim sim(kPlant, {"--fault", "silence=1"});
  Wire wire(sim.device());
  wire.Send(kGoodPoll);
  wire.Send(kWrite);
  // Neither the poll nor the write gets any answer within 300 ms, and both count as silences.
  EXPECT_EQ(Hex(wire.Drain(300ms)), "");
  EXPECT_EQ(Written(sim), 0u);
  EXPECT_EQ(Injected(sim, "silence"), 2u);
}

TEST(ZylsimFaults, BadBlockCheckSpoilsOneBlockOnly) {
  Zylsim sim(kPlant, {"--fault", "bcc=1", "--seed", "5"});
  Wire wire(sim.device());
  // The spoiled reply keeps its length and every byte except the last one, the block check.
  Bytes got = wire.Exchange(kGoodPoll, kGoodReply.size());
  ASSERT_EQ(got.size(), kGoodReply.size());
  EXPECT_EQ(Hex(Bytes(got.begin(), got.end() - 1)), Hex(Bytes(kGoodReply.begin(), kGoodReply.end() - 1)));
  EXPECT_NE(got.back(), kGoodReply.back());
  // In a reply of four blocks, one block fails its check and the text is intact.
  for (int i = 0; i < 6; ++i) {
    // 33 bytes are expected: 13 text bytes plus five framing bytes for each of the four blocks.
    Bytes blocks = wire.Exchange(Poll('0', '1', "ML"), 13 + 4 * 5);
    EXPECT_FALSE(Decode(blocks).ok) << Hex(blocks);
    size_t wrong = 0;
    // Each block runs from its start to its ETX or ETB. The bytes after the start, up to and
    // including that end, are XORed and compared with the next byte, and the next block begins two
    // bytes later.
    for (size_t start = 0; start < blocks.size();) {
      size_t end = start;
      while (blocks[end] != ETX && blocks[end] != ETB) ++end;
      if (Xor(Bytes(blocks.begin() + long(start) + 1, blocks.begin() + long(end) + 1)) != blocks[end + 1]) ++wrong;
      start = end + 2;
    }
    EXPECT_EQ(wrong, 1u) << Hex(blocks);
  }
  // An acknowledgement has no block check to spoil.
  EXPECT_EQ(Hex(wire.Exchange(kWrite, 1)), "06");
  // 7 counts one spoiled PV reply and six ML replies. The ACK has no block check, so it adds
  // nothing.
  EXPECT_EQ(Injected(sim, "bcc"), 7u);
}

// Each answer comes after exactly one extra byte, and the ACK of the write is preceded by one too.
TEST(ZylsimFaults, StrayByteComesBeforeAnAnswerIntact) {
  Zylsim sim(kPlant, {"--fault", "stray=1", "--seed", "9"});
  Wire wire(sim.device());
  for (int i = 0; i < 8; ++i) {
    Bytes got = wire.Exchange(kGoodPoll, kGoodReply.size() + 1);
    ASSERT_EQ(got.size(), kGoodReply.size() + 1);
    EXPECT_FALSE(IsBlockStart(got[0])) << Hex(got);
    EXPECT_EQ(Hex(Bytes(got.begin() + 1, got.end())), Hex(kGoodReply));
  }
  Bytes answer = wire.Exchange(kWrite, 2);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_NE(answer[0], ACK);
  EXPECT_EQ(answer[1], ACK);
  EXPECT_EQ(Written(sim), 0xD2u) << "the write itself is carried out";
}

TEST(ZylsimFaults, TruncatedReplyIsAProperBeginning) {
  Zylsim sim(kPlant, {"--fault", "truncate=1", "--seed", "3"});
  Wire wire(sim.device());
  for (int i = 0; i < 8; ++i) {
    wire.Send(kGoodPoll);
    // The cut-off reply has no fixed length, so the test drains for 150 ms instead of waiting for
    // a byte count.
    Bytes got = wire.Drain(150ms);
    ASSERT_GE(got.size(), 1u);
    ASSERT_LT(got.size(), kGoodReply.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), kGoodReply.begin())) << Hex(got);
  }
  // The ACK of the write is not cut, so only the eight polls count as truncations.
  EXPECT_EQ(Hex(wire.Exchange(kWrite, 1)), "06");
  EXPECT_EQ(Injected(sim, "truncate"), 8u);
}

TEST(ZylsimFaults, EotDeclinesPollsAndNakRefusesWrites) {
  {
    Zylsim sim(kPlant, {"--fault", "eot=1"});
    Wire wire(sim.device());
    EXPECT_EQ(Hex(wire.Exchange(kGoodPoll, 1)), "04");
    EXPECT_EQ(Hex(wire.Exchange(kWrite, 1)), "06") << "EOT is a poll's fault only";
    EXPECT_EQ(Injected(sim, "eot"), 1u);
  }
  {
    Zylsim sim(kPlant, {"--fault", "nak=1"});
    Wire wire(sim.device());
    EXPECT_EQ(Hex(wire.Exchange(kWrite, 1)), "15");
    EXPECT_EQ(Written(sim), 0u) << "a refused write changes nothing";
    EXPECT_EQ(Hex(wire.Exchange(kGoodPoll, kGoodReply.size())), Hex(kGoodReply)) << "NAK is a write's fault only";
    EXPECT_EQ(Injected(sim, "nak"), 1u);
  }
}

TEST(ZylsimFaults, DelayHoldsTheAnswerBack) {
  // The answer is held back 400 ms, so nothing arrives in the first 150 ms and then the whole
  // reply does.
  Zylsim sim(kPlant, {"--fault", "delay=1", "--fault-delay", "400"});
  Wire wire(sim.device());
  wire.Send(kGoodPoll);
  EXPECT_EQ(Hex(wire.Drain(150ms)), "");
  EXPECT_EQ(Hex(wire.Read(kGoodReply.size())), Hex(kGoodReply));
  EXPECT_EQ(sim.Dump()["counters"]["faults"]["delay"], 1);
}

// Sends `count` polls without waiting for their answers, then waits until zylsim has taken
// them all and hands back its counters.
nlohmann::json PollMany(const std::vector<std::string> &options, int count) {
  Zylsim sim(kPlant, options);
  Wire wire(sim.device());
  for (int i = 0; i < count; ++i) {
    wire.Send(kGoodPoll);
    // Draining without waiting takes whatever answers have already come in.
    wire.Drain(0ms);  // keeps the answers from filling the terminal
  }
  // Polls the dump every 10 ms, for up to 60 s, until zylsim's poll counter reaches count.
  auto give_up = std::chrono::steady_clock::now() + 60s;
  nlohmann::json counters;
  do {
    wire.Drain(10ms);
    counters = sim.Dump()["counters"];
  } while (counters["polls"] != count && std::chrono::steady_clock::now() < give_up);
  return counters;
}

TEST(ZylsimFaults, RatesFollowTheProbabilitiesAndTheSeed) {
  // 2000 polls and no writes. Delay is 0 ms so the run stays short, and nak is not set.
  const int polls = 2000;
  const std::vector<std::string> options = {
      "--seed", "1234", "--fault", "silence=0.1", "--fault", "bcc=0.1", "--fault", "stray=0.05",
      "--fault", "truncate=0.05", "--fault", "eot=0.15", "--fault", "delay=0.2", "--fault-delay", "0"};
  nlohmann::json counters = PollMany(options, polls);
  ASSERT_EQ(counters["polls"], polls);
  // A silent poll has no answer to delay, so the delay rate is measured over the other polls.
  const int silent = counters["faults"]["silence"];
  // A silent exchange has no answer to delay.
  const struct {
    const char *fault;
    double rate;
    int exchanges;
  } rates[] = {{"silence", 0.1, polls},   {"bcc", 0.1, polls}, {"stray", 0.05, polls},
               {"truncate", 0.05, polls}, {"eot", 0.15, polls}, {"delay", 0.2, polls - silent}};
  for (const auto &[fault, rate, exchanges] : rates) {
    // Five standard deviations of a binomial count: a wrong rate shows, chance does not.
    double expected = exchanges * rate;
    // For silence this expects 2000 × 0.1 = 200, with bound 5 × √180 ≈ 67.
    double bound = 5 * std::sqrt(exchanges * rate * (1 - rate));
    EXPECT_NEAR(counters["faults"][fault].get<double>(), expected, bound) << fault;
  }
  EXPECT_EQ(counters["faults"]["nak"], 0) << "no write, no NAK";
  // Each injected EOT declines a poll here, so the two counters agree.
  EXPECT_EQ(counters["declined"], counters["faults"]["eot"]);
  // Each poll either gets a reply, is declined or stays silent, so the three together make 2000.
  EXPECT_EQ(counters["replies"].get<int>() + counters["declined"].get<int>() + silent, polls);

  // A second run with the same seed must inject the same faults, and a different seed must not.
  EXPECT_EQ(PollMany(options, polls)["faults"], counters["faults"]) << "same seed, same faults";
  std::vector<std::string> reseeded = options;
  reseeded[1] = "4321";
  EXPECT_NE(PollMany(reseeded, polls)["faults"], counters["faults"]);
}

}  // namespace
}  // namespace zylsimtest
