// Lines and gates through the shipped driver, loaded by the host API, against
// zylsim on pseudo-terminals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "zylsim_fixture.h"
#include "zyltorm/host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zyltorm::Driver;
using zyltorm::Error;
using zyltorm::Gate;
using zyltorm::GateType;
using zyltorm::Line;
using zyltorm::LoadError;
using zyltorm::MakeGate;
using zyltorm::Value;

// A plant of one instrument, group '0' and unit '1', which the tests address as "01". The values
// are relied on below: SW holds 240 (0xF0), so bit 4 is set; BK is a composite of three hex4
// fields, 1, 2 and 3; RO refuses writes.
const char kPlant[] = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 2, "value": 12.5},
  {"mnemonic": "SW", "form": "hex4", "value": 240},
  {"mnemonic": "OS", "form": "hex8", "value": 74565},
  {"mnemonic": "ID", "form": "string", "value": "Furnace 1"},
  {"mnemonic": "RO", "form": "float", "decimals": 1, "value": 1.0, "writable": false},
  {"mnemonic": "BK", "form": "composite", "fields": [
    {"form": "hex4", "value": 1}, {"form": "hex4", "value": 2}, {"form": "hex4", "value": 3}]}
]}]})";

// Loading from a folder finds both libzyltorm.so and libmodrak.so in it, as the environment test
// below shows. Each call gives a separate Driver.
Driver LoadShipped() { return Driver::Load(ZYLTORM_LIB_DIR); }

// The host counts read time-outs in whole 10 ms steps. 200 is a multiple of 10; 15 is refused
// further down.
zyltorm::LineConfig ConfigOf(const std::string &port, uint32_t readTimeoutMs = 200) {
  zyltorm::LineConfig config;
  config.port = port;
  config.readTimeoutMs = readTimeoutMs;
  return config;
}

// Reads what the simulator itself now holds for instrument '0','1'. A write is then checked on the
// instrument, not only by reading it back through the driver.
json Held(zyltest::Zylsim &sim, const char *mnemonic) { return zyltest::Zylsim::Value(sim.Dump(), '0', '1', mnemonic); }

// A line started on a simulator of the plant, and gates parsed on it.
class PlantLine : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body when the line does not start.
  void SetUp() override { ASSERT_TRUE(line_.ColdStart(ConfigOf(sim_.device())).ok()); }

  // A parse failure is only an expectation failure here, so the gate is still returned and the
  // test carries on. `block` is the cell count of a composite gate.
  Gate Parsed(const char *address, std::optional<GateType> type = {}, uint32_t block = 0) {
    Gate gate = MakeGate(address, type, block);
    const zyltorm::Outcome parsed = line_.Parse(&gate);
    EXPECT_TRUE(parsed.ok()) << address << ": " << parsed.Reason();
    return gate;
  }

  // sim_ is declared before line_, so it is built first and destroyed last. The line therefore
  // closes its port while the pseudo-terminal still exists.
  zyltest::Zylsim sim_{kPlant};
  Line line_{LoadShipped()};
};

TEST_F(PlantLine, EachGateTypeReadAndWritten) {
  // The letters pick the gate type: F float, X a 16-bit hex word, Y a 32-bit one, S a string. "X4"
  // is bit 4 of the word, and 240 = 0xF0 has that bit set.
  const Gate pv = Parsed("01 PVF"), sw = Parsed("01 SWX"), os = Parsed("01 OSY"), bit = Parsed("01 SWX4"),
             id = Parsed("01 IDS");

  EXPECT_EQ(line_.ReadFloat(pv).value, 12.5f);
  EXPECT_EQ(line_.ReadInt16(sw).value, 240);
  EXPECT_EQ(line_.ReadInt32(os).value, 74565);
  EXPECT_TRUE(line_.ReadBit(bit).value);
  EXPECT_EQ(line_.ReadString(id).value, "Furnace 1");

  EXPECT_TRUE(line_.WriteFloat(pv, -20.25f).ok());
  // -2 in a 16-bit word is held as 0xFFFE and reads back signed as -2.
  EXPECT_TRUE(line_.WriteInt16(sw, -2).ok());
  EXPECT_TRUE(line_.WriteInt32(os, -5).ok());
  EXPECT_TRUE(line_.WriteString(id, "Kiln 2").ok());
  EXPECT_DOUBLE_EQ(Held(sim_, "PV").get<double>(), -20.25);
  EXPECT_EQ(Held(sim_, "SW").get<uint32_t>(), 0xFFFEu);
  EXPECT_EQ(Held(sim_, "OS").get<uint32_t>(), 0xFFFFFFFBu);
  EXPECT_EQ(Held(sim_, "ID").get<std::string>(), "Kiln 2");
  EXPECT_EQ(line_.ReadInt16(sw).value, -2);

  // A bit gate is written by read, change, write back: the rest of the word stays.
  EXPECT_TRUE(line_.WriteBit(bit, false).ok());
  // Clearing bit 4 (0x10) of 0xFFFE leaves 0xFFEE.
  EXPECT_EQ(Held(sim_, "SW").get<uint32_t>(), 0xFFEEu);
  EXPECT_FALSE(line_.ReadBit(bit).value);
}

