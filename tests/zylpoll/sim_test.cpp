// zylpoll against zylsim, as an integrator runs it: every gate type read and
// written, the values in its CSV and JSON output checked against what the
// simulator holds, the exit codes of a refusal and of silence, summaries that
// add up, the trace of the line, and the demo without a port.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "short_link.h"
#include "tool_process.h"
#include "zylsim_fixture.h"

namespace {

using nlohmann::json;
using zyltest::RunTool;
using zyltest::ToolResult;
using zyltest::Zylsim;

// One controller, group '0' unit '1', with a parameter for every gate type.
const char *const kPlant = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 2, "value": 123.45, "writable": false},
  {"mnemonic": "PV", "channel": "2", "form": "float", "decimals": 1, "value": 7.5},
  {"mnemonic": "SL", "form": "float", "decimals": 1, "value": 50.0},
  {"mnemonic": "PK", "form": "packed6", "value": -2.5},
  {"mnemonic": "SW", "form": "hex4", "value": "0x00F0"},
  {"mnemonic": "BT", "form": "hex4", "value": "0x00F0"},
  {"mnemonic": "OS", "form": "hex8", "value": "0x12345678"},
  {"mnemonic": "ID", "form": "string", "value": "loop one"},
  {"mnemonic": "BK", "form": "composite", "fields": [
    {"form": "hex4", "value": 1}, {"form": "hex4", "value": 2}, {"form": "hex4", "value": 3}]},
  {"mnemonic": "FB", "form": "composite", "fields": [
    {"form": "float", "decimals": 2, "value": 1.5}, {"form": "float", "decimals": 2, "value": -0.25}]},
  {"mnemonic": "TX", "form": "composite", "fields": [
    {"form": "string", "value": "alpha"}, {"form": "string", "value": "beta"}]}
]}]})";

std::vector<std::string> Command(const Zylsim &sim, std::vector<std::string> args) {
  args.insert(args.begin(), {ZYLPOLL_PATH, "--port", sim.device(), "--timeout", "200"});
  return args;
}

std::vector<json> JsonLines(const std::string &text, const char *kind) {
  std::vector<json> objects;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    json object = json::parse(line);  // every line must be JSON
    if (object.at("kind") == kind) objects.push_back(object);
  }
  return objects;
}

// A CSV table as written by RFC 4180: quoted fields may hold commas and quotes.
std::vector<std::vector<std::string>> CsvRows(const std::string &text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\n') {
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  rows.pop_back();  // after the last newline
  return rows;
}

// What the simulator holds, in the form zylpoll shows it.
json SimValue(Zylsim &sim, const std::string &mnemonic, char channel = 0) {
  return Zylsim::Value(sim.Dump(), '0', '1', mnemonic, channel);
}

json FieldValues(const json &fields) {
  json values = json::array();
  for (const auto &field : fields) values.push_back(field.at("value"));
  return values;
}

// Floats travel as single precision: equal when they are the same float.
bool SameValue(const json &shown, const json &held) {
  if (shown.is_array() && held.is_array()) {
    if (shown.size() != held.size()) return false;
    for (size_t i = 0; i < shown.size(); ++i)
      if (!SameValue(shown[i], held[i])) return false;
    return true;
  }
  if (shown.is_number() && held.is_number())
    return static_cast<float>(shown.get<double>()) == static_cast<float>(held.get<double>());
  return shown == held;
}

struct ReadCase {
  std::vector<std::string> args;
  const char *mnemonic;
  char channel;
  int field;  // -1: the whole value; else one field of a composite
  int bit;    // -1: the whole word; else this bit of it
};

const ReadCase kReads[] = {
    {{"01 PVF"}, "PV", 0, -1, -1},                  // free float
    {{"012PVF"}, "PV", '2', -1, -1},                // with a channel
    {{"01 PKp"}, "PK", 0, -1, -1},                  // packed float
    {{"01 SWX"}, "SW", 0, -1, -1},                  // int16, kept in the cell's upper half
    {{"01 OSY"}, "OS", 0, -1, -1},                  // int32
    {{"01 BTX3"}, "BT", 0, -1, 3},                  // bit gate, clear
    {{"01 BTX4"}, "BT", 0, -1, 4},                  // bit gate, set
    {{"01 IDS"}, "ID", 0, -1, -1},                  // string
    {{"--block", "3", "01 BKX0003"}, "BK", 0, -1, -1},  // hex block
    {{"--block", "2", "01 FBF0002"}, "FB", 0, -1, -1},  // float block
    {{"--block", "2", "01 TXS0002"}, "TX", 0, -1, -1},  // string block
    {{"01 BKX0103"}, "BK", 0, 1, -1},               // one member of a block
};

