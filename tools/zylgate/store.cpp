/*
 * Keeps gate samples in an SQLite file and reads them back. Offer only appends to a queue guarded
 * by the mutex. The thread that Start runs wakes every batch interval, puts the queue behind any
 * batch that failed, and inserts it in one transaction with rowids counted from nextRow_; between
 * writes it prunes rows past the retention in steps. Open must come before Start, and Stop wakes
 * the thread for a last write. History and Scan open a read-only connection per query, and Backlog
 * keeps a forwarder's last confirmed row in the forwarded table of the same file.
 */
#include "store.h"

#include <sqlite3.h>

#include <cstdlib>

#include "event_log.h"
#include "schema.h"
#include "sqlite_calls.h"
#include "gate_values.h"

namespace zylgate {
namespace {

// Rows deleted per step of pruning: small enough that the writer is back at
// its queue within a fraction of a second.
constexpr int kPruneStep = 5000;
// Run starts with nextPrune at the current time, so the first prune follows the first write and
// later ones come at most this often.
constexpr std::chrono::minutes kPruneEvery{10};

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves statement_ null. Callers test operator bool before stepping, and
  // sqlite3_finalize on null does nothing.
  Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  sqlite3_stmt *get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  sqlite3_stmt *statement_ = nullptr;
};

// Numbers as SQLite numbers and texts as texts, so that the file reads well
// in any SQLite tool; a block's array as its JSON text.
void BindValue(sqlite3_stmt *statement, int index, const nlohmann::json &value) {
  // Texts are bound SQLITE_TRANSIENT so that SQLite copies them: the dump of an array is a
  // temporary, gone once the call returns. An array [1,2] is stored as the text "[1,2]", and a
  // boolean also lands in the last branch, as "true" or "false".
  if (value.is_number_integer()) sqlite3_bind_int64(statement, index, value.get<int64_t>());
  else if (value.is_number_unsigned()) sqlite3_bind_int64(statement, index, static_cast<int64_t>(value.get<uint64_t>()));
  else if (value.is_number()) sqlite3_bind_double(statement, index, value.get<double>());
  else if (value.is_string()) sqlite3_bind_text(statement, index, value.get_ref<const std::string &>().c_str(), -1,
                                                SQLITE_TRANSIENT);
  else if (value.is_null()) sqlite3_bind_null(statement, index);
  else sqlite3_bind_text(statement, index, value.dump().c_str(), -1, SQLITE_TRANSIENT);
}

// Only for a block gate is the text parsed back into JSON, so "[1,2]" becomes the array again.
// Other texts stay texts, and NULL or a blob comes back as JSON null. The parse is asked not to
// throw, so text that is not JSON does not end the read.
nlohmann::json ColumnValue(sqlite3_stmt *statement, int index, bool blockValue) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(statement, index);
    case SQLITE_FLOAT: return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
      // A row of an older gateway may hold the instrument's bytes as they came.
      const std::string text = StoredText(reinterpret_cast<const char *>(sqlite3_column_text(statement, index)));
      if (!blockValue) return text;
      return nlohmann::json::parse(text, nullptr, false);
    }
    default: return nullptr;
  }
}

// The columns t_ms, value, result, quality from `first` on.
void ReadColumns(sqlite3_stmt *statement, int first, bool blockValue, Sample *sample) {
  // The four columns must follow one another in this order. A fifth, raw, is read only when the
  // query selects it: History's query does, Scan's does not, so Scan's samples keep raw at its
  // default.
  sample->timeMs = sqlite3_column_int64(statement, first);
  sample->value = ColumnValue(statement, first + 1, blockValue);
  sample->result = sqlite3_column_int(statement, first + 2);
  sample->quality = reinterpret_cast<const char *>(sqlite3_column_text(statement, first + 3));
  if (sqlite3_column_count(statement) > first + 4) sample->raw = ColumnValue(statement, first + 4, blockValue);
}

}  // namespace

