// The time-outs of the POSIX port's loops, on a scripted system whose clock
// moves only as the script says: where a read's deadline starts, what signals
// and clock steps do to a wait, the drain owed after a write, the bounds of a
// discard and of a write waiting for room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "serial/nonblocking_port.h"

namespace {

using namespace zyltorm::serial;

constexpr int64_t kStart = 5000 * kNsPerMs;  // any point on the monotonic clock
constexpr int64_t kWholeWait = INT64_MIN;     // a wait that lasts as long as it was asked to
constexpr int64_t kHour = 3600 * 1000;
constexpr int32_t kTimeoutMs = 100;
constexpr uint32_t kCharacterTimeUs = 1042;  // 9600 baud, 7E1

struct IoAnswer {
  IoResult result;
  uint32_t bytes = 0;
  int64_t takesMs = 0;
};

struct WaitAnswer {
  Readiness result;
  int64_t takesMs = kWholeWait;  // may step the clock back, or far ahead
};

// Answers each call from its script, in order; once a script is used up, it
// answers the `...After` value for ever (by default a silent line: reads and
// writes would block, waits run out). Records what the loop asked for.
class ScriptedSystem {
 public:
  std::deque<IoAnswer> reads, writes;
  IoAnswer readsAfter{IoResult::kWouldBlock};
  IoAnswer writesAfter{IoResult::kWouldBlock};
  std::deque<WaitAnswer> inputWaits, roomWaits;
  WaitAnswer inputWaitsAfter{Readiness::kTimedOut};
  WaitAnswer roomWaitsAfter{Readiness::kTimedOut};
  std::deque<uint32_t> queued;
  uint32_t queuedAfter = 0;
  bool inputWaiting = true;

  int64_t now = kStart;
  int clockReads = 0;
  std::vector<int> inputWaitMs, roomWaitMs;
  int64_t nappedNs = 0;
  uint32_t handedOut = 0;
  int inputDrops = 0, outputDrops = 0, sentWaits = 0;

  int64_t ElapsedMs() const { return (now - kStart) / kNsPerMs; }

  int64_t NowNs() {
    ++clockReads;
    return now;
  }
  IoResult Read(uint8_t *buffer, uint32_t size, uint32_t *got) {
    const IoAnswer answer = Runaway() ? IoAnswer{IoResult::kFailed} : Next(reads, readsAfter);
    *got = answer.result == IoResult::kDone ? std::min(answer.bytes, size) : 0;
    for (uint32_t i = 0; i < *got; ++i) buffer[i] = static_cast<uint8_t>(handedOut + i);
    handedOut += *got;
    now += answer.takesMs * kNsPerMs;
    return answer.result;
  }
  IoResult Write(const uint8_t *, uint32_t size, uint32_t *put) {
    const IoAnswer answer = Runaway() ? IoAnswer{IoResult::kFailed} : Next(writes, writesAfter);
    *put = answer.result == IoResult::kDone ? std::min(answer.bytes, size) : 0;
    now += answer.takesMs * kNsPerMs;
    return answer.result;
  }
  Readiness WaitInput(int ms) {
    inputWaitMs.push_back(ms);
    return Wait(Next(inputWaits, inputWaitsAfter), ms);
  }
  Readiness WaitRoom(int ms) {
    roomWaitMs.push_back(ms);
    return Wait(Next(roomWaits, roomWaitsAfter), ms);
  }
  bool NoInputWaiting() const { return !inputWaiting; }
  uint32_t OutputQueued() { return Runaway() ? 0 : Next(queued, queuedAfter); }
  void Nap(int64_t ns) {
    nappedNs += ns;
    now += ns;
  }
  void AwaitSent() { ++sentWaits; }
  void DropInput() { ++inputDrops; }
  void DropOutput() { ++outputDrops; }

