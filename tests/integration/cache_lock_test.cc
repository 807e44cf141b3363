// Another process holding the message cache's lock never delays what the user sees: the start,
// the commands and every live message are answered at once, whatever the lock. Writes the lock
// holds up are made once it goes, apart from the messages that brought them; a cache that could
// not even be read is opened again by 清空缓存.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app_fixture.h"
#include "lock_holder.h"
#include "service/test_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// What the user waits for is answered within this; each wait for the lock was 5 s.
constexpr auto kPrompt = 3s;
constexpr int kLiveMessages = 6;

struct Lock {
  const char* name;
  const char* sql;
  // The file can still be read under it (only writing waits).
  bool readable;
};
void PrintTo(const Lock& l, std::ostream* os) { *os << l.name; }

class CacheLockTest : public AppTest, public ::testing::WithParamInterface<Lock> {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.stream_ping = 0ms;
    service = std::make_unique<TestService>(options);
    ServiceUser alice;
    alice.username = "alice";
    alice.password = "pw";
    service->add_user(alice);
    write_settings(signed_in_settings(service->base_url(), service->issue_token("alice"), "alice"));
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    ServiceMessage served;
    served.title = "kept";
    Message kept;
    kept.id = service->add_message(served);
    kept.title = served.title;
    ASSERT_TRUE(upsert_messages(**db, {kept}));
    kept_id = kept.id;
  }

  fs::path cache_file() const { return home.data_dir() / "cache" / "news_alice.db"; }

  // The ids of a local_history answer.
  static std::vector<std::int64_t> ids_of(const CommandResult& answer) {
    std::vector<std::int64_t> ids;
    if (!answer) return ids;
    for (const Json& m : Json::parse(answer->text)) ids.push_back(m.value("id", std::int64_t{-1}));
    return ids;
  }

  // A call that must be answered within kPrompt.
  CommandResult prompt(const std::string& name, const std::string& args = "{}") {
    const auto t0 = Clock::now();
    CommandResult answer = call(name, args);
    EXPECT_LT(Clock::now() - t0, kPrompt) << name;
    return answer;
  }

  std::unique_ptr<TestService> service;
  std::int64_t kept_id = 0;
};