TEST_F(PlantLine, CompositeBlockAndMember) {
  // "0003" with three cells is the whole composite. "0103" is the member at offset 1 of a block of
  // 3, so it reads the middle field.
  const Gate block = Parsed("01 BKX0003", {}, 3), member = Parsed("01 BKX0103");
  const auto read = line_.Read(block);
  ASSERT_TRUE(read.ok()) << read.Reason();
  EXPECT_EQ(read.value, (std::vector<Value>{uint32_t{1}, uint32_t{2}, uint32_t{3}}));

  // ParseValues splits the text into one value per cell, typed for this gate.
  EXPECT_TRUE(line_.Write(block, zyltorm::ParseValues(block, "7,8,9")).ok());
  EXPECT_EQ(line_.ReadInt16(member).value, 8);
  EXPECT_TRUE(line_.WriteInt16(member, 80).ok());
  const json fields = Held(sim_, "BK");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]["value"].get<uint32_t>(), 7u);
  EXPECT_EQ(fields[1]["value"].get<uint32_t>(), 80u);
  EXPECT_EQ(fields[2]["value"].get<uint32_t>(), 9u);
}

// Every failure comes back with the driver's result and its messages of that
// operation alone, ending with its "ret val" summary.
TEST_F(PlantLine, FailuresCarryTheDriversCodeAndMessages) {
  struct Case {
    const char *what;
    const char *address;
    bool write;
    int32_t result;
  };
  // A station that nobody answers fails as a communication error after the 200 ms read time-out. A
  // parameter the instrument refuses gives ZYL_FAILED instead.
  const Case cases[] = {
      {"parameter the instrument lacks", "01 NOF", false, ZYL_FAILED},
      {"write of a read-only parameter", "01 ROF", true, ZYL_FAILED},
      {"station nobody answers for", "99 PVF", false, ZYL_COMM_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Gate gate = Parsed(c.address);
    const zyltorm::Outcome outcome = c.write ? line_.WriteFloat(gate, 1.5f) : line_.Read(gate);
    EXPECT_EQ(outcome.result, c.result);
    ASSERT_FALSE(outcome.messages.empty());
    // The last message is the operation's summary, and it quotes the same result number.
    EXPECT_NE(outcome.messages.back().text.find("ret val is " + std::to_string(c.result)), std::string::npos)
        << outcome.messages.back().text;
    // SetUp's ColdStart logged before this operation, so a ColdStart message here would mean
    // messages leak between operations.
    for (const auto &message : outcome.messages)
      EXPECT_EQ(message.text.find("ColdStart"), std::string::npos) << "an earlier operation's message";
    // Reason() leaves out the driver's "ZYLTA>" prefix and the summary line.
    EXPECT_EQ(outcome.Reason().find("ret val"), std::string::npos) << outcome.Reason();
    EXPECT_EQ(outcome.Reason().find("ZYLTA>"), std::string::npos) << outcome.Reason();
  }

  // PV is a float parameter, so asking for it as Int16 fails at parse time, before any
  // transaction.
  Gate refused = MakeGate("01 PVF", GateType::Int16);
  const zyltorm::Outcome parsed = line_.Parse(&refused);
  EXPECT_EQ(parsed.result, ZYL_FAILED);
  EXPECT_NE(parsed.Reason().find("Gate type should be FLOAT"), std::string::npos) << parsed.Reason();
}

// The driver refuses to reopen a port it holds open (the line's own
// exclusive mark is in the way); Reopen closes it first, as a host must
// when its instruments went silent, and the line reads again.
TEST_F(PlantLine, ReopenClosesThePortFirstAndTheLineReadsAgain) {
  const Gate gate = Parsed("01 PVF");
  // The port is already open, so a bare ReOpenCom fails. Two rounds show that Reopen works again
  // after a Reopen.
  EXPECT_EQ(line_.ReOpenCom().result, ZYL_COMM_ERROR);
  for (int round = 0; round < 2; ++round) {
    const zyltorm::Outcome reopened = line_.Reopen();
    ASSERT_TRUE(reopened.ok()) << reopened.Reason();
    ASSERT_GE(reopened.messages.size(), 2u);
    EXPECT_EQ(reopened.messages.front().text, "ZYLTA> CloseCom() exited 0");
    EXPECT_EQ(reopened.messages.back().text, "ZYLTA> ReOpenCom() exited 0");
    const auto read = line_.ReadFloat(gate);
    ASSERT_TRUE(read.ok()) << read.Reason();
    EXPECT_EQ(read.value, 12.5f);
  }
}

TEST_F(PlantLine, MisuseRefusedBeforeTheLineIsTouched) {
  const Gate pv = Parsed("01 PVF"), id = Parsed("01 IDS"), sw = Parsed("01 SWX");
  // These counters still being equal at the end means no misused call reached the instrument.
  const json before = sim_.Dump()["counters"];
  EXPECT_THROW(line_.ReadInt16(pv), Error);
  // 81 characters do not fit the string cell. 0x10000 is one past a 16-bit word. A text value
  // cannot go to a float gate, and two values cannot go to a single gate.
  EXPECT_THROW(line_.WriteString(id, std::string(81, 'a')), Error);
  EXPECT_THROW(line_.Write(sw, {uint32_t{0x10000}}), Error);
  EXPECT_THROW(line_.Write(pv, {std::string("12")}), Error);
  EXPECT_THROW(line_.Write(pv, {1.0f, 2.0f}), Error);
  EXPECT_EQ(sim_.Dump()["counters"], before);
  EXPECT_EQ(Held(sim_, "ID").get<std::string>(), "Furnace 1");
}

TEST(HostLine, PortNameTooLongForTheHostFieldIsRefusedNotCut) {
  zyltest::Zylsim sim(kPlant);
  Line line(LoadShipped());
  // A long link to the pseudo-terminal is handed over as the device under /dev.
  const std::string link = sim.File("a-link-with-a-long-name");
  fs::create_symlink(sim.device(), link);
  EXPECT_TRUE(line.ColdStart(ConfigOf(link)).ok());
  // The link is handed over as the pseudo-terminal's own name, without its first five characters
  // ("/dev/"). That is short enough for the host's port field.
  EXPECT_STREQ(line.Context().com.portName, sim.device().substr(5).c_str());

  Line other(LoadShipped());
  try {
    // This path is not a device and is longer than 11 characters, so the call throws and no port
    // handle is left behind.
    other.ColdStart(ConfigOf("/tmp/not/a/device/at/all"));
    ADD_FAILURE() << "taken";
  } catch (const Error &error) {
    EXPECT_NE(std::string(error.what()).find("longer than the 11 characters"), std::string::npos) << error.what();
  }
  EXPECT_EQ(other.Context().portHandle, 0u);
  EXPECT_THROW(other.ColdStart(ConfigOf(sim.device(), 15)), Error);  // no step of 10 ms
}

// Two lines on two threads at once: each operation's messages are its own.
TEST(HostLine, MessagesGoToTheThreadThatLogged) {
  zyltest::Zylsim simA(kPlant), simB(kPlant);
  const Driver driver = LoadShipped();
  // Both threads share one loaded driver, and each has its own Line on its own simulator.
  auto run = [&driver](const std::string &device, const char *address, std::vector<std::string> *wrong) {
    Line line(driver);
    if (!line.ColdStart(ConfigOf(device)).ok()) wrong->push_back("ColdStart");
    Gate gate = MakeGate(address);
    line.Parse(&gate);
    // NA and NB are not in the plant, so every read fails and logs messages that quote its own
    // address. Any other message, apart from the summary, came from the other thread.
    for (int i = 0; i < 15; ++i) {
      const zyltorm::Outcome outcome = line.Read(gate);
      if (outcome.messages.empty()) wrong->push_back("no messages");
      for (const auto &message : outcome.messages)
        if (message.text.find(address) == std::string::npos && message.text.find("ret val") == std::string::npos)
          wrong->push_back(message.text);
    }
  };
  std::vector<std::string> wrongA, wrongB;
  std::thread a(run, simA.device(), "01 NAF", &wrongA);
  std::thread b(run, simB.device(), "01 NBF", &wrongB);
  a.join();
  b.join();
  // gtest evaluates the streamed front() only when the expectation fails, that is, when the vector
  // is not empty.
  EXPECT_TRUE(wrongA.empty()) << wrongA.front();
  EXPECT_TRUE(wrongB.empty()) << wrongB.front();
}

// EndZyl ends the whole library: one line going must not end the others, and
// a driver loaded again after the last holder went starts afresh.
TEST(HostLine, ClosingOneLineLeavesTheOthersAndTheDriverEndsWithTheLast) {
  zyltest::Zylsim simA(kPlant), simB(kPlant);
  // The second round loads the library again after every Line of the first round has gone, so it
  // checks a fresh start.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    Line b(LoadShipped());
    ASSERT_TRUE(b.ColdStart(ConfigOf(simB.device())).ok());
    {
      // a is destroyed at the end of this scope, while b must keep working.
      Line a(LoadShipped());
      ASSERT_TRUE(a.ColdStart(ConfigOf(simA.device())).ok());
    }
    Gate pv = MakeGate("01 PVF");
    ASSERT_TRUE(b.Parse(&pv).ok());
    EXPECT_EQ(b.ReadFloat(pv).value, 12.5f);
    // a closed its port: it can be opened again at once.
    Line again(b.DriverOf());
    EXPECT_TRUE(again.ColdStart(ConfigOf(simA.device())).ok());
  }
}

