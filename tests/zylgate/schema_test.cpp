// The history database's layout versions: a file of the zylgate before
// versions were kept is taken up with its samples, a new file is made at the
// current version, and a file of a newer zylgate is refused untouched.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "schema.h"
#include "scratch_folder.h"
#include "store.h"

namespace zylgate {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
  void Execute(const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  int Version() {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    int version = -1;
    std::string error;
    EXPECT_TRUE(ReadSchemaVersion(db, &version, &error)) << error;
    sqlite3_close(db);
    return version;
  }
  ScratchFolder folder_;
  const std::string path_ = folder_.Database();
};

// The file as the zylgate of before versions wrote it, with a gate's samples
// and the MQTT forwarder's position.
constexpr const char *kUnversionedFile =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE samples (gate TEXT NOT NULL, t_ms INTEGER NOT NULL, value, result INTEGER NOT NULL,"
    "  quality TEXT NOT NULL);"
    "CREATE INDEX samples_gate_time ON samples(gate, t_ms);"
    "CREATE INDEX samples_time ON samples(t_ms);"
    "CREATE TABLE forwarded (name TEXT PRIMARY KEY, row INTEGER NOT NULL);"
    "INSERT INTO samples VALUES ('pv', 1000, 20.5, 0, 'good'), ('pv', 2000, NULL, 2, 'no_answer'),"
    "  ('pv', 3000, 21.25, 0, 'good');"
    "INSERT INTO forwarded VALUES ('mqtt', 2);";

TEST_F(SchemaTest, AnUnversionedFileIsTakenUpWithItsSamples) {
  Execute(kUnversionedFile);
  ASSERT_EQ(Version(), 0);
  {
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, 0, &error)) << error;
    std::vector<Sample> samples;
    ASSERT_TRUE(store.History("pv", 0, 10000, 100, false, &samples, &error)) << error;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].value, 20.5);
    EXPECT_EQ(samples[1].result, 2);
    EXPECT_EQ(samples[2].value, 21.25);
  }
  EXPECT_EQ(Version(), SchemaVersion());
  Backlog backlog;
  std::string error;
  ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
}

TEST_F(SchemaTest, ANewFileAndAnOpenedOneAreAtTheCurrentVersion) {
  for (int run = 0; run < 2; ++run) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, 0, &error)) << "run " << run << ": " << error;
    EXPECT_EQ(Version(), SchemaVersion()) << "run " << run;
  }
}

// The file as the zylgate of layout version 1 wrote it (before gates had
// scaling): its samples are kept, and gain an empty raw value.
TEST_F(SchemaTest, AVersionOneFileKeepsItsHistoryAndGainsTheRawColumn) {
  Execute(kUnversionedFile + std::string("PRAGMA user_version = 1;"));
  {
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, 0, &error)) << error;
    std::vector<Sample> samples;
    ASSERT_TRUE(store.History("pv", 0, 10000, 100, false, &samples, &error)) << error;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].value, 20.5);
    EXPECT_EQ(samples[2].value, 21.25);
  }
  EXPECT_EQ(Version(), SchemaVersion());
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM samples WHERE raw IS NULL", -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(SchemaTest, AFileOfANewerZylgateIsRefusedUntouched) {
  Execute(kUnversionedFile + std::string("PRAGMA user_version = 99;"));
  Store store;
  std::string error;
  EXPECT_FALSE(store.Open(path_, 0, &error));
  EXPECT_NE(error.find("newer zylgate"), std::string::npos) << error;
  EXPECT_EQ(Version(), 99);
}

}  // namespace
}  // namespace zylgate
