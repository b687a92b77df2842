#include "schema.h"

#include <iterator>

#include "sqlite_calls.h"

namespace zylgate {
namespace {

// Step N takes a file of version N-1 to version N. Version 0 is also every
// file written before versions were kept, which already holds the tables of
// step 1: hence IF NOT EXISTS there. A new step goes at the end; a step once
// released never changes.
constexpr const char *kSteps[] = {
    // 1: the samples and how far each forwarder has passed them on, by row.
    "CREATE TABLE IF NOT EXISTS samples ("
    "  gate TEXT NOT NULL, t_ms INTEGER NOT NULL, value, result INTEGER NOT NULL, quality TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS samples_gate_time ON samples(gate, t_ms);"
    "CREATE INDEX IF NOT EXISTS samples_time ON samples(t_ms);"
    "CREATE TABLE IF NOT EXISTS forwarded (name TEXT PRIMARY KEY, row INTEGER NOT NULL);",
    // 2: the instrument's own value beside a scaled gate's engineering value
    // (NULL where the two are the same, as in every row from before).
    "ALTER TABLE samples ADD COLUMN raw;",
};

bool RunStep(sqlite3 *db, int version, std::string *error) {
  if (!SqliteExec(db, "BEGIN IMMEDIATE", error)) return false;
  if (SqliteExec(db, kSteps[version - 1], error) &&
      SqliteExec(db, "PRAGMA user_version = " + std::to_string(version), error) && SqliteExec(db, "COMMIT", error))
    return true;
  std::string ignored;
  SqliteExec(db, "ROLLBACK", &ignored);
  return false;
}

}  // namespace

int SchemaVersion() { return static_cast<int>(std::size(kSteps)); }

bool ReadSchemaVersion(sqlite3 *db, int *version, std::string *error) {
  sqlite3_stmt *statement = nullptr;
  bool read = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_ROW;
  if (read) *version = sqlite3_column_int(statement, 0);
  else *error = SqliteError(db);
  sqlite3_finalize(statement);
  return read;
}

bool MigrateSchema(sqlite3 *db, std::string *error) {
  int version = 0;
  if (!ReadSchemaVersion(db, &version, error)) return false;
  if (version > SchemaVersion()) {
    *error = "it was written by a newer zylgate (layout version " + std::to_string(version) + ", this one knows up to " +
             std::to_string(SchemaVersion()) + "): run that zylgate, or give this one another database";
    return false;
  }
  for (int step = version + 1; step <= SchemaVersion(); ++step) {
    if (!RunStep(db, step, error)) {
      *error = "cannot bring it to layout version " + std::to_string(step) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace zylgate
