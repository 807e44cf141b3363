// The live stream end to end: start_stream and stop_stream through the real dispatcher, the
// stream task against the test service, and the event handler on a real cache file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app_fixture.h"
#include "core/http/event_stream.h"
#include "core/http/silence_watch.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "core/sqlite/database.h"
#include "service/test_service.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kWait = 5s;
// Short, so that reconnects keep the suite fast; tests that act inside the pause use longer.
constexpr auto kRetry = 50ms;

const std::string kConnecting = R"({"state":"connecting"})";
const std::string kOnline = R"({"state":"online"})";

std::string offline(const std::string& detail) {
  return Json{{"state", "offline"}, {"detail", detail}}.dump();
}

Message cached_form(std::int64_t id) {
  Message m;
  m.id = id;
  m.type = "message";  // what every row reads back as
  return m;
}

Message msg(std::int64_t id) {
  Message m = cached_form(id);
  m.title = "t" + std::to_string(id);
  m.created_at = "2024-05-01T08:00:00+08:00";
  return m;
}

class StreamFixture : public AppTest {
 protected:
  void sign_in_on_disk(const std::string& server_url) {
    write_settings(signed_in_settings(server_url, token, "alice"));
  }

  void store(const std::vector<Message>& list) {
    auto db = state().db.lock();
    ASSERT_NE(db->get(), nullptr);
    ASSERT_TRUE(upsert_messages(**db, list));
  }

  std::optional<Message> cached(std::int64_t id) {
    auto db = state().db.lock();
    if (!*db) return std::nullopt;
    auto loaded = load_cached_message(**db, id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  // The payloads of one event, as sent (member order kept).
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& line : shell.events(event)) out.push_back(line.at("payload").dump());
    return out;
  }
  std::vector<std::string> states() { return payloads("news:stream"); }
  std::vector<std::string> news() { return payloads("news:event"); }

  // The events sent as "news:event" without the record they carry, members in key order.
  std::vector<std::string> news_events() {
    std::vector<std::string> out;
    for (const auto& line : shell.events("news:event")) {
      Json payload = Json::parse(line.at("payload").dump());
      if (payload.is_object()) payload.erase("stored");
      out.push_back(payload.dump());
    }
    return out;
  }

  // The record the i-th "news:event" carries; true stands for the event itself, a new message.
  Json news_stored(std::size_t i) {
    Json payload = Json::parse(news().at(i));
    if (payload.at("stored") != true) return payload.at("stored");
    payload.erase("stored");
    payload["type"] = "message";
    return payload;
  }

  // The message as a page that loads it from the cache gets it; null when it is not cached.
  Json reloaded(std::int64_t id) {
    const Json list = Json::parse(ok("messages_by_ids", Json{{"ids", {id}}}.dump()));
    return list.empty() ? Json(nullptr) : list.at(0);
  }

  bool states_reach(std::size_t n) {
    // Long enough for a connection that falls silent to be found out.
    return eventually([&] { return states().size() >= n; }, 20s);
  }

  std::string token = "tok";
};

// ---- the event handler, on its own ------------------------------------------------------------

Message seed_message() {
  Message m = msg(5);
  m.title = "old";
  m.body = "body";
  m.link = "https://l.example";
  m.channel_id = 3;
  m.level = "high";
  m.images = {"a.png"};
  m.cover = "c.png";
  m.audio = Audio{"a1", "/a.mp3", "clip", 10, "audio/mpeg"};
  return m;
}

struct EventCase {
  std::string name;
  std::string event;
  bool seeded = true;  // row 5 is cached before the event
  std::int64_t last_before = 0;
  std::int64_t last_after = 0;
  std::int64_t row_id = 5;                                  // the row looked at afterwards
  std::function<std::optional<Message>(Message seed)> row;  // expected row; none: no row
  bool carries_row = false;  // the event stored or changed that row, and the page gets it
};

std::optional<Message> unchanged(const Message& seed) { return seed; }
std::optional<Message> no_row(const Message&) { return std::nullopt; }

