// Gate metadata: engineering values both ways (scale, offset, signed words,
// whole counts, the word's range), write limits, and what --check reports of
// a gate's metadata.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "gate_meta.h"
#include "live_state.h"
#include "scaled_link.h"
#include "writes.h"

namespace zylgate {
namespace {

using nlohmann::json;

// Builds a GateMeta with only scale, offset and signedness set; every other field keeps GateMeta's
// defaults, so no unit, limits or decimals apply unless a test sets them afterwards.
GateMeta Scaled(double scale, double offset, bool isSigned = false) {
  GateMeta meta;
  meta.scale = scale;
  meta.offset = offset;
  meta.isSigned = isSigned;
  return meta;
}

// Each row: the instrument's word as the line reads it, the engineering
// value, and back the count a write of that value sends.
TEST(GateMeta, ScalesReadsAndWritesBackTheSameCount) {
  struct Case {
    GateKind kind;
    GateMeta meta;
    json word;         // as read
    json engineering;  // as shown
    json count;        // as written for `engineering`
  };
  // Each row follows engineering = word × scale + offset. For example, 20 × 0.5 − 40 = −30 and 30
  // × −2 + 100 = 40. In the signed int16 row, 65526 is read as −10 counts, and −10 × 0.1 = −1.0;
  // writing −1.0 sends −10 back. The signed int32 word 4294967295 is −1 count, giving −0.001.
  const Case cases[] = {
      {GateKind::Int16, Scaled(0.1, 0), 237, 23.7, 237},
      {GateKind::Int16, Scaled(0.1, 0), 0, 0.0, 0},
      {GateKind::Int16, Scaled(0.1, 0), 65535, 6553.5, 65535},
      {GateKind::Int16, Scaled(0.1, 0, true), 65526, -1.0, -10},  // 0xFFF6: -10 counts
      {GateKind::Int16, Scaled(1, 0, true), 32768, -32768, -32768},
      {GateKind::Int16, Scaled(0.5, -40), 20, -30.0, 20},
      {GateKind::Int16, Scaled(-2, 100), 30, 40.0, 30},
      {GateKind::Int32, Scaled(0.001, 0, true), 4294967295u, -0.001, -1},
      {GateKind::Int32, Scaled(0.01, 273.15), 100, 274.15, 100},
      {GateKind::Float, Scaled(1.8, 32), 25.0, 77.0, 25.0},
      {GateKind::Float, Scaled(1.8, 32), -40.0, -40.0, -40.0},
      {GateKind::Float, Scaled(0.001, 0), 1500.0, 1.5, 1500.0},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(KindName(c.kind)) + " word " + c.word.dump();
    EXPECT_EQ(EngineeringOf(c.meta, c.kind, c.word), c.engineering) << what;
    json count;
    std::string error;
    // The third argument is 0 for a single value; the limits test passes 2 alongside a two-member
    // array.
    ASSERT_TRUE(RawOfEngineering(c.meta, c.kind, 0, c.engineering, &count, &error)) << what << ": " << error;
    // Counts are compared as doubles within 1e-9, so that rounding in the inverse for float rows,
    // such as (77 − 32) / 1.8, does not fail a row.
    EXPECT_NEAR(count.get<double>(), c.count.get<double>(), 1e-9) << what;
    // Integer gate kinds must produce a JSON integer count and float gates a JSON float, whatever
    // number type the engineering value arrived as.
    EXPECT_EQ(count.is_number_integer(), c.kind != GateKind::Float) << what;
  }
}

// A default GateMeta converts nothing, so EngineeringOf hands back any JSON unchanged: numbers,
// text, arrays and null alike.
TEST(GateMeta, WithoutMetadataValuesPassUnchanged) {
  const GateMeta none;
  for (const json &value : {json(65535), json(25.73), json("text"), json{1, 2}, json()})
    EXPECT_EQ(EngineeringOf(none, GateKind::Int16, value), value);
  json raw;
  std::string error;
  // With no metadata, −1 is taken for an int16 gate; the "from 0 to 6553.5" range refusal seen for
  // scaled gates does not apply here.
  ASSERT_TRUE(RawOfEngineering(none, GateKind::Int16, 0, -1, &raw, &error)) << error;  // two's complement, as ever
  EXPECT_EQ(raw, -1);
}

TEST(GateMeta, RefusesWritesOutsideLimitsBetweenCountsAndBeyondTheWord) {
  GateMeta furnace = Scaled(0.1, 0);
  furnace.unit = "°C";
  furnace.min = 0;
  furnace.max = 600;
  struct Case {
    GateKind kind;
    GateMeta meta;
    uint32_t block;
    json value;
    // For a taken row, `says` is empty, and find("") is 0, so the second expectation below holds
    // whatever the error holds.
    std::string says;  // empty: taken
  };
  // The positional GateMeta in the float rows gives min −1 and max 10 in bar. An array is checked
  // member by member, and the refusal names the failing member's index.
  const Case cases[] = {
      {GateKind::Int16, furnace, 0, 600, ""},
      {GateKind::Int16, furnace, 0, 0, ""},
      {GateKind::Int16, furnace, 0, 600.1, "above the gate's maximum of 600 °C"},
      {GateKind::Int16, furnace, 0, -0.1, "below the gate's minimum of 0 °C"},
      {GateKind::Int16, furnace, 0, 23.75, "the nearest values are 23.7 and 23.8"},
      {GateKind::Int16, Scaled(0.1, 0), 0, 6553.6, "from 0 to 6553.5"},
      {GateKind::Int16, Scaled(0.1, 0), 0, -0.1, "from 0 to 6553.5"},
      {GateKind::Int16, Scaled(0.1, 0, true), 0, 3276.8, "from -3276.8 to 3276.7"},
      {GateKind::Int16, furnace, 0, "hot", "an int16 gate takes an integer"},
      {GateKind::Int16, furnace, 2, json{10, 700}, "member 1: it is above"},
      {GateKind::Int16, furnace, 2, json{10, 60.5}, ""},
      {GateKind::Float, GateMeta{"", "bar", 1, 0, -1, 10, {}, false}, 0, 10.5, "maximum of 10 bar"},
      {GateKind::Float, GateMeta{"", "bar", 1, 0, -1, 10, {}, false}, 0, -1, ""},
  };
  for (const auto &c : cases) {
    json raw;
    std::string error;
    const bool taken = RawOfEngineering(c.meta, c.kind, c.block, c.value, &raw, &error);
    EXPECT_EQ(taken, c.says.empty()) << c.value.dump() << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.value.dump() << ": " << error;
  }
}

// Only max is set here, so no lower limit applies. RefuseValue yields nothing for a value that
// fits, and a 400 response otherwise.
TEST(GateMeta, RefuseValueAnswers400WithTheLimitInTheGatesUnit) {
  GateSnapshot gate;
  gate.name = "furnace_sp";
  gate.kind = GateKind::Int16;
  gate.meta = Scaled(0.1, 0);
  gate.meta.unit = "°C";
  gate.meta.max = 600;
  const auto refused = RefuseValue(gate, 650);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body["error"], "value 650 does not fit gate 'furnace_sp': it is above the gate's maximum of 600 °C");
  EXPECT_FALSE(RefuseValue(gate, 599.9));
}

// A line's link that answers reads with a set word and keeps what is written.
class WordLink : public LineLink {
 public:
  // WordLink's Read ignores the gate index and answers every read with `word`; Write records each
  // value it is handed.
  bool Open(std::string *) override { return true; }
  Outcome Read(size_t) override {
    Outcome outcome;
    outcome.value = word;
    return outcome;
  }
  Outcome Write(size_t, const json &value) override {
    written.push_back(value);
    return Outcome{};
  }
  json word;
  std::vector<json> written;
};

TEST(ScaledLink, HandsUpEngineeringValuesWithTheCountAndWritesCounts) {
  LineConfig line;
  GateConfig gate;
  gate.type = "int16";
  gate.meta = Scaled(0.1, 0, true);
  line.gates = {gate, GateConfig{}};  // the second: a float gate without metadata
  line.gates[1].type = "float";
  auto inner = std::make_unique<WordLink>();
  // The raw pointer is kept before ownership moves into the wrapper, so the test can still set the
  // word and inspect what was written.
  WordLink *words = inner.get();
  auto link = ScaledLinkOf(std::move(inner), line);
  words->word = 65526;
  const Outcome read = link->Read(0);
  // The signed int16 word 65526 is −10 counts, giving −1.0 at scale 0.1. The untouched word is
  // handed up as `raw` next to the value.
  EXPECT_EQ(read.value, -1.0);
  EXPECT_EQ(read.raw, 65526);
  words->word = 25.5;
  EXPECT_EQ(link->Read(1).value, 25.5);
  // For a gate whose metadata does not convert, `raw` stays null rather than repeating the value.
  EXPECT_TRUE(link->Read(1).raw.is_null());
  link->Write(0, -12.3);
  link->Write(1, 7.25);
  // −12.3 / 0.1 becomes −123 counts for the int16 gate; the unconverted float gate is handed 7.25
  // as given.
  EXPECT_EQ(words->written, (std::vector<json>{-123, 7.25}));
}

class GateMetaConfig : public ::testing::Test {
 protected:
  // Deletes the TOML file each test wrote, so a later run does not read it.
  void TearDown() override { std::remove(path_.c_str()); }
  std::optional<GatewayConfig> Read(const std::string &gateKeys, std::vector<std::string> *errors) {
    std::ofstream(path_) << "[[line]]\nname = \"l1\"\nport = \"/tmp/zg-none\"\n[[line.gate]]\nname = \"pv\"\n"
                            "address = \"01 PVF\"\n"
                         << gateKeys;
    auto config = LoadConfig(path_, errors);
    // What the driver's check does once it has settled the gate's type.
    if (config)
      for (auto &gate : config->lines[0].gates) CheckGateMeta(gate, errors);
    return config;
  }
  // The process id in the name keeps test processes that run at the same time from writing the
  // same file.
  std::string path_ = ::testing::TempDir() + "zylgate_meta_" + std::to_string(getpid()) + ".toml";
};

TEST_F(GateMetaConfig, ReadsEveryKeyAndLeavesGatesWithoutThemUnchanged) {
  std::vector<std::string> errors;
  auto config = Read("type = \"int16\"\nwritable = true\ndescription = \"furnace zone 1 temperature\"\n"
                     "unit = \"°C\"\nscale = 0.1\noffset = -5\nmin = 0\nmax = 600\ndecimals = 1\nsigned = true\n",
                     &errors);
  ASSERT_TRUE(config && errors.empty()) << (errors.empty() ? "" : errors[0]);
  const GateMeta &meta = config->lines[0].gates[0].meta;
  EXPECT_EQ(meta.description, "furnace zone 1 temperature");
  EXPECT_EQ(meta.unit, "°C");
  EXPECT_EQ(meta.scale, 0.1);
  EXPECT_EQ(meta.offset, -5);
  EXPECT_EQ(meta.min, 0);
  EXPECT_EQ(meta.max, 600);
  EXPECT_EQ(meta.decimals, 1);
  EXPECT_TRUE(meta.isSigned);
  // `errors` is reused, which works only because the first read left it empty.
  config = Read("", &errors);
  ASSERT_TRUE(config);
  // A gate with none of the keys keeps a GateMeta that converts nothing and serialises to an empty
  // object.
  EXPECT_FALSE(config->lines[0].gates[0].meta.Converts(GateKind::Int16));
  EXPECT_EQ(MetaJson(config->lines[0].gates[0].meta), json::object());
}

TEST_F(GateMetaConfig, ContradictionsAreReportedAtTheirPosition) {
  struct Case {
    std::string keys;
    std::string where;  // ":line:column: "
    std::string says;
  };
  const Case cases[] = {
      {"writable = true\nmin = 10\nmax = 5\n", ":8:7: ", "min is above max"},
      {"scale = 0\n", ":7:9: ", "scale must not be 0"},
      {"max = 600\n", ":7:7: ", "min and max limit writes, and gate 'pv' is not writable"},
      {"scale = \"x\"\n", ":7:9: ", "scale must be a finite number"},
      {"decimals = 12\n", ":7:12: ", "decimals must be an integer from 0 to 9"},
      {"type = \"string\"\nscale = 2\n", ":8:9: ", "apply to number gates only"},
      {"type = \"float\"\nsigned = true\n", ":8:10: ", "signed applies to int16 and int32 gates only"},
      {"type = \"int16\"\nwritable = true\nscale = 0.1\nmax = 7000\n", ":9:9: ",
       "its limit 7000 cannot be written: it is outside what the int16 gate holds: from 0 to 6553.5"},
      {"unit = \"" + std::string(40, 'u') + "\"\n", ":7:8: ", "unit may be 32 bytes at most"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> errors;
    Read(c.keys, &errors);
    bool found = false;
    for (const auto &error : errors)
      found = found || (error.rfind(path_ + c.where, 0) == 0 && error.find(c.says) != std::string::npos);
    EXPECT_TRUE(found) << "expected " << c.where << c.says << " in: " << (errors.empty() ? "none" : errors[0])
                       << "\nfor:\n" << c.keys;
  }
}

}  // namespace
}  // namespace zylgate
