// A line's thread against a scripted link: what it runs next and how it
// answers, with the driver out of the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line_worker.h"
#include "test_clock.h"

namespace zylgate {
namespace {

using namespace std::chrono_literals;

// Records every operation; a read can be held until released, and the
// port, the stations or single gates can be made to fail. On a test clock,
// each operation is logged at its start and a read takes its time on it.
class ScriptedLink : public LineLink {
 public:
  bool Open(std::string *error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Log("open");
    if (!portWorks_) *error = "no such device";
    return portWorks_;
  }
  Outcome Read(size_t gate) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Log("read " + std::to_string(gate));
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    const bool answers = answers_ && !silentGates_.count(gate);
    if (clock_) clock_->Advance(answers ? answerTime_ : timeOut_);
    Outcome outcome;
    outcome.result = answers ? 0 : 2;
    if (answers) outcome.value = 1.5;
    return outcome;
  }
  void Timed(TestClock *clock, Duration answerTime, Duration timeOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock;
    answerTime_ = answerTime;
    timeOut_ = timeOut;
  }
  void SilenceGate(size_t gate, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent) silentGates_.insert(gate);
    else silentGates_.erase(gate);
  }
  // The test clock's seconds at which each operation beginning with `op` began.
  std::vector<double> Starts(const std::string &op) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> starts;
    for (size_t i = 0; i < log_.size(); ++i)
      if (log_[i].rfind(op, 0) == 0) starts.push_back(clock_->Offset(times_[i]));
    return starts;
  }
  Outcome Write(size_t gate, const nlohmann::json &value) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Log("write " + std::to_string(gate) + " " + value.dump());
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holdWrites_; });
    const bool answers = answers_ && !silentGates_.count(gate);
    // What a write costs on a real line, so that due reads pile up behind it;
    // on a test clock, an unanswered one takes the time-out of a read.
    if (clock_) clock_->Advance(answers ? Duration(writeCost_) : timeOut_);
    else changed_.wait_for(lock, writeCost_, [] { return false; });
    Outcome outcome;
    outcome.result = answers ? 0 : 2;
    if (!writesTaken_) {
      outcome.result = 1;
      outcome.messages = {"ZYLTA> DoWrite() received 0x15 i.s.o. ACK, retry 4 '01 PVF'"};
      outcome.reason = "DoWrite() received 0x15 i.s.o. ACK, retry 4 '01 PVF'";
      outcome.plain = "the instrument declined the write";
    }
    return outcome;
  }
  void RefuseWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    writesTaken_ = false;
  }

  void Set(bool portWorks, bool answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    portWorks_ = portWorks;
    answers_ = answers;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  void HoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWrites_ = hold;
    changed_.notify_all();
  }
  void CostWrites(std::chrono::milliseconds cost) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeCost_ = cost;
  }
  // Waits until a read (or what `op` names) is being held.
  void WaitHeld(const std::string &op = "read") {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return !log_.empty() && log_.back().rfind(op, 0) == 0; }));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void Log(std::string op) {
    log_.push_back(std::move(op));
    times_.push_back(clock_ ? clock_->Now() : TimePoint{});
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<TimePoint> times_;
  bool portWorks_ = true, answers_ = true, hold_ = false, holdWrites_ = false, writesTaken_ = true;
  std::chrono::milliseconds writeCost_{0};
  std::set<size_t> silentGates_;
  TestClock *clock_ = nullptr;
  Duration answerTime_{0}, timeOut_{0};
};

