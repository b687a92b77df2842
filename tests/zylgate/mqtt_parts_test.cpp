// The MQTT client's parts that decide something on their own: which broker
// addresses the configuration takes, which topics are write requests, what a
// request's payload writes, and the store's backlog that carries samples over
// a broker's absence in the order they were stored.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "event_log.h"
#include "mqtt_messages.h"
#include "scratch_folder.h"
#include "store.h"

namespace zylgate {
namespace {

TEST(ParseBroker, TakesMqttAndTlsAddressesWithTheirDefaultPorts) {
  struct Case {
    const char *uri;
    const char *host;
    uint16_t port;
    bool tls;
  };
  const Case good[] = {{"mqtt://broker.plant", "broker.plant", 1883, false},
                       {"mqtts://broker.plant", "broker.plant", 8883, true},
                       {"tcp://10.0.0.5:1884", "10.0.0.5", 1884, false},
                       {"ssl://[::1]:8884", "::1", 8884, true},
                       {"mqtts://[fd00::7]/", "fd00::7", 8883, true}};
  for (const Case &c : good) {
    MqttConfig mqtt;
    ASSERT_TRUE(ParseBroker(c.uri, &mqtt)) << c.uri;
    EXPECT_EQ(mqtt.host, c.host) << c.uri;
    EXPECT_EQ(mqtt.port, c.port) << c.uri;
    EXPECT_EQ(mqtt.tls, c.tls) << c.uri;
  }
  for (const char *bad : {"broker.plant:1883", "http://broker", "mqtt://", "mqtt://:1883", "mqtt://h:0",
                          "mqtt://h:65536", "mqtt://h:12:13", "mqtt://h:", "mqtt://[::1", "mqtt://[::1]x",
                          "mqtt://user@h", "mqtt://h/path"}) {
    MqttConfig mqtt;
    EXPECT_FALSE(ParseBroker(bad, &mqtt)) << bad;
  }
}

TEST(MqttTopics, NamesTheTopicsAndKnowsAWriteRequestByItsShape) {
  const MqttTopics topics("plant7/zg", "gw1");
  EXPECT_EQ(topics.Status(), "plant7/zg/gw1/status");
  EXPECT_EQ(topics.Gate("l1", "pv"), "plant7/zg/gw1/l1/pv");
  EXPECT_EQ(topics.Result("l1", "pv"), "plant7/zg/gw1/l1/pv/result");
  EXPECT_EQ(topics.SetFilter(), "plant7/zg/gw1/+/+/set");
  const auto set = topics.ParseSet("plant7/zg/gw1/l1/sp/set");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->first, "l1");
  EXPECT_EQ(set->second, "sp");
  for (const char *other : {"plant7/zg/gw1/l1/sp", "plant7/zg/gw1/l1/sp/result", "plant7/zg/gw2/l1/sp/set",
                            "plant7/zg/gw1/sp/set", "plant7/zg/gw1/a/b/c/set", "plant7/zg/gw1//sp/set",
                            "plant7/zg/gw1/l1//set", "plant7/zg/gw1/set"})
    EXPECT_FALSE(topics.ParseSet(other)) << other;
}

// What a connection's retained metadata and line availability are read back by.
TEST(MqttTopics, KnowsAGatesMetadataAndALinesStatusByTheirShape) {
  const MqttTopics topics("plant7/zg", "gw1");
  EXPECT_EQ(topics.MetaFilter(), "plant7/zg/gw1/+/+/meta");
  EXPECT_EQ(topics.LineStatusFilter(), "plant7/zg/gw1/+/status");
  EXPECT_EQ(topics.ParseMeta(topics.Meta("l1", "sp")), std::make_pair(std::string("l1"), std::string("sp")));
  EXPECT_EQ(topics.ParseLineStatus(topics.LineStatus("l1")), "l1");
  for (const char *other : {"plant7/zg/gw1/l1/sp", "plant7/zg/gw1/l1/meta", "plant7/zg/gw2/l1/sp/meta",
                            "plant7/zg/gw1//sp/meta", "plant7/zg/gw1/a/b/c/meta"})
    EXPECT_FALSE(topics.ParseMeta(other)) << other;
  for (const char *other : {"plant7/zg/gw1/status", "plant7/zg/gw1//status", "plant7/zg/gw1/l1/sp/status",
                            "plant7/zg/gw2/l1/status", "plant7/zg/gw1/l1/sp"})
    EXPECT_FALSE(topics.ParseLineStatus(other)) << other;
}

// A reply goes to the request's result topic or below the reply prefix, never
// where it would pose as a value, a status or a Sparkplug B message.
TEST(MqttTopics, AResponseTopicIsTakenOnlyBelowTheReplyPrefix) {
  const MqttTopics topics("plant7/zg", "gw1", "replies");
  const MqttTopics noPrefix("plant7/zg", "gw1");
  const std::string result = topics.Result("l1", "sp");
  struct Case {
    const MqttTopics &topics;
    const char *topic;
    const char *problem;  // part of it; nullptr: taken
  };
  const Case cases[] = {
      {topics, "replies/me", nullptr},
      {topics, "replies/hmi/3", nullptr},
      {topics, "plant7/zg/gw1/l1/sp/result", nullptr},  // where it goes anyway
      {noPrefix, "plant7/zg/gw1/l1/sp/result", nullptr},
      {noPrefix, "replies/me", "no reply_prefix"},
      {topics, "replies", "outside reply_prefix replies/#"},
      {topics, "repliesX/me", "outside reply_prefix"},
      {topics, "plant7/zg/gw2/l1/pv", "outside reply_prefix"},  // another gateway's gate
      {topics, "plant7/zg/gw2/status", "outside reply_prefix"},
      {topics, "plant7/zg/gw1/l1/pv", "inside this gateway's topics plant7/zg/gw1/#"},
      {topics, "plant7/zg/gw1/status", "inside"},
      {topics, "plant7/zg/gw1/l1/pv/result", "inside"},
      {topics, "plant7/zg/gw1", "inside"},
      {topics, "spBv1.0/STATE/scada", "Sparkplug B namespace spBv1.0/#"},
      {topics, "spBv1.0/plant/NDEATH/gw1", "Sparkplug"},
      {topics, "spBv1.0/plant/DDATA/gw1/l1", "Sparkplug"},
      {topics, "spBv1.0", "Sparkplug"},
      {topics, "replies/+/me", "wildcard"},
      {topics, "replies/#", "wildcard"},
      {topics, "", "empty"},
  };
  for (const Case &c : cases) {
    const auto problem = c.topics.ResponseTopicProblem(c.topic, result);
    if (!c.problem) {
      EXPECT_FALSE(problem) << c.topic << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.topic;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << c.topic << ": " << *problem;
    }
  }
}

TEST(SetValue, TakesJsonOrPlainTextAsTheGateNeedsIt) {
  struct Case {
    const char *payload;
    GateKind kind;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"120.5", GateKind::Float, 120.5},
      {"{\"value\": 99.5}", GateKind::Float, 99.5},
      {"hot", GateKind::Float, "hot"},  // refused by the value check, with its message
      {"false", GateKind::Digital, false},
      {"[1, 2, 3]", GateKind::Int16, nlohmann::json::array({1, 2, 3})},
      {"Furnace 9", GateKind::String, "Furnace 9"},
      {"\"Furnace 9\"", GateKind::String, "Furnace 9"},
      {"100", GateKind::String, "100"},     // a text of digits stays a text
      {"[1]", GateKind::String, "[1]"},
      {"ok\r\n", GateKind::String, "ok"},   // as `echo ok | mosquitto_pub -s` sends it
      {"{\"value\": \"A\"}", GateKind::String, "A"},
  };
  for (const Case &c : cases) {
    std::string error;
    const auto value = SetValue(c.payload, c.kind, &error);
    ASSERT_TRUE(value) << c.payload << ": " << error;
    EXPECT_EQ(*value, c.value) << c.payload;
  }
  for (const char *bad : {"{\"value\": 1, \"also\": 2}", "{\"val\": 1}", "{}"}) {
    std::string error;
    EXPECT_FALSE(SetValue(bad, GateKind::Float, &error)) << bad;
    EXPECT_NE(error.find("{\"value\": ...}"), std::string::npos) << error;
  }
}

class BacklogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
  // Stores the samples through a store of its own, as a run of the gateway would.
  void StoreSamples(std::initializer_list<Sample> samples) {
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, 0, &error)) << error;
    store.Start(std::chrono::milliseconds(10));
    for (const Sample &sample : samples) store.Offer(sample);
    store.Stop();
  }
  std::vector<StoredSample> After(const Backlog &backlog, int64_t row) {
    std::vector<StoredSample> samples;
    std::string error;
    EXPECT_TRUE(backlog.After(row, 100, {"alarms"}, &samples, &error)) << error;
    return samples;
  }
  void Execute(const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ScratchFolder folder_;
  const std::string path_ = folder_.Database();
};

TEST_F(BacklogTest, HandsOnTheSamplesInTheOrderStoredFromWhereItWasConfirmed) {
  // History from before the forwarder's first start is not sent.
  StoreSamples({{"pv", 1000, 1.5, 0, "good"}});
  std::string error;
  {
    Backlog backlog;
    ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
    EXPECT_TRUE(After(backlog, backlog.Confirmed()).empty());
  }
  StoreSamples({{"alarms", 2000, nlohmann::json::array({1, 2, 3}), 0, "good"},
                {"pv", 3000, nullptr, 2, "no_answer"},
                {"label", 4000, "[not a block]", 0, "good"}});
  Backlog backlog;
  ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
  auto samples = After(backlog, backlog.Confirmed());
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].sample.value, nlohmann::json::array({1, 2, 3}));
  EXPECT_TRUE(samples[1].sample.value.is_null());
  EXPECT_EQ(samples[1].sample.quality, "no_answer");
  EXPECT_EQ(samples[2].sample.value, "[not a block]");
  EXPECT_EQ(samples[1].row, samples[0].row + 1);
  EXPECT_EQ(samples[2].row, samples[1].row + 1);

  // Confirmed and saved: a restart goes on after it.
  backlog.Confirm(samples[1].row);
  ASSERT_TRUE(backlog.Save(&error)) << error;
  Backlog again;
  ASSERT_TRUE(again.Open(path_, "mqtt", &error)) << error;
  samples = After(again, again.Confirmed());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sample.gate, "label");
}

