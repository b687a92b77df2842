// One line's thread: the only thread that touches the line's DeviceContext.
// It runs the line's writes and its most overdue gates in turn (after a write,
// the line is the reads' for as long as the write took), keeps the live state
// and the history filters, backs off silent stations, and reopens a lost port
// at a backing-off interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "back_off.h"
#include "clock.h"
#include "config.h"
#include "history_filter.h"
#include "line_link.h"
#include "live_state.h"
#include "sample_bus.h"
#include "schedule.h"
#include "write_queue.h"

namespace zylgate {

class LineWorker {
 public:
  static constexpr std::chrono::seconds kFirstReopen{1};
  static constexpr std::chrono::seconds kMaxReopen{60};
  // How often the device is looked at: one that comes back or is replaced is
  // opened at once, whatever the back-off.
  static constexpr std::chrono::milliseconds kDeviceLook{500};

  // gateIds: each of the line's gates' index in the live state. Every
  // deadline, back-off and due time is on `clock`, which must outlive the worker.
  LineWorker(size_t lineId, const LineConfig &config, std::vector<size_t> gateIds, std::chrono::seconds heartbeat,
             std::unique_ptr<LineLink> link, LiveState *state, SampleBus *bus,
             const Clock &clock = Clock::Steady());
  ~LineWorker();
  LineWorker(const LineWorker &) = delete;
  LineWorker &operator=(const LineWorker &) = delete;

  void Start();
  // Asks the thread to end after the transaction under way, and answers the
  // writes it has not taken (never sent then); returns at once.
  void RequestStop();
  // RequestStop(), and waits for the thread.
  void Stop();
  // RequestStop(), and waits for the thread until `deadline` (on the steady
  // clock, whatever the worker's). False when it is still inside the driver
  // then: its write on the wire is answered as cut off, and the thread is
  // left running; this worker, the live state and the bus must then outlive
  // the process (it ends without destroying them).
  bool StopWithin(TimePoint deadline);

  WriteTicket Submit(size_t gate, nlohmann::json value);
  bool Up() const { return up_; }

  // The thread's passes, which a unit test runs itself, without Start(), at
  // its own clock's time. Begin() opens the port; each Step() then carries
  // out what is due at the clock's now (one write, poll or reopen) or returns
  // the time at which something falls due.
  void Begin();
  std::optional<TimePoint> Step();

 private:
  void Run();
  void Loop();
  bool Stopping();
  bool OpenPort(bool first);
  // At most every kDeviceLook: whether a device is there that was not at
  // the last look.
  bool DeviceChanged(TimePoint now);
  // The time the write took on the line (zero when it was not sent).
  Duration RunWrite(WriteRequest request);
  // Whether the gate due is a silent station's probe that lets the writes
  // queued before it fell due go first.
  bool ProbeYields(size_t gate) const;
  // How Submit() takes a write to a station backed off as silent (under mutex_).
  Submitted ToSilentStation(const std::string &station) const;
  // Station backed off or back, as Submit() sees it.
  void MarkSilent(const std::string &station, bool silent);
  void Poll(size_t gate);
  enum class Op { Read, Write };
  // Everything a transaction's end changes, one concern after the other:
  void Finished(size_t gate, Op op, const Outcome &outcome, TimePoint end);
  // the schedule, the silent stations and the port's back-off; the event of
  // the gate's station, if any;
  StationEvent Reschedule(size_t gate, Op op, const Outcome &outcome, TimePoint end);
  // the gate's live state; whether it had been sent to the history as stale;
  bool ShowOutcome(size_t gate, Op op, const Outcome &outcome, TimePoint end);
  // the line's metrics: busy time, latency, back-offs, writes waiting;
  void CountLineTime(size_t gate, const Outcome &outcome);
  // a read's sample, when the history filter or a stale one before wants it;
  void KeepSample(size_t gate, const Outcome &outcome, bool staleSent);
  // the log of a station backed off or back.
  void LogStationEvent(size_t gate, StationEvent event, const std::string &reason);
  void WaitUntil(TimePoint when);
  void MeasureBusy(TimePoint now);

  size_t lineId_;
  LineConfig config_;
  std::vector<size_t> gateIds_;
  std::unique_ptr<LineLink> link_;
  LiveState *state_;
  SampleBus *bus_;
  const Clock *clock_;
  LineSchedule schedule_;
  std::vector<HistoryFilter> filters_;
  WriteQueue writes_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  std::condition_variable endedWake_;
  std::set<std::string> silent_;       // stations backed off
  // The write tried to each silent station, with silent_station_writes = "try".
  std::map<std::string, std::shared_ptr<WriteSlot>> tries_;
  bool writeArrived_ = false;          // since the thread last went to sleep
  std::shared_ptr<WriteSlot> onWire_;  // the write the driver is carrying
  // No write before then: the line is the reads' for as long as the last
  // write held it (the thread's own).
  TimePoint writesFrom_{};
  std::atomic<bool> up_{false};
  BackOff reopen_{kFirstReopen, kMaxReopen};
  TimePoint reopenDue_;
  std::string device_;  // the device's identity at the last look
  TimePoint deviceLookDue_;
  // The busy ratio's window.
  TimePoint windowStart_;
  Duration windowBusy_{0};
};

}  // namespace zylgate