// Stop joins the thread before the connection it writes through is closed. When Start never ran,
// the join is skipped.
Store::~Store() {
  Stop();
  if (db_) sqlite3_close(db_);
}

bool Store::Open(const std::string &path, uint32_t retentionDays, std::string *error) {
  path_ = path;
  retentionDays_ = retentionDays;
  // NOMUTEX: SQLite does not serialize this connection. Once Start has run, only the store's
  // thread uses db_, and each reader opens its own connection.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  // A lock held by another connection, such as a Backlog saving its row, is waited for up to five
  // seconds before the call fails busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL: history readers never block the writer. synchronous=NORMAL: a
  // crash of the process loses nothing committed, a power cut at most the
  // last batches, and neither corrupts the file.
  if (!SqliteExec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) || !MigrateSchema(db_, error)) {
    *error = "cannot set up the database " + path + ": " + *error;
    return false;
  }
  LimitPagesForTests();
  // Past every row a forwarder has seen, so that a row pruned is never used
  // again for a new sample (which the forwarder would then skip).
  Statement last(db_, "SELECT MAX(IFNULL((SELECT MAX(rowid) FROM samples), 0), IFNULL((SELECT MAX(row) FROM forwarded), 0))");
  if (!last || sqlite3_step(last.get()) != SQLITE_ROW) {
    *error = "cannot read the database " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  // One past the larger of the highest rowid and the highest row any forwarder confirmed. With
  // every sample pruned (MAX is NULL, taken as 0) and a forwarder at row 700, new samples start at
  // 701, which the forwarder's query for rows above 700 still finds.
  nextRow_ = sqlite3_column_int64(last.get(), 0) + 1;
  return true;
}

// A full disk without root or a small file system: ZYLGATE_TEST_MAX_PAGES
// caps this connection's database at that many pages (SQLite's
// max_page_count), and a write beyond it fails as on a full disk.
void Store::LimitPagesForTests() {
  const char *pages = std::getenv("ZYLGATE_TEST_MAX_PAGES");
  if (!pages) return;
  const unsigned long count = std::strtoul(pages, nullptr, 10);
  std::string ignored;
  if (count > 0) SqliteExec(db_, "PRAGMA max_page_count=" + std::to_string(count), &ignored);
}

// With the row gone, the next Backlog::Open for this name finds none and starts after the newest
// sample. A name with no row still succeeds.
bool Store::ForgetForwarded(const std::string &name, std::string *error) {
  Statement forget(db_, "DELETE FROM forwarded WHERE name = ?");
  if (forget) {
    sqlite3_bind_text(forget.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(forget.get()) == SQLITE_DONE) return true;
  }
  *error = "cannot write to the database " + path_ + ": " + sqlite3_errmsg(db_);
  return false;
}

void Store::Start(std::chrono::milliseconds batchInterval) {
  // The thread keeps `this`, so Stop must run before the Store goes, as the destructor does. Start
  // once: assigning to a thread_ that is still joinable ends the program through std::terminate.
  thread_ = std::thread([this, batchInterval] { Run(batchInterval); });
}

void Store::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that Run's predicate wait cannot miss the notification that follows.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Only copies the sample into memory under the lock, so a line never waits for the disk. A drop is
// logged only while dropped_ is still zero, which gives one line in the event log rather than one
// per sample.
void Store::Offer(const Sample &sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= kMaxQueue) {
    if (dropped_++ == 0) LogEvent("store: queue full (" + std::to_string(kMaxQueue) + " samples), dropping samples");
    return;
  }
  queue_.push_back(sample);
}

// The atomic counters are read without the lock, one by one, so they may come from slightly
// different moments. The queue depth counts queue_ and also the samples of failed batches the
// thread holds.
StoreStats Store::Stats() const {
  StoreStats stats;
  stats.stored = stored_;
  stats.dropped = dropped_;
  stats.pruned = pruned_;
  stats.batches = batches_;
  stats.writeFailing = writeFailing_;
  std::lock_guard<std::mutex> lock(mutex_);
  stats.queueDepth = queue_.size() + held_;
  return stats;
}