// The samples a line hands to the history, in order.
class RecordingSink : public SampleSink {
 public:
  void Offer(const Sample &sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
  }
  std::vector<Sample> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

class LineWorkerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> addresses, bool tryWritesToSilent = false, Duration interval = 10ms,
             const Clock &clock = Clock::Steady()) {
    LineConfig config;
    config.tryWritesToSilent = tryWritesToSilent;
    config.name = "l1";
    config.port = "/dev/null";
    std::vector<size_t> ids;
    for (size_t i = 0; i < addresses.size(); ++i) {
      GateConfig gate;
      gate.name = "g" + std::to_string(i);
      gate.address = addresses[i];
      gate.interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
      config.gates.push_back(gate);
      GateSnapshot snapshot;
      snapshot.name = gate.name;
      snapshot.staleAfter = 1h;
      ids.push_back(state_.AddGate(snapshot));
    }
    state_.AddLine(LineSnapshot{});
    bus_.Subscribe(&sink_);
    auto link = std::make_unique<ScriptedLink>();
    link_ = link.get();
    worker_ = std::make_unique<LineWorker>(0, config, ids, 60s, std::move(link), &state_, &bus_, clock);
  }

  // A worker without its thread, on the test's clock, its gates due every
  // `interval`; reads take `answerTime`, or `timeOut` when unanswered. The
  // test calls Begin() and then RunUntil().
  void StartStepped(std::vector<std::string> addresses, Duration interval, Duration answerTime, Duration timeOut,
                    bool tryWritesToSilent = false) {
    Start(std::move(addresses), tryWritesToSilent, interval, clock_);
    link_->Timed(&clock_, answerTime, timeOut);
  }
  // The worker's passes as its thread makes them, each wait over at once.
  void RunUntil(double seconds) {
    const TimePoint end = TestClock::kStart + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    while (clock_.Now() < end) {
      const TimePoint before = clock_.Now();
      const auto wake = worker_->Step();
      if (!wake) continue;
      ASSERT_GT(*wake, before) << "a wait that is over at once spins the line's thread";
      clock_.Set(std::min(*wake, end));
    }
  }

  bool WaitFor(const std::function<bool()> &condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Once the line has backed off station 01, which never answers.
  WriteTicket SubmitToSilentStation(bool tryWritesToSilent) {
    Start({"01 PVF", "02 PVF"}, tryWritesToSilent);
    link_->Set(true, false);
    worker_->Start();
    EXPECT_TRUE(WaitFor([&] { return state_.Lines()[0].stationBackOff["01"] > 0 && worker_->Up(); }));
    return worker_->Submit(0, 5.0);
  }
  static std::optional<WriteAnswer> Answer(const WriteTicket &ticket) {
    return ticket.slot->WaitUntil(std::chrono::steady_clock::now() + 20s);
  }
  size_t Count(const std::string &prefix) {
    const auto log = link_->Log();
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string &op) { return op.rfind(prefix, 0) == 0; }));
  }

  // The starts of the operations beginning with `op` from `from` to `to` s.
  size_t Between(const std::string &op, double from, double to) {
    const auto starts = link_->Starts(op);
    return static_cast<size_t>(
        std::count_if(starts.begin(), starts.end(), [&](double start) { return start >= from && start < to; }));
  }

  TestClock clock_;
  LiveState state_;
  RecordingSink sink_;
  SampleBus bus_;
  ScriptedLink *link_ = nullptr;
  std::unique_ptr<LineWorker> worker_;
};

TEST_F(LineWorkerTest, AWriteGoesAheadOfEveryDuePoll) {
  Start({"01 PVF", "01 SLF", "02 PVF"});
  link_->Hold(true);
  worker_->Start();
  link_->WaitHeld();  // the line is in a read; all three gates fall due meanwhile
  std::this_thread::sleep_for(50ms);
  WriteTicket ticket = worker_->Submit(1, 42.5);
  ASSERT_EQ(ticket.state, Submitted::Queued);
  link_->Hold(false);
  const auto answer = Answer(ticket);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->fate, WriteAnswer::Fate::Carried);
  EXPECT_EQ(answer->result, 0);
  const auto log = link_->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "open");
  EXPECT_EQ(log[2], "write 1 42.5") << "the write waited behind a poll";
  worker_->Stop();
}

TEST_F(LineWorkerTest, ALostPortIsReopenedAndTheLineTakesNoWritesMeanwhile) {
  Start({"01 PVF", "02 PVF"});
  worker_->Start();
  ASSERT_TRUE(WaitFor([&] { return state_.Gates()[0].result == 0; }));
  // The device goes: nothing answers, and it cannot be opened.
  link_->Set(false, false);
  ASSERT_TRUE(WaitFor([&] { return !state_.Lines()[0].up; }));
  EXPECT_FALSE(worker_->Up());
  EXPECT_EQ(worker_->Submit(0, 1.0).state, Submitted::LineDown);
  EXPECT_EQ(state_.Lines()[0].lastError, "no such device");
  // Back: reopened within the back-off, every gate polled again.
  link_->Set(true, true);
  const auto reads = link_->Log().size();
  ASSERT_TRUE(WaitFor([&] { return state_.Lines()[0].up; }));
  ASSERT_TRUE(WaitFor([&] {
    const auto gates = state_.Gates();
    return gates[0].result == 0 && gates[1].result == 0 && link_->Log().size() > reads + 2;
  }));
  EXPECT_TRUE(worker_->Up());
  EXPECT_GE(state_.Lines()[0].reopens, 2u);
  worker_->Stop();
  EXPECT_FALSE(state_.Lines()[0].threadAlive);
}

