// The scripted in-memory backend of the port layer (see scripted_port.h).
// Ports live in a small registry; a handle is (generation << 8) | (slot + 1),
// so a handle of a destroyed port never reaches its successor in the slot.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "serial/port.h"
#include "serial/read_timeout.h"
#include "scripted_port.h"
#include "serial/wire_time.h"

namespace zyltorm::serial {

namespace {

// kFail makes the next WriteBytes return the scripted code without writing, recording bytes or
// calling the responder. kShort caps the bytes written at min(written, count), and the result is
// kPortShortWrite only if that is fewer than asked: ShortNextWrite(10) on a 4-byte write gives 4
// bytes and kPortOk.
enum class FaultKind : uint8_t { kFail, kShort };
struct WriteFault {
  FaultKind kind;
  PortResult failure;  // kFail: the code returned
  uint32_t written;    // kShort: the bytes written
};

}  // namespace

// One per ScriptedPort, reached through state_ and registered in a gPorts slot; owner lets
// WriteBytes hand the responder its ScriptedPort.
struct ScriptedPort::State {
  uint32_t handle = 0;
  // One byte beyond ZYL_PORT_NAME_SIZE, zeroed, so a name of full length still ends in a NUL.
  char name[ZYL_PORT_NAME_SIZE + 1] = {};
  bool open = true;
  int32_t readTimeout = 100;
  LineSettings line = {};
  uint16_t handshake = 0;
  // Used up by the next OpenPort of this name, successful or not, then back to kPortOk, so one
  // FailNextOpen affects one open.
  PortResult openFailure = kPortOk;
  Responder responder;
  ScriptedPort *owner = nullptr;

  // Input: a ring of bytes; absolute stream positions make the silence
  // markers (positions before which the line falls silent) independent of
  // the wrap.
  uint8_t input[kQueueCapacity];
  // Absolute stream positions: tail minus head is the bytes queued, and a byte's index is its
  // position modulo kQueueCapacity. With head 65535 and tail 65538 the three bytes sit at indices
  // 65535, 0 and 1.
  uint64_t inputHead = 0;
  uint64_t inputTail = 0;
  // Each marker is the input position where the line falls silent, kept in queue order; the 32-bit
  // counters index modulo kSilenceCapacity, and their difference is the count waiting.
  uint64_t silences[kSilenceCapacity];
  uint32_t silenceHead = 0;
  uint32_t silenceTail = 0;

  // A queue of scripted faults in the same scheme, one consumed per WriteBytes.
  WriteFault faults[kFaultCapacity];
  uint32_t faultHead = 0;
  uint32_t faultTail = 0;

  bool recording = true;
  bool overflowed = false;
  ScriptedEvent events[kEventCapacity];
  uint32_t eventCount = 0;
  uint8_t written[kWrittenCapacity];
  uint32_t writtenUsed = 0;

  // True only when the oldest marker is exactly at the read position, so no bytes remain before
  // the silence.
  bool SilenceAtHead() const { return silenceHead != silenceTail && silences[silenceHead % kSilenceCapacity] == inputHead; }
  // Bytes that can be read before the next silence marker.
  uint64_t ReadableBytes() const {
    // With a marker at position 5 and head at 2 this gives 3; with no marker it is everything
    // queued.
    const uint64_t end = silenceHead != silenceTail ? silences[silenceHead % kSilenceCapacity] : inputTail;
    return end - inputHead;
  }