std::vector<EventCase> event_cases() {
  const auto with = [](const std::function<void(Message&)>& change) {
    return [change](Message m) -> std::optional<Message> {
      change(m);
      return m;
    };
  };
  return {
      {"MessageWithoutTypeStoredWithDefaults", R"({"id":5})", false, 0, 5, 5,
       [](const Message&) -> std::optional<Message> { return cached_form(5); }, true},
      {"MessageReplacesTheRow", R"({"type":"message","id":5,"title":"new","level":"urgent"})", true,
       2, 5, 5, with([](Message& m) {
         m = cached_form(5);
         m.title = "new";
         m.level = "urgent";
       }),
       true},
      {"MessageBelowLastIdStoredLastIdKept", R"({"id":3,"title":"x"})", false, 10, 10, 3,
       with([](Message& m) {
         m = cached_form(3);
         m.title = "x";
       }),
       true},
      {"WholeMessageStoredAsItCame",
       R"({"type":"message","id":5,"title":"新 \"x\"\n\u0001","body":"b\\","link":null,
           "channel_id":2,"level":"urgent","images":["a.png","b"],"cover":null,"audio":null,
           "is_recalled":false,"created_at":"2030-01-01"})",
       false, 0, 5, 5, with([](Message& m) {
         m = cached_form(5);
         m.title = "新 \"x\"\n\u0001";
         m.body = "b\\";
         m.channel_id = 2;
         m.level = "urgent";
         m.images = {"a.png", "b"};
         m.created_at = "2030-01-01";
       }),
       true},
      {"WholeMessageWithAudioAndAMemberOfItsOwn",
       R"({"id":5,"title":"t","body":"","link":"https://l.example","channel_id":null,
           "level":"normal","images":[],"cover":"c.png","is_recalled":false,"created_at":"",
           "audio":{"id":"a1","url":"/a.mp3","name":"clip","size":10,"mime":"audio/mpeg"},
           "extra":1})",
       false, 0, 5, 5, with([](Message& m) {
         m = cached_form(5);
         m.title = "t";
         m.link = "https://l.example";
         m.cover = "c.png";
         m.audio = Audio{"a1", "/a.mp3", "clip", 10, "audio/mpeg"};
       }),
       true},
      {"RecalledMessageStoredAsNotRecalled",
       R"({"id":5,"title":"","body":"","link":null,"channel_id":null,"level":"normal",
           "images":[],"cover":null,"audio":null,"is_recalled":true,"created_at":""})",
       false, 0, 5, 5, [](const Message&) -> std::optional<Message> { return cached_form(5); },
       true},
      {"MessageIdAsStringStoresNothing", R"({"id":"7"})", false, 0, 0, 7, no_row},
      {"MessageIdWithFractionStoresNothing", R"({"id":7.5})", false, 0, 0, 7, no_row},
      {"NullTypeFailsDecoding", R"({"type":null,"id":7})", false, 0, 0, 7, no_row},
      {"NumberTypeFailsDecoding", R"({"type":3,"id":7})", false, 0, 0, 7, no_row},
      {"KindIsExact", R"({"type":"Update","id":5,"title":"x"})", true, 0, 0, 5, unchanged},
      {"UnknownKindChangesNothing", R"({"type":"delete","id":5})", true, 0, 0, 5, unchanged},
      {"UpdateChangesNamedMembers",
       R"({"type":"update","id":5,"title":"T","body":"B","level":"","channel_id":9,
           "images":["x",1,"y"],"cover":"k.png","link":"https://n.example",
           "audio":{"id":"a2"}})",
       true, 4, 4, 5, with([](Message& m) {
         m.title = "T";
         m.body = "B";
         m.level = "";
         m.channel_id = 9;
         m.images = {"x", "y"};
         m.cover = "k.png";
         m.link = "https://n.example";
         m.audio = Audio{"a2", "", "", 0, ""};
       }),
       true},
      {"UpdateNullsClearOptionalFieldsOnly",
       R"({"type":"update","id":5,"title":null,"body":null,"level":null,"link":null,
           "cover":null,"audio":null,"channel_id":null,"images":null})",
       true, 0, 0, 5, with([](Message& m) {
         m.link.reset();
         m.cover.reset();
         m.audio.reset();
         m.channel_id.reset();
       }),
       true},
      {"UpdateWrongTypes",
       R"({"type":"update","id":5,"images":"x.png","channel_id":7.0,"audio":{"size":"big"},
           "link":5})",
       true, 0, 0, 5, with([](Message& m) {
         m.channel_id.reset();
         m.audio.reset();
         m.link.reset();
       }),
       true},
      {"UpdateKeepsIdDateTypeAndRecall",
       R"({"type":"update","id":5,"created_at":"2030-01-01","is_recalled":true})", true, 0, 0, 5,
       unchanged, true},
      {"UpdateNeverCreatesARow", R"({"type":"update","id":5,"title":"x"})", false, 0, 0, 5, no_row},
      {"UpdateWithoutIntegerIdChangesNothing", R"({"type":"update","id":"5","title":"x"})", true, 0,
       0, 5, unchanged},
      {"UpdateNeverRaisesLastId", R"({"type":"update","id":5,"title":"x"})", true, 1, 1, 5,
       with([](Message& m) { m.title = "x"; }), true},
      {"RecallDeletesTheRow", R"({"type":"recall","id":5})", true, 0, 0, 5, no_row},
      {"RecallWithFractionKeepsTheRow", R"({"type":"recall","id":5.0})", true, 0, 0, 5, unchanged},
      {"RecallOfUncachedIdChangesNothing", R"({"type":"recall","id":6})", true, 0, 0, 5, unchanged},
      {"NonObjectEventFailsDecoding", R"("hello")", true, 0, 0, 5, unchanged},
  };
}

