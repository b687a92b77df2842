// The loops of a port served through a non-blocking descriptor: a read within
// the port's time-out, a write that waits for room, the drain owed after a
// write, the discard before a try. The clock and the system's calls reach them
// through `System` (the POSIX calls in port_posix.cpp; a scripted system in
// the unit tests), so that what they do with time is tested without waiting.
// A System serves one port with:
//   int64_t NowNs()                   a monotonic clock, in nanoseconds
//   IoResult Read(uint8_t *buffer, uint32_t size, uint32_t *got)
//   IoResult Write(const uint8_t *buffer, uint32_t size, uint32_t *put)
//                                     one try; kDone moved at least one byte
//   Readiness WaitInput(int ms)       until input waits (or the line ended)
//   Readiness WaitRoom(int ms)        until output has room
//   bool NoInputWaiting()             true only when the system says so
//   uint32_t OutputQueued()           bytes not yet sent; 0 when unknown
//   void Nap(int64_t ns)              a sleep a signal may cut short
//   void AwaitSent()                  until the transmitter is empty
//   void DropInput(), DropOutput()    discards what the system holds
#pragma once

#include <cstdint>

#include "serial/deadline.h"
#include "serial/port.h"
#include "serial/wire_time.h"
#include "zyltorm/driver_interface.h"

namespace zyltorm::serial {

enum class IoResult : uint8_t {
  kDone,         // some bytes moved
  kInterrupted,  // a signal came first: try again
  kWouldBlock,   // nothing to read, or no room: wait
  kFailed,       // end of file, hang-up or another error
};

enum class Readiness : uint8_t { kReady, kTimedOut, kInterrupted, kFailed };

enum class ReadEnd : uint8_t { kAll, kTimedOut, kFailed };

// Holds a whole short reply (a value with its framing is 10 to 30 bytes).
inline constexpr uint32_t kReadAhead = 64;
static_assert(kReadAhead <= 255, "the read-ahead is indexed by bytes");

// What the loops keep of a port. On the host's platform these belong to the
// port and are kept by the system: the read time-out (COMMTIMEOUTS; a tty has
// none of a usable kind, as VTIME counts tenths up to 25.5 s and restarts
// with every byte) and the input queue, of which the read-ahead is the part
// already taken from the system.
struct NonBlockingPort {
  int32_t readTimeoutMs;
  uint32_t characterTimeUs;  // of the line asked for, also on a pty
  // A pseudo-terminal hands what is written to its other side at once: it
  // has no transmitter to wait for, and its drain would be a system call
  // that does nothing.
  bool hasTransmitter;
  // Written since the last wait for input: the drain is owed before the
  // time-out of the next wait starts (see ReadWithin), and must be done by
  // drainBy.
  bool drainOwed;
  Deadline drainBy = Deadline::After(0, 0);
  uint8_t aheadStart;  // ahead[aheadStart, aheadEnd) is input not yet handed out
  uint8_t aheadEnd;
  uint8_t ahead[kReadAhead];

