// The gateway's parts that decide something on their own: which gate a line
// polls next and when a station is backed off, which readings become history,
// what a write may carry, and what the configuration reader refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "back_off.h"
#include "config.h"
#include "history_filter.h"
#include "live_state.h"
#include "schedule.h"
#include "gate_values.h"

namespace zylgate {
namespace {

using namespace std::chrono_literals;

// A fixed instant one hour past TimePoint's epoch; every schedule and simulation here starts at
// it, so due times can be written as kStart plus an offset.
const TimePoint kStart = TimePoint(std::chrono::hours(1));

// Runs the schedule as a line's thread would, for `span`, with each poll
// taking `cost`; returns the number of polls of each gate. `silent` stations
// never answer.
std::vector<int> Simulate(LineSchedule *schedule, size_t gates, Duration span, Duration cost,
                          const std::string &silent = "") {
  // Counts are indexed by gate number, so `gates` must equal the number of gates the schedule was
  // built with.
  std::vector<int> polls(gates, 0);
  TimePoint now = kStart;
  // The clock moves only by a poll's cost or by jumping to the reported wake time, so the loop
  // needs each wake to be later than the current time.
  while (now < kStart + span) {
    TimePoint wake;
    auto gate = schedule->Next(now, &wake);
    if (!gate) {
      now = wake;
      continue;
    }
    ++polls[*gate];
    now += cost;
    // Done gets the time after the poll's cost; the poll fails exactly when the gate's station
    // equals `silent`.
    schedule->Done(*gate, schedule->StationOf(*gate) != silent, now);
  }
  return polls;
}

// Each Next hands out the current step and doubles it: 1, 2, 4, 8, then 16 is cut to the 10 s cap,
// and it stays there.
TEST(BackOff, DoublesFromTheFirstWaitUpToItsCapAndStartsOverAfterAReset) {
  BackOff backOff(1s, 10s);
  EXPECT_FALSE(backOff.Active());
  EXPECT_EQ(backOff.Text("trying again"), "trying again in 1 s, then less often, up to every 10 s");
  std::vector<Duration> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backOff.Next());
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 10s, 10s}));
  EXPECT_EQ(backOff.Step(), Duration(10s));
  backOff.Reset();
  EXPECT_FALSE(backOff.Active());
  EXPECT_EQ(backOff.Next(), Duration(1s));
  backOff.Next();
  // After Reset, the two Next calls gave 1 s and 2 s; Text reports the step last handed out, 2 s,
  // not the 4 s that would follow.
  EXPECT_EQ(backOff.Text("probing it"), "probing it in 2 s, then less often, up to every 10 s");
}

// With a spread of 0.2 each wait lies within 80 to 120 % of the step while Step keeps the unspread
// value; for the 20 s step the wait is between 16 and 24 s.
TEST(BackOff, AJitteredWaitStaysNearTheStepAndTheLogShowsTheStep) {
  BackOff backOff(10s, 40s, 0.2);
  for (Duration step : {10s, 20s, 40s, 40s}) {
    const Duration wait = backOff.Next();
    EXPECT_EQ(backOff.Step(), step);
    EXPECT_GE(wait, step * 8 / 10);
    EXPECT_LE(wait, step * 12 / 10);
  }
  EXPECT_EQ(backOff.Text("trying again"), "trying again in 40 s, then less often, up to every 40 s");
  // Spread, not one fixed factor: the plant's gateways must not come back in step.
  std::set<Duration::rep> seen;
  // Draws are compared as raw tick counts, so two waits that differ by a single tick count as
  // distinct.
  for (int i = 0; i < 20; ++i) seen.insert(backOff.Next().count());
  EXPECT_GT(seen.size(), 1u);
}