class StreamEventTest : public StreamFixture, public ::testing::WithParamInterface<EventCase> {};

TEST_P(StreamEventTest, AppliesToTheCacheThenEmits) {
  const EventCase& c = GetParam();
  sign_in_on_disk("http://127.0.0.1:9");
  start();
  if (c.seeded) store({seed_message()});
  auto event = parse_event_data(c.event);
  ASSERT_TRUE(event);
  std::int64_t last_id = c.last_before;

  handle_stream_event(app, *event, last_id);

  EXPECT_EQ(cached(c.row_id), c.row(seed_message()));
  EXPECT_EQ(last_id, c.last_after);
  // Every event goes on to the pages, members in key order, with the row it stored or changed
  // as a reload from the cache shows it.
  EXPECT_EQ(news_events(), std::vector<std::string>{event->dump()});
  if (event->is_object()) {
    EXPECT_EQ(news_stored(0), c.carries_row ? reloaded(c.row_id) : Json(nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamEventTest, ::testing::ValuesIn(event_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A new message the cache holds just as it came goes to the page once, not twice: its record is
// "stored": true. Whatever the record says beyond the event (a default, a recall cleared, a
// member of its own left out) goes as the record.
TEST_F(StreamFixture, AMessageStoredAsItCameIsSentOnce) {
  sign_in_on_disk("http://127.0.0.1:9");
  start();
  const Json whole = Json::parse(R"({"type":"message","id":7,"title":"t","body":"b","link":null,
      "channel_id":1,"level":"normal","images":[],"cover":null,"audio":null,
      "is_recalled":false,"created_at":"2030-01-01"})");
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool once;
  };
  const std::vector<Case> cases = {
      {"whole", [](Json&) {}, true},
      {"without its type", [](Json& e) { e.erase("type"); }, true},
      {"text written with escapes", [](Json& e) { e["title"] = "新 \"x\"\n\u0001\\/"; }, true},
      {"a member missing", [](Json& e) { e.erase("cover"); }, false},
      {"recalled", [](Json& e) { e["is_recalled"] = true; }, false},
      {"a member of its own", [](Json& e) { e["extra"] = 1; }, false},
      {"a level not stored as given", [](Json& e) { e["level"] = nullptr; }, false},
  };
  std::int64_t last_id = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json event = whole;
    event["id"] = 7 + static_cast<std::int64_t>(i);
    cases[i].change(event);
    handle_stream_event(app, event, last_id);
    const Json stored = Json::parse(news().at(i)).at("stored");
    EXPECT_EQ(stored == true, cases[i].once) << cases[i].name << ": " << stored;
    EXPECT_EQ(news_stored(i), reloaded(event.at("id"))) << cases[i].name;
  }
}

TEST_F(StreamFixture, EventWithoutCacheIsOnlyEmitted) {
  start();  // signed out: no cache
  std::int64_t last_id = 1;
  handle_stream_event(app, Json::parse(R"({"title":"a","id":9})"), last_id);
  EXPECT_EQ(last_id, 1);
  EXPECT_EQ(news(), std::vector<std::string>{R"({"id":9,"stored":null,"title":"a"})"});
}

TEST_F(StreamFixture, AbortedTaskTouchesNothing) {
  sign_in_on_disk("http://127.0.0.1:9");
  start();
  store({seed_message()});
  AbortState abort;
  abort.abort();
  std::int64_t last_id = 0;
  for (const char* event :
       {R"({"id":8})", R"({"type":"update","id":5,"title":"x"})", R"({"type":"recall","id":5})"}) {
    handle_stream_event(app, Json::parse(event), last_id, &abort);
  }
  EXPECT_EQ(cached(8), std::nullopt);
  EXPECT_EQ(cached(5), seed_message());
  EXPECT_EQ(last_id, 0);
  EXPECT_TRUE(news().empty());
}

// ---- batches: the events of one read ---------------------------------------------------------

// Counts the commits of the app's cache connection.
class CommitCounter {
 public:
  explicit CommitCounter(AppState& state) : state_(state) {
    auto db = state_.db.lock();
    sqlite3_commit_hook((*db)->connection().handle(), &CommitCounter::on_commit, this);
  }
  ~CommitCounter() {
    auto db = state_.db.lock();
    if (*db) sqlite3_commit_hook((*db)->connection().handle(), nullptr, nullptr);
  }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  int commits() const { return commits_.load(); }

 private:
  static int on_commit(void* self) {
    ++static_cast<CommitCounter*>(self)->commits_;
    return 0;  // go on with the commit
  }
  AppState& state_;
  std::atomic<int> commits_{0};
};

TEST_F(StreamFixture, ABatchIsOneTransactionCommittedBeforeAnyOfItsEventsGoesOn) {
  sign_in_on_disk("http://127.0.0.1:9");
  start();
  store({seed_message()});
  // What another reader of the file sees as each event goes to the pages.
  auto reader = sqlite::Database::open(message_db_path(state().data_dir, "alice").string(),
                                       SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader) << reader.error();
  const auto rows = [&] {
    auto st = reader->prepare("SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY id)");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->column_text(0).value_or("") : "";
  };
  std::vector<std::string> seen;
  shell.set_listener([&](const nlohmann::ordered_json& line) {
    if (line.value("event", "") == "news:event") seen.push_back(rows());
  });
  CommitCounter counter(state());
  std::int64_t last_id = 0;

  handle_stream_events(app,
                       {Json::parse(R"({"id":8,"title":"a"})"), Json::parse(R"({"id":"bad"})"),
                        Json::parse(R"({"type":"update","id":5,"title":"changed"})"),
                        Json::parse(R"({"id":9,"title":"b"})"),
                        Json::parse(R"({"type":"recall","id":8})")},
                       last_id);
  shell.set_listener({});

  EXPECT_EQ(counter.commits(), 1);
  // The whole batch was in the file before the first of its events went on.
  EXPECT_EQ(seen, std::vector<std::string>(5, "5,9"));
  EXPECT_EQ(last_id, 9);
  EXPECT_EQ(cached(5)->title, "changed");
  EXPECT_EQ(news_events(),
            (std::vector<std::string>{R"({"id":8,"title":"a"})", R"({"id":"bad"})",
                                      R"({"id":5,"title":"changed","type":"update"})",
                                      R"({"id":9,"title":"b"})", R"({"id":8,"type":"recall"})"}));
  EXPECT_EQ(news_stored(0).at("title"), "a");
  EXPECT_EQ(news_stored(2), reloaded(5));
  EXPECT_EQ(news_stored(3), reloaded(9));
}

// A batch is one transaction: an event the cache refuses keeps the whole batch out, and the
// events still go on to the page, each without a stored message.
TEST_F(StreamFixture, AnEventTheCacheRefusesKeepsItsBatchOutAndIsToldOnce) {
  sign_in_on_disk("http://127.0.0.1:9");
  start();
  {
    auto db = state().db.lock();
    ASSERT_TRUE((*db)->connection().exec_batch(
        "CREATE TRIGGER refuse13 BEFORE INSERT ON messages WHEN NEW.id = 13 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  std::int64_t last_id = 0;
  handle_stream_events(
      app, {Json::parse(R"({"id":12})"), Json::parse(R"({"id":13})"), Json::parse(R"({"id":14})")},
      last_id);
  for (const std::int64_t id : {12, 13, 14}) EXPECT_EQ(cached(id), std::nullopt) << id;
  // The resume point stays before what the cache did not keep: the service sends it again.
  EXPECT_EQ(last_id, 0);
  ASSERT_EQ(news().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(news_stored(i), Json(nullptr)) << i;
  // Told once for the batch.
  EXPECT_EQ(payloads("cache:error"), std::vector<std::string>{R"("refused")"});
}

// ---- the stream against the service -----------------------------------------------------------

class StreamTest : public StreamFixture {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.stream_ping = 0ms;
    svc = std::make_unique<TestService>(options);
    ServiceUser alice;
    alice.username = "alice";
    alice.password = "pw";
    svc->add_user(alice);
    token = svc->issue_token("alice");
    app.stream_retry_delay = kRetry;
  }

  void start_signed_in() {
    sign_in_on_disk(svc->base_url());
    start();
  }

  std::vector<RecordedRequest> stream_requests() { return svc->requests("GET", "/api/stream"); }

  std::string stream_url(std::int64_t last_id) {
    return svc->base_url() + "/api/stream?last_id=" + std::to_string(last_id);
  }

  // Starts the stream and waits until it is online.
  void go_online() {
    ASSERT_EQ(ok("start_stream"), "null");
    ASSERT_TRUE(states_reach(2));
    ASSERT_EQ(states()[1], kOnline);
    ASSERT_TRUE(svc->wait_for_streams(1, kWait));
  }

  // Publishes a message and checks that a stopped stream neither stores nor emits it.
  void expect_stream_silent(const std::vector<std::string>& states_before) {
    ASSERT_TRUE(eventually([&] { return svc->open_streams() == 0; }));
    ServiceMessage m;
    m.title = "after";
    const std::int64_t id = svc->publish(m);
    std::this_thread::sleep_for(6 * kRetry);
    EXPECT_EQ(cached(id), std::nullopt);
    EXPECT_TRUE(news().empty());
    EXPECT_EQ(states(), states_before);
  }

  std::unique_ptr<TestService> svc;
};

TEST_F(StreamTest, StartResumesFromTheNewestCachedId) {
  start_signed_in();
  store({msg(100), msg(120), msg(7)});
  go_online();
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline}));
  const auto requests = stream_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/stream?last_id=120");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  // A cache that knows an id needs no catch-up.
  EXPECT_TRUE(svc->requests("GET", "/api/messages").empty());
  EXPECT_TRUE(state().stream_task.lock()->has_value());
}

TEST_F(StreamTest, TrailingSlashesOfTheServerUrlAreDropped) {
  sign_in_on_disk(svc->base_url() + "///");
  start();
  store({msg(4)});
  go_online();
  EXPECT_EQ(stream_requests().at(0).target, "/api/stream?last_id=4");
}

struct CatchUpCase {
  std::string name;
  std::vector<std::int64_t> cached_ids;
  std::optional<Reply> answer;  // none: the service's own history
  std::int64_t start_id = 0;
};

class StreamCatchUpTest : public StreamTest, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(StreamCatchUpTest, AsksTheServiceWhenTheCacheKnowsNoId) {
  const CatchUpCase& c = GetParam();
  ServiceMessage m;
  m.id = 30;
  svc->add_message(m);
  if (c.answer) svc->script("GET", "/api/messages", *c.answer);
  start_signed_in();
  for (const std::int64_t id : c.cached_ids) store({msg(id)});
  go_online();
  EXPECT_EQ(stream_requests().at(0).target, "/api/stream?last_id=" + std::to_string(c.start_id));
  const auto probes = svc->requests("GET", "/api/messages");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].target, "/api/messages?limit=1");
  EXPECT_EQ(probes[0].header("Authorization"), "Bearer " + token);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, StreamCatchUpTest,
    ::testing::Values(
        CatchUpCase{"ServiceHistory", {}, std::nullopt, 30},
        CatchUpCase{"LargestIdOfTheWholeList",
                    {},
                    Reply::json(200, Json::parse(R"([{"id":7},{"id":12},{"id":3}])")),
                    12},
        CatchUpCase{"NegativeIdKeepsItsSign",
                    {},
                    Reply::json(200, Json::parse(R"([{"id":-9},{"id":-4}])")),
                    -4},
        CatchUpCase{"CachedIdsOfZeroAndBelowCountAsNone",
                    {0, -3},
                    Reply::json(200, Json::parse(R"([{"id":12}])")),
                    12},
        CatchUpCase{"EmptyList", {}, Reply::json(200, Json::array()), 0},
        CatchUpCase{"ErrorStatus", {}, Reply::detail(500, "down"), 0},
        CatchUpCase{"NotAList", {}, Reply::json(200, Json::parse(R"({"id":12})")), 0},
        CatchUpCase{"UndecodableElement", {}, Reply::json(200, Json::parse(R"([{"id":"12"}])")), 0},
        CatchUpCase{"Unreachable", {}, Reply::dropped(), 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(StreamTest, WithoutACacheTheServiceDecides) {
  ServiceMessage m;
  m.id = 30;
  svc->add_message(m);
  start_signed_in();
  state().db.lock()->reset();
  go_online();
  EXPECT_EQ(stream_requests().at(0).target, "/api/stream?last_id=30");
}

TEST_F(StreamTest, SignedOutStartFails) {
  start();
  EXPECT_EQ(err("start_stream"), "未登录");
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_FALSE(state().stream_task.lock()->has_value());
}

TEST_F(StreamTest, SignedOutStartKeepsTheRunningTask) {
  start_signed_in();
  go_online();
  state().settings.lock()->token.clear();
  EXPECT_EQ(err("start_stream"), "未登录");
  const std::optional<TaskHandle> handle = state().stream_task.copy();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->aborted());
  EXPECT_EQ(svc->open_streams(), 1u);
  EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(StreamTest, EventsReachTheCacheAndThePages) {
  start_signed_in();
  go_online();

  ServiceMessage m;
  m.title = "hello";
  m.link = "https://x.example";
  const std::int64_t id = svc->publish(m);
  ASSERT_TRUE(eventually([&] { return news().size() == 1; }));
  ASSERT_TRUE(cached(id));
  EXPECT_EQ(cached(id)->title, "hello");
  const Json first = Json::parse(news()[0]);
  EXPECT_EQ(first.at("title"), "hello");
  std::vector<std::string> keys;
  for (const auto& line : shell.events("news:event")) {
    for (const auto& [key, value] : line.at("payload").items()) keys.push_back(key);
  }
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << news()[0];

  ASSERT_TRUE(svc->update_message(id, Json{{"title", "new"}, {"link", nullptr}}));
  ASSERT_TRUE(eventually([&] { return news().size() == 2; }));
  EXPECT_EQ(news_events()[1],
            R"({"id":)" + std::to_string(id) + R"(,"link":null,"title":"new","type":"update"})");
  EXPECT_EQ(cached(id)->title, "new");
  EXPECT_EQ(cached(id)->link, std::nullopt);
  EXPECT_EQ(news_stored(1), reloaded(id));
  EXPECT_EQ(news_stored(0).at("title"), "hello");

  ASSERT_TRUE(svc->recall_message(id));
  ASSERT_TRUE(eventually([&] { return news().size() == 3; }));
  EXPECT_EQ(news()[2], R"({"id":)" + std::to_string(id) + R"(,"stored":null,"type":"recall"})");
  EXPECT_EQ(cached(id), std::nullopt);

  // Members leave in key order whatever the wire order; a repeated member once, with its last
  // value; bad data and comment blocks are dropped without a word.
  svc->broadcast_raw(
      ": c\n\ndata: {nope\n\n"
      "data: {\"type\":\"message\",\"title\":\"a\",\"id\":900,\"title\":\"raw\"}\n\n");
  ASSERT_TRUE(eventually([&] { return news().size() == 4; }));
  EXPECT_EQ(news_events()[3], R"({"id":900,"title":"raw","type":"message"})");
  EXPECT_EQ(cached(900)->title, "raw");
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline}));
}

