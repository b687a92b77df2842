// The HTTP handlers without a socket: what any request path, query and body
// make of them, and the JSON reader every client's body goes through.
#include "http_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "event_log.h"
#include "json_text.h"
#include "mqtt_messages.h"
#include "scratch_folder.h"
#include "store.h"

namespace zylgate {
namespace {

using nlohmann::json;

// Two lines of two gates each, a store on a file of its own, and a submitter
// that counts what reaches it.
class HttpApiTest : public ::testing::Test {
 protected:
  // Builds two lines, north and south, each with a pv and an sp gate (north_pv, north_sp,
  // south_pv, south_sp); only the sp gates are writable.
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    std::string error;
    ASSERT_TRUE(store_.Open(folder_ + "/history.db", 0, &error)) << error;
    for (const char *line : {"north", "south"}) {
      LineSnapshot snapshot;
      snapshot.name = line;
      // Both lines start up with live threads, so /readyz answers 200 until a test marks a line
      // down.
      snapshot.up = snapshot.threadAlive = true;
      state_.AddLine(snapshot);
      for (const char *gate : {"pv", "sp"}) {
        GateSnapshot g;
        g.name = std::string(line) + "_" + gate;
        g.line = line;
        g.writable = std::string(gate) == "sp";
        state_.AddGate(g);
      }
    }
  }
  // The submitter records every value it receives and hands back a slot that is already answered,
  // so Call's wait returns at once. The metrics callback's fixed text is checked against /metrics
  // below.
  HttpApi Api(const std::string &webRoot = "") {
    ApiSettings settings;
    settings.gateway = "gw";
    settings.webRoot = webRoot;
    return HttpApi(
        settings, &state_, &store_,
        [this](size_t, json value) {
          submitted_.push_back(value);
          auto slot = std::make_shared<WriteSlot>(WriteSlot::Clock::now() + std::chrono::seconds(60));
          slot->Answer(WriteAnswer{});
          return WriteTicket{Submitted::Queued, slot};
        },
        [] { return std::string("zylgate_test 1\n"); });
  }

  // The response, a write's once its line answered.
  static HttpResponse Call(const HttpApi &api, HttpRequest request) {
    // A write answers with a pending slot instead of a response. Its finish turns the line's
    // answer into the HTTP response.
    HttpAnswer answer = api.Handle(request);
    if (!answer.pending) return answer.response;
    // A deadline of time_point::min() does not wait; it returns what the slot already holds, which
    // the submitter has set.
    const auto line = answer.pending->slot->WaitUntil(WriteSlot::Clock::time_point::min());
    return answer.pending->finish(&*line);
  }
  static HttpRequest Get(const std::string &path, std::vector<std::pair<std::string, std::string>> query = {}) {
    return HttpRequest{"GET", path, std::move(query), {}, ""};
  }
  static HttpRequest Post(const std::string &path, const std::string &body) {
    return HttpRequest{"POST", path, {}, {}, body};
  }
  static json Body(const HttpResponse &response) { return json::parse(response.body); }