 private:
  template <typename Answer>
  static Answer Next(std::deque<Answer> &script, Answer after) {
    if (script.empty()) return after;
    const Answer answer = script.front();
    script.pop_front();
    return answer;
  }
  Readiness Wait(WaitAnswer answer, int ms) {
    if (Runaway()) return Readiness::kFailed;
    now += (answer.takesMs == kWholeWait ? ms : answer.takesMs) * kNsPerMs;
    return answer.result;
  }
  // A loop that never ends is a fault too: it is stopped and reported.
  bool Runaway() {
    if (++calls_ < 100000) return false;
    if (calls_ == 100000) ADD_FAILURE() << "the loop does not end";
    return true;
  }
  int calls_ = 0;
};

NonBlockingPort PortOnALine(bool hasTransmitter = true) {
  NonBlockingPort port{};
  port.readTimeoutMs = kTimeoutMs;
  port.characterTimeUs = kCharacterTimeUs;
  port.hasTransmitter = hasTransmitter;
  return port;
}

std::vector<int> Ms(std::initializer_list<int> waits) { return waits; }

// One read of `count` bytes against a script; what it came to.
struct ReadCase {
  const char *name;
  std::deque<IoAnswer> reads;
  std::deque<WaitAnswer> waits;
  uint32_t count;
  ReadEnd end;
  uint32_t got;
  std::vector<int> waitMs;  // what each wait asked the system for
};

void RunReadCases(const std::vector<ReadCase> &cases) {
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    system.reads = c.reads;
    system.inputWaits = c.waits;
    NonBlockingPort port = PortOnALine();
    uint8_t buffer[512] = {};
    uint32_t got = 0;
    EXPECT_EQ(c.end, ReadWithin(system, port, buffer, c.count, &got));
    EXPECT_EQ(c.got, got);
    EXPECT_EQ(c.waitMs, system.inputWaitMs);
    // A read that never waits never looks at the clock.
    if (c.waitMs.empty()) {
      EXPECT_EQ(0, system.clockReads);
    }
  }
}

constexpr IoAnswer kNothing{IoResult::kWouldBlock};
IoAnswer Bytes(uint32_t count, int64_t takesMs = 0) { return {IoResult::kDone, count, takesMs}; }
WaitAnswer ReadyAfter(int64_t ms) { return {Readiness::kReady, ms}; }
WaitAnswer SignalAfter(int64_t ms) { return {Readiness::kInterrupted, ms}; }

// The time-out counts from the read's first wait, once for the whole read:
// started afresh at each wait, a peer that keeps the waits short would hold
// the read for ever.
TEST(ReadWithin, TheTimeOutCountsFromTheFirstWaitForTheWholeRead) {
  RunReadCases({
      {"bytes already waiting", {Bytes(3)}, {}, 3, ReadEnd::kAll, 3, {}},
      {"some bytes, then silence", {Bytes(1)}, {}, 3, ReadEnd::kTimedOut, 1, Ms({100})},
      {"a byte after 60 ms, then silence", {kNothing, Bytes(1)}, {ReadyAfter(60)}, 2, ReadEnd::kTimedOut, 1,
       Ms({100, 40})},
      {"bytes dribbling in within the time-out",
       {kNothing, Bytes(1), kNothing, Bytes(1)},
       {ReadyAfter(30), ReadyAfter(30)},
       2,
       ReadEnd::kAll,
       2,
       Ms({100, 70})},
      {"a byte every 40 ms", {kNothing, Bytes(1), kNothing, Bytes(1)}, {ReadyAfter(40), ReadyAfter(40)}, 5,
       ReadEnd::kTimedOut, 2, Ms({100, 60, 20})},
  });
}

// A wait cut short by a signal goes on to the same end; a clock that steps
// back never waits longer than the time-out, one that jumps past the end
// ends the read without another wait.
TEST(ReadWithin, SignalsAndClockStepsNeitherStretchTheWaitNorHangIt) {
  RunReadCases({
      {"two signals", {}, {SignalAfter(30), SignalAfter(30)}, 1, ReadEnd::kTimedOut, 0, Ms({100, 70, 40})},
      {"a signal, and the clock stepped back 10 s", {}, {SignalAfter(-10000)}, 1, ReadEnd::kTimedOut, 0,
       Ms({100, 100})},
      {"a signal, and the clock jumped an hour ahead", {}, {SignalAfter(kHour)}, 1, ReadEnd::kTimedOut, 0, Ms({100})},
      {"input, and the clock jumped an hour ahead", {kNothing, kNothing}, {ReadyAfter(kHour)}, 1, ReadEnd::kTimedOut, 0,
       Ms({100})},
  });
}