TEST_F(StreamTest, EventsThatArriveTogetherAreWrittenTogether) {
  start_signed_in();
  go_online();
  CommitCounter counter(state());
  std::vector<std::int64_t> ids;
  {
    // The stream task waits for the cache with the first event while the rest arrive, each
    // sent as a chunk of its own, and then finds them all in one read.
    auto db = state().db.lock();
    ServiceMessage m;
    m.title = "first";
    ids.push_back(svc->publish(m));
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 40; ++i) {
      m.title = "b" + std::to_string(i);
      ids.push_back(svc->publish(m));
    }
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(eventually([&] { return news().size() == ids.size(); }));
  std::vector<std::int64_t> emitted;
  for (const auto& event : news()) emitted.push_back(Json::parse(event).at("id"));
  EXPECT_EQ(emitted, ids);
  // The first alone, then the 40 (in one read of about 4 KB; two at most).
  EXPECT_LE(counter.commits(), 3);
  EXPECT_EQ(cached(ids.back())->title, "b39");
}

TEST_F(StreamTest, DroppedConnectionReconnectsAfterThePauseWithTheNewestId) {
  app.stream_retry_delay = 300ms;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  shell.set_listener([&](const nlohmann::ordered_json& line) {
    if (line.value("event", "") != "news:stream") return;
    std::lock_guard lock(mutex);
    seen.emplace_back(line.at("payload").dump(), std::chrono::steady_clock::now());
  });
  svc->script_stream(StreamScript{
      {{"data: {\"id\":5,\"title\":\"a\"}\n\n"},
       {"data: {\"id\":9}\n\ndata: {\"id\":3}\n\n", 20ms},
       {"data: {\"id\":11}\n", 20ms}},  // never finished: dropped with the connection
      StreamEnd::close});
  start_signed_in();
  ASSERT_EQ(ok("start_stream"), "null");
  ASSERT_TRUE(states_reach(5));
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline, offline("连接已断开"),
                                                kConnecting, kOnline}));
  const auto requests = stream_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/stream?last_id=0");
  EXPECT_EQ(requests[1].target, "/api/stream?last_id=9");
  EXPECT_TRUE(cached(5));
  EXPECT_TRUE(cached(9));
  EXPECT_TRUE(cached(3));
  EXPECT_FALSE(cached(11));

  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_GE(seen[3].second - seen[2].second, 300ms) << "reconnected before the pause ended";
}