  // With the event array full the whole event is dropped. With too little room for its bytes the
  // event is still kept, with null bytes; either way overflowed is set.
  void Record(ScriptedEventKind kind, int32_t result, uint32_t asked, uint32_t count, const uint8_t *bytes = nullptr) {
    if (!recording) return;
    if (eventCount == kEventCapacity) {
      overflowed = true;
      return;
    }
    const uint8_t *kept = nullptr;
    if (bytes != nullptr) {
      if (kWrittenCapacity - writtenUsed < count) {
        overflowed = true;
      } else {
        std::memcpy(written + writtenUsed, bytes, count);
        kept = written + writtenUsed;
        writtenUsed += count;
      }
    }
    events[eventCount++] = ScriptedEvent{kind, result, asked, count, kept};
  }
};

namespace {

// A handle's low byte minus one is its slot here.
ScriptedPort::State *gPorts[ScriptedPort::kMaxPorts] = {};
// Masked to 24 bits by the constructor so that shifting it left by 8 stays within 32 bits.
uint32_t gGeneration = 0;
// Set by Find, including for closed ports, and by OpenPort; PauseMs logs to it and the destructor
// clears it.
ScriptedPort::State *gLastUsed = nullptr;
// Virtual time: advanced by pauses and by reads that run into their time-out.
uint64_t gClockMs = 0;

// Handle 0 gives slot 0xFFFFFFFF and fails the range check. A handle of a destroyed port whose
// slot was reused fails the comparison of the whole handle, because the generation differs:
// generation 3 in slot 0 is 0x301.
ScriptedPort::State *Find(uint32_t handle) {
  const uint32_t slot = (handle & 0xFFu) - 1u;
  if (slot >= ScriptedPort::kMaxPorts) return nullptr;
  ScriptedPort::State *state = gPorts[slot];
  if (state == nullptr || state->handle != handle) return nullptr;
  gLastUsed = state;
  return state;
}

// The port of an I/O call: found and open.
ScriptedPort::State *FindOpen(uint32_t handle) {
  ScriptedPort::State *state = Find(handle);
  return state != nullptr && state->open ? state : nullptr;
}

// Compares at most ZYL_PORT_NAME_SIZE bytes, stopping at the first NUL.
bool NameMatches(const ScriptedPort::State &state, const char (&portName)[ZYL_PORT_NAME_SIZE]) {
  return std::strncmp(state.name, portName, ZYL_PORT_NAME_SIZE) == 0;
}

}  // namespace

// ---- the port layer ---------------------------------------------------------

PortResult OpenPort(const char (&portName)[ZYL_PORT_NAME_SIZE], const LineSettings &line, uint16_t handshake,
                    uint32_t *handle) {
  // A port already open is held: only a closed one of that name opens.
  for (ScriptedPort::State *state : gPorts) {
    // Ports are scanned in slot order. When every port of the name is open, nothing matches and
    // the call ends in kPortNotOpened.
    if (state == nullptr || state->open || !NameMatches(*state, portName)) continue;
    gLastUsed = state;
    const PortResult result = state->openFailure;
    state->openFailure = kPortOk;
    if (result == kPortOk) {
      state->open = true;
      state->readTimeout = 100;
      state->line = line;
      state->handshake = handshake;
      if (handle != nullptr) *handle = state->handle;
    }
    // Failed opens are logged too, with the handshake word in asked.
    state->Record(ScriptedEventKind::kOpen, result, handshake, 0);
    return result;
  }
  return kPortNotOpened;
}

// A second close of the same handle fails, since FindOpen rejects a closed port.
PortResult ClosePort(uint32_t handle) {
  ScriptedPort::State *state = FindOpen(handle);
  if (state == nullptr) return kPortIoFailed;
  state->open = false;
  state->Record(ScriptedEventKind::kClose, kPortOk, 0, 0);
  return kPortOk;
}

// A closed or unknown handle returns 0 and records nothing.
int32_t SetReadTimeout(uint32_t handle, int32_t timeout) {
  ScriptedPort::State *state = FindOpen(handle);
  if (state == nullptr) return 0;
  const int32_t previous = state->readTimeout;
  state->readTimeout = timeout;
  state->Record(ScriptedEventKind::kReadTimeout, previous, static_cast<uint32_t>(timeout), 0);
  return previous;
}

PortResult FlushInput(uint32_t handle) {
  ScriptedPort::State *state = FindOpen(handle);
  if (state == nullptr) return kPortNotOpened;
  // Given "AB", a marker, then "C": the flush drops AB and the marker and leaves C. With the
  // marker already at head, nothing moves and 0 is recorded.
  const uint64_t waiting = state->ReadableBytes();
  if (waiting > 0) {
    state->inputHead += waiting;
    if (state->SilenceAtHead()) ++state->silenceHead;
  }
  state->Record(ScriptedEventKind::kFlush, kPortOk, 0, static_cast<uint32_t>(waiting));
  return kPortOk;
}

PortResult WriteBytes(uint32_t handle, const uint8_t *buffer, uint32_t count, uint32_t *written) {
  ScriptedPort::State *state = FindOpen(handle);
  if (state == nullptr) return kPortIoFailed;
  uint32_t out = count;
  PortResult result = kPortOk;
  // On kFail, *written is left untouched and no bytes are logged.
  if (state->faultHead != state->faultTail) {
    const WriteFault fault = state->faults[state->faultHead++ % ScriptedPort::kFaultCapacity];
    if (fault.kind == FaultKind::kFail) {
      state->Record(ScriptedEventKind::kWrite, fault.failure, count, 0);
      return fault.failure;
    }
    out = std::min(fault.written, count);
    result = out == count ? kPortOk : kPortShortWrite;
  }
  if (written != nullptr) *written = out;
  state->Record(ScriptedEventKind::kWrite, result, count, out, buffer);
  // Runs after the write is recorded, so anything it queues or logs comes after it; it is skipped
  // when no bytes went out.
  if (state->responder && out > 0) state->responder(*state->owner, buffer, out);
  return result;
}

PortResult ReadBytes(uint32_t handle, uint8_t *buffer, uint32_t count, uint32_t *got) {
  // Zeroed first so it reads 0 even when the handle is dead.
  if (got != nullptr) *got = 0;
  ScriptedPort::State *state = FindOpen(handle);
  if (state == nullptr) return kPortIoFailed;
  const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, state->ReadableBytes()));
  for (uint32_t i = 0; i < take; ++i) {
    buffer[i] = state->input[(state->inputHead + i) % ScriptedPort::kQueueCapacity];
  }
  state->inputHead += take;
  if (got != nullptr) *got = take;
  PortResult result = kPortOk;
  // Any short read fails. Ask 5 with 3 bytes before a marker: 3 bytes are handed out, the marker
  // is used and the clock advances by the read time-out. A full read leaves the clock alone.
  if (take < count) {
    // The read time-out ran out: at a silence marker, which it uses up, or on
    // an empty queue.
    if (state->SilenceAtHead()) ++state->silenceHead;
    result = kPortIoFailed;
    gClockMs += static_cast<uint64_t>(ReadTimeoutMs(state->readTimeout));
  }
  state->Record(ScriptedEventKind::kRead, result, count, take);
  return result;
}