// The fate of one write, decided once between its client and its line.
TEST(WriteSlot, TheClientsAnswerAndTheLinesTakingCannotDisagree) {
  using Clock = WriteSlot::Clock;
  const Clock::time_point deadline = Clock::time_point(std::chrono::hours(1));
  WriteAnswer carried;
  carried.result = 0;

  {  // Taken in time: the client can no longer withdraw it and gets the line's answer.
    WriteSlot slot(deadline);
    EXPECT_TRUE(slot.Take(deadline - 1ms));
    EXPECT_FALSE(slot.Withdraw());
    slot.Answer(carried);
    const auto answer = slot.WaitUntil(Clock::time_point::min());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->fate, WriteAnswer::Fate::Carried);
  }
  {  // Withdrawn first (504 given, client gone): never taken, a late answer ignored.
    WriteSlot slot(deadline);
    EXPECT_TRUE(slot.Withdraw());
    EXPECT_FALSE(slot.Take(deadline - 1s));
    slot.Answer(carried);
    EXPECT_FALSE(slot.WaitUntil(Clock::time_point::min()));
  }
  {  // Its deadline passed in the queue: the line does not send it, the client withdraws it.
    WriteSlot slot(deadline);
    EXPECT_FALSE(slot.Take(deadline));
    EXPECT_TRUE(slot.Withdraw());
  }
  {  // Refused by the line without taking it: the refusal is the answer.
    WriteSlot slot(deadline);
    WriteAnswer silent;
    silent.fate = WriteAnswer::Fate::StationSilent;
    slot.Answer(silent);
    EXPECT_FALSE(slot.Withdraw());
    EXPECT_FALSE(slot.Take(deadline - 1s));
    EXPECT_EQ(slot.WaitUntil(Clock::time_point::min())->fate, WriteAnswer::Fate::StationSilent);
  }
  {  // A request dropped unanswered answers its client.
    auto slot = std::make_shared<WriteSlot>(deadline);
    { WriteRequest dropped(0, 1.0, slot); }
    ASSERT_TRUE(slot->WaitUntil(Clock::time_point::min()));
    EXPECT_EQ(slot->WaitUntil(Clock::time_point::min())->fate, WriteAnswer::Fate::Stopping);
  }
}

TEST_F(LineWorkerTest, AWriteWithdrawnWhileTheLineIsBusyIsNeverSent) {
  Start({"01 PVF", "02 PVF"});
  link_->Hold(true);
  worker_->Start();
  link_->WaitHeld();
  WriteTicket ticket = worker_->Submit(1, 42.5);
  ASSERT_EQ(ticket.state, Submitted::Queued);
  ASSERT_TRUE(ticket.slot->Withdraw());  // as the client answered 504
  link_->Hold(false);
  const size_t reads = Count("read");
  ASSERT_TRUE(WaitFor([&] { return Count("read") >= reads + 4; }));
  EXPECT_EQ(Count("write"), 0u);
  worker_->Stop();
}

TEST_F(LineWorkerTest, AFloodOfWritesLeavesTheDueReadsTheirTurns) {
  // Each write takes 30 ms, the gates are due every 10 ms: after every write
  // both are due, and must be read before the next write.
  Start({"01 PVF", "02 PVF"});
  link_->CostWrites(30ms);
  link_->Hold(true);
  worker_->Start();
  link_->WaitHeld();
  std::vector<WriteTicket> tickets;
  for (int i = 0; i < 12; ++i) tickets.push_back(worker_->Submit(0, i));
  link_->Hold(false);
  for (const auto &ticket : tickets) ASSERT_TRUE(Answer(ticket));
  worker_->Stop();
  const auto log = link_->Log();
  size_t writes = 0;
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].rfind("write", 0) != 0) continue;
    if (++writes > 1) {
      EXPECT_EQ(log[i - 1].rfind("read", 0), 0u) << "two writes in a row at " << i;
    }
  }
  EXPECT_EQ(writes, 12u);
}

TEST_F(LineWorkerTest, AWriteToASilentStationIsRefusedAtOnceByDefault) {
  WriteTicket ticket = SubmitToSilentStation(false);
  EXPECT_EQ(ticket.state, Submitted::StationSilent);
  worker_->Stop();
  EXPECT_EQ(Count("write"), 0u);
}