TEST(ZylpollSim, ReadsEveryGateTypeAsTheSimulatorHoldsIt) {
  Zylsim sim(kPlant);
  for (const ReadCase &read : kReads) {
    SCOPED_TRACE(read.args.back());
    std::vector<std::string> args = {"--json", "--count", "1"};
    args.insert(args.end(), read.args.begin(), read.args.end());
    const ToolResult result = RunTool(Command(sim, args));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto samples = JsonLines(result.out, "sample");
    ASSERT_EQ(samples.size(), 1u) << result.out;
    EXPECT_EQ(samples[0].at("status"), "ok");
    EXPECT_EQ(samples[0].at("op"), "read");
    json held = SimValue(sim, read.mnemonic, read.channel);
    if (held.is_array()) held = FieldValues(held);
    if (read.field >= 0) held = held.at(static_cast<size_t>(read.field));
    if (read.bit >= 0) held = (held.get<uint32_t>() >> read.bit) & 1u;
    EXPECT_TRUE(SameValue(samples[0].at("value"), held)) << samples[0].dump() << " vs " << held.dump();
  }
}

struct WriteCase {
  std::vector<std::string> args;  // gate and options, the value after --write
  const char *value;
  const char *mnemonic;
  json held;             // what the simulator holds afterwards
  const char *readBack;  // what zylpoll then reads, in its CSV
};

TEST(ZylpollSim, WritesEveryGateTypeAndReadsItBack) {
  Zylsim sim(kPlant);
  const WriteCase writes[] = {
      {{"01 SLF"}, "75.5", "SL", 75.5, "75.5"},
      {{"01 PKp"}, "0.1", "PK", 0.1, "0.1"},
      {{"01 SWX"}, "0x1234", "SW", 0x1234, "4660"},
      {{"01 OSY"}, "3405643777", "OS", 3405643777u, "3405643777"},
      {{"01 BTX3"}, "1", "BT", 0x00F8, "1"},    // read-modify-write sets bit 3 ...
      {{"01 BTX4"}, "off", "BT", 0x00E8, "0"},  // ... and clears bit 4, the rest untouched
      {{"01 IDS"}, "new name, too", "ID", "new name, too", "new name, too"},
      {{"--block", "3", "01 BKX0003"}, "4,5,6", "BK", json::array({4, 5, 6}), "4;5;6"},
      {{"01 BKX0103"}, "9", "BK", json::array({4, 9, 6}), "9"},  // a member alone, as its value
      {{"--block", "2", "01 FBF0002"}, "2.5,-1.25", "FB", json::array({2.5, -1.25}), "2.5;-1.25"},
  };
  for (const WriteCase &write : writes) {
    SCOPED_TRACE(write.args.back() + " := " + write.value);
    std::vector<std::string> args = {"--csv", "--write", write.value};
    args.insert(args.end(), write.args.begin(), write.args.end());
    const ToolResult written = RunTool(Command(sim, args));
    ASSERT_EQ(written.exitCode, 0) << written.err;
    const auto rows = CsvRows(written.out);
    ASSERT_EQ(rows.size(), 2u) << written.out;
    EXPECT_EQ(rows[1][4], "write");
    EXPECT_EQ(rows[1][6], "ok");

    json held = SimValue(sim, write.mnemonic);
    if (held.is_array()) held = FieldValues(held);
    EXPECT_TRUE(SameValue(held, write.held)) << held.dump();

    std::vector<std::string> readArgs = {"--csv", "--count", "1"};
    readArgs.insert(readArgs.end(), write.args.begin(), write.args.end());
    const ToolResult read = RunTool(Command(sim, readArgs));
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const auto readRows = CsvRows(read.out);
    ASSERT_EQ(readRows.size(), 2u) << read.out;
    EXPECT_EQ(readRows[1][8], write.readBack);
  }
}