TEST(LineSchedule, PollsEachGateAtItsIntervalAndNeverIdlesWhileOneIsDue) {
  // Two gates on station 01 and one on 02. Over 10 s, polls of 10 ms keep the line busy only about
  // 1.5 s, so each gate gets span divided by its interval: 100, 10 and 40, give or take one at the
  // edges.
  LineSchedule schedule({{"01", 100ms}, {"01", 1000ms}, {"02", 250ms}}, kStart);
  const auto polls = Simulate(&schedule, 3, 10s, 10ms);
  EXPECT_NEAR(polls[0], 100, 1);
  EXPECT_NEAR(polls[1], 10, 1);
  EXPECT_NEAR(polls[2], 40, 1);
}

TEST(LineSchedule, MostOverdueGoesFirstAndAnOverloadedLineSharesAlike) {
  // Four gates every 10 ms, each poll 20 ms: the line can carry an eighth.
  LineSchedule schedule({{"01", 10ms}, {"01", 10ms}, {"02", 10ms}, {"02", 10ms}}, kStart);
  // In 8 s a 20 ms poll fits 400 times; shared equally among four always-due gates that is 100
  // each.
  const auto polls = Simulate(&schedule, 4, 8s, 20ms);
  for (int count : polls) EXPECT_NEAR(count, 100, 1);

  LineSchedule order({{"01", 1s}, {"01", 1s}}, kStart);
  order.Done(0, true, kStart + 1ms);  // gate 0 due again at kStart + 1 s, gate 1 since kStart
  TimePoint wake;
  // At kStart + 2 s, gate 0 is 1 s overdue and gate 1 is 2 s overdue, so gate 1 is chosen.
  EXPECT_EQ(order.Next(kStart + 2s, &wake), std::optional<size_t>(1));
}

TEST(LineSchedule, ASilentStationIsBackedOffAndTheOthersKeepTheirRates) {
  // Station 09 is dead: each of its polls costs a full time-out cycle.
  LineSchedule schedule({{"01", 200ms}, {"01", 200ms}, {"09", 200ms}}, kStart);
  std::vector<int> polls(3, 0);
  std::vector<StationEvent> events;
  TimePoint now = kStart;
  // A poll of the dead station advances the clock by 1 s and any other by 20 ms; only Done results
  // other than None are collected.
  while (now < kStart + 120s) {
    TimePoint wake;
    auto gate = schedule.Next(now, &wake);
    if (!gate) {
      now = wake;
      continue;
    }
    ++polls[*gate];
    const bool dead = schedule.StationOf(*gate) == "09";
    now += dead ? 1s : 20ms;
    const StationEvent event = schedule.Done(*gate, !dead, now);
    if (event != StationEvent::None) events.push_back(event);
  }
  // Exactly one BackedOff over 120 s: the failed probes that follow raise no further event.
  EXPECT_EQ(events, std::vector<StationEvent>{StationEvent::BackedOff});
  EXPECT_TRUE(schedule.BackedOff("09"));
  EXPECT_FALSE(schedule.BackedOff("01"));
  EXPECT_EQ(schedule.BackOffOf("09"), Duration(LineSchedule::kMaxBackOff));
  // 3 polls to back off, then probes after 2, 4, 8, 16, 32, 60 s (and their seconds).
  EXPECT_LE(polls[2], 3 + 6);
  // 600 is 120 s over a 200 ms interval; each live gate must reach at least 540 despite the dead
  // station's one-second polls.
  EXPECT_GE(polls[0], 600 * 90 / 100);
  EXPECT_GE(polls[1], 600 * 90 / 100);
}

