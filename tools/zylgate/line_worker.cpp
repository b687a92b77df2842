#include "line_worker.h"

#include <algorithm>
#include <utility>

#include "event_log.h"

namespace zylgate {
namespace {

constexpr Duration kBusyWindow = std::chrono::seconds(5);
// The driver's result for a transaction the station did not answer.
constexpr int32_t kNoAnswer = 2;

std::vector<GateTiming> TimingsOf(const LineConfig &config) {
  std::vector<GateTiming> timings;
  for (const auto &gate : config.gates)
    timings.push_back(GateTiming{StationOfAddress(gate.address), std::chrono::duration_cast<Duration>(gate.interval)});
  return timings;
}

}  // namespace

LineWorker::LineWorker(size_t lineId, const LineConfig &config, std::vector<size_t> gateIds,
                       std::chrono::seconds heartbeat, std::unique_ptr<LineLink> link, LiveState *state,
                       SampleBus *bus, const Clock &clock)
    : lineId_(lineId),
      config_(config),
      gateIds_(std::move(gateIds)),
      link_(std::move(link)),
      state_(state),
      bus_(bus),
      clock_(&clock),
      schedule_(TimingsOf(config), clock.Now()) {
  for (const auto &gate : config.gates)
    filters_.emplace_back(gate.deadband, std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat));
}

LineWorker::~LineWorker() { Stop(); }

void LineWorker::Start() {
  state_->UpdateLine(lineId_, [](LineSnapshot &line) { line.threadAlive = true; });
  thread_ = std::thread([this] { Run(); });
}

void LineWorker::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Nothing is queued after stopping_ (Submit looks under the lock).
  while (auto request = writes_.Pop()) request->Answer(WriteAnswer::Fate::Stopping);
}

void LineWorker::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
  while (auto request = writes_.Pop()) request->Answer(WriteAnswer::Fate::Stopping);
}

bool LineWorker::StopWithin(TimePoint deadline) {
  RequestStop();
  if (!thread_.joinable()) return true;
  bool ended = false;
  std::shared_ptr<WriteSlot> onWire;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ended = endedWake_.wait_until(lock, deadline, [this] { return ended_; });
    if (!ended) onWire = onWire_;
  }
  if (ended) {
    thread_.join();
    return true;
  }
  if (onWire) {
    WriteAnswer cutOff;
    cutOff.fate = WriteAnswer::Fate::CutOff;
    onWire->Answer(cutOff);
  }
  return false;
}

WriteTicket LineWorker::Submit(size_t gate, nlohmann::json value) {
  WriteTicket ticket;
  const std::string station = StationOfAddress(config_.gates[gate].address);
  {
    // Queued under the lock, so that a stop cannot fall between the look at
    // stopping_ and the push, leaving the write unanswered.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) ticket.state = Submitted::Stopping;
    else if (!up_) ticket.state = Submitted::LineDown;
    // Refused here, so that a flood of them never reaches the line.
    else if (silent_.count(station)) ticket.state = ToSilentStation(station);
    if (ticket.state != Submitted::Queued) return ticket;
    const TimePoint now = clock_->Now();
    auto slot = std::make_shared<WriteSlot>(now + WriteWait());
    WriteRequest request{gate, std::move(value), slot};
    request.queued = now;
    if (!writes_.Push(&request)) {
      ticket.state = Submitted::QueueFull;
      return ticket;
    }
    if (silent_.count(station)) tries_[station] = slot;
    ticket.slot = std::move(slot);
    writeArrived_ = true;
  }
  wake_.notify_all();
  return ticket;
}

Submitted LineWorker::ToSilentStation(const std::string &station) const {
  if (!config_.tryWritesToSilent) return Submitted::StationSilent;
  // Each try holds the line for a whole time-out cycle: one at a time, so
  // that clients writing to a silent station cannot queue up the line.
  const auto tried = tries_.find(station);
  if (tried != tries_.end() && tried->second->Pending()) return Submitted::StationTried;
  return Submitted::Queued;
}

void LineWorker::Run() {
  try {
    Loop();
  } catch (const std::exception &error) {
    // Nothing of the driver throws; should anything else, the line stops
    // visibly (/healthz answers 503) rather than the whole gateway.
    LogEvent("line " + config_.name + ": its thread ended: " + error.what());
    up_ = false;
  }
  state_->UpdateLine(lineId_, [](LineSnapshot &line) { line.threadAlive = false; });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  endedWake_.notify_all();
}

void LineWorker::Loop() {
  Begin();
  while (!Stopping())
    if (const auto wake = Step()) WaitUntil(*wake);
}

bool LineWorker::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void LineWorker::Begin() {
  reopenDue_ = clock_->Now();
  windowStart_ = reopenDue_;
  OpenPort(true);
}

