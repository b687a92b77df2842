// The store's calls of SQLite that only report: an error named for an
// operator, and SQL run for its effect.
#pragma once

#include <sqlite3.h>

#include <string>

namespace zylgate {

// "database or disk is full (SQLITE_FULL)": the cause by its text and the
// name an operator finds in SQLite's documentation.
std::string SqliteError(sqlite3 *db);
// Runs the statements; false with SqliteError's text.
bool SqliteExec(sqlite3 *db, const std::string &sql, std::string *error);

}  // namespace zylgate
