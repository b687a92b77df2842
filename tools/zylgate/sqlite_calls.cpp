/*
 * Turns SQLite's last error on a connection into text an operator can look up, and runs SQL whose
 * rows are not wanted, reporting a failure in that form.
 */
#include "sqlite_calls.h"

namespace zylgate {

// "database or disk is full (SQLITE_FULL)": the cause by its text and the
// name an operator finds in SQLite's documentation.
std::string SqliteError(sqlite3 *db) {
  struct Named {
    int code;
    const char *name;
  };
  // Only these codes get their name appended. Any other code leaves SQLite's message as it is: a
  // constraint failure, for one, reads as the text alone.
  static constexpr Named kNames[] = {{SQLITE_FULL, "SQLITE_FULL"},         {SQLITE_IOERR, "SQLITE_IOERR"},
                                     {SQLITE_READONLY, "SQLITE_READONLY"}, {SQLITE_BUSY, "SQLITE_BUSY"},
                                     {SQLITE_LOCKED, "SQLITE_LOCKED"},     {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
                                     {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"}, {SQLITE_NOTADB, "SQLITE_NOTADB"},
                                     {SQLITE_NOMEM, "SQLITE_NOMEM"},       {SQLITE_PERM, "SQLITE_PERM"}};
  std::string text = sqlite3_errmsg(db);
  const int code = sqlite3_errcode(db);
  for (const Named &named : kNames)
    if (named.code == code) return text + " (" + named.name + ")";
  return text;
}

bool SqliteExec(sqlite3 *db, const std::string &sql, std::string *error) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = SqliteError(db);
  // The text sqlite3_exec allocated is freed unread, because the error is taken from the
  // connection instead, which also carries the code.
  sqlite3_free(message);
  return false;
}

}  // namespace zylgate