// The loader names the file that failed.
TEST(HostDriver, LoadErrorsNameTheFile) {
  const fs::path shipped = ZYLTORM_LIB_DIR;
  char pattern[] = "/tmp/zyltorm-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  auto expectFails = [](const std::string &where, const fs::path &file, const char *says) {
    try {
      Driver::Load(where);
      ADD_FAILURE() << "loaded " << where;
    } catch (const LoadError &error) {
      EXPECT_EQ(error.file(), file.string());
      EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
    }
  };
  // Each step adds one file, so the next load fails for the next reason. Load takes either a
  // folder or the path of a library file.
  expectFails((folder / "libzyltorm.so").string(), folder / "libzyltorm.so", "no such file");
  fs::copy_file(shipped / "libzyltorm.so", folder / "libzyltorm.so");
  // The driver alone is not enough: the host log library must sit beside it.
  expectFails(folder.string(), folder / "libmodrak.so", "host log library");
  fs::copy_file(shipped / "libmodrak.so", folder / "libmodrak.so");
  // A copy of the log library under another name loads but has no ZylMain.
  fs::copy_file(shipped / "libmodrak.so", folder / "not-a-driver.so");
  expectFails((folder / "not-a-driver.so").string(), folder / "not-a-driver.so", "does not export ZylMain");
  std::ofstream(folder / "garbage.so") << "not a library";
  expectFails((folder / "garbage.so").string(), folder / "garbage.so", "cannot load the driver");
  // A complete copy loads, from its own folder.
  EXPECT_EQ(Driver::Load(folder.string()).Path(), (folder / "libzyltorm.so").string());
  fs::remove_all(folder);
}

TEST(HostDriver, EnvironmentNamesTheDriverWhenTheCallerDoesNot) {
  // The third argument overwrites any value already set. The variable is removed right after the
  // load so that other tests are not affected.
  ASSERT_EQ(setenv("ZYLTORM_DRIVER", ZYLTORM_LIB_DIR, 1), 0);
  const Driver driver = Driver::Load();
  unsetenv("ZYLTORM_DRIVER");
  EXPECT_EQ(driver.Path(), std::string(ZYLTORM_LIB_DIR) + "/libzyltorm.so");
  EXPECT_EQ(driver.HostLogPath(), std::string(ZYLTORM_LIB_DIR) + "/libmodrak.so");
  // The context size reported by the library matches this build's DeviceContext.
  EXPECT_EQ(driver.Info().contextSize, sizeof(DeviceContext));
  EXPECT_NE(driver.Info().banner, nullptr);
}

}  // namespace