TEST_F(BacklogTest, RowsAreNeverUsedTwiceSoNoSampleIsSkippedAfterEverythingWasPruned) {
  StoreSamples({{"pv", 1000, 1.0, 0, "good"}});
  std::string error;
  Backlog backlog;
  ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
  StoreSamples({{"pv", 2000, 2.0, 0, "good"}, {"pv", 3000, 3.0, 0, "good"}});
  auto samples = After(backlog, backlog.Confirmed());
  ASSERT_EQ(samples.size(), 2u);
  backlog.Confirm(samples[1].row);
  ASSERT_TRUE(backlog.Save(&error)) << error;
  // Retention removes every row, as after a gateway switched off for longer than it.
  Execute("DELETE FROM samples");
  StoreSamples({{"pv", 9000, 9.0, 0, "good"}});
  samples = After(backlog, backlog.Confirmed());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sample.value, 9.0);
  EXPECT_GT(samples[0].row, backlog.Confirmed());
}

TEST_F(BacklogTest, AForwarderForgottenStartsAfterTheNewestSampleWhenItComesBack) {
  StoreSamples({{"pv", 1000, 1.0, 0, "good"}});
  std::string error;
  {
    Backlog backlog;
    ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
  }
  StoreSamples({{"pv", 2000, 2.0, 0, "good"}, {"pv", 3000, 3.0, 0, "good"}});
  {
    Store store;
    ASSERT_TRUE(store.Open(path_, 0, &error)) << error;
    ASSERT_TRUE(store.ForgetForwarded("mqtt", &error)) << error;
  }
  Backlog backlog;
  ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
  EXPECT_TRUE(After(backlog, backlog.Confirmed()).empty());
}

// A batch that a full disk held back goes out before the samples that came
// meanwhile, also when retention frees room between two of its steps and
// writes those samples there: a forwarder hands rows on in their order.
TEST_F(BacklogTest, SamplesHeldByAFullDiskKeepTheirPlaceBeforeThoseWrittenWhilePruning) {
  std::string error;
  {
    Store store;  // the file's tables
    ASSERT_TRUE(store.Open(path_, 0, &error)) << error;
  }
  // Old rows for more than one step of pruning, and a file full to the last page.
  Execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
      " INSERT INTO samples (gate, t_ms, value, result, quality) SELECT 'old', i, i, 0, 'good' FROM n;");
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  const std::string pages = std::to_string(sqlite3_column_int(count, 0));
  sqlite3_finalize(count);
  sqlite3_close(db);

  setenv("ZYLGATE_TEST_MAX_PAGES", pages.c_str(), 1);
  Store store;
  const bool opened = store.Open(path_, 1, &error);
  unsetenv("ZYLGATE_TEST_MAX_PAGES");
  ASSERT_TRUE(opened) << error;
  const int64_t start = NowMs();
  int64_t offered = 0;
  for (; offered < 2000; ++offered) store.Offer({"pv", start + offered, 1.0, 0, "good"});  // more than the file holds
  std::atomic<bool> offering{true};
  std::thread samples([&] {
    for (; offering; ++offered) {
      store.Offer({"pv", start + offered, 1.0, 0, "good"});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  store.Start(std::chrono::milliseconds(10));
  for (int waited = 0; waited < 1000 && (store.Stats().pruned < 12000 || store.Stats().writeFailing); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  offering = false;
  samples.join();
  store.Stop();
  ASSERT_EQ(store.Stats().pruned, 12000u);

  Backlog backlog;
  ASSERT_TRUE(backlog.Open(path_, "mqtt", &error)) << error;
  std::vector<StoredSample> stored;
  ASSERT_TRUE(backlog.After(0, static_cast<size_t>(offered) + 1, {}, &stored, &error)) << error;
  ASSERT_EQ(static_cast<int64_t>(stored.size()), offered);
  for (size_t i = 0; i < stored.size(); ++i)
    ASSERT_EQ(stored[i].sample.timeMs, start + static_cast<int64_t>(i)) << "row " << stored[i].row;
}

}  // namespace
}  // namespace zylgate
