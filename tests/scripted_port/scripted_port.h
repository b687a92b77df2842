// The scripted in-memory port: a backend of the port layer (scripted_port.cpp,
// library zyltorm_port_scripted) that tests, fuzz targets and benchmarks link
// instead of the platform backend to drive the link and the transactions
// without a device. It is no part of the shipped libraries.
//
// A program creates ScriptedPort objects (several may live at once; each has a
// handle and a name) and scripts the line:
//   - Queue() bytes that ReadBytes hands out in order, and QueueSilence()
//     markers: a ReadBytes that meets one stops there and returns
//     kPortIoFailed as after a read time-out (the marker is used up); an
//     empty queue is a time-out too.
//   - SetResponder(): called on every WriteBytes with the bytes written, so a
//     test answers a poll with a reply, the next try differently, and so on.
//   - FailNextWrite() / ShortNextWrite(): the next write fails or is short
//     (each call scripts one more write, in order).
//   - FailNextOpen(): the next OpenPort of this port's name gets that code.
// Everything the driver does is recorded in order in an event log: opens,
// closes, writes with their bytes, reads, flushes, pauses (PauseMs records the
// milliseconds instead of sleeping) and read time-out changes.
//
// Cost: all storage is fixed-capacity and allocated once per port; no call of
// the port layer allocates. SetRecording(false) keeps benchmarks from paying
// for the log. Not thread-safe: one thread drives all ports.
//
// Line behaviour modelled after the real ports:
//   - A port is created open unless asked otherwise; OpenPort opens the first
//     closed port whose name matches (an open one is held: kPortNotOpened)
//     and sets the read time-out to 100 (1000 ms) as a real open does.
//   - ClosePort closes; every call on a closed or destroyed port's handle fails
//     as on a dead device (kPortIoFailed, or kPortNotOpened for FlushInput, 0
//     for SetReadTimeout).
//   - FlushInput discards the bytes waiting before the next silence marker and,
//     when it discarded any, that marker too (the flush reads until the line
//     goes quiet); with nothing waiting it does nothing, as the real one.
//   - PauseMs has no handle: the pause goes to the log of the port used last.
//   - NowMs is virtual time, shared by all ports: it advances by each pause
//     and by the read time-out of each read that runs into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "serial/port.h"

namespace zyltorm::serial {

enum class ScriptedEventKind : uint8_t { kOpen, kClose, kWrite, kRead, kFlush, kPause, kReadTimeout };

struct ScriptedEvent {
  ScriptedEventKind kind;
  int32_t result;        // what the call returned (kReadTimeout: the previous time-out)
  uint32_t asked;        // kWrite, kRead: bytes asked; kPause: milliseconds; kReadTimeout: the new
                         // time-out (10 ms units); kOpen: the handshake word
  uint32_t count;        // kWrite: bytes written; kRead: bytes handed out; kFlush: bytes discarded
  const uint8_t *bytes;  // kWrite: the bytes written (valid until ClearEvents), else null
};

class ScriptedPort {
 public:
  static constexpr uint32_t kMaxPorts = 16;
  static constexpr uint32_t kQueueCapacity = 1u << 16;     // bytes waiting to be read
  static constexpr uint32_t kSilenceCapacity = 1u << 12;   // silence markers waiting
  static constexpr uint32_t kEventCapacity = 1u << 15;     // events kept until ClearEvents
  static constexpr uint32_t kWrittenCapacity = 1u << 17;   // bytes of write events kept
  static constexpr uint32_t kFaultCapacity = 64;           // scripted write faults waiting

  using Responder = std::function<void(ScriptedPort &port, const uint8_t *bytes, uint32_t count)>;

  // Throws std::length_error when kMaxPorts ports exist already.
  explicit ScriptedPort(std::string_view name = "SCRIPTED", bool open = true);
  ~ScriptedPort();
  ScriptedPort(const ScriptedPort &) = delete;
  ScriptedPort &operator=(const ScriptedPort &) = delete;

  // Never 0; not reused by a later port.
  uint32_t handle() const;

  // Line input. False (nothing queued) when the queue has no room.
  bool Queue(const uint8_t *bytes, size_t count);
  bool Queue(std::initializer_list<uint8_t> bytes);
  bool Queue(std::string_view text);
  bool QueueSilence();
  // Bytes queued and not yet read or flushed.
  size_t Pending() const;
  void ClearQueue();

  void SetResponder(Responder responder);
  void FailNextWrite(PortResult code = kPortIoFailed);
  // The next write puts out only `written` bytes (at most those asked) and returns kPortShortWrite.
  void ShortNextWrite(uint32_t written);
  void FailNextOpen(PortResult code);

  // The event log.
  size_t EventCount() const;
  const ScriptedEvent &Event(size_t index) const;
  std::vector<ScriptedEvent> Events(ScriptedEventKind kind) const;
  // Every byte written while recording, in order (what the instrument saw).
  std::vector<uint8_t> Written() const;
  // Events or written bytes were dropped for want of room.
  bool EventsOverflowed() const;
  void ClearEvents();
  void SetRecording(bool on);

  bool IsOpen() const;
  int32_t ReadTimeout() const;  // units of 10 ms
  const LineSettings &Line() const;
  uint16_t Handshake() const;

  struct State;

 private:
  State *state_;
};

}  // namespace zyltorm::serial
