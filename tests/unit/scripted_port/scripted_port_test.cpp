// The scripted port is the seam every link, transaction, benchmark and fuzz
// test drives the driver through: its line behaviour must be what the real
// port layer promises.
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace zyltorm::serial;

// What one call to ReadBytes came back with: the port result, the count it reported, and only the
// bytes that count covers.
struct ReadResult {
  int32_t result;
  uint32_t got;
  std::vector<uint8_t> bytes;
};

// The buffer has one spare byte past `count` and is prefilled with 0xEE, and `got` starts at
// 0xFFFF. If the reported count is larger than `count`, the bytes come back empty while `got`
// keeps the raw value, so an impossible count shows up in the test rather than being copied.
ReadResult Read(const ScriptedPort &port, uint32_t count) {
  std::vector<uint8_t> buffer(count + 1, 0xEE);
  uint32_t got = 0xFFFF;
  const int32_t result = ReadBytes(port.handle(), buffer.data(), count, &got);
  buffer.resize(got <= count ? got : 0);
  return {result, got, buffer};
}

TEST(ScriptedPort, ReadsHandOutBytesAndSilenceIsATimeOut) {
  ScriptedPort port;
  port.Queue({0x02, 0x41});
  port.QueueSilence();
  port.Queue("BC");
  // Pending counts only queued bytes, not the silence marker: 2 bytes, then the marker, then 2
  // more gives 4.
  EXPECT_EQ(4u, port.Pending());

  ReadResult r = Read(port, 1);
  EXPECT_EQ(kPortOk, r.result);
  EXPECT_EQ(std::vector<uint8_t>{0x02}, r.bytes);
  // A read that meets the marker returns what came before it, as after a time-out.
  r = Read(port, 3);
  EXPECT_EQ(kPortIoFailed, r.result);
  EXPECT_EQ(std::vector<uint8_t>{0x41}, r.bytes);
  // The failed read above took 0x41 and the marker, so this read starts at 'B'.
  r = Read(port, 2);
  EXPECT_EQ(kPortOk, r.result) << "the marker was used up";
  EXPECT_EQ((std::vector<uint8_t>{'B', 'C'}), r.bytes);
  r = Read(port, 1);
  EXPECT_EQ(kPortIoFailed, r.result) << "an empty queue is a time-out";
  EXPECT_EQ(0u, r.got);

  // When the marker is at the head, the read fails with nothing, and only the next read reaches
  // 0x06.
  port.QueueSilence();
  port.Queue({0x06});
  r = Read(port, 1);
  EXPECT_EQ(kPortIoFailed, r.result);
  EXPECT_EQ(0u, r.got);
  EXPECT_EQ(kPortOk, Read(port, 1).result);
}

// The flush drops the four bytes of "junk" and the marker behind them, which leaves "good" (4
// pending) readable in one go.
TEST(ScriptedPort, FlushDiscardsUpToTheNextSilence) {
  ScriptedPort port;
  port.Queue("junk");
  port.QueueSilence();
  port.Queue("good");
  EXPECT_EQ(kPortOk, FlushInput(port.handle()));
  EXPECT_EQ(4u, port.Pending());
  EXPECT_EQ(kPortOk, Read(port, 4).result) << "the silence the flush waited out is gone";

  // Nothing waiting: the flush does nothing, a later silence stays.
  port.QueueSilence();
  port.Queue("x");
  EXPECT_EQ(kPortOk, FlushInput(port.handle()));
  EXPECT_EQ(kPortIoFailed, Read(port, 1).result);
  // Each flush logs one event whose count is the number of bytes it dropped: 4 the first time, 0
  // when the queue started with silence.
  const auto flushes = port.Events(ScriptedEventKind::kFlush);
  ASSERT_EQ(2u, flushes.size());
  EXPECT_EQ(4u, flushes[0].count);
  EXPECT_EQ(0u, flushes[1].count);
}