TEST(LineSchedule, ARecoveredStationReturnsAtOnceWithAllItsGatesDue) {
  LineSchedule schedule({{"05", 1s}, {"05", 1s}, {"06", 60s}}, kStart);
  TimePoint now = kStart;
  // Only gate 0 of station 05 fails, once a second, as often as it takes to back the station off.
  for (int i = 0; i < LineSchedule::kFailuresToBackOff; ++i) schedule.Done(0, false, now += 1s);
  ASSERT_TRUE(schedule.BackedOff("05"));
  // Station 06 has not failed, so not every station is backed off.
  EXPECT_FALSE(schedule.AllBackedOff());
  schedule.Done(2, true, now);
  // Nothing of 05 until its probe is due.
  TimePoint wake;
  // Nothing is due now; the wake time is the station's first probe.
  EXPECT_FALSE(schedule.Next(now, &wake));
  EXPECT_EQ(wake, now + LineSchedule::kFirstBackOff);
  // Gate 1 never failed itself yet carries the probe time, because back-off is kept per station,
  // not per gate.
  EXPECT_EQ(schedule.ProbeDue(1), wake);
  EXPECT_EQ(schedule.ProbeDue(2), std::nullopt) << "06 is polled at its rate";
  TimePoint readsWake;
  // With probes left out, the only thing ahead is 06's next read. The test expects it at kStart +
  // 60 s, counted from its previous due time rather than from the time Done was called.
  EXPECT_FALSE(schedule.Next(wake, &readsWake, false)) << "without the probe, nothing due before 06's gate";
  EXPECT_EQ(readsWake, kStart + 60s);
  auto probe = schedule.Next(wake, &wake);
  ASSERT_TRUE(probe);
  EXPECT_EQ(schedule.StationOf(*probe), "05");
  now = wake + 100ms;
  // A successful probe reports Recovered.
  EXPECT_EQ(schedule.Done(*probe, true, now), StationEvent::Recovered);
  // Both its gates due at once, 06 not yet. Bounded: a station whose back-off
  // is never reset would offer its probe for ever.
  std::vector<size_t> next;
  for (int turn = 0; turn < 10; ++turn) {
    auto gate = schedule.Next(now, &wake);
    if (!gate) break;
    next.push_back(*gate);
    schedule.Done(*gate, true, now);
  }
  // Gates 0 and 1 come due together right after recovery; 06 stays out until kStart + 60 s, so the
  // loop stops after two.
  EXPECT_EQ(next, (std::vector<size_t>{0, 1}));
}

TEST(LineSchedule, EveryStationBackedOffIsWhatALostPortLooksLike) {
  LineSchedule schedule({{"01", 100ms}, {"02", 100ms}}, kStart);
  // Only 01 is silent, and 02 keeps answering, so not every station is backed off.
  Simulate(&schedule, 2, 10s, 50ms, "01");
  EXPECT_FALSE(schedule.AllBackedOff());
  LineSchedule dead({{"01", 100ms}, {"02", 100ms}}, kStart);
  TimePoint now = kStart;
  // The failures alternate between gates 0 and 1, three per station, which the test expects to
  // back both stations off.
  for (int i = 0; i < 6; ++i) dead.Done(static_cast<size_t>(i % 2), false, now += 100ms);
  EXPECT_TRUE(dead.AllBackedOff());
  // Reopened: every probe due now.
  dead.AllDue(now);
  TimePoint wake;
  EXPECT_TRUE(dead.Next(now, &wake));
}

TEST(HistoryFilter, KeepsFirstResultChangesMovesBeyondTheDeadbandAndHeartbeats) {
  // Deadband 0.5 and heartbeat 10 s.
  HistoryFilter filter(0.5, 10s);
  struct Step {
    nlohmann::json value;
    int32_t result;
    int64_t timeMs;
    bool kept;
  };
  // Moves are measured from the last kept value, not the last seen one: 20.4 and 20.5 leave the
  // reference at 20.0, and 20.6 is then 0.6 beyond it. The heartbeat counts from the last kept
  // time, 6000: 15999 is short of 10 s and 16000 reaches it. A time before the last kept 17000 is
  // kept.
  const Step steps[] = {
      {20.0, 0, 0, true},        // first
      {20.4, 0, 1000, false},    // within the deadband
      {20.5, 0, 2000, false},    // on it: not beyond
      {20.6, 0, 3000, true},     // beyond the last kept value (20.0)
      {nullptr, 2, 4000, true},  // result changed
      {nullptr, 2, 5000, false},
      {20.6, 0, 6000, true},     // back, same value: result changed
      {20.6, 0, 15999, false},
      {20.6, 0, 16000, true},    // heartbeat
      {"text", 0, 17000, true},  // any change of a text
      {"text", 0, 18000, false},
      {"text", 0, 16500, true},  // the clock was set back
  };
  // The steps share one filter, so each expected result depends on what earlier steps kept;
  // reordering the table changes the answers.
  for (const auto &step : steps)
    EXPECT_EQ(filter.Keep(step.value, step.result, step.timeMs), step.kept) << step.value << " at " << step.timeMs;

  // Arrays are judged element by element: 2 to 2.5 stays within 1.0, but 3 to 4.5 moves 1.5 from
  // the kept {1, 2, 3}.
  HistoryFilter block(1.0, 60s);
  EXPECT_TRUE(block.Keep(nlohmann::json{1, 2, 3}, 0, 0));
  EXPECT_FALSE(block.Keep(nlohmann::json{1, 2.5, 3}, 0, 1));
  EXPECT_TRUE(block.Keep(nlohmann::json{1, 2, 4.5}, 0, 2));
}