struct EndCase {
  std::string name;
  std::function<void(TestService&)> arrange;
  std::string detail;  // "URL" stands for the stream request's URL
  bool went_online = false;
};

class StreamEndTest : public StreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEndTest, EveryEndGoesOfflineThenReconnects) {
  const EndCase& c = GetParam();
  c.arrange(*svc);
  start_signed_in();
  ASSERT_EQ(ok("start_stream"), "null");
  std::string detail = c.detail;
  if (const auto at = detail.find("URL"); at != std::string::npos) {
    detail.replace(at, 3, stream_url(0));
  }
  std::vector<std::string> expected = {kConnecting};
  if (c.went_online) expected.push_back(kOnline);
  expected.insert(expected.end(), {offline(detail), kConnecting, kOnline});
  ASSERT_TRUE(states_reach(expected.size()));
  EXPECT_EQ(states(), expected);
  // The next attempt is an ordinary one, with the same token.
  const auto requests = stream_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, StreamEndTest,
    ::testing::Values(
        EndCase{"ServiceUnavailable",
                [](TestService& s) { s.script("GET", "/api/stream", Reply::detail(503, "busy")); },
                "实时连接失败（HTTP 503）"},
        EndCase{"Unauthorized",
                [](TestService& s) { s.script("GET", "/api/stream", Reply::detail(401, "no")); },
                "实时连接失败（HTTP 401）"},
        EndCase{"NoAnswer",
                [](TestService& s) { s.script("GET", "/api/stream", Reply::dropped()); },
                "error sending request for url (URL)"},
        EndCase{"BodyEnds", [](TestService& s) { s.script_stream(StreamScript{{{": hi\n\n"}}}); },
                "连接已断开", true},
        EndCase{"BodyReset",
                [](TestService& s) {
                  s.script_stream(StreamScript{{{"data: {\"id\":1}\n\n"}}, StreamEnd::reset});
                },
                "request or response body error for url (URL)", true},
        // A connection that died without a word: the service's steady keep-alive comment lines
        // stop, and three of their intervals later the stream ends and connects again. The
        // interval stays well clear of the shortest one that counts, however late a line comes.
        EndCase{"FallsSilentAfterItsCommentLines",
                [](TestService& s) {
                  s.script_stream(StreamScript{
                      {{": ping\n\n"}, {": ping\n\n", 1500ms}, {": ping\n\n", 1500ms}},
                      StreamEnd::hold});
                },
                "实时连接已无响应", true}),
    [](const auto& param_info) { return param_info.param.name; });