  // Members are destroyed in reverse order, so the folder goes after the store. folder_ is
  // declared after scratch_, which makes it safe to initialise from it.
  ScratchFolder scratch_;  // outlives the store, which holds its database open
  const std::string folder_ = scratch_.Path();
  LiveState state_;
  Store store_;
  std::vector<json> submitted_;
};

TEST_F(HttpApiTest, TextFromTheRequestThatIsNotUtf8IsAnsweredAsValidJson) {
  const HttpApi api = Api();
  // Every path and query carries bytes that are not valid UTF-8, so none names a known resource;
  // each must still come back as a 404.
  const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {"/\xff", {}},
      {"/metrics\xff", {}},
      {"/x\xc3\x28", {}},
      {"/api/v1/gates/\xff", {}},
      {"/api/v1/gates/\xc3/history", {}},
      {"/api/v1/gates", {{"line", "\xfe\xff"}}},
  };
  for (const auto &[path, query] : cases) {
    const HttpResponse response = Call(api, Get(path, query));
    EXPECT_EQ(response.status, 404) << path;
    const json body = Body(response);  // throws on invalid UTF-8
    // The echoed name must show the replacement character (bytes EF BF BD) in place of the bad
    // bytes.
    EXPECT_NE(body["error"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos) << body;
  }
  // A write to a gate whose name is not UTF-8 is a plain 404 with a parseable body.
  const HttpResponse write = Call(api, Post("/api/v1/gates/\xff\xfe/write", "{\"value\": 1}"));
  EXPECT_EQ(write.status, 404);
  EXPECT_NO_THROW(Body(write));
}

// Each resource answers its own methods, others 405 naming the allowed ones;
// a path near a resource's is not taken for it.
TEST_F(HttpApiTest, EachPathTakesItsMethodsAndNoOtherPathPosesAsOne) {
  const HttpApi api = Api();
  struct Case {
    const char *method, *path;
    int status;
    const char *allow;  // "": no Allow header
  };
  // The table shows that the method is judged before the gate exists: PUT on nope/write is 405,
  // while POST on it is 404. Empty segments and trailing slashes are never taken for a resource.
  const Case cases[] = {
      {"GET", "/api/v1/gates", 200, ""},
      {"HEAD", "/api/v1/gates", 200, ""},
      {"DELETE", "/api/v1/gates", 405, "GET, HEAD"},
      {"GET", "/api/v1/gates/north_pv", 200, ""},
      {"GET", "/api/v1/gates/north_pv/history", 200, ""},
      {"POST", "/api/v1/gates/north_pv/history", 405, "GET, HEAD"},
      {"POST", "/api/v1/gates/south_sp/write", 200, ""},
      {"GET", "/api/v1/gates/south_sp/write", 405, "POST"},
      {"PUT", "/api/v1/gates/nope/write", 405, "POST"},
      {"GET", "/api/v1/gates/nope", 404, ""},
      {"GET", "/api/v1/gates/nope/history", 404, ""},
      {"POST", "/api/v1/gates/nope/write", 404, ""},
      {"GET", "/api/v1/gates/", 404, ""},
      {"GET", "/api/v1/gates//history", 404, ""},
      {"GET", "/api/v1/gates/north_pv/", 404, ""},
      {"GET", "/api/v1/gates/north_pv/history/", 404, ""},
      {"GET", "/api/v1/gates/north_pv/trend", 404, ""},
      {"GET", "/api/v1/gatesx", 404, ""},
      {"GET", "/metrics", 200, ""},
      {"POST", "/metrics", 405, "GET, HEAD"},
      {"GET", "/metrics/", 404, ""},
      {"GET", "/healthz", 200, ""},
      {"GET", "/readyz", 200, ""},
  };
  for (const Case &c : cases) {
    // POST requests carry a value, so a write route gets as far as finding its gate; south_sp is
    // writable and answers 200.
    const std::string body = std::string(c.method) == "POST" ? "{\"value\": 1}" : "";
    const HttpResponse response = Call(api, HttpRequest{c.method, c.path, {}, {}, body});
    EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.path << ": " << response.body;
    std::string allow;
    // The last Allow header found wins; without one, `allow` stays "", which the table uses for
    // "no header".
    for (const auto &[name, value] : response.headers)
      if (name == "Allow") allow = value;
    EXPECT_EQ(allow, c.allow) << c.method << ' ' << c.path;
  }
  EXPECT_EQ(Call(api, Get("/metrics")).body, "zylgate_test 1\n");
}

TEST_F(HttpApiTest, GatesOfOneLineAndAnUnknownLine) {
  const HttpApi api = Api();
  // The line filter narrows both the gates and the lines list; without it, all four gates come
  // back.
  const json south = Body(Call(api, Get("/api/v1/gates", {{"line", "south"}})));
  ASSERT_EQ(south["gates"].size(), 2u);
  for (const auto &gate : south["gates"]) EXPECT_EQ(gate["line"], "south");
  ASSERT_EQ(south["lines"].size(), 1u);
  EXPECT_EQ(south["lines"][0]["name"], "south");
  EXPECT_EQ(Body(Call(api, Get("/api/v1/gates")))["gates"].size(), 4u);

  const HttpResponse unknown = Call(api, Get("/api/v1/gates", {{"line", "east"}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(Body(unknown)["error"].get<std::string>().find("east"), std::string::npos);
}

TEST_F(HttpApiTest, ReadinessNamesTheLinesDownWhileLivenessStaysOk) {
  const HttpApi api = Api();
  EXPECT_EQ(Call(api, Get("/readyz")).status, 200);
  // Line index 1 is south, the second line added, so readiness lists only south.
  state_.UpdateLine(1, [](LineSnapshot &line) { line.up = false; });
  const HttpResponse ready = Call(api, Get("/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(Body(ready)["lines"], json::array({"south"}));
  EXPECT_EQ(Call(api, Get("/healthz")).status, 200);
  EXPECT_EQ(Call(api, Post("/readyz", "")).status, 405);
}

TEST_F(HttpApiTest, AChartWithoutAnEndEndsNow) {
  const HttpApi api = Api();
  // No "to" is given. Ten minutes split into ten points gives about 60000 ms a bucket; the 2000 ms
  // tolerance allows for time passing between NowMs and the handler.
  const int64_t from = NowMs() - 600000;
  const json chart =
      Body(Call(api, Get("/api/v1/gates/north_pv/history", {{"from", std::to_string(from)}, {"points", "10"}})));
  // Ten minutes in ten buckets, not a day and ten minutes.
  EXPECT_NEAR(chart["bucket_ms"].get<double>(), 60000, 2000) << chart;
}

TEST_F(HttpApiTest, AWriteBodyThatGivesAKeyTwiceIsRefusedAndNothingIsSent) {
  const HttpApi api = Api();
  const std::string path = "/api/v1/gates/north_sp/write";
  // A repeated key is refused whether its two values differ or match.
  for (const char *body : {R"({"value": 1, "value": 2})", R"({"value": 1, "value": 1})"}) {
    const HttpResponse response = Call(api, Post(path, body));
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_NE(Body(response)["error"].get<std::string>().find("twice"), std::string::npos);
  }
  EXPECT_TRUE(submitted_.empty());
  // Only after the refused bodies does a clean body reach the submitter, so exactly one value is
  // recorded.
  EXPECT_EQ(Call(api, Post(path, R"({"value": 2})")).status, 200);
  EXPECT_EQ(submitted_, std::vector<json>{json(2)});
}

TEST_F(HttpApiTest, AFolderServesItsFilesAndNothingOutsideIt) {
  // The store's history.db sits in the same folder that is served; only index.html is written for
  // the page.
  std::ofstream(folder_ + "/index.html") << "<h1>plant</h1>";
  const HttpApi api = Api(folder_);
  EXPECT_EQ(Call(api, Get("/")).body, "<h1>plant</h1>");
  // Escapes through "..", a missing file and a name built on the database file all answer 404.
  for (const char *path : {"/../etc/passwd", "/a/../../etc/passwd", "/..", "/missing.js", "/history.db\\x"})
    EXPECT_EQ(Call(api, Get(path)).status, 404) << path;
}

TEST(ClientJson, AKeyTwiceInAnyObjectSpoilsTheText) {
  struct Case {
    const char *text;
    const char *duplicate;  // "" when none
    bool valid;
  };
  // A key counts as duplicate only within one object; the same key in sibling objects or at
  // another depth is fine. Broken JSON and invalid UTF-8 are discarded without naming a key.
  const Case cases[] = {
      {R"({"value": 1})", "", true},
      {R"({"value": 1, "value": 2})", "value", false},
      {R"({"value": {"a": 1, "a": 2}})", "a", false},
      {R"({"value": [{"a": 1}, {"a": 2}]})", "", true},  // siblings, not the same object
      {R"({"a": {"x": 1}, "x": 2})", "", true},
      {R"([{"a": 1, "b": 2, "a": 3}])", "a", false},
      {R"({"value": )", "", false},
      {"\"caf\xff\"", "", false},
  };
  for (const Case &c : cases) {
    std::string duplicate;
    const json value = ParseClientJson(c.text, &duplicate);
    EXPECT_EQ(duplicate, c.duplicate) << c.text;
    EXPECT_EQ(!value.is_discarded(), c.valid) << c.text;
  }
}

// The MQTT write path refuses duplicate keys for both float and string gates, and otherwise
// returns the value.
TEST(ClientJson, AnMqttWriteThatGivesAKeyTwiceIsRefused) {
  std::string error;
  EXPECT_FALSE(SetValue(R"({"value": 1, "value": 2})", GateKind::Float, &error));
  EXPECT_NE(error.find("twice"), std::string::npos);
  EXPECT_FALSE(SetValue(R"({"value": "a", "value": "b"})", GateKind::String, &error));
  EXPECT_EQ(SetValue(R"({"value": 3})", GateKind::Float, &error), json(3));
}

}  // namespace
}  // namespace zylgate