// 0 for a closed or unknown handle, otherwise the wire time of the characters at the port's line
// settings.
uint32_t LineTimeMs(uint32_t handle, uint32_t characters) {
  const ScriptedPort::State *state = FindOpen(handle);
  return state != nullptr ? WireTimeMs(CharacterTimeUs(state->line), characters) : 0;
}

uint64_t NowMs() { return gClockMs; }

// Before any port is used the pause only advances the clock.
void PauseMs(uint32_t milliseconds) {
  gClockMs += milliseconds;
  if (gLastUsed != nullptr) gLastUsed->Record(ScriptedEventKind::kPause, 0, milliseconds, 0);
}

// ---- the test-side API ------------------------------------------------------

ScriptedPort::ScriptedPort(std::string_view name, bool open) {
  // The port takes the first free slot.
  uint32_t slot = 0;
  while (slot < kMaxPorts && gPorts[slot] != nullptr) ++slot;
  if (slot == kMaxPorts) throw std::length_error("too many scripted ports");
  // Default-initialised: the large buffers are only read where written.
  std::unique_ptr<State> state(new State);
  gGeneration = (gGeneration + 1) & 0xFFFFFFu;
  state->handle = (gGeneration << 8) | (slot + 1);
  // Longer names are cut at ZYL_PORT_NAME_SIZE; shorter ones keep the zero padding.
  std::memcpy(state->name, name.data(), std::min<size_t>(name.size(), ZYL_PORT_NAME_SIZE));
  state->open = open;
  state->owner = this;
  // Ownership passes to state_ only after the checks that can throw, and the destructor deletes
  // it.
  state_ = state.release();
  gPorts[slot] = state_;
}