// One event past the stream's bound (its bytes are never all held) does not end the stream: it is
// passed over, the messages after it come on the same connection, and the message itself is
// fetched through history by the id the event gave, in its place.
TEST_F(StreamTest, AnEventPastTheBoundIsPassedOverAndFetchedThroughHistory) {
  std::vector<std::int64_t> ids;
  for (const char* title : {"one", "too large", "three"}) {
    ServiceMessage m;
    m.title = title;
    ids.push_back(svc->add_message(m));
  }
  const auto event = [](std::int64_t id, const std::string& title) {
    return "id: " + std::to_string(id) + "\ndata: " + Json{{"id", id}, {"title", title}}.dump() +
           "\n\n";
  };
  const std::string huge(EventStreamParser::kMaxEventBytes / 2 + 1, 'x');
  const std::string oversized = event(ids[1], huge + huge);
  svc->script_stream(StreamScript{
      {{event(ids[0], "one")},
       {oversized.substr(0, oversized.size() / 2)},
       {oversized.substr(oversized.size() / 2) + event(ids[2], "three")}},
      StreamEnd::hold});
  start_signed_in();
  ASSERT_EQ(ok("start_stream"), "null");
  ASSERT_TRUE(eventually([&] { return news().size() == 3; }, kWait));
  std::vector<std::pair<std::int64_t, std::string>> emitted;
  for (std::size_t i = 0; i < 3; ++i) {
    emitted.emplace_back(Json::parse(news()[i]).at("id"), news_stored(i).at("title"));
  }
  EXPECT_EQ(emitted, (std::vector<std::pair<std::int64_t, std::string>>{
                         {ids[0], "one"}, {ids[1], "too large"}, {ids[2], "three"}}));
  for (const std::int64_t id : ids) EXPECT_TRUE(cached(id)) << id;
  // No end, no reconnection.
  std::this_thread::sleep_for(4 * kRetry);
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline}));
  EXPECT_EQ(stream_requests().size(), 1u);
  // The one history request besides the start's look for the newest id.
  std::vector<std::optional<std::string>> before_ids;
  for (const auto& r : svc->requests("GET", "/api/messages")) {
    if (r.param("before_id")) before_ids.push_back(r.param("before_id"));
  }
  EXPECT_EQ(before_ids, std::vector<std::optional<std::string>>{std::to_string(ids[1] + 1)});
}