TEST(ZylpollSim, CsvRowsCarryTheSimulatorsValues) {
  Zylsim sim(kPlant);
  const ToolResult result =
      RunTool(Command(sim, {"--csv", "--count", "2", "--interval", "0", "01 PVF", "01 SWX", "01 IDS"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto rows = CsvRows(result.out);
  ASSERT_EQ(rows.size(), 7u) << result.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "round", "gate", "type", "op", "result", "status", "latency_ms",
                                               "value", "reason"}));
  const std::map<std::string, std::string> expected = {
      {"01 PVF", "123.45"}, {"01 SWX", "240"}, {"01 IDS", "loop one"}};
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 10u);
    EXPECT_EQ(rows[i][1], i <= 3 ? "1" : "2");
    EXPECT_EQ(rows[i][5], "0");
    EXPECT_EQ(rows[i][8], expected.at(rows[i][2]));
    EXPECT_GT(std::stod(rows[i][7]), 0.0);
  }
  // The summary goes to standard error, so the table stays clean.
  EXPECT_NE(result.err.find("2 samples, 2 ok, 0 errors, 0.0% loss"), std::string::npos) << result.err;
}

TEST(ZylpollSim, RefusalsExitWithOne) {
  Zylsim sim(kPlant);
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  const Case cases[] = {
      {{"--count", "1", "01 ZZF"}, "illegal parameter mnemonic"},         // the instrument answers EOT
      {{"--write", "1.5", "01 PVF"}, "i.s.o. ACK"},                        // a read-only parameter: NAK
  };
  for (const Case &refused : cases) {
    SCOPED_TRACE(refused.args.back());
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), refused.args.begin(), refused.args.end());
    const ToolResult result = RunTool(Command(sim, args));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto samples = JsonLines(result.out, "sample");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].at("result"), 1);
    EXPECT_EQ(samples[0].at("value"), nullptr);
    EXPECT_NE(samples[0].at("reason").get<std::string>().find(refused.reason), std::string::npos) << samples[0];
    EXPECT_NE(result.err.find("refused"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(SameValue(SimValue(sim, "PV"), 123.45));
}

// A failure reads in plain words at the table; the driver's own message is
// what --verbose shows, and what --json and --csv carry.
TEST(ZylpollSim, FailuresInPlainWordsDriverMessagesOnRequest) {
  Zylsim sim(kPlant);
  struct Case {
    std::string gate;
    int exitCode;
    const char *plain;
    const char *driver;
  };
  const Case cases[] = {
      {"09 PVF", 3, "no valid answer after 4 tries", "DoRead() error receiving data, retry 4 '09 PVF'"},
      {"01 ZZF", 1, "the instrument declined the parameter", "DoRead() illegal parameter mnemonic gate '01 ZZF'"},
  };
  for (const Case &failing : cases) {
    SCOPED_TRACE(failing.gate);
    const ToolResult table = RunTool(Command(sim, {"--timeout", "20", "-1", failing.gate}));
    EXPECT_EQ(table.exitCode, failing.exitCode) << table.err;
    EXPECT_NE(table.out.find(failing.plain), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("ZYLTA>"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(failing.driver), std::string::npos) << table.out;

    const ToolResult verbose = RunTool(Command(sim, {"--verbose", "--timeout", "20", "-1", failing.gate}));
    EXPECT_NE(verbose.err.find(failing.driver), std::string::npos) << verbose.err;
    const ToolResult csv = RunTool(Command(sim, {"--csv", "--timeout", "20", "-1", failing.gate}));
    const auto rows = CsvRows(csv.out);
    ASSERT_EQ(rows.size(), 2u) << csv.out;
    EXPECT_NE(rows[1][9].find(failing.driver), std::string::npos) << rows[1][9];
  }
}

// --quiet keeps one line per gate and round, a "-" where a value failed, so
// that a script can still match the values to the gates.
TEST(ZylpollSim, QuietKeepsOneLinePerGateAndRound) {
  Zylsim sim(kPlant);
  const ToolResult result = RunTool(
      Command(sim, {"--quiet", "--timeout", "20", "--count", "2", "--interval", "0", "01 PVF", "01 ZZF", "09 PVF",
                    "01 SWX"}));
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(result.out, "123.45\n-\n-\n240\n123.45\n-\n-\n240\n");
  EXPECT_NE(result.err.find("zylpoll: '01 ZZF' read: refused: the instrument declined the parameter"),
            std::string::npos)
      << result.err;
}

// The simulator killed during a poll and started again on the same link: the
// samples in between say the device is gone, and the verdict too, not the
// cable hint of a silent instrument; the poll goes on with the new one by
// itself. Under --trace as well, where the driver talks to the relay's
// terminal and the relay to the device, and the trace goes on.
TEST(ZylpollSim, LostDeviceIsReportedGoneAndOpenedAgainWhenBack) {
  std::string comeBack = kPlant;
  comeBack.replace(comeBack.find("123.45"), 6, "67.89");
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "--trace" : "plain");
    zyltest::ShortLink link;
    auto sim = std::make_unique<Zylsim>(kPlant, std::vector<std::string>{"--link", link.path()});
    std::vector<std::string> args = {ZYLPOLL_PATH, "--port", link.path(), "--timeout", "20", "--interval", "100"};
    if (trace) args.push_back("--trace");
    args.push_back("01 PVF");
    zyltest::ToolProcess poll(args);
    ASSERT_TRUE(poll.WaitForOutput(" ok ", std::chrono::seconds(20)));
    // The link goes first, as a device node does: a killed zylsim cannot
    // remove it, and the terminal it names may soon be another program's.
    unlink(link.path().c_str());
    kill(sim->pid(), SIGKILL);
    sim.reset();
    ASSERT_TRUE(poll.WaitForOutput("device gone", std::chrono::seconds(20)));

    sim = std::make_unique<Zylsim>(comeBack, std::vector<std::string>{"--link", link.path()});
    ASSERT_TRUE(poll.WaitForOutput("67.89", std::chrono::seconds(20)));
    poll.Signal(SIGINT);
    const ToolResult result = poll.Finish();
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("zylpoll: port " + link.path() + " is back and open again"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("went away"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("check the cable"), std::string::npos) << result.err;
    if (trace) {
      EXPECT_NE(result.err.find(" rx reply <STX>PV67.89<ETX>"), std::string::npos) << result.err;
    }
  }
}

// A device that comes back at its name before the driver tried it again (a
// program serving the link restarted between two samples) is another device:
// the driver's port still leads to the old one, so the next sample fails, says
// the device is gone and the poll opens the new one by itself.
TEST(ZylpollSim, DeviceBackAtItsNameBeforeTheNextSampleIsOpenedAgain) {
  std::string comeBack = kPlant;
  comeBack.replace(comeBack.find("123.45"), 6, "67.89");
  zyltest::ShortLink link;
  auto sim = std::make_unique<Zylsim>(kPlant, std::vector<std::string>{"--link", link.path()});
  zyltest::ToolProcess poll({ZYLPOLL_PATH, "--port", link.path(), "--timeout", "20", "--interval", "4000", "01 PVF"});
  ASSERT_TRUE(poll.WaitForOutput(" ok ", std::chrono::seconds(20)));
  // Within the pause before the next sample: the link names a new terminal.
  unlink(link.path().c_str());
  kill(sim->pid(), SIGKILL);
  sim.reset();
  sim = std::make_unique<Zylsim>(comeBack, std::vector<std::string>{"--link", link.path()});
  ASSERT_TRUE(poll.WaitForOutput("67.89", std::chrono::seconds(30)));
  poll.Signal(SIGINT);
  const ToolResult result = poll.Finish();
  EXPECT_NE(result.err.find("zylpoll: port " + link.path() + " is back and open again"), std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("device gone"), std::string::npos) << result.out;
}

// A long poll that crosses midnight shows the new date before the first row
// of the new day. The time zone is set so that midnight comes one to two
// seconds after the start (the clock's second may be nearly over when it is
// read), and the rows run on for two seconds after that.
TEST(ZylpollSim, RowsShowTheDateWhenAPollCrossesMidnight) {
  Zylsim sim(kPlant);
  const long utcSecondOfDay = static_cast<long>(std::time(nullptr) % 86400);
  const long offset = ((86400 - 2) - utcSecondOfDay + 86400) % 86400;  // local 23:59:58 now
  char zone[32];
  std::snprintf(zone, sizeof zone, "ZYL-%02ld:%02ld:%02ld", offset / 3600, offset / 60 % 60, offset % 60);
  std::vector<std::string> args = {"/usr/bin/env", "TZ=" + std::string(zone)};
  for (const auto &arg : Command(sim, {"--count", "8", "--interval", "500", "01 PVF"})) args.push_back(arg);
  const ToolResult result = RunTool(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::smatch started, next;
  ASSERT_TRUE(std::regex_search(result.out, started, std::regex(R"(started (\d{4}-\d\d-\d\d);)"))) << result.out;
  ASSERT_TRUE(std::regex_search(result.out, next, std::regex(R"(\n-- (\d{4}-\d\d-\d\d)\n00:00:0)"))) << result.out;
  EXPECT_NE(started[1], next[1]);
  EXPECT_NE(result.out.find("\n23:59:5"), std::string::npos) << result.out;
}

// With faults on the line, every gate's summary adds up: successes and errors
// make the samples, the errors are counted by result, the loss follows.
TEST(ZylpollSim, SummaryFiguresAddUp) {
  Zylsim sim(kPlant, {"--fault", "silence=0.6", "--fault", "eot=0.1", "--seed", "11"});
  const ToolResult result = RunTool(
      Command(sim, {"--json", "--timeout", "20", "--count", "8", "--interval", "0", "01 PVF", "01 SWX"}));
  const auto samples = JsonLines(result.out, "sample");
  const auto summaries = JsonLines(result.out, "summary");
  ASSERT_EQ(samples.size(), 16u);
  ASSERT_EQ(summaries.size(), 2u);
  uint64_t failures = 0;
  for (const auto &summary : summaries) {
    SCOPED_TRACE(summary.dump());
    uint64_t errors = 0;
    for (const auto &[code, count] : summary.at("errors").items()) errors += count.get<uint64_t>();
    EXPECT_EQ(summary.at("samples"), 8);
    EXPECT_EQ(summary.at("successes").get<uint64_t>() + errors, 8u);
    EXPECT_NEAR(summary.at("loss_percent").get<double>(), 100.0 * static_cast<double>(errors) / 8, 0.01);
    size_t okSamples = 0;
    for (const auto &sample : samples)
      if (sample.at("gate") == summary.at("gate") && sample.at("result") == 0) ++okSamples;
    EXPECT_EQ(summary.at("successes"), okSamples);
    const auto &latency = summary.at("latency_ms");
    EXPECT_LE(latency.at("min").get<double>(), latency.at("median").get<double>());
    EXPECT_LE(latency.at("median").get<double>(), latency.at("max").get<double>());
    failures += errors;
  }
  EXPECT_GT(failures, 0u) << "the faults should show";
  EXPECT_EQ(result.exitCode, summaries[0].at("errors").contains("2") || summaries[1].at("errors").contains("2") ? 3 : 1);
}

TEST(ZylpollSim, TraceShowsTheLineDecoded) {
  Zylsim sim(kPlant);
  const ToolResult read = RunTool(Command(sim, {"--trace", "--count", "1", "01 PVF"}));
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_NE(read.err.find(" tx poll  <EOT>0011PV<ENQ>  [04 30 30 31 31 50 56 05]  (group 0 unit 1, parameter PV)"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find(" rx reply <STX>PV123.45<ETX>{1A}  [02 50 56 31 32 33 2E 34 35 03 1A]  (bcc ok)"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find(" tx close <EOT>  [04]"), std::string::npos) << read.err;

  const ToolResult write = RunTool(Command(sim, {"--trace", "--write", "210", "01 OSY"}));
  ASSERT_EQ(write.exitCode, 0) << write.err;
  // The write example of the protocol, byte for byte, answered by ACK.
  EXPECT_NE(write.err.find("04 30 30 31 31 02 4F 53 3E 30 30 30 30 30 30 44 32 03"), std::string::npos) << write.err;
  EXPECT_NE(write.err.find(" tx write <EOT>0011<STX>OS>000000D2<ETX>"), std::string::npos) << write.err;
  EXPECT_NE(write.err.find(" rx ack   <ACK>  [06]"), std::string::npos) << write.err;

  const ToolResult refused = RunTool(Command(sim, {"--trace", "--write", "1", "01 PVF"}));
  EXPECT_NE(refused.err.find(" rx nak   <NAK>  [15]"), std::string::npos) << refused.err;
}

// The frames of one exchange in a trace, "kind <frame>  [hex]" each, with the
// direction as the instrument sees it.
std::vector<std::string> TracedFrames(const std::string &trace, bool hostSide) {
  static const std::regex kFrame(R"(^\d\d:\d\d:\d\d\.\d{6} (rx|tx) (\w+) +(.*  \[[0-9A-F ]*\]))");
  std::vector<std::string> frames;
  std::istringstream lines(trace);
  std::smatch parts;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, parts, kFrame)) continue;
    const bool received = parts[1] == "rx";
    frames.push_back(std::string(received != hostSide ? "rx " : "tx ") + parts[2].str() + " " + parts[3].str());
  }
  return frames;
}

// One notation in both tools: what zylpoll's trace shows going out is what
// zylsim's shows coming in, character for character, and the other way round.
TEST(ZylpollSim, BothToolsTraceAFrameAlike) {
  Zylsim sim(kPlant, {"--max-block", "6", "--trace"});
  const ToolResult read = RunTool(Command(sim, {"--trace", "--count", "1", "01 PVF", "01 BKX0103"}));
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const ToolResult write = RunTool(Command(sim, {"--trace", "--write", "210", "01 OSY"}));
  ASSERT_EQ(write.exitCode, 0) << write.err;
  sim.Stop();
  std::vector<std::string> polled = TracedFrames(read.err + write.err, true);
  const std::vector<std::string> served = TracedFrames(sim.Stderr(), false);
  ASSERT_GE(polled.size(), 8u) << read.err << write.err;
  EXPECT_EQ(polled, served) << read.err << write.err << sim.Stderr();
  EXPECT_NE(std::find(served.begin(), served.end(),
                      "rx write <EOT>0011<STX>OS>000000D2<ETX>{57}  "
                      "[04 30 30 31 31 02 4F 53 3E 30 30 30 30 30 30 44 32 03 57]"),
            served.end());
}

// zylsim takes the line settings in every spelling zylpoll takes, and zylpoll
// polls it with them.
TEST(ZylpollSim, BothToolsTakeTheSameLineSpellings) {
  const std::vector<std::vector<std::string>> spellings = {
      {"--line", "9600-7E1"}, {"--line", "19200-8n2"}, {"--line", "4800-7O1"},
      {"--parity", "none"},   {"--parity", "E"},       {"--parity", "odd"},  {"--parity", "n"},
  };
  for (const auto &spelling : spellings) {
    SCOPED_TRACE(spelling[0] + " " + spelling[1]);
    Zylsim sim(kPlant, spelling);
    std::vector<std::string> args = spelling;
    args.insert(args.end(), {"-1", "--quiet", "01 PVF"});
    const ToolResult result = RunTool(Command(sim, args));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "123.45\n");
  }
}