std::optional<TimePoint> LineWorker::Step() {
  const TimePoint now = clock_->Now();
  MeasureBusy(now);
  if (!up_) {
    // Writes that came in while the port went: nothing can carry them.
    while (auto request = writes_.Pop()) request->Answer(WriteAnswer::Fate::LineDown);
    if (now < reopenDue_ && !DeviceChanged(now)) return std::min(reopenDue_, deviceLookDue_);
    OpenPort(false);
    return std::nullopt;
  }
  if (DeviceChanged(now)) {
    LogEvent("line " + config_.name + ": port " + config_.port + " is another device now; opening it");
    OpenPort(false);
    return std::nullopt;
  }
  // A write goes first, unless the last one ended less than its own time
  // ago: however many clients write, and however long their writes take,
  // reads keep at least half the line.
  if (now >= writesFrom_) {
    if (auto request = writes_.Pop()) {
      const Duration took = RunWrite(std::move(*request));
      writesFrom_ = clock_->Now() + took;
      return std::nullopt;
    }
  }
  TimePoint wake;
  auto gate = schedule_.Next(now, &wake);
  // A probe of a silent station holds the line for a whole time-out cycle:
  // the writes that were waiting when it fell due go before it, the due
  // reads still taking their turns between them.
  if (gate && ProbeYields(*gate)) gate = schedule_.Next(now, &wake, false);
  if (writes_.Depth() > 0) wake = std::min(wake, writesFrom_);
  if (!gate) return std::min(wake, deviceLookDue_);
  Poll(*gate);
  // Nothing on the line answers: the port may be gone (a USB adapter
  // pulled, a simulator restarted), which only a reopen tells.
  if (schedule_.AllBackedOff() && clock_->Now() >= reopenDue_) OpenPort(false);
  return std::nullopt;
}

bool LineWorker::DeviceChanged(TimePoint now) {
  if (now < deviceLookDue_) return false;
  deviceLookDue_ = now + kDeviceLook;
  std::string seen = link_->DeviceIdentity();
  const bool changed = !seen.empty() && seen != device_;
  device_ = std::move(seen);
  return changed;
}

bool LineWorker::OpenPort(bool first) {
  std::string error;
  device_ = link_->DeviceIdentity();
  const bool opened = link_->Open(&error);
  const TimePoint now = clock_->Now();
  const bool wasUp = up_;
  reopenDue_ = now + reopen_.Next();
  up_ = opened;
  state_->UpdateLine(lineId_, [&](LineSnapshot &line) {
    line.up = opened;
    line.lastError = opened ? "" : error;
    if (!first) ++line.reopens;
  });
  const std::string what = "line " + config_.name + ": port " + config_.port;
  if (opened) {
    schedule_.AllDue(now);
    if (!first && !wasUp) LogEvent(what + " open again");
  } else if (wasUp || first) {
    LogEvent(what + (first ? " cannot be opened: " : " lost: ") + error + "; " + reopen_.Text("trying again"));
  }
  return opened;
}

Duration LineWorker::RunWrite(WriteRequest request) {
  const std::string &station = schedule_.StationOf(request.gate);
  if (!config_.tryWritesToSilent && schedule_.BackedOff(station)) {
    request.Answer(WriteAnswer::Fate::StationSilent);
    return Duration{0};
  }
  const TimePoint start = clock_->Now();
  // Withdrawn by its client, or past its deadline: its client was answered, so never sent.
  if (!request.slot->Take(start)) return Duration{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onWire_ = request.slot;
  }
  const Outcome outcome = link_->Write(request.gate, request.value);
  const TimePoint end = clock_->Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onWire_.reset();
  }
  Finished(request.gate, Op::Write, outcome, end);
  request.slot->Answer(
      WriteAnswer::Carried(outcome.result, outcome.messages, outcome.latencyMs, outcome.plain));
  return end - start;
}

bool LineWorker::ProbeYields(size_t gate) const {
  const auto probeDue = schedule_.ProbeDue(gate);
  const auto firstWrite = writes_.FirstQueued();
  return probeDue && firstWrite && *firstWrite <= *probeDue;
}

void LineWorker::Poll(size_t gate) {
  // A line silent as a whole (its instruments stopped, a cable out) comes
  // back as a whole: once one station answers, the others are probed at once
  // instead of at the back-offs they reached meanwhile.
  const bool lineSilent = schedule_.AllBackedOff();
  // The read first, then the time: as arguments of one call, the clock may
  // be read before the read is made.
  const Outcome outcome = link_->Read(gate);
  Finished(gate, Op::Read, outcome, clock_->Now());
  if (lineSilent && !schedule_.AllBackedOff()) schedule_.AllDue(clock_->Now());
}

void LineWorker::Finished(size_t gate, Op op, const Outcome &outcome, TimePoint end) {
  const StationEvent event = Reschedule(gate, op, outcome, end);
  const bool staleSent = ShowOutcome(gate, op, outcome, end);
  CountLineTime(gate, outcome);
  // After a stale sample the next read goes out whatever the filter says, so
  // that the last sample of the gate is never the stale one while it is read.
  if (op == Op::Read) KeepSample(gate, outcome, staleSent);
  LogStationEvent(gate, event, outcome.reason);
}