// A service that sends no steady keep-alive beat sets no limit on silence: its quiet stream stays
// online instead of going offline and back again.
TEST_F(StreamTest, AQuietStreamWithoutASteadyBeatStaysOnline) {
  svc->script_stream(StreamScript{
      {{": hello\n\n"}, {"data: {\"id\":1}\n\n", 500ms}, {": ping\n\n", 500ms}}, StreamEnd::hold});
  start_signed_in();
  go_online();
  ASSERT_TRUE(eventually([&] { return news().size() == 1; }));
  // Past three times the one interval between its comment lines, plus the time a quiet
  // connection takes to be looked at.
  std::this_thread::sleep_for(SilenceWatch::kBeatsOfSilence * 1000ms + 1500ms);
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline}));
  EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(StreamTest, CrLfStreamDeliversItsEvents) {
  svc->script_stream(StreamScript{{{"data: {\"id\":21}\r"},
                                   {"\n\r"},
                                   {"\ndata: {\"id\":\r\ndata: 22}\r\n\r\n"},
                                   {"data: {\"id\":23}\r\rdata: {\"id\":24}\n\n"}},
                                  StreamEnd::hold});
  start_signed_in();
  go_online();
  ASSERT_TRUE(eventually([&] { return news().size() == 4; }));
  EXPECT_EQ(news_events(), (std::vector<std::string>{R"({"id":21})", R"({"id":22})", R"({"id":23})",
                                                     R"({"id":24})"}));
  for (const std::int64_t id : {21, 22, 23, 24}) EXPECT_TRUE(cached(id)) << id;
}