// Emptying the slot makes Find reject this handle from then on, so every port call on it fails as
// on a dead device.
ScriptedPort::~ScriptedPort() {
  for (State *&slot : gPorts) {
    if (slot == state_) slot = nullptr;
  }
  if (gLastUsed == state_) gLastUsed = nullptr;
  delete state_;
}

uint32_t ScriptedPort::handle() const { return state_->handle; }

bool ScriptedPort::Queue(const uint8_t *bytes, size_t count) {
  State &s = *state_;
  // All or nothing: with no room for the whole count, no byte is queued.
  if (count > kQueueCapacity - (s.inputTail - s.inputHead)) return false;
  for (size_t i = 0; i < count; ++i) s.input[(s.inputTail + i) % kQueueCapacity] = bytes[i];
  s.inputTail += count;
  return true;
}

bool ScriptedPort::Queue(std::initializer_list<uint8_t> bytes) { return Queue(bytes.begin(), bytes.size()); }

bool ScriptedPort::Queue(std::string_view text) {
  return Queue(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

bool ScriptedPort::QueueSilence() {
  State &s = *state_;
  if (s.silenceTail - s.silenceHead == kSilenceCapacity) return false;
  // The silence falls after every byte queued so far.
  s.silences[s.silenceTail++ % kSilenceCapacity] = s.inputTail;
  return true;
}

size_t ScriptedPort::Pending() const { return static_cast<size_t>(state_->inputTail - state_->inputHead); }

// Drops bytes and markers; the positions keep counting, so markers queued later stay consistent.
void ScriptedPort::ClearQueue() {
  state_->inputHead = state_->inputTail;
  state_->silenceHead = state_->silenceTail;
}

void ScriptedPort::SetResponder(Responder responder) { state_->responder = std::move(responder); }

// With kFaultCapacity faults waiting, further ones are dropped without notice.
void ScriptedPort::FailNextWrite(PortResult code) {
  State &s = *state_;
  if (s.faultTail - s.faultHead < kFaultCapacity) {
    s.faults[s.faultTail++ % kFaultCapacity] = WriteFault{FaultKind::kFail, code, 0};
  }
}

void ScriptedPort::ShortNextWrite(uint32_t written) {
  State &s = *state_;
  if (s.faultTail - s.faultHead < kFaultCapacity) {
    s.faults[s.faultTail++ % kFaultCapacity] = WriteFault{FaultKind::kShort, kPortShortWrite, written};
  }
}

// Overwrites rather than queues: only the last call before an open counts.
void ScriptedPort::FailNextOpen(PortResult code) { state_->openFailure = code; }

size_t ScriptedPort::EventCount() const { return state_->eventCount; }

// index must be below EventCount().
const ScriptedEvent &ScriptedPort::Event(size_t index) const { return state_->events[index]; }

std::vector<ScriptedEvent> ScriptedPort::Events(ScriptedEventKind kind) const {
  std::vector<ScriptedEvent> out;
  for (uint32_t i = 0; i < state_->eventCount; ++i) {
    if (state_->events[i].kind == kind) out.push_back(state_->events[i]);
  }
  return out;
}

// Only bytes of write events kept while recording; writes dropped for want of room are absent.
std::vector<uint8_t> ScriptedPort::Written() const {
  return std::vector<uint8_t>(state_->written, state_->written + state_->writtenUsed);
}

bool ScriptedPort::EventsOverflowed() const { return state_->overflowed; }

// Reuses the byte pool, so bytes pointers of earlier events no longer hold their data.
void ScriptedPort::ClearEvents() {
  state_->eventCount = 0;
  state_->writtenUsed = 0;
  state_->overflowed = false;
}

void ScriptedPort::SetRecording(bool on) { state_->recording = on; }

bool ScriptedPort::IsOpen() const { return state_->open; }

int32_t ScriptedPort::ReadTimeout() const { return state_->readTimeout; }

const LineSettings &ScriptedPort::Line() const { return state_->line; }

uint16_t ScriptedPort::Handshake() const { return state_->handshake; }

}  // namespace zyltorm::serial