void Store::Run(std::chrono::milliseconds batchInterval) {
  auto nextPrune = std::chrono::steady_clock::now();
  std::vector<Sample> batch;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Returns early only for Stop. Samples arriving do not wake the thread, so batches are cut
      // by time.
      wake_.wait_for(lock, batchInterval, [this] { return stopping_; });
      stopping = stopping_;
    }
    // Written before the break, so Stop still writes what was queued. This is one last try, and
    // whatever it fails to write is only reported below.
    WriteQueued(&batch);
    if (stopping) break;
    if (retentionDays_ != 0 && std::chrono::steady_clock::now() >= nextPrune) {
      Prune(&batch);
      // The next prune is counted from the end of this one, so a long prune is not followed at
      // once by another.
      nextPrune = std::chrono::steady_clock::now() + kPruneEvery;
    }
  }
  if (!batch.empty()) LogEvent("store: " + std::to_string(batch.size()) + " samples could not be written at stop");
}

// A failed batch stays in front of what came since, so that rows keep the
// order the samples came in (a forwarder hands them on in that order).
void Store::WriteQueued(std::vector<Sample> *held) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is emptied under the lock, but the write runs outside it, so Offer is never held
    // up by the disk.
    held->insert(held->end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  WriteBatch(held);
  held_ = held->size();
}

void Store::WriteBatch(std::vector<Sample> *batch) {
  // An empty batch opens no transaction.
  if (batch->empty()) return;
  std::string error;
  // When BEGIN fails the batch stays as it was. exchange(true) returns the previous state, so only
  // the change from writing to failing is logged.
  if (!SqliteExec(db_, "BEGIN", &error)) {
    if (!writeFailing_.exchange(true)) LogEvent("store: cannot write to " + path_ + ": " + error);
    return;
  }
  Statement insert(db_, "INSERT INTO samples (rowid, gate, t_ms, value, result, quality, raw) VALUES (?, ?, ?, ?, ?, ?, ?)");
  bool ok = static_cast<bool>(insert);
  // Rowids are given explicitly, and nextRow_ advances only on commit, so a rolled-back batch
  // reuses the same rows on its next try. With nextRow_ at 101, a batch of three takes rows 101 to
  // 103 and leaves 104.
  int64_t row = nextRow_;
  for (const Sample &sample : *batch) {
    // After the first failed step the rest of the batch is skipped, and the transaction is rolled
    // back below.
    if (!ok) break;
    sqlite3_bind_int64(insert.get(), 1, row++);
    sqlite3_bind_text(insert.get(), 2, sample.gate.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 3, sample.timeMs);
    BindValue(insert.get(), 4, sample.value);
    sqlite3_bind_int(insert.get(), 5, sample.result);
    sqlite3_bind_text(insert.get(), 6, sample.quality.c_str(), -1, SQLITE_TRANSIENT);
    BindValue(insert.get(), 7, sample.raw);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    // The reset lets the statement run again for the next sample, whose values overwrite every
    // binding.
    sqlite3_reset(insert.get());
  }
  if (ok && SqliteExec(db_, "COMMIT", &error)) {
    nextRow_ = row;
    stored_ += batch->size();
    ++batches_;
    batch->clear();
    if (writeFailing_.exchange(false)) LogEvent("store: writing to " + path_ + " again");
    return;
  }
  // A failed insert step leaves error empty, so the cause is taken from the connection.
  if (error.empty()) error = SqliteError(db_);
  // SQLite may have rolled the transaction back itself (a full disk does):
  // a ROLLBACK then only fails, and its message must not hide the cause.
  if (!sqlite3_get_autocommit(db_)) {
    std::string ignored;
    SqliteExec(db_, "ROLLBACK", &ignored);
  }
  if (!writeFailing_.exchange(true))
    LogEvent("store: cannot write to " + path_ + ": " + error + "; samples wait in memory (" +
             std::to_string(kMaxQueue) + " at most) and are written once it can");
  // Kept for the next try, up to the queue's bound.
  if (batch->size() > kMaxQueue) {
    dropped_ += batch->size() - kMaxQueue;
    // The oldest samples are erased from the front, and the newest kMaxQueue stay. With 1,000,250
    // held, the first 250 go and dropped_ grows by 250.
    batch->erase(batch->begin(), batch->begin() + static_cast<long>(batch->size() - kMaxQueue));
  }
}