TEST_F(LineWorkerTest, AWriteToASilentStationIsTriedOnceWhenConfigured) {
  WriteTicket ticket = SubmitToSilentStation(true);
  ASSERT_EQ(ticket.state, Submitted::Queued);
  const auto answer = Answer(ticket);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->fate, WriteAnswer::Fate::Carried);
  EXPECT_EQ(answer->result, 2);
  worker_->Stop();
  EXPECT_EQ(Count("write"), 1u);
}

TEST_F(LineWorkerTest, AStopLeavesALineStuckInTheDriverBehindAndAnswersItsWrites) {
  Start({"01 PVF"});
  worker_->Start();
  ASSERT_TRUE(WaitFor([&] { return Count("read") >= 1; }));
  link_->HoldWrites(true);
  WriteTicket onWire = worker_->Submit(0, 1.0);
  link_->WaitHeld("write");
  WriteTicket queued = worker_->Submit(0, 2.0);
  ASSERT_EQ(queued.state, Submitted::Queued);

  EXPECT_FALSE(worker_->StopWithin(std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(Answer(onWire)->fate, WriteAnswer::Fate::CutOff);
  EXPECT_EQ(Answer(queued)->fate, WriteAnswer::Fate::Stopping);
  EXPECT_EQ(worker_->Submit(0, 3.0).state, Submitted::Stopping);

  link_->HoldWrites(false);  // the driver returns: the thread ends, nothing more sent
  worker_->Stop();
  EXPECT_EQ(Count("write"), 1u);
  EXPECT_TRUE(worker_->StopWithin(std::chrono::steady_clock::now()));
}

TEST_F(LineWorkerTest, ARefusedWriteIsItsOwnOutcomeAndLeavesTheGatesLastRead) {
  Start({"01 PVF"});
  link_->RefuseWrites();
  worker_->Start();
  ASSERT_TRUE(WaitFor([&] { return state_.Gates()[0].result == 0; }));
  WriteTicket ticket = worker_->Submit(0, 7.0);
  const auto answer = Answer(ticket);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, 1);
  EXPECT_EQ(answer->reason, "the instrument declined the write");
  const GateSnapshot gate = state_.Gates()[0];
  EXPECT_EQ(gate.quality, "good");
  EXPECT_EQ(gate.result, 0);
  EXPECT_EQ(gate.message, "");
  EXPECT_EQ(gate.reason, "");
  ASSERT_TRUE(gate.lastWrite);
  EXPECT_EQ(gate.lastWrite->result, 1);
  EXPECT_EQ(gate.lastWrite->reason, "the instrument declined the write");
  EXPECT_EQ(gate.lastWrite->message, "DoWrite() received 0x15 i.s.o. ACK, retry 4 '01 PVF'");
  worker_->Stop();
}

TEST_F(LineWorkerTest, AfterAStaleSampleTheNextReadGoesToTheHistoryThoughItsValueDidNotMove) {
  Start({"01 PVF"});
  worker_->Start();
  // The first read is kept; the same value again is not, within the heartbeat.
  ASSERT_TRUE(WaitFor([&] { return link_->Log().size() >= 4; }));
  ASSERT_EQ(sink_.Samples().size(), 1u);
  // The line's down for the moment: the gate turns stale and its sample goes out.
  state_.UpdateLine(0, [](LineSnapshot &line) { line.up = false; });
  std::vector<Sample> staleSamples;
  state_.TakeNewlyStale(std::chrono::steady_clock::now(), [&](const GateSnapshot &gate) {
    Sample &stale = staleSamples.emplace_back();
    stale.gate = gate.name;
    stale.value = gate.value;
    stale.result = gate.result;
    stale.quality = gate.quality;
    bus_.Publish(stale);
  });
  ASSERT_EQ(staleSamples.size(), 1u);
  EXPECT_EQ(staleSamples[0].value, 1.5);
  state_.UpdateLine(0, [](LineSnapshot &line) { line.up = true; });
  ASSERT_TRUE(WaitFor([&] { return sink_.Samples().size() >= 3; }));
  const auto samples = sink_.Samples();
  EXPECT_EQ(samples[1].quality, "stale");
  EXPECT_EQ(samples[2].quality, "good");
  EXPECT_EQ(samples[2].value, 1.5);
  worker_->Stop();
}

// Consecutive differences: the waits between tries.
std::vector<double> Gaps(const std::vector<double> &starts) {
  std::vector<double> gaps;
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  return gaps;
}

TEST_F(LineWorkerTest, APortThatWillNotOpenIsTriedLessAndLessOftenAndAtOnceWhenItIsLostAgain) {
  StartStepped({"01 PVF"}, 1s, 10ms, 1s);
  link_->Set(false, false);
  testing::internal::CaptureStderr();
  worker_->Begin();
  RunUntil(200);
  EXPECT_EQ(link_->Starts("open"), (std::vector<double>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
  EXPECT_EQ(worker_->Submit(0, 1.0).state, Submitted::LineDown);
  // Back: opened at the next try, and polled.
  link_->Set(true, true);
  RunUntil(246);
  EXPECT_TRUE(worker_->Up());
  EXPECT_EQ(link_->Starts("open").back(), 243);
  EXPECT_GE(link_->Starts("read").size(), 3u);
  // Lost again: once nothing answers (three time-outs), the port is tried at
  // once and then from the first back-off on, not from where it had come to.
  link_->Set(false, false);
  const double lost = clock_.Offset(clock_.Now());
  RunUntil(lost + 12);
  const std::vector<double> opens = link_->Starts("open");
  std::vector<double> sinceLoss;
  for (double open : opens)
    if (open > lost) sinceLoss.push_back(open);
  ASSERT_EQ(sinceLoss.size(), 4u);
  EXPECT_NEAR(sinceLoss[0] - lost, 3, 0.1);
  EXPECT_EQ(Gaps(sinceLoss), (std::vector<double>{1, 2, 4}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("zylgate: line l1: port /dev/null cannot be opened: no such device; trying again in 1 s, "
                     "then less often, up to every 60 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("zylgate: line l1: port /dev/null open again\n"), std::string::npos) << log;
  EXPECT_NE(log.find("zylgate: line l1: port /dev/null lost: no such device; trying again in 1 s, then less "
                     "often, up to every 60 s\n"),
            std::string::npos)
      << log;
}

TEST_F(LineWorkerTest, ASilentStationIsProbedLessAndLessOftenWhileTheOtherKeepsItsRate) {
  // Gate 0 (station 01) times out after 1 s; gate 1 (station 02) answers in 20 ms.
  StartStepped({"01 PVF", "02 PVF"}, 1s, 20ms, 1s);
  link_->SilenceGate(0, true);
  testing::internal::CaptureStderr();
  worker_->Begin();
  RunUntil(135);
  // Three tries at the gate's rate, then probes 2, 4, ... 60 s after the end
  // of the try before (each taking its 1 s time-out).
  const std::vector<double> tries = link_->Starts("read 0");
  ASSERT_EQ(tries.size(), 9u);
  const std::vector<double> backOffs = {2, 4, 8, 16, 32, 60};
  for (size_t i = 0; i < backOffs.size(); ++i)
    EXPECT_NEAR(tries[i + 3] - (tries[i + 2] + 1), backOffs[i], 0.05) << "probe " << i;
  EXPECT_GE(link_->Starts("read 1").size(), 120u);
  EXPECT_EQ(state_.Lines()[0].stationBackOff["01"], 60);
  EXPECT_EQ(worker_->Submit(0, 1.0).state, Submitted::StationSilent);
  // It answers again: back at its rate from the next probe on.
  link_->SilenceGate(0, false);
  RunUntil(200);
  const std::vector<double> after = link_->Starts("read 0");
  ASSERT_GE(after.size(), 12u);
  EXPECT_NEAR(after[9] - (tries[8] + 1), 60, 0.05);
  EXPECT_LE(after[11] - after[10], 1.05);
  EXPECT_EQ(state_.Lines()[0].stationBackOff["01"], 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("zylgate: line l1: station '01' does not answer; probing it in 2 s, then less often, up to "
                     "every 60 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("zylgate: line l1: station '01' answers again\n"), std::string::npos) << log;
}

TEST_F(LineWorkerTest, AWriteIsSentUntilItsDeadlineAndNeverAfter) {
  StartStepped({"01 PVF"}, 1s, 10ms, 1s);
  worker_->Begin();
  RunUntil(0.5);
  struct Case {
    Duration queued;  // how long it waited for the line
    bool sent;
  };
  for (const Case &c : {Case{WriteWait() - 1ms, true}, Case{WriteWait(), false}}) {
    const size_t writes = Count("write");
    WriteTicket ticket = worker_->Submit(0, 2.5);
    ASSERT_EQ(ticket.state, Submitted::Queued);
    clock_.Advance(c.queued);
    worker_->Step();  // a write goes ahead of the due read
    EXPECT_EQ(Count("write"), writes + (c.sent ? 1 : 0)) << "queued for " << c.queued.count();
    WriteAnswer answer;
    EXPECT_EQ(ticket.slot->Settle(clock_.Now(), &answer), c.sent ? WriteSlot::Look::Answered : WriteSlot::Look::Late);
    RunUntil(clock_.Offset(clock_.Now()) + 2);
  }
}

// A probe of a silent station holds the line for its whole time-out: the
// writes that were waiting when it fell due go first, one queued after that
// waits behind it.
TEST_F(LineWorkerTest, WritesWaitingWhenASilentStationsProbeFallsDueGoBeforeIt) {
  // Station 01 never answers (1 s a try); 02 answers reads in 20 ms and writes in 100 ms.
  StartStepped({"01 PVF", "02 PVF"}, 10s, 20ms, 1s);
  link_->SilenceGate(0, true);
  link_->CostWrites(100ms);
  worker_->Begin();
  RunUntil(30);
  const double backOff = state_.Lines()[0].stationBackOff["01"];
  ASSERT_GT(backOff, 0);
  const double probeDue = link_->Starts("read 0").back() + 1 + backOff;
  // The first write ends after the probe fell due, the second waits behind it.
  RunUntil(probeDue - 0.05);
  std::vector<WriteTicket> tickets = {worker_->Submit(1, 1.0), worker_->Submit(1, 2.0)};
  RunUntil(probeDue + 0.1);
  tickets.push_back(worker_->Submit(1, 3.0));  // queued once the probe was due
  RunUntil(probeDue + 5);
  const std::vector<double> writes = link_->Starts("write");
  ASSERT_EQ(writes.size(), 3u);
  const std::vector<double> probes = link_->Starts("read 0");
  const auto probe = std::find_if(probes.begin(), probes.end(), [&](double start) { return start >= probeDue; });
  ASSERT_NE(probe, probes.end());
  EXPECT_LT(writes[1], *probe) << "the write waiting when the probe fell due went first";
  EXPECT_GT(writes[2], *probe) << "the one queued after it waited for the probe";
  for (const auto &ticket : tickets) {
    WriteAnswer answer;
    ASSERT_EQ(ticket.slot->Settle(clock_.Now(), &answer), WriteSlot::Look::Answered);
    EXPECT_EQ(answer.result, 0);
  }
}

// With silent_station_writes = "try", a client writing to a silent station
// in a loop: one write is tried at a time, each a whole time-out, and the
// others are refused at once; the live gate keeps at least half its reads.
TEST_F(LineWorkerTest, WritesToASilentStationAreTriedOneAtATimeAndLeaveTheReadsHalfTheLine) {
  // Station 01 never answers (1 s a try); 02's gate is due every 100 ms and answers in 20 ms.
  StartStepped({"01 PVF", "02 PVF"}, 100ms, 20ms, 1s, true);
  link_->SilenceGate(0, true);
  worker_->Begin();
  RunUntil(10);
  ASSERT_GT(state_.Lines()[0].stationBackOff["01"], 0);
  RunUntil(40);
  std::map<Submitted, int> submitted;
  const TimePoint end = TestClock::kStart + 70s;
  while (clock_.Now() < end) {
    ++submitted[worker_->Submit(0, 1.0).state];
    const TimePoint before = clock_.Now();
    if (const auto wake = worker_->Step()) {
      ASSERT_GT(*wake, before);
      clock_.Set(std::min(*wake, end));
    }
  }
  const size_t quiet = Between("read 1", 10, 40), flooded = Between("read 1", 40, 70);
  EXPECT_GE(flooded, quiet / 2) << quiet;
  // Each try takes 1 s and leaves the line to the reads for as long.
  const size_t tries = Between("write", 40, 70);
  EXPECT_GE(tries, 10u);
  EXPECT_LE(tries, 16u);
  EXPECT_LE(submitted[Submitted::Queued], static_cast<int>(tries) + 1);
  EXPECT_GT(submitted[Submitted::StationTried], 0);
  EXPECT_EQ(submitted.size(), 2u) << "queued or refused as being tried, nothing else";
}

}  // namespace
}  // namespace zylgate