TEST_P(CacheLockTest, NothingTheUserSeesWaitsForIt) {
  const Lock& lock = GetParam();
  LockHolder holder(cache_file(), lock.sql);
  ASSERT_TRUE(holder.held());

  {
    const auto t0 = Clock::now();
    start();
    EXPECT_LT(Clock::now() - t0, kPrompt) << "the start";
  }
  const CommandResult session = prompt("get_session");
  ASSERT_TRUE(session) << session.error();
  EXPECT_NE(session->text.find("\"logged_in\":true"), std::string::npos);
  // What can be read is read; what cannot fails at once and says why.
  const CommandResult before = prompt("local_history");
  if (lock.readable) {
    EXPECT_EQ(ids_of(before), std::vector<std::int64_t>{kept_id});
  }
  const CommandResult info = prompt("cache_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(Json::parse(info->text).contains("error"), !lock.readable) << info->text;

  ASSERT_TRUE(prompt("start_stream"));
  ASSERT_TRUE(service->wait_for_streams(1, 10s));
  std::vector<std::int64_t> live;
  const auto published = Clock::now();
  for (int i = 0; i < kLiveMessages; ++i) {
    ServiceMessage m;
    m.title = "live " + std::to_string(i);
    live.push_back(service->publish(m));
  }
  // Every live message reaches the page at once, and so does a command meanwhile.
  (void)prompt("local_history");
  ASSERT_TRUE(eventually(
      [&] { return shell.events("news:event").size() == static_cast<std::size_t>(kLiveMessages); },
      20s));
  EXPECT_LT(Clock::now() - published, kPrompt) << "the live messages";
  // Each as the cache will hold it, once the lock is gone (without a cache, none).
  for (const auto& line : shell.events("news:event")) {
    EXPECT_EQ(!line.at("payload").at("stored").is_null(), lock.readable) << line.dump();
  }

  holder.release();
  if (lock.readable) {
    // The writes held up go in once the lock is gone, though no message comes to carry them.
    std::vector<std::int64_t> expected = {kept_id};
    expected.insert(expected.end(), live.begin(), live.end());
    EXPECT_TRUE(eventually([&] { return ids_of(call("local_history")) == expected; }, 10s));
    // A lock that passes is no failure of the cache.
    EXPECT_TRUE(shell.events("cache:error").empty());
  } else {
    // The cache did not open under it; the page heard why, and clearing opens it.
    ASSERT_EQ(shell.events("cache:error").size(), 1u);
    EXPECT_EQ(shell.events("cache:error")[0].at("payload"), "database is locked");
    ASSERT_TRUE(call("clear_cache"));
    EXPECT_FALSE(Json::parse(ok("cache_info")).contains("error"));
  }
}

// A burst that comes while another program holds a write open is one batch: its events go to
// the page at once, each with the message as the cache will hold it (an update of a row the
// file cannot give now, as with writes already waiting, none), and the writes go in together,
// in order, once the lock goes.
TEST_F(CacheLockTest, ABurstGoesOnAtOnceAndInOnceTheLockGoes) {
  start();
  LockHolder holder(cache_file(), "BEGIN EXCLUSIVE;");
  ASSERT_TRUE(holder.held());
  std::int64_t last_id = 0;
  const auto t0 = Clock::now();
  handle_stream_events(app,
                       {Json{{"id", 900}, {"title", "new"}},
                        Json{{"type", "update"}, {"id", 900}, {"title", "new changed"}},
                        Json{{"id", 901}, {"title", "next"}}},
                       last_id);
  handle_stream_events(app,
                       {Json{{"type", "update"}, {"id", kept_id}, {"title", "kept changed"}},
                        Json{{"type", "update"}, {"id", 900}, {"title", "again"}}},
                       last_id);
  EXPECT_LT(Clock::now() - t0, kPrompt);
  const auto events = shell.events("news:event");
  ASSERT_EQ(events.size(), 5u);
  const auto stored = [&](std::size_t i) { return events.at(i).at("payload").at("stored"); };
  EXPECT_EQ(stored(0).at("title"), "new");
  // The batch's own message is changed where it is.
  EXPECT_EQ(stored(1).at("title"), "new changed");
  EXPECT_EQ(stored(2).at("title"), "next");
  EXPECT_TRUE(stored(3).is_null()) << stored(3);
  EXPECT_TRUE(stored(4).is_null()) << stored(4);
  EXPECT_EQ(last_id, 901);

  holder.release();
  auto db = state().db.lock();
  auto retried = retry_waiting_writes(**db);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, WriteState::kWritten);
  const std::pair<std::int64_t, const char*> rows[] = {
      {kept_id, "kept changed"}, {900, "again"}, {901, "next"}};
  for (const auto& [id, title] : rows) {
    auto row = load_cached_message(**db, id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((*row)->title, title);
  }
}

// Writes held up keep their order: a change applies to the message stored before it, a delete
// removes what was stored before it, and nothing goes in until everything can.
TEST(HeldUpWrites, GoInTogetherInTheOrderTheyCame) {
  TempDir dir("velmora-held-up");
  auto db = open_message_db(dir.root(), "alice");
  ASSERT_TRUE(db) << db.error();
  const auto message = [](std::int64_t id, std::string title) {
    Message m;
    m.id = id;
    m.title = std::move(title);
    return m;
  };
  ASSERT_TRUE(upsert_messages(**db, {message(1, "one")}));
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    auto list = query_local_history(**db, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(list) << list.error();
    for (const Message& m : list.value_or(std::vector<Message>{})) out.push_back(m.id);
    return out;
  };
  {
    LockHolder holder(dir / "cache" / "news_alice.db", "BEGIN EXCLUSIVE;");
    ASSERT_TRUE(holder.held());
    const std::vector<std::vector<RowWrite>> writes = {
        {RowWrite::store(message(2, "two")), RowWrite::store(message(3, "three"))},
        {RowWrite::changed(2, [](Message& m) { m.title += " changed"; })},
        {RowWrite::deleted(1)},
        {RowWrite::changed(9, [](Message& m) { m.title = "never stored"; })},
    };
    for (const auto& batch : writes) {
      auto state = write_rows(**db, batch);
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(*state, WriteState::kWaiting);
    }
    EXPECT_EQ(ids(), std::vector<std::int64_t>{1});
    auto again = retry_waiting_writes(**db);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, WriteState::kWaiting);
  }
  auto retried = retry_waiting_writes(**db);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, WriteState::kWritten);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 3}));
  auto two = load_cached_message(**db, 2);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->title, "two changed");
  EXPECT_TRUE((*db)->waiting_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Locks, CacheLockTest,
    ::testing::Values(
        // The sqlite3 shell inside BEGIN EXCLUSIVE: writing waits, reading goes on.
        Lock{"AWriteHeldOpen", "BEGIN EXCLUSIVE;", true},
        // A program in exclusive locking mode keeps every other connection out.
        Lock{"ExclusiveLockingMode",
             "PRAGMA locking_mode=EXCLUSIVE; SELECT COUNT(*) FROM messages;", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::testing