TEST(ScriptedPort, ResponderAnswersEachWrite) {
  ScriptedPort port;
  int polls = 0;
  // The responder runs on every write with the written bytes and queues the reply. The first write
  // gets 0x15 and later writes get 0x06, counted through `polls`.
  port.SetResponder([&polls](ScriptedPort &p, const uint8_t *bytes, uint32_t count) {
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0x04, bytes[0]);
    p.Queue({static_cast<uint8_t>(++polls == 1 ? 0x15 : 0x06)});
  });
  const uint8_t message[2] = {0x04, 0x05};
  uint32_t written = 0;
  ASSERT_EQ(kPortOk, WriteBytes(port.handle(), message, 2, &written));
  EXPECT_EQ(2u, written);
  EXPECT_EQ(std::vector<uint8_t>{0x15}, Read(port, 1).bytes);
  // A null count pointer is accepted, and the responder still answers.
  ASSERT_EQ(kPortOk, WriteBytes(port.handle(), message, 2, nullptr));
  EXPECT_EQ(std::vector<uint8_t>{0x06}, Read(port, 1).bytes);
}

TEST(ScriptedPort, ScriptedWriteFaultsComeInOrder) {
  ScriptedPort port;
  int answered = 0;
  port.SetResponder([&answered](ScriptedPort &, const uint8_t *, uint32_t) { ++answered; });
  // Queued write faults are used one per write, in the order they were set: fail first, then short
  // by 2, then a normal write.
  port.FailNextWrite();
  port.ShortNextWrite(2);
  const uint8_t message[4] = {1, 2, 3, 4};
  uint32_t written = 99;
  EXPECT_EQ(kPortIoFailed, WriteBytes(port.handle(), message, 4, &written));
  EXPECT_EQ(99u, written) << "a failed write reports no count";
  EXPECT_EQ(kPortShortWrite, WriteBytes(port.handle(), message, 4, &written));
  EXPECT_EQ(2u, written);
  EXPECT_EQ(kPortOk, WriteBytes(port.handle(), message, 4, &written));
  EXPECT_EQ(2, answered) << "the line saw the short write and the whole one";
  // The failed write put nothing on the line, so the written bytes are 1,2 from the short write
  // plus 1,2,3,4 from the whole one.
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 1, 2, 3, 4}), port.Written());
  const auto writes = port.Events(ScriptedEventKind::kWrite);
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(kPortIoFailed, writes[0].result);
  EXPECT_EQ(2u, writes[1].count);
  EXPECT_EQ(0, std::memcmp(writes[2].bytes, message, 4));
}

TEST(ScriptedPort, LogsEveryCallInOrder) {
  // A second port keeps its own log; none of the calls below touch it.
  ScriptedPort other("OTHER");
  ScriptedPort port;
  // The first call returns 100, and the second returns the 20 set by the first.
  EXPECT_EQ(100, SetReadTimeout(port.handle(), 20)) << "a port starts with the 1000 ms of an open";
  EXPECT_EQ(20, SetReadTimeout(port.handle(), 20));
  const uint8_t eot = 0x04;
  WriteBytes(port.handle(), &eot, 1, nullptr);
  uint8_t byte;
  ReadBytes(port.handle(), &byte, 1, nullptr);
  PauseMs(200);  // goes to the port used last
  FlushInput(port.handle());

  std::vector<ScriptedEventKind> kinds;
  // Events are read back by index to check both their kinds and their order.
  for (size_t i = 0; i < port.EventCount(); ++i) kinds.push_back(port.Event(i).kind);
  EXPECT_EQ((std::vector<ScriptedEventKind>{ScriptedEventKind::kReadTimeout, ScriptedEventKind::kReadTimeout,
                                            ScriptedEventKind::kWrite, ScriptedEventKind::kRead,
                                            ScriptedEventKind::kPause, ScriptedEventKind::kFlush}),
            kinds);
  // Event 4 is the pause, which asked for 200. Event 0 is the first timeout call, which asked for
  // 20 and returned 100.
  EXPECT_EQ(200u, port.Event(4).asked);
  EXPECT_EQ(20u, port.Event(0).asked);
  EXPECT_EQ(100, port.Event(0).result);
  EXPECT_EQ(0u, other.EventCount());

  // Clearing empties the log, and with recording off the later write adds no event.
  port.ClearEvents();
  port.SetRecording(false);
  WriteBytes(port.handle(), &eot, 1, nullptr);
  EXPECT_EQ(0u, port.EventCount());
}