TEST_F(StreamTest, StopWithoutATaskAnswersNull) {
  start();
  EXPECT_EQ(ok("stop_stream"), "null");
  EXPECT_FALSE(state().stream_task.lock()->has_value());
}

TEST_F(StreamTest, StopWhileOnlineEndsTheStream) {
  start_signed_in();
  go_online();
  EXPECT_EQ(ok("stop_stream"), "null");
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  expect_stream_silent({kConnecting, kOnline});
  EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(StreamTest, StopDuringThePauseSendsNothingMore) {
  app.stream_retry_delay = 400ms;
  Reply refused = Reply::detail(503, "busy");
  refused.once = false;
  svc->script("GET", "/api/stream", refused);
  start_signed_in();
  ASSERT_EQ(ok("start_stream"), "null");
  ASSERT_TRUE(states_reach(2));
  EXPECT_EQ(ok("stop_stream"), "null");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, offline("实时连接失败（HTTP 503）")}));
  EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(StreamTest, LogoutStopsTheStream) {
  start_signed_in();
  go_online();
  ok("logout");
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  expect_stream_silent({kConnecting, kOnline});
}

TEST_F(StreamTest, NewSignInStopsTheStream) {
  start_signed_in();
  go_online();
  ok("login", Json{{"server", svc->base_url()}, {"username", "alice"}, {"password", "pw"}}.dump());
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  ASSERT_NE(state().db.lock()->get(), nullptr);  // the new cache is open ...
  expect_stream_silent({kConnecting, kOnline});  // ... and the old stream writes nothing there
}

TEST_F(StreamTest, SecondStartReplacesTheFirst) {
  start_signed_in();
  go_online();
  const std::optional<TaskHandle> first = state().stream_task.copy();
  ASSERT_TRUE(first);
  ASSERT_EQ(ok("start_stream"), "null");
  EXPECT_TRUE(first->aborted());
  const std::optional<TaskHandle> second = state().stream_task.copy();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->aborted());
  ASSERT_TRUE(states_reach(4));
  ASSERT_TRUE(eventually([&] { return svc->open_streams() == 1 && first->finished(); }));

  ServiceMessage m;
  m.title = "once";
  svc->publish(m);
  ASSERT_TRUE(eventually([&] { return news().size() == 1; }));
  std::this_thread::sleep_for(6 * kRetry);
  EXPECT_EQ(news().size(), 1u);
  // The replaced task ends silently: no "offline" from it.
  EXPECT_EQ(states(), (std::vector<std::string>{kConnecting, kOnline, kConnecting, kOnline}));
}

}  // namespace
}  // namespace velmora::testing