  uint32_t Buffered() const { return static_cast<uint32_t>(aheadEnd - aheadStart); }
  uint32_t TakeAhead(uint8_t *out, uint32_t wanted) {
    const uint32_t n = wanted < Buffered() ? wanted : Buffered();
    for (uint32_t i = 0; i < n; ++i) out[i] = ahead[aheadStart + i];
    aheadStart = static_cast<uint8_t>(aheadStart + n);
    return n;
  }
  // Milliseconds that `count` characters take on the line.
  uint32_t LineTime(uint32_t count) const { return WireTimeMs(characterTimeUs, count); }
  // How long a write may wait for room: the frame's time on the wire plus
  // the read time-out, the time the host lets a silent instrument take.
  Deadline WriteDeadline(uint32_t count, int64_t nowNs) const {
    return Deadline::After(nowNs, (static_cast<int64_t>(LineTime(count)) + readTimeoutMs) * kNsPerMs);
  }
};

// Discarding waiting input also takes what is still arriving, until a 50 ms
// read comes back short, so that the rest of a late answer is dropped too.
// A peer that never pauses (a streaming device, a bridge relaying a busy
// line) is cut off after kDiscardMs or kDiscardBytes, and what the system
// holds then is dropped: a try never waits on the peer's good will.
inline constexpr int32_t kQuietMs = 50;
inline constexpr int64_t kDiscardMs = 100;
inline constexpr uint32_t kDiscardBytes = 2 * ZYL_BUFFER_SIZE;

// Waits until the bytes written have left the port, as a write does on the
// host's platform, so that the time-out of the reply counts from the end of
// the message. A device that stops taking output (a stalled USB adapter)
// would hold the system's own drain for ever: the queue is watched until it
// is empty or the deadline passed, and what is still queued then is dropped.
template <typename System>
void Drain(System &system, const NonBlockingPort &port, const Deadline &by) {
  for (uint32_t queued = system.OutputQueued(); queued > 0; queued = system.OutputQueued()) {
    const int64_t now = system.NowNs();
    if (by.Passed(now)) {
      system.DropOutput();
      return;
    }
    const int64_t sendNs = static_cast<int64_t>(port.LineTime(queued)) * kNsPerMs;
    system.Nap(sendNs < by.RemainingNs(now) ? sendNs : by.RemainingNs(now));
  }
  system.AwaitSent();
}

// The drain of the writes before, owed until the line is waited on: a write
// that no read follows (the EOT that closes an exchange) costs none, and the
// host's next message queues behind it on the line.
template <typename System>
void PayOwedDrain(System &system, NonBlockingPort &port) {
  if (!port.drainOwed) return;
  if (port.hasTransmitter) Drain(system, port, port.drainBy);
  port.drainOwed = false;
}

// One try of a read: straight into the caller's buffer when it wants at least
// as much as the read-ahead takes, else into the read-ahead, from which the
// caller gets its share.
template <typename System>
IoResult ReadSome(System &system, NonBlockingPort &port, uint8_t *out, uint32_t wanted, uint32_t *got) {
  *got = 0;
  if (wanted >= kReadAhead) return system.Read(out, wanted, got);
  uint32_t taken = 0;
  const IoResult read = system.Read(port.ahead, kReadAhead, &taken);
  if (read != IoResult::kDone) return read;
  port.aheadStart = 0;
  port.aheadEnd = static_cast<uint8_t>(taken);
  *got = port.TakeAhead(out, wanted);
  return read;
}

// One wait of a read. Its deadline starts at the first wait, so bytes already
// waiting cost no clock read, and a wait cut short by a signal goes on to the
// same end.
template <typename System>
Readiness WaitInputWithin(System &system, Deadline &deadline) {
  const int64_t now = system.NowNs();
  deadline.StartAt(now);
  if (deadline.Passed(now)) return Readiness::kTimedOut;
  return system.WaitInput(deadline.PollMs(now));
}

// Reads until count bytes arrived (*got of them) or the port's read time-out
// ran out since the read first waited. End of file or a hang-up ends it as a
// failure at once. Right after a write nothing can have come back yet, so the
// read waits first; otherwise it tries first and waits only when nothing is
// there.
template <typename System>
ReadEnd ReadWithin(System &system, NonBlockingPort &port, uint8_t *buffer, uint32_t count, uint32_t *got) {
  Deadline deadline = Deadline::Unstarted(static_cast<int64_t>(port.readTimeoutMs) * kNsPerMs);
  *got = port.TakeAhead(buffer, count);
  bool waitFirst = port.drainOwed;
  while (*got < count) {
    if (!waitFirst) {
      uint32_t n = 0;
      const IoResult read = ReadSome(system, port, buffer + *got, count - *got, &n);
      *got += n;
      if (read == IoResult::kFailed) return ReadEnd::kFailed;
      if (read != IoResult::kWouldBlock) continue;  // bytes came, or a signal did
    }
    waitFirst = false;
    PayOwedDrain(system, port);
    const Readiness ready = WaitInputWithin(system, deadline);
    if (ready == Readiness::kTimedOut) return ReadEnd::kTimedOut;
    if (ready == Readiness::kFailed) return ReadEnd::kFailed;
  }
  return ReadEnd::kAll;
}

// False once the deadline passed without room for output, or on an error.
template <typename System>
bool WaitRoomWithin(System &system, const Deadline &deadline) {
  for (;;) {
    const int64_t now = system.NowNs();
    if (deadline.Passed(now)) return false;
    const Readiness ready = system.WaitRoom(deadline.PollMs(now));
    if (ready != Readiness::kInterrupted) return ready == Readiness::kReady;
  }
}

// Writes count bytes, waiting for room until the port's write deadline. A
// frame cut short there is dropped, so that it never goes out later in front
// of the next one.
template <typename System>
PortResult WriteWithin(System &system, NonBlockingPort &port, const uint8_t *buffer, uint32_t count,
                       uint32_t *written) {
  const Deadline deadline = port.WriteDeadline(count, system.NowNs());
  uint32_t total = 0;
  while (total < count) {
    uint32_t n = 0;
    const IoResult wrote = system.Write(buffer + total, count - total, &n);
    total += n;
    if (wrote == IoResult::kFailed) break;
    if (wrote == IoResult::kWouldBlock && !WaitRoomWithin(system, deadline)) break;
  }
  if (total < count) system.DropOutput();
  if (total == 0 && count > 0) return kPortIoFailed;
  if (total > 0) {
    port.drainOwed = true;
    port.drainBy = port.WriteDeadline(total, system.NowNs());
  }
  if (written != nullptr) *written = total;
  return total == count ? kPortOk : kPortShortWrite;
}

// Discards waiting input (see kQuietMs) and keeps the port's read time-out.
// kPortNotOpened when the line failed on the way.
template <typename System>
PortResult DiscardInput(System &system, NonBlockingPort &port) {
  // Input already taken into the read-ahead is waiting input too; the reads
  // below hand it out first.
  if (port.Buffered() == 0 && system.NoInputWaiting()) return kPortOk;
  const int32_t timeoutMs = port.readTimeoutMs;
  port.readTimeoutMs = kQuietMs;
  const Deadline bound = Deadline::After(system.NowNs(), kDiscardMs * kNsPerMs);
  uint8_t scratch[512];
  uint32_t discarded = 0;
  ReadEnd end = ReadEnd::kAll;
  do {
    uint32_t got = 0;
    end = ReadWithin(system, port, scratch, sizeof scratch, &got);
    discarded += got;
  } while (end == ReadEnd::kAll && discarded < kDiscardBytes && !bound.Passed(system.NowNs()));
  if (end == ReadEnd::kAll) {
    system.DropInput();
    port.aheadStart = port.aheadEnd = 0;
  }
  port.readTimeoutMs = timeoutMs;
  return end == ReadEnd::kFailed ? kPortNotOpened : kPortOk;
}

}  // namespace zyltorm::serial