// Samples that come meanwhile are written between the steps, behind `held`
// (what a failed write keeps for its next try), also when the rows pruned
// make room on a full disk.
void Store::Prune(std::vector<Sample> *held) {
  // 86,400,000 ms is a day, so a retention of 30 days cuts at 2,592,000,000 ms before now.
  const int64_t cutoff = NowMs() - static_cast<int64_t>(retentionDays_) * 86400000;
  // The LIMIT in the subquery caps each DELETE at kPruneStep rows, each in its own transaction, so
  // the write lock is held only briefly.
  Statement remove(db_, "DELETE FROM samples WHERE rowid IN (SELECT rowid FROM samples WHERE t_ms < ? LIMIT ?)");
  if (!remove) return;
  for (;;) {
    sqlite3_bind_int64(remove.get(), 1, cutoff);
    sqlite3_bind_int(remove.get(), 2, kPruneStep);
    const bool ok = sqlite3_step(remove.get()) == SQLITE_DONE;
    sqlite3_reset(remove.get());
    // A failed step counts as nothing removed and ends this prune; the next try comes after
    // kPruneEvery.
    const int removed = ok ? sqlite3_changes(db_) : 0;
    pruned_ += static_cast<uint64_t>(removed);
    // A short step means no older rows are left. With 12,000 old rows the steps remove 5000, 5000
    // and 2000, and the queue is written twice in between.
    if (removed < kPruneStep) return;
    WriteQueued(held);
  }
}

Backlog::~Backlog() {
  if (db_) sqlite3_close(db_);
}

// There is no CREATE flag: the file must already exist, as the Store's Open makes it.
bool Backlog::Open(const std::string &path, const std::string &name, std::string *error) {
  name_ = name;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  Statement confirmed(db_, "SELECT row FROM forwarded WHERE name = ?");
  Statement newest(db_, "SELECT IFNULL(MAX(rowid), 0) FROM samples");
  bool ok = confirmed && newest;
  if (ok) {
    sqlite3_bind_text(confirmed.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const int step = sqlite3_step(confirmed.get());
    // A saved row means the forwarder resumes after it. A new name starts at the newest rowid, or
    // at 0 when the table is empty, so the history from before is not sent.
    if (step == SQLITE_ROW) {
      confirmed_ = sqlite3_column_int64(confirmed.get(), 0);
    } else {
      ok = step == SQLITE_DONE && sqlite3_step(newest.get()) == SQLITE_ROW;
      if (ok) confirmed_ = sqlite3_column_int64(newest.get(), 0);
    }
  }
  // The start point is saved at once, so it holds across a restart even when nothing is ever
  // confirmed. A new name with row 500 as newest stores (name, 500).
  pending_ = confirmed_;
  if (ok) ok = Save(error);
  else *error = "cannot read the database " + path + ": " + sqlite3_errmsg(db_);
  return ok;
}

bool Backlog::Save(std::string *error) {
  // The insert or update leaves one row per name. confirmed_ follows pending_ only once the write
  // succeeds.
  Statement save(db_, "INSERT INTO forwarded (name, row) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET row = excluded.row");
  if (save) {
    sqlite3_bind_text(save.get(), 1, name_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(save.get(), 2, pending_);
    if (sqlite3_step(save.get()) == SQLITE_DONE) {
      confirmed_ = pending_;
      return true;
    }
  }
  *error = sqlite3_errmsg(db_);
  return false;
}

bool Backlog::After(int64_t row, size_t limit, const std::set<std::string> &blockGates,
                    std::vector<StoredSample> *samples, std::string *error) const {
  // Rows above `row` in rowid order, so a forwarder sees samples in the order they were stored.
  // Results are appended to `samples`, which is not cleared first.
  Statement select(db_, "SELECT rowid, gate, t_ms, value, result, quality, raw FROM samples WHERE rowid > ? ORDER BY rowid LIMIT ?");
  if (!select) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(select.get(), 1, row);
  sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(limit));
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
    StoredSample stored;
    stored.row = sqlite3_column_int64(select.get(), 0);
    stored.sample.gate = reinterpret_cast<const char *>(sqlite3_column_text(select.get(), 1));
    ReadColumns(select.get(), 2, blockGates.count(stored.sample.gate) != 0, &stored.sample);
    samples->push_back(std::move(stored));
  }
  // Rows read before an error stay in `samples` even when false is returned.
  if (step == SQLITE_DONE) return true;
  *error = sqlite3_errmsg(db_);
  return false;
}