TEST(LiveState, AValueTurnsStaleWhenItsLineIsDownOrItsNewestGoodReadIsTooOld) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char *what;
    int32_t result;
    std::chrono::milliseconds age;
    bool lineUp;
    const char *quality;
  };
  // With staleAfter at 1000 ms, 990 ms is within the bound and 1100 ms past it. A failed read
  // keeps its own quality while the line is up, but turns stale when the line is down. A gate
  // never read stays unknown either way.
  const Case cases[] = {
      {"fresh good read", 0, 100ms, true, "good"},
      {"good read just within the bound", 0, 990ms, true, "good"},
      {"good read past the bound", 0, 1100ms, true, "stale"},
      {"fresh good read on a line that is down", 0, 0ms, false, "stale"},
      {"failed read past the bound: already not good", 2, 5000ms, true, "no_answer"},
      {"failed read on a line that is down", 2, 0ms, false, "stale"},
      {"never read", -1, 5000ms, false, "unknown"},
  };
  for (const Case &c : cases) {
    LiveState state;
    LineSnapshot line;
    line.up = c.lineUp;
    state.AddLine(line);
    GateSnapshot gate;
    gate.name = "g";
    gate.staleAfter = 1000ms;
    gate.result = c.result;
    gate.quality = QualityOf(c.result);
    gate.lastPoll = SystemClock::now();
    // Age is measured on the steady clock from polledAt; lastPoll is only set to a wall-clock
    // time.
    gate.polledAt = now - c.age;
    state.AddGate(gate);
    EXPECT_EQ(state.Gates()[0].quality, c.quality) << c.what;
    EXPECT_EQ(state.Gate("g")->quality, c.quality) << c.what;
    // A gate turned stale is handed out once, until a read clears the mark.
    std::vector<std::string> turned;
    const auto take = [&](const GateSnapshot &snapshot) { turned.push_back(snapshot.quality); };
    state.TakeNewlyStale(std::chrono::steady_clock::now(), take);
    state.TakeNewlyStale(std::chrono::steady_clock::now(), take);
    const std::vector<std::string> once = {"stale"};
    // Only cases whose quality is stale are handed out, exactly once; no_answer and unknown never
    // are.
    EXPECT_EQ(turned, std::string(c.quality) == "stale" ? once : std::vector<std::string>{}) << c.what;
  }
}