StationEvent LineWorker::Reschedule(size_t gate, Op op, const Outcome &outcome, TimePoint end) {
  const bool answered = outcome.result != kNoAnswer;
  const StationEvent event = schedule_.Done(gate, answered, end);
  if (event != StationEvent::None) MarkSilent(schedule_.StationOf(gate), event == StationEvent::BackedOff);
  if (op == Op::Write && outcome.result == 0) schedule_.DueAt(gate, end);  // show the written value soon
  if (answered) {
    // Something answers: the port works, and the next loss is retried at once.
    reopen_.Reset();
    reopenDue_ = end;
  }
  return event;
}

bool LineWorker::ShowOutcome(size_t gate, Op op, const Outcome &outcome, TimePoint end) {
  const auto wall = SystemClock::now();
  bool staleSent = false;
  state_->UpdateGate(gateIds_[gate], [&](GateSnapshot &snapshot) {
    ++snapshot.transactions[{op == Op::Read ? "read" : "write", outcome.result}];
    snapshot.latencyMs = outcome.latencyMs;
    if (op == Op::Write) {
      LastWrite &written = snapshot.lastWrite.emplace();
      written.result = outcome.result;
      written.reason = outcome.plain;
      written.message = outcome.reason;
      written.time = wall;
      written.latencyMs = outcome.latencyMs;
      return;
    }
    snapshot.result = outcome.result;
    snapshot.quality = QualityOf(outcome.result);
    snapshot.reason = outcome.plain;
    snapshot.message = outcome.reason;
    snapshot.lastPoll = wall;
    snapshot.polledAt = end;
    staleSent = std::exchange(snapshot.staleSent, false);
    if (outcome.result == 0) {
      snapshot.value = outcome.value;
      snapshot.raw = outcome.raw;
      snapshot.lastGood = wall;
    }
  });
  return staleSent;
}

void LineWorker::CountLineTime(size_t gate, const Outcome &outcome) {
  const std::string &station = schedule_.StationOf(gate);
  const double seconds = outcome.latencyMs / 1000.0;
  windowBusy_ += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  state_->UpdateLine(lineId_, [&](LineSnapshot &line) {
    line.busySeconds += seconds;
    line.latencySum += seconds;
    size_t bucket = 0;
    while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
    ++line.latencyCounts[bucket];
    line.stationBackOff[station] = std::chrono::duration<double>(schedule_.BackOffOf(station)).count();
    line.writeQueue = writes_.Depth();
  });
}

void LineWorker::KeepSample(size_t gate, const Outcome &outcome, bool staleSent) {
  const int64_t timeMs = NowMs();
  if (!filters_[gate].Keep(outcome.value, outcome.result, timeMs) && !staleSent) return;
  Sample sample;
  sample.gate = config_.gates[gate].name;
  sample.timeMs = timeMs;
  if (outcome.result == 0) {  // null when the read failed
    sample.value = outcome.value;
    sample.raw = outcome.raw;
  }
  sample.result = outcome.result;
  sample.quality = QualityOf(outcome.result);
  bus_->Publish(sample);
}

void LineWorker::LogStationEvent(size_t gate, StationEvent event, const std::string &reason) {
  const std::string &station = schedule_.StationOf(gate);
  if (event == StationEvent::BackedOff)
    LogEvent("line " + config_.name + ": station '" + station + "' does not answer" +
             (reason.empty() ? "" : " (" + reason + ")") + "; " + schedule_.ProbeText(station));
  if (event == StationEvent::Recovered) LogEvent("line " + config_.name + ": station '" + station + "' answers again");
}

void LineWorker::MarkSilent(const std::string &station, bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent) {
    silent_.insert(station);
  } else {
    silent_.erase(station);
    tries_.erase(station);
  }
}

void LineWorker::WaitUntil(TimePoint when) {
  std::unique_lock<std::mutex> lock(mutex_);
  // As long as `when` is away on the worker's clock, measured on the steady one.
  // A new write wakes it; one that waits its turn (writesFrom_) does not.
  wake_.wait_for(lock, when - clock_->Now(), [this] { return stopping_ || writeArrived_; });
  writeArrived_ = false;
}

void LineWorker::MeasureBusy(TimePoint now) {
  const Duration window = now - windowStart_;
  if (window < kBusyWindow) return;
  const double ratio = std::chrono::duration<double>(windowBusy_) / std::chrono::duration<double>(window);
  state_->UpdateLine(lineId_, [&](LineSnapshot &line) { line.busyRatio = std::min(ratio, 1.0); });
  windowStart_ = now;
  windowBusy_ = Duration{0};
}

}  // namespace zylgate
