// The history in SQLite (WAL). Samples are queued by the lines and written by
// the store's own thread in one transaction about every second, so a slow
// disk never delays a line; Stop() writes what is queued. Old rows are pruned
// in small steps by the same thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_stats.h"
#include "history_reader.h"
#include "sample_bus.h"

struct sqlite3;

namespace zylgate {

class Store : public SampleSink, public HistoryReader {
 public:
  // A queue this long means the disk has stopped: further samples are counted
  // and dropped rather than let the memory grow for months.
  static constexpr size_t kMaxQueue = 1000000;

  Store() = default;
  ~Store() override;
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Opens (or creates) the database. False with a message.
  bool Open(const std::string &path, uint32_t retentionDays, std::string *error);
  void Start(std::chrono::milliseconds batchInterval = std::chrono::seconds(1));
  // Writes everything queued, then ends the thread.
  void Stop();

  void Offer(const Sample &sample) override;

  // Each query runs on a connection of its own (WAL: readers never wait for
  // the writer).
  bool History(const std::string &gate, int64_t fromMs, int64_t toMs, size_t limit, bool blockValues,
               std::vector<Sample> *samples, std::string *error) const override;
  bool Scan(const std::string &gate, int64_t fromMs, int64_t toMs, bool blockValues,
            const std::function<void(Sample)> &each, std::string *error) const override;

  // The row of the newest sample committed. Rows count up by one per sample
  // and are never used twice, also after every row was pruned: a forwarder
  // passes samples on in the order of their rows (see Backlog).
  int64_t LastRow() const { return nextRow_ - 1; }
  // Forgets how far the forwarder of this name had come, so that one turned on
  // again starts with the samples stored from then on. Before Start().
  bool ForgetForwarded(const std::string &name, std::string *error);

  StoreStats Stats() const;

 private:
  void LimitPagesForTests();
  void Run(std::chrono::milliseconds batchInterval);
  // Appends what is queued to `held` and writes it; what fails stays in `held`.
  void WriteQueued(std::vector<Sample> *held);
  void WriteBatch(std::vector<Sample> *batch);
  void Prune(std::vector<Sample> *held);
  // Runs a query of samples of one gate (bound: gate, from, to, limit) on a
  // connection of its own, handing each row to `each`.
  bool ReadSamples(const char *sql, const std::string &gate, int64_t fromMs, int64_t toMs, int64_t limit,
                   bool blockValues, const std::function<void(Sample)> &each, std::string *error) const;

  std::string path_;
  uint32_t retentionDays_ = 0;
  sqlite3 *db_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Sample> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> stored_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> pruned_{0};
  std::atomic<uint64_t> batches_{0};
  std::atomic<bool> writeFailing_{false};
  std::atomic<int64_t> nextRow_{1};
  // Samples of batches that failed, held by the thread for the next try.
  std::atomic<size_t> held_{0};
};

// A sample with its row in the store.
struct StoredSample {
  int64_t row = 0;
  Sample sample;
};

// The samples a forwarder (the MQTT client) has still to pass on: those
// stored after the row it last confirmed, which it keeps in the database so
// that nothing is lost across a restart. On a connection of its own; only its
// owner's thread uses it.
class Backlog {
 public:
  Backlog() = default;
  ~Backlog();
  Backlog(const Backlog &) = delete;
  Backlog &operator=(const Backlog &) = delete;

  // Opens the store's file for the forwarder of this name. The first time,
  // it starts after the newest sample: the history from before is not sent.
  bool Open(const std::string &path, const std::string &name, std::string *error);
  // The last row confirmed, as kept in the database.
  int64_t Confirmed() const { return confirmed_; }
  // Keeps the row as confirmed; written to the database by Save().
  void Confirm(int64_t row) { pending_ = row; }
  bool Save(std::string *error);
  // Up to `limit` samples after `row`, oldest first; the values of the
  // blockGates as arrays.
  bool After(int64_t row, size_t limit, const std::set<std::string> &blockGates, std::vector<StoredSample> *samples,
             std::string *error) const;

 private:
  sqlite3 *db_ = nullptr;
  std::string name_;
  int64_t confirmed_ = 0;
  int64_t pending_ = 0;
};

}  // namespace zylgate
