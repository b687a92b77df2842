// The history database's layout, versioned in SQLite's user_version: a file
// of any earlier version is taken up to this one step by step when zylgate
// opens it, its samples kept; a file of a later zylgate is refused rather
// than written in a layout this one does not know.
#pragma once

#include <sqlite3.h>

#include <string>

namespace zylgate {

// The version this zylgate writes.
int SchemaVersion();
// The file's version (0: new, or written before versions were kept).
bool ReadSchemaVersion(sqlite3 *db, int *version, std::string *error);
// Brings the file to SchemaVersion(), each step in a transaction of its own.
// False with a message, the file left at the last step done.
bool MigrateSchema(sqlite3 *db, std::string *error);

}  // namespace zylgate
