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

// A change waits as a change: it applies to the row as the file holds it when it is finally
// written, not to the row as it read at an attempt the lock ended, so what another program wrote
// meanwhile stays.
TEST(HeldUpWrites, AChangeAppliesToTheRowAsItReadsWhenWritten) {
  TempDir dir("velmora-held-change");
  auto db = open_message_db(dir.root(), "alice");
  ASSERT_TRUE(db) << db.error();
  Message row;
  row.id = 1;
  row.title = "title";
  row.body = "v1";
  ASSERT_TRUE(upsert_messages(**db, {row}));
  {
    LockHolder holder(dir / "cache" / "news_alice.db", "BEGIN EXCLUSIVE;");
    ASSERT_TRUE(holder.held());
    auto state = write_rows(**db, {RowWrite::changed(1, [](Message& m) { m.title = "new"; })});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, WriteState::kWaiting);
  }
  // The other program writes the row once its lock is gone, before the retry.
  {
    auto other = open_message_db(dir.root(), "alice");
    ASSERT_TRUE(other) << other.error();
    row.body = "v2";
    ASSERT_TRUE(upsert_messages(**other, {row}));
  }
  auto retried = retry_waiting_writes(**db);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, WriteState::kWritten);
  auto now = load_cached_message(**db, 1);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->title, "new");
  EXPECT_EQ((*now)->body, "v2");
}

// A lock held past the bound of waiting stores: the stores that came first all wait and go in,
// later ones are refused whole and the resume point stays before them (the service sends them
// again), and a recall and an update that come behind them are never dropped.
TEST_F(CacheLockTest, PastTheBoundNewStoresAreRefusedAndNothingWaitingIsDropped) {
  start();
  Message recalled;
  recalled.id = 50;
  recalled.title = "to recall";
  {
    auto db = state().db.lock();
    ASSERT_TRUE(upsert_messages(**db, {recalled}));
  }
  LockHolder holder(cache_file(), "BEGIN EXCLUSIVE;");
  ASSERT_TRUE(holder.held());
  constexpr std::int64_t kFirst = 1000;
  constexpr std::int64_t kBatch = 100;
  const auto stores = static_cast<std::int64_t>(WriteQueue::kMaxStores);
  ResumePoint resume;
  resume.last_id = kFirst - 1;
  for (std::int64_t from = kFirst; from < kFirst + stores + 2 * kBatch; from += kBatch) {
    std::vector<Json> batch;
    for (std::int64_t id = from; id < from + kBatch; ++id) {
      batch.push_back(Json{{"id", id}, {"title", "m" + std::to_string(id)}});
    }
    handle_stream_events(app, std::move(batch), resume);
  }
  handle_stream_events(app,
                       {Json{{"type", "recall"}, {"id", recalled.id}},
                        Json{{"type", "update"}, {"id", kept_id}, {"title", "kept changed"}}},
                       resume);
  const std::int64_t last_taken = kFirst + stores - 1;
  EXPECT_EQ(resume.last_id, last_taken);
  EXPECT_TRUE(resume.behind);
  // The refused messages still reach the page, as not cached.
  const auto events = shell.events("news:event");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(stores + 2 * kBatch + 2));
  EXPECT_FALSE(
      events.at(static_cast<std::size_t>(stores - 1)).at("payload").at("stored").is_null());
  EXPECT_TRUE(events.at(static_cast<std::size_t>(stores)).at("payload").at("stored").is_null());

  holder.release();
  auto db = state().db.lock();
  auto retried = retry_waiting_writes(**db);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, WriteState::kWritten);
  for (const std::int64_t id : {kFirst, kFirst + 1, last_taken}) {
    auto row = load_cached_message(**db, id);
    ASSERT_TRUE(row && *row) << id;
  }
  auto refused = load_cached_message(**db, last_taken + 1);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto gone = load_cached_message(**db, recalled.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the recall was dropped";
  auto changed = load_cached_message(**db, kept_id);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->title, "kept changed");
}

// Writes that wait when the cache closes come back with the next sign-in of their user: signing
// out, or switching to another account and back, loses none of them.
class WaitingAtCloseTest : public CacheLockTest {
 protected:
  void sign_in(const std::string& user) {
    ok("login", Json{{"username", user}, {"password", "pw"}}.dump());
  }
};

TEST_F(WaitingAtCloseTest, WritesWaitingAtSignOutOrASwitchComeBackWithTheNextSignIn) {
  ServiceUser bob;
  bob.username = "bob";
  bob.password = "pw";
  service->add_user(bob);
  struct Closing {
    const char* name;
    // Signs in as this user; none signs out.
    const char* next_user;
  };
  const Closing closings[] = {{"SignOut", nullptr}, {"SwitchAccount", "bob"}};
  start();
  std::int64_t next_id = 1000;
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.name);
    Message recalled;
    recalled.id = next_id++;
    recalled.title = "to recall";
    {
      auto db = state().db.lock();
      ASSERT_NE(db->get(), nullptr);
      ASSERT_TRUE(upsert_messages(**db, {recalled}));
    }
    std::vector<std::int64_t> live;
    {
      LockHolder holder(cache_file(), "BEGIN EXCLUSIVE;");
      ASSERT_TRUE(holder.held());
      std::vector<Json> batch;
      for (int i = 0; i < 100; ++i) {
        live.push_back(next_id);
        batch.push_back(Json{{"id", next_id++}, {"title", "live"}});
      }
      batch.push_back(Json{{"type", "recall"}, {"id", recalled.id}});
      batch.push_back(Json{{"type", "update"}, {"id", kept_id}, {"title", closing.name}});
      std::int64_t last_id = 0;
      handle_stream_events(app, std::move(batch), last_id);
      if (closing.next_user != nullptr) sign_in(closing.next_user);
      else ok("logout");
    }
    sign_in("alice");
    auto db = state().db.lock();
    ASSERT_NE(db->get(), nullptr);
    auto retried = retry_waiting_writes(**db);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(*retried, WriteState::kWritten);
    std::size_t missing = 0;
    for (const std::int64_t id : live) {
      auto row = load_cached_message(**db, id);
      if (!row || !*row) ++missing;
    }
    EXPECT_EQ(missing, 0u);
    auto gone = load_cached_message(**db, recalled.id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << "the recall was lost";
    auto changed = load_cached_message(**db, kept_id);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->title, closing.name);
  }
}

// A cache another program held in exclusive locking mode at the start opens by itself once that
// program lets go, and keeps the live messages from then on.
TEST_F(CacheLockTest, ACacheLockedAtTheStartOpensOnceTheLockGoes) {
  LockHolder holder(cache_file(), "PRAGMA locking_mode=EXCLUSIVE; SELECT COUNT(*) FROM messages;");
  ASSERT_TRUE(holder.held());
  start();
  ASSERT_TRUE(call("start_stream"));
  ASSERT_TRUE(service->wait_for_streams(1, 10s));
  EXPECT_TRUE(Json::parse(ok("cache_info")).contains("error"));
  holder.release();
  EXPECT_TRUE(eventually([&] { return !Json::parse(ok("cache_info")).contains("error"); }, 20s));
  ServiceMessage m;
  m.title = "after the lock";
  const std::int64_t id = service->publish(m);
  EXPECT_TRUE(eventually(
      [&] {
        const auto ids = ids_of(call("local_history"));
        return std::ranges::find(ids, id) != ids.end() &&
               std::ranges::find(ids, kept_id) != ids.end();
      },
      20s));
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