// Concatenates `text` `times` times; zero gives an empty string.
std::string Repeated(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(InstrumentText, EveryByteIsTheCharacterOfItsNumberAndComesBackExactly) {
  std::string all;
  // Starts at 1, so the zero byte is not part of the round trip.
  for (int byte = 1; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::string text = TextOfBytes(all);
  // The 127 bytes below 0x80 stay one byte each, and the 128 above take two in UTF-8: 127 + 256 =
  // 383.
  EXPECT_EQ(text.size(), 127u + 2 * 128u);
  EXPECT_FALSE(nlohmann::json(text).dump().empty());  // strict UTF-8: throws on a stray byte
  std::string bytes;
  ASSERT_TRUE(BytesOfText(text, &bytes));
  EXPECT_EQ(bytes, all);
  EXPECT_EQ(TextOfBytes("caf\xe9 \xb0" "C"), "caf\u00e9 \u00b0" "C");

  // No byte stands for these: above U+00FF, or not UTF-8 at all.
  for (const std::string &bad : {std::string("\u20ac"), std::string("\U0001F600"), std::string("caf\xe9"),
                                 std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80")})
    EXPECT_FALSE(BytesOfText(bad, &bytes)) << nlohmann::json(bad).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(InstrumentText, AStoredTextIsUtf8AsNowOrTheBytesAnOlderGatewayKept) {
  // Valid UTF-8 comes back unchanged; bytes that are not UTF-8 are read one character per byte.
  EXPECT_EQ(StoredText("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(StoredText("caf\xe9 \xb0" "C"), "caf\u00e9 \u00b0" "C");
  EXPECT_EQ(StoredText("Furnace 1"), "Furnace 1");
}

TEST(CheckWriteValue, TakesWhatFitsTheGateAndRefusesTheRest) {
  using nlohmann::json;
  struct Case {
    GateKind kind;
    uint32_t block;
    json value;
    bool ok;
  };
  // Int16 and Int32 take the union of the signed and unsigned ranges: -32768 through 65535 for
  // Int16, with -2147483649 one below the Int32 minimum. 1e39 exceeds a float's largest finite
  // value. Strings are measured in line bytes, so 80 copies of U+00E9 fit although UTF-8 needs 160
  // bytes for them. A block of 3 needs an array of exactly three elements, each in range.
  const Case cases[] = {
      {GateKind::Float, 0, 12.5, true},          {GateKind::Float, 0, -3, true},
      {GateKind::Float, 0, "12.5", false},       {GateKind::Float, 0, 1e39, false},
      {GateKind::Float, 0, nullptr, false},      {GateKind::Int16, 0, 65535, true},
      {GateKind::Int16, 0, -32768, true},        {GateKind::Int16, 0, 65536, false},
      {GateKind::Int16, 0, 1.5, false},          {GateKind::Int32, 0, 4294967295u, true},
      {GateKind::Int32, 0, -2147483649LL, false}, {GateKind::Digital, 0, true, true},
      {GateKind::Digital, 0, 1, true},           {GateKind::Digital, 0, 2, false},
      {GateKind::String, 0, "Furnace 2", true},  {GateKind::String, 0, std::string(81, 'x'), false},
      {GateKind::String, 0, "line\nfeed", false}, {GateKind::String, 0, 5, false},
      // Characters up to U+00FF are one byte each on the line; 80 of them fit, as bytes.
      {GateKind::String, 0, "K\u00f6ln \u00b15 \u00b5m", true}, {GateKind::String, 0, "5 \u20ac", false},
      {GateKind::String, 0, Repeated("\u00e9", 80), true},  {GateKind::String, 0, Repeated("\u00e9", 81), false},
      {GateKind::String, 0, "\u0080\u009f", true},         {GateKind::String, 0, "caf\xe9", false},
      {GateKind::Int16, 3, json{1, 2, 3}, true}, {GateKind::Int16, 3, json{1, 2}, false},
      {GateKind::Int16, 3, json{1, 2, 70000}, false}, {GateKind::Int16, 3, 1, false},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_EQ(CheckWriteValue(c.kind, c.block, c.value, &error), c.ok) << KindName(c.kind) << " " << c.value.dump();
    // An error text must be set exactly when the value is refused.
    EXPECT_EQ(error.empty(), c.ok) << c.value.dump();
  }
}

// The file path is made unique per process inside the test temp folder, and TearDown removes the
// file.
class ConfigFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  std::vector<std::string> Errors(const std::string &text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // LoadConfig reads it.
    std::ofstream(path_) << text;
    std::vector<std::string> errors;
    EXPECT_FALSE(LoadConfig(path_, &errors)) << text;
    return errors;
  }
  std::string path_ = ::testing::TempDir() + "zylgate_config_" + std::to_string(getpid()) + ".toml";
};

// The smallest accepted line: name and port, plus one gate with name and address. The leading
// newline lets it follow other text.
constexpr const char *kGoodLine = R"(
[[line]]
name = "l1"
port = "/tmp/zg-none"
[[line.gate]]
name = "pv"
address = "01 PVF"
)";

TEST_F(ConfigFile, ReadsDefaultsAndResolvesPathsFromTheFilesFolder) {
  std::ofstream(path_) << "[gateway]\nlisten = \"127.0.0.1:0\"\ndatabase = \"h.db\"\n" << kGoodLine;
  std::vector<std::string> errors;
  auto config = LoadConfig(path_, &errors);
  ASSERT_TRUE(config) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(config->listenPort, 0);
  // The relative database name is resolved against the config file's folder, here the test temp
  // folder.
  EXPECT_EQ(config->database, ::testing::TempDir() + "h.db");
  ASSERT_EQ(config->lines.size(), 1u);
  // The defaults the reader fills in: settings 9600-7E1, a 1000 ms interval, and not writable.
  EXPECT_EQ(config->lines[0].settings, "9600-7E1");
  EXPECT_EQ(config->lines[0].gates[0].interval, 1000ms);
  EXPECT_FALSE(config->lines[0].gates[0].writable);
}

TEST_F(ConfigFile, EveryErrorNamesFileLineAndColumnAndWhatIsExpected) {
  struct Case {
    std::string text;
    std::string where;  // ":line:column: "
    std::string says;
  };
  const std::string gate = "[[line.gate]]\nname = \"pv\"\naddress = \"01 PVF\"\n";
  const Case cases[] = {
      {"[[line]]\nname = \"l1\"\nport = \"x\"\n" + gate + "interval_ms = 5\n", ":7:15: ", "interval_ms must be"},
      {"[[line]]\nname = \"l1\"\nport = \"x\"\n" + gate + "intervall_ms = 100\n", ":7:16: ", "unknown key 'intervall_ms'"},
      {"[[line]]\nname = \"l1\"\nport = \"x\"\ntimeout_ms = 105\n" + gate, ":4:14: ", "multiple of 10"},
      {"[[line]]\nname = \"l1\"\nport = \"x\"\nsilent_station_writes = \"queue\"\n" + gate, ":4:25: ",
       "must be \"refuse\" or \"try\""},
      {"[gateway]\nlisten = \"localhost\"\n" + std::string(kGoodLine), ":2:10: ", "HOST:PORT"},
      {"[gateway]\nwrites = \"yes\"\n" + std::string(kGoodLine), ":2:10: ", "true or false"},
      {"[[line]]\nname = \"l1\"\nport = \"x\"\n" + gate + "deadband = -1\n", ":7:12: ", "0 or more"},
      {"[[line]]\nname = \"l 1\"\nport = \"x\"\n" + gate, ":2:8: ", "may hold only"},
      {"[[line]]\nname = \"l1\"\nport = \"x\"\n[[line.gate]]\nname = \"pv\"\n", ":4:1: ", "missing address"},
      {"[[line]]\nname = \"l1\"\n", ":1:1: ", "missing port"},
      {"[gateway]\nname = \"g\"\n", ":1:1: ", "no [[line]]"},
      {"[gateway\n", ":1:9: ", ""},
      {std::string(kGoodLine) + gate, ":", "name 'pv' is already used at"},
      {std::string(kGoodLine) + "[[line]]\nname = \"l2\"\nport = \"/tmp/zg-none\"\n" +
           "[[line.gate]]\nname = \"sp\"\naddress = \"01 SLF\"\n",
       ":", "port '/tmp/zg-none' is already used by the line at"},
  };
  for (const auto &c : cases) {
    const auto errors = Errors(c.text);
    ASSERT_FALSE(errors.empty()) << c.text;
    bool found = false;
    for (const auto &error : errors)
      found = found || (error.rfind(path_ + c.where, 0) == 0 && error.find(c.says) != std::string::npos);
    EXPECT_TRUE(found) << "expected " << c.where << " ... " << c.says << " in: " << errors[0] << "\nfor:\n" << c.text;
  }
}

}  // namespace
}  // namespace zylgate