// Replies in several blocks with headers, and block checks that do not match.
TEST(ZylpollSim, TraceDecodesBlocksAndBadChecks) {
  struct Case {
    std::vector<std::string> simOptions;
    std::vector<const char *> shown;
  };
  const Case cases[] = {
      {{"--max-block", "4"},
       {" rx reply <SOH>1<STX>PV12<ETB>{21}<SOH>2<STX>3.45<ETX>{", "(2 blocks, bcc ok)"}},
      {{"--fault", "bcc=1", "--seed", "3"}, {" rx reply <STX>PV123.45<ETX>", "(BAD BCC, expected {1A})"}},
  };
  for (const Case &line : cases) {
    SCOPED_TRACE(line.simOptions[0]);
    Zylsim sim(kPlant, line.simOptions);
    const ToolResult result = RunTool(Command(sim, {"--trace", "--timeout", "50", "--count", "1", "01 PVF"}));
    for (const char *text : line.shown) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
  }
}

// The conventions every tool keeps: -V and --version, and errors that begin
// with the tool's name.
TEST(ToolConventions, VersionAndErrorsCarryTheToolsName) {
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"zylpoll", ZYLPOLL_PATH}, {"zylsim", ZYLSIM_PATH}, {"zylsoak", ZYLSOAK_PATH}};
  for (const auto &[name, path] : tools) {
    SCOPED_TRACE(name);
    for (const char *flag : {"-V", "--version"}) {
      const ToolResult version = RunTool({path, flag});
      EXPECT_EQ(version.exitCode, 0) << version.err;
      EXPECT_EQ(version.out.rfind(name + " " + ZYL_VERSION + "\n", 0), 0u) << version.out;
    }
    const ToolResult wrong = RunTool({path, "--frobnicate"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err.rfind(name + ": ", 0), 0u) << wrong.err;
  }
}

TEST(ZylpollSim, DemoRunsWithoutAPort) {
  const ToolResult result = RunTool({ZYLPOLL_PATH, "--sim", ZYLSIM_PATH, "--count", "2", "--interval", "0"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("built-in simulator"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("write"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("01 PVF"), std::string::npos) << result.out;
}

}  // namespace