// End of file and a hang-up end the read at once; a read that would block
// waits; a poll that answers none ready is a time-out, whatever the clock.
TEST(ReadWithin, EndOfFileAndHangUpFailAtOnceAndAnEmptyPollIsATimeOut) {
  RunReadCases({
      {"end of file", {{IoResult::kFailed}}, {}, 1, ReadEnd::kFailed, 0, {}},
      {"end of file after some bytes", {Bytes(2), {IoResult::kFailed}}, {}, 3, ReadEnd::kFailed, 2, {}},
      {"a hang-up while waiting", {}, {{Readiness::kFailed, 0}}, 1, ReadEnd::kFailed, 0, Ms({100})},
      {"a signal during the read itself", {{IoResult::kInterrupted}, Bytes(1)}, {}, 1, ReadEnd::kAll, 1, {}},
      {"would block, then input", {kNothing, Bytes(1)}, {ReadyAfter(5)}, 1, ReadEnd::kAll, 1, Ms({100})},
      {"poll answers none ready early", {}, {{Readiness::kTimedOut, 0}}, 1, ReadEnd::kTimedOut, 0, Ms({100})},
  });
}

// After a write, the read owes the drain of what was written: the reply's
// time-out counts from the end of the message, so the first wait gets the
// whole of it however long the drain took. A device that stops taking output
// is cut off at the write's deadline (its frame's wire time plus the read
// time-out), and what it still holds is dropped. A pseudo-terminal has no
// transmitter and is not drained at all.
TEST(ReadAfterWrite, TheDrainComesBeforeTheReadTimeOutStarts) {
  constexpr uint32_t kFrame = 8;  // 9 ms on the wire
  const struct {
    const char *name;
    bool hasTransmitter;
    std::deque<uint32_t> queued;
    uint32_t queuedAfter;
    int64_t drainMs;
    int outputDrops;
    int sentWaits;
  } cases[] = {
      {"the transmitter empties", true, {8, 3}, 0, 9 + 4, 0, 1},
      {"the device stops taking output", true, {8}, 5, 9 + kTimeoutMs, 1, 0},
      {"a pseudo-terminal", false, {8}, 8, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    system.writes = {Bytes(kFrame)};
    system.queued = c.queued;
    system.queuedAfter = c.queuedAfter;
    NonBlockingPort port = PortOnALine(c.hasTransmitter);
    const uint8_t frame[kFrame] = {};
    ASSERT_EQ(kPortOk, WriteWithin(system, port, frame, kFrame, nullptr));
    uint8_t reply = 0;
    uint32_t got = 0;
    EXPECT_EQ(ReadEnd::kTimedOut, ReadWithin(system, port, &reply, 1, &got));
    EXPECT_EQ(c.drainMs, system.nappedNs / kNsPerMs);
    EXPECT_EQ(Ms({kTimeoutMs}), system.inputWaitMs);
    EXPECT_EQ(c.drainMs + kTimeoutMs, system.ElapsedMs());
    EXPECT_EQ(c.outputDrops, system.outputDrops);
    EXPECT_EQ(c.sentWaits, system.sentWaits);
    EXPECT_FALSE(port.drainOwed);
  }
}

// The discard before a try takes what is still arriving until the line is
// quiet for 50 ms, but stops after 100 ms or 4096 bytes against a peer that
// never pauses and drops what the system holds then. Either way the port
// keeps its read time-out.
TEST(DiscardInput, EndsWithinItsBoundsAndKeepsTheReadTimeOut) {
  const struct {
    const char *name;
    bool inputWaiting;
    uint32_t readAhead;  // bytes already taken from the system
    std::deque<IoAnswer> reads;
    IoAnswer readsAfter;
    PortResult result;
    uint32_t handedOut;
    std::vector<int> waitMs;
    int inputDrops;
    int64_t elapsedMs;
  } cases[] = {
      {"nothing waiting", false, 0, {}, kNothing, kPortOk, 0, {}, 0, 0},
      {"the rest of a late answer", true, 0, {Bytes(10)}, kNothing, kPortOk, 10, Ms({kQuietMs}), 0, kQuietMs},
      {"input already in the read-ahead", false, 5, {}, kNothing, kPortOk, 0, Ms({kQuietMs}), 0, kQuietMs},
      {"a fast peer that never pauses", true, 0, {}, Bytes(512), kPortOk, kDiscardBytes, {}, 1, 0},
      {"a slow peer that never pauses", true, 0, {}, Bytes(64, 10), kPortOk, 1024, {}, 1, 160},
      {"a hang-up while discarding", true, 0, {Bytes(10), {IoResult::kFailed}}, kNothing, kPortNotOpened, 10, {}, 0,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    system.inputWaiting = c.inputWaiting;
    system.reads = c.reads;
    system.readsAfter = c.readsAfter;
    NonBlockingPort port = PortOnALine();
    port.readTimeoutMs = 250;
    port.aheadEnd = static_cast<uint8_t>(c.readAhead);
    EXPECT_EQ(c.result, DiscardInput(system, port));
    EXPECT_EQ(c.handedOut, system.handedOut);
    EXPECT_EQ(c.waitMs, system.inputWaitMs);
    EXPECT_EQ(c.inputDrops, system.inputDrops);
    EXPECT_EQ(c.elapsedMs, system.ElapsedMs());
    EXPECT_EQ(250, port.readTimeoutMs);
    if (c.result == kPortOk) {
      EXPECT_EQ(0u, port.Buffered());
    }
  }
}

// A write waits for room until its frame's time on the wire plus the read
// time-out (1024 bytes at 9600 7E1: 1068 ms, and 100), signals and clock
// steps included; a frame cut short is dropped, never sent later.
TEST(WriteWithin, WaitsForRoomUntilTheFramesWireTimePlusTheReadTimeOut) {
  constexpr uint32_t kFrame = 1024;
  constexpr int kDeadlineMs = 1068 + kTimeoutMs;
  const struct {
    const char *name;
    std::deque<IoAnswer> writes;
    std::deque<WaitAnswer> roomWaits;
    PortResult result;
    uint32_t written;
    std::vector<int> waitMs;
    int64_t elapsedMs;
    int outputDrops;
  } cases[] = {
      {"room at once", {Bytes(kFrame)}, {}, kPortOk, kFrame, {}, 0, 0},
      {"room after a wait", {kNothing, Bytes(kFrame)}, {ReadyAfter(30)}, kPortOk, kFrame, Ms({kDeadlineMs}), 30, 0},
      {"a peer that never reads", {}, {}, kPortIoFailed, 0, Ms({kDeadlineMs}), kDeadlineMs, 1},
      {"part taken, then no room", {Bytes(100)}, {}, kPortShortWrite, 100, Ms({kDeadlineMs}), kDeadlineMs, 1},
      {"signals while waiting", {}, {SignalAfter(400), SignalAfter(400)}, kPortIoFailed, 0,
       Ms({kDeadlineMs, kDeadlineMs - 400, kDeadlineMs - 800}), kDeadlineMs, 1},
      {"a signal, and the clock stepped back 10 s", {}, {SignalAfter(-10000)}, kPortIoFailed, 0,
       Ms({kDeadlineMs, kDeadlineMs}), kDeadlineMs - 10000, 1},
      {"a signal, and the clock jumped an hour ahead", {}, {SignalAfter(kHour)}, kPortIoFailed, 0, Ms({kDeadlineMs}),
       kHour, 1},
      {"the device failed", {{IoResult::kFailed}}, {}, kPortIoFailed, 0, {}, 0, 1},
      {"the wait for room failed", {}, {{Readiness::kFailed, 0}}, kPortIoFailed, 0, Ms({kDeadlineMs}), 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    system.writes = c.writes;
    system.roomWaits = c.roomWaits;
    NonBlockingPort port = PortOnALine();
    const uint8_t frame[kFrame] = {};
    uint32_t written = 0;
    EXPECT_EQ(c.result, WriteWithin(system, port, frame, kFrame, &written));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(c.waitMs, system.roomWaitMs);
    EXPECT_EQ(c.elapsedMs, system.ElapsedMs());
    EXPECT_EQ(c.outputDrops, system.outputDrops);
    EXPECT_EQ(c.written > 0, port.drainOwed);  // what went out is drained before the reply's time-out
  }
}

}  // namespace