bool Store::History(const std::string &gate, int64_t fromMs, int64_t toMs, size_t limit, bool blockValues,
                    std::vector<Sample> *samples, std::string *error) const {
  // The inner query takes the newest `limit` rows in the range, and the outer one puts them back
  // in time order, so a limit keeps the end of the range. With 10,000 rows in range and a limit of
  // 500, the last 500 come back oldest first. BETWEEN includes both ends, and rowid orders samples
  // with the same time by arrival.
  return ReadSamples("SELECT t_ms, value, result, quality, raw FROM (SELECT rowid, * FROM samples WHERE gate = ? AND "
                     "t_ms BETWEEN ? AND ? ORDER BY t_ms DESC, rowid DESC LIMIT ?) ORDER BY t_ms, rowid",
                     gate, fromMs, toMs, static_cast<int64_t>(limit), blockValues,
                     [samples](Sample sample) { samples->push_back(std::move(sample)); }, error);
}

bool Store::Scan(const std::string &gate, int64_t fromMs, int64_t toMs, bool blockValues,
                 const std::function<void(Sample)> &each, std::string *error) const {
  // A LIMIT of -1 means no limit in SQLite. Every row is handed to `each` as it is read rather
  // than gathered in memory, and raw is not selected.
  return ReadSamples("SELECT t_ms, value, result, quality FROM samples WHERE gate = ? AND t_ms BETWEEN ? AND ? "
                     "ORDER BY t_ms, rowid LIMIT ?",
                     gate, fromMs, toMs, -1, blockValues, each, error);
}

bool Store::ReadSamples(const char *sql, const std::string &gate, int64_t fromMs, int64_t toMs, int64_t limit,
                        bool blockValues, const std::function<void(Sample)> &each, std::string *error) const {
  sqlite3 *db = nullptr;
  // Each call opens its own read-only connection on path_, so a read can come from any thread
  // while the store's thread writes.
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    // Closing after a failed open releases the handle SQLite may have allocated; closing a null
    // handle does nothing.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  bool ok = false;
  {
    // The inner block finalizes the statement before sqlite3_close, which refuses with SQLITE_BUSY
    // while a statement is still open.
    Statement select(db, sql);
    if (select) {
      sqlite3_bind_text(select.get(), 1, gate.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(select.get(), 2, fromMs);
      sqlite3_bind_int64(select.get(), 3, toMs);
      sqlite3_bind_int64(select.get(), 4, limit);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        Sample sample;
        sample.gate = gate;
        ReadColumns(select.get(), 0, blockValues, &sample);
        // `each` runs while the statement steps, so a slow callback keeps this read open for as
        // long as it takes.
        each(std::move(sample));
      }
      ok = step == SQLITE_DONE;
    }
    if (!ok) *error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return ok;
}

}  // namespace zylgate