TEST(ScriptedPort, OpensByNameAndHoldsThePort) {
  // The `false` leaves the port closed, so a write on it fails until OpenPort succeeds.
  ScriptedPort port("ttyS9", false);
  const char name[ZYL_PORT_NAME_SIZE] = "ttyS9";
  const LineSettings line{9600, 7, 0, 2};
  uint32_t handle = 0;
  const uint8_t eot = 0x04;
  EXPECT_EQ(kPortIoFailed, WriteBytes(port.handle(), &eot, 1, nullptr)) << "closed";

  // FailNextOpen makes only the next open return the given code and leaves the port closed; the
  // open after it succeeds and stores the handshake and line settings.
  port.FailNextOpen(kPortLineRefused);
  EXPECT_EQ(kPortLineRefused, OpenPort(name, line, 0x0303, &handle));
  EXPECT_FALSE(port.IsOpen());
  ASSERT_EQ(kPortOk, OpenPort(name, line, 0x0303, &handle));
  EXPECT_EQ(port.handle(), handle);
  EXPECT_EQ(0x0303, port.Handshake());
  EXPECT_EQ(7, port.Line().dataBits);
  // A name that is already held, or one no port has, both give kPortNotOpened.
  EXPECT_EQ(kPortNotOpened, OpenPort(name, line, 0x0303, &handle)) << "held by the first open";
  const char missing[ZYL_PORT_NAME_SIZE] = "ttyS8";
  EXPECT_EQ(kPortNotOpened, OpenPort(missing, line, 0, &handle));

  // A second close fails, flushing a closed port gives kPortNotOpened, and setting its timeout
  // returns 0.
  EXPECT_EQ(kPortOk, ClosePort(port.handle()));
  EXPECT_EQ(kPortIoFailed, ClosePort(port.handle()));
  EXPECT_EQ(kPortNotOpened, FlushInput(port.handle()));
  EXPECT_EQ(0, SetReadTimeout(port.handle(), 5));
}

// A destroyed port's handle is not handed out again. Reads through it, or through handle 0, fail
// without taking the live port's byte, so Pending stays 1.
TEST(ScriptedPort, HandleOfADestroyedPortIsDead) {
  uint32_t old = 0;
  {
    ScriptedPort port;
    old = port.handle();
  }
  ScriptedPort port;
  EXPECT_NE(old, port.handle());
  EXPECT_NE(0u, port.handle());
  port.Queue({0x06});
  uint8_t byte;
  EXPECT_EQ(kPortIoFailed, ReadBytes(old, &byte, 1, nullptr));
  EXPECT_EQ(kPortIoFailed, ReadBytes(0, &byte, 1, nullptr));
  EXPECT_EQ(1u, port.Pending());
}

// The queue holds exactly kQueueCapacity bytes; once it is full, even one more byte is refused and
// nothing is added.
TEST(ScriptedPort, QueueRefusesWhatDoesNotFit) {
  ScriptedPort port;
  std::vector<uint8_t> big(ScriptedPort::kQueueCapacity, 0x41);
  EXPECT_TRUE(port.Queue(big.data(), big.size()));
  EXPECT_FALSE(port.Queue({0x42}));
  EXPECT_EQ(ScriptedPort::kQueueCapacity, port.Pending());
  // The ring wraps: reading makes room again.
  std::vector<uint8_t> buffer(100);
  ReadBytes(port.handle(), buffer.data(), 100, nullptr);
  EXPECT_TRUE(port.Queue({0x42}));
  // ClearQueue drops everything still pending.
  port.ClearQueue();
  EXPECT_EQ(0u, port.Pending());
}

}  // namespace
