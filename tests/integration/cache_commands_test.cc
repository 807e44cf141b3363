// The cache commands through the real dispatcher, on a signed-in user's real cache file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "app_fixture.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "support/answers.h"
#include "support/dates.h"

namespace velmora::testing {
namespace {

// Every field is set from the arguments or fixed, so two calls with the same arguments give equal
// Messages; a test can therefore build its expected answer with the same call it stored with, as
// messages_by_ids does with msg(5, 2).
Message msg(std::int64_t id, std::optional<std::int64_t> channel = std::nullopt,
            std::string created_at = "2024-05-01T08:00:00+08:00") {
  Message m;
  m.id = id;
  m.channel_id = channel;
  m.title = "t" + std::to_string(id);
  m.body = "b";
  m.created_at = std::move(created_at);
  m.type = "message";  // what every row reads back as
  return m;
}

// The helpers below reach the cache through state().db under its lock and assert that a cache is
// open, so they only make sense after start() has run with a stored sign-in.
class CacheCommandsTest : public AppTest {
 protected:
  // A stored sign-in as alice, so that set-up opens news_alice.db.
  void sign_in_on_disk(std::int64_t retention_days = 30) {
    Settings s = signed_in_settings("", "tok", "alice");
    s.cache_retention_days = retention_days;
    write_settings(s);
  }

  // A failed ASSERT here leaves only this helper, not the calling test, so a test keeps running
  // after a store that did not happen.
  void store(const std::vector<Message>& list) {
    auto slot = state().db.lock();
    ASSERT_NE(slot->get(), nullptr);
    ASSERT_TRUE(upsert_messages(**slot, list));
  }

  // Raw SQL goes around upsert_messages, so a test can plant rows that upsert would never write,
  // such as a text channel_id.
  void exec(const std::string& sql) {
    auto slot = state().db.lock();
    ASSERT_NE(slot->get(), nullptr);
    auto rc = (*slot)->connection().exec_batch(sql);
    ASSERT_TRUE(rc) << rc.error();
  }

  nlohmann::json info_of(const std::string& command, const std::string& args = "{}") {
    return nlohmann::json::parse(ok(command, args));
  }

  // For example, "alice" gives <data_dir>/cache/news_alice.db; "guest" names the file reported
  // when nobody is signed in.
  std::filesystem::path cache_file(const std::string& name) {
    return home.data_dir() / "cache" / ("news_" + name + ".db");
  }
};

// ---- set_cache_retention -----------------------------------------------------------------------

TEST_F(CacheCommandsTest, RetentionIsClampedStoredSavedAndApplied) {
  sign_in_on_disk();
  start();
  store({msg(1, std::nullopt, "2000-01-01T00:00:00Z"), msg(2, std::nullopt, days_ago(1))});
  struct Case {
    std::int64_t days;
    std::int64_t stored;
    std::int64_t count_after;  // 0 means no age limit, so the row from 2000 survives it
  };
  // The cases run in this order against one cache. -5 and 0 are both stored as 0 and purge
  // nothing. 3649 deletes the row from 2000, and it stays gone, so every later case counts 1.
  // 99999 is stored as 3650. latest_id stays 2 throughout, because row 2 from yesterday survives
  // every limit.
  const Case cases[] = {
      {-5, 0, 2}, {0, 0, 2}, {3649, 3649, 1}, {3650, 3650, 1}, {99999, 3650, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const auto info = info_of("set_cache_retention", R"({"days":)" + std::to_string(c.days) + "}");
    EXPECT_EQ(info.at("retention_days"), c.stored);
    EXPECT_EQ(info.at("count"), c.count_after);
    EXPECT_EQ(info.at("latest_id"), 2);
    // The new value is checked twice, in memory and in the settings file read back from disk.
    EXPECT_EQ(state().settings.lock()->cache_retention_days, c.stored);
    EXPECT_EQ(load_settings(home.settings_path()).cache_retention_days, c.stored);
  }
}

TEST_F(CacheCommandsTest, RetentionPurgesByDateAndAnswersTheFiguresAfterThePurge) {
  // A retention of 0 means no age limit, so the 40-day-old rows survive start-up and are still
  // there for the purge below.
  sign_in_on_disk(0);
  start();
  store({msg(1, std::nullopt, days_ago(40)), msg(2, std::nullopt, days_ago(10)),
         msg(3, std::nullopt, ""), msg(4, std::nullopt, "not a date"),
         msg(5, std::nullopt, days_ago(40))});
  auto info = info_of("set_cache_retention", R"({"days":30})");
  // A 30-day limit deletes ids 1 and 5, both 40 days old, and leaves 2, 3 and 4. latest_id is the
  // largest id that remains, 4.
  EXPECT_EQ(info.at("count"), 3);
  EXPECT_EQ(info.at("latest_id"), 4);
  EXPECT_EQ(info.at("path"), cache_file("alice").string());
  EXPECT_EQ(ids_in(ok("local_history")), (std::vector<std::int64_t>{2, 3, 4}));

  // Rows without a date text SQLite understands are never purged.
  info = info_of("set_cache_retention", R"({"days":5})");
  // At 5 days the 10-day-old row 2 goes too, leaving only the two rows without a usable date.
  EXPECT_EQ(info.at("count"), 2);
  EXPECT_EQ(ids_in(ok("local_history")), (std::vector<std::int64_t>{3, 4}));
}

TEST_F(CacheCommandsTest, RetentionWhoseSaveFailsAnswersTheErrorKeepsTheValueAndPurgesNothing) {
  sign_in_on_disk();
  start();
  store({msg(1, std::nullopt, days_ago(10))});
  // Once the settings file cannot be written, the value is still taken in memory (5 below), but
  // the 10-day-old row survives. The purge therefore depends on a successful save.
  block_settings_file();
  EXPECT_FALSE(err("set_cache_retention", R"({"days":5})").empty());
  EXPECT_EQ(state().settings.lock()->cache_retention_days, 5);
  EXPECT_EQ(ids_in(ok("local_history")), (std::vector<std::int64_t>{1}));
}

TEST_F(CacheCommandsTest, RetentionWithoutACacheStillStoresAndAnswers) {
  // With no stored sign-in no cache is opened, yet the value is saved and the answer names the
  // guest file with a count of 0.
  start();
  const auto info = info_of("set_cache_retention", R"({"days":7})");
  EXPECT_EQ(info.at("retention_days"), 7);
  EXPECT_EQ(info.at("count"), 0);
  EXPECT_EQ(info.at("path"), cache_file("guest").string());
  EXPECT_EQ(load_settings(home.settings_path()).cache_retention_days, 7);
}

// ---- messages_by_ids ---------------------------------------------------------------------------

TEST_F(CacheCommandsTest, MessagesByIdsKeepsTheGivenOrderAndSkipsWhatItCannotRead) {
  sign_in_on_disk();
  start();
  // msg(5, 2) is in channel 2; msg(7) has no channel.
  store({msg(5, 2), msg(7)});
  // A row whose channel is text cannot be read back.
  exec("INSERT INTO messages (id, channel_id, title) VALUES (9, 'abc', 't9')");
  struct Case {
    const char* ids;
    std::vector<Message> answer;
  };
  // The answer follows the order of the request, not the ids. A repeated id is answered twice. The
  // unknown id 3 and the unreadable id 9 are dropped instead of failing the whole call.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"[5,3,5]", {msg(5, 2), msg(5, 2)}},
      {"[7,9,5]", {msg(7), msg(5, 2)}},
      {"[3]", {}},
  };
  for (const auto& c : cases) {
    // The whole answer text is compared with write_message's rendering, so field order and
    // formatting must match exactly.
    EXPECT_EQ(ok("messages_by_ids", std::string(R"({"ids":)") + c.ids + "}"),
              write_message(c.answer))
        << c.ids;
  }
}

TEST_F(CacheCommandsTest, MessagesByIdsWithoutACacheAnswersAnEmptyList) {
  start();
  EXPECT_EQ(ok("messages_by_ids", R"({"ids":[1,2,3]})"), "[]");
}

// ---- local_history -----------------------------------------------------------------------------

TEST_F(CacheCommandsTest, LocalHistoryReadsItsArgumentsByKey) {
  sign_in_on_disk();
  start();
  // Ids 1..120: multiples of 3 without a channel, the others in channel 3.
  std::vector<Message> rows;
  for (std::int64_t id = 1; id <= 120; ++id) {
    rows.push_back(msg(id, id % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(3)));
  }
  store(rows);
  // The default limit is 100, so the newest 100 are ids 21..120, answered in ascending order.
  std::vector<std::int64_t> newest_100;
  for (std::int64_t id = 21; id <= 120; ++id) newest_100.push_back(id);
  struct Case {
    const char* args;
    std::vector<std::int64_t> ids;
  };
  // Explicit nulls act like absent keys. For channel 3 below 100, the three newest rows are 98, 97
  // and 95, answered ascending. Channel 0 selects rows without a channel, whose newest are 117 and
  // 120. A limit of 4294967295 is accepted, while 4294967296 is rejected further down.
  const std::vector<Case> cases = {
      {"{}", newest_100},
      {R"({"channel":null,"before":null,"limit":null})", newest_100},
      {R"({"limit":0})", {}},
      {R"({"channel":3,"before":100,"limit":3})", {95, 97, 98}},
      {R"({"channel":0,"limit":2})", {117, 120}},
      {R"({"before":3,"limit":4294967295})", {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_in(ok("local_history", c.args)), c.ids) << c.args;
}

TEST_F(CacheCommandsTest, LocalHistoryAnswersMessagesInTheirJsonForm) {
  sign_in_on_disk();
  start();
  Message m = msg(4, 2);
  m.link = "https://l.example/a";
  m.images = {"/i.png"};
  store({m});
  // Fields the helper never set still appear with their defaults: level "normal", cover and audio
  // null, is_recalled false.
  EXPECT_EQ(ok("local_history"),
            R"([{"id":4,"title":"t4","body":"b","link":"https://l.example/a","channel_id":2,)"
            R"("level":"normal","type":"message","images":["/i.png"],"cover":null,"audio":null,)"
            R"("is_recalled":false,"created_at":"2024-05-01T08:00:00+08:00"}])");
}

TEST_F(CacheCommandsTest, LocalHistoryFailsWholeOnAnUnreadableRow) {
  sign_in_on_disk();
  start();
  store({msg(1)});
  exec("INSERT INTO messages (id, channel_id, title) VALUES (2, 'abc', 't2')");
  // Unlike messages_by_ids, an unreadable row anywhere in the range fails the whole read, and the
  // error names the column.
  EXPECT_NE(err("local_history").find("channel_id"), std::string::npos);
  // The bad row is outside this range, so the read succeeds.
  EXPECT_EQ(ids_in(ok("local_history", R"({"before":2})")), (std::vector<std::int64_t>{1}));
}

TEST_F(CacheCommandsTest, LocalHistoryWithoutACacheAnswersAnEmptyList) {
  start();
  EXPECT_EQ(ok("local_history", R"({"channel":3,"limit":5})"), "[]");
}

// ---- cache_info and clear_cache ----------------------------------------------------------------

TEST_F(CacheCommandsTest, CacheInfoWithoutACacheShowsTheGuestFile) {
  start();
  // Even an empty answer carries the default retention of 30 and a size written as 0.0.
  EXPECT_EQ(ok("cache_info"), R"({"count":0,"latest_id":0,"path":")" +
                                  cache_file("guest").string() +
                                  R"(","size_mb":0.0,"retention_days":30})");
}

TEST_F(CacheCommandsTest, CacheInfoOfTheSignedInUsersCache) {
  sign_in_on_disk(12);
  start();
  store({msg(7), msg(42), msg(-3)});
  const auto info = info_of("cache_info");
  EXPECT_EQ(info.at("count"), 3);
  // latest_id is the largest id, not the last one stored; the negative id -3 still counts toward
  // the total.
  EXPECT_EQ(info.at("latest_id"), 42);
  EXPECT_EQ(info.at("path"), cache_file("alice").string());
  EXPECT_EQ(info.at("size_mb").get<double>(),
            size_in_mb(std::filesystem::file_size(cache_file("alice"))));
  EXPECT_EQ(info.at("retention_days"), 12);
}

TEST_F(CacheCommandsTest, ClearCacheAnswersTheDeletedCount) {
  sign_in_on_disk();
  start();
  store({msg(1), msg(2), msg(3)});
  EXPECT_EQ(ok("clear_cache"), "3");
  // The second clear finds nothing left, so it answers 0.
  EXPECT_EQ(ok("clear_cache"), "0");
  EXPECT_EQ(info_of("cache_info").at("count"), 0);
  EXPECT_EQ(ok("local_history"), "[]");
}

TEST_F(CacheCommandsTest, ClearCacheWithoutACacheAnswersZero) {
  start();
  EXPECT_EQ(ok("clear_cache"), "0");
}

// ---- Arguments and threads ---------------------------------------------------------------------

TEST_F(CacheCommandsTest, UnreadableArgumentsAnswerTheInvalidArgsTextAndChangeNothing) {
  sign_in_on_disk();
  start();
  // The settings file is captured before the calls so the end can prove that no rejected call
  // rewrote it.
  const std::string settings_before = read_file(home.settings_path());
  struct Case {
    const char* command;
    const char* args;
    // A partial case must also carry some reason text after the prefix, which the EXPECT_GT below
    // checks.
    std::string prefix;  // the whole text when `whole`
    bool whole = false;
  };
  const std::vector<Case> cases = {
      {"set_cache_retention", R"({"days":"30"})",
       "invalid args `days` for command `set_cache_retention`: "},
      {"set_cache_retention", R"({"days":null})",
       "invalid args `days` for command `set_cache_retention`: "},
      {"set_cache_retention", R"({"day":30})",
       "invalid args `days` for command `set_cache_retention`: command set_cache_retention "
       "missing required key days",
       true},
      {"messages_by_ids", R"({"ids":[1,"2"]})",
       "invalid args `ids` for command `messages_by_ids`: "},
      {"messages_by_ids", "{}",
       "invalid args `ids` for command `messages_by_ids`: command messages_by_ids missing "
       "required key ids",
       true},
      {"local_history", R"({"limit":-1})", "invalid args `limit` for command `local_history`: "},
      {"local_history", R"({"limit":4294967296})",
       "invalid args `limit` for command `local_history`: "},
      {"local_history", R"({"channel":"3"})",
       "invalid args `channel` for command `local_history`: "},
      {"local_history", R"({"before":1.5})", "invalid args `before` for command `local_history`: "},
  };
  for (const auto& c : cases) {
    const std::string e = err(c.command, c.args);
    if (c.whole) {
      EXPECT_EQ(e, c.prefix) << c.args;
    } else {
      EXPECT_EQ(e.substr(0, c.prefix.size()), c.prefix) << c.args;
      EXPECT_GT(e.size(), c.prefix.size()) << "no reason: " << e;
    }
  }
  // The retention still holds the 30 from sign_in_on_disk after every rejected
  // set_cache_retention.
  EXPECT_EQ(state().settings.lock()->cache_retention_days, 30);
  EXPECT_EQ(read_file(home.settings_path()), settings_before);
}

// While another thread holds the cache (as a purge's VACUUM does), no cache command may keep
// the calling thread, which is the UI thread in the running program, waiting for it.
TEST_F(CacheCommandsTest, NoCacheCommandWaitsForTheCacheOnTheCallingThread) {
  sign_in_on_disk();
  start();
  const char* commands[][2] = {
      {"local_history", "{}"},
      {"cache_info", "{}"},
      {"clear_cache", "{}"},
      {"set_cache_retention", R"({"days":30})"},
      {"messages_by_ids", R"({"ids":[1]})"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    std::promise<void> locked, release;
    // The holder keeps the db lock until release is set; locked makes sure the lock is held before
    // the command is dispatched.
    std::thread holder([&] {
      auto slot = state().db.lock();
      locked.set_value();
      release.get_future().wait();
    });
    locked.get_future().wait();

    // The promise is shared with the Responder, so it stays alive for whichever thread answers
    // after this scope.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto answered = answer->get_future();
    CommandCall call;
    call.name = name;
    call.args = args;
    call.respond = Responder([answer](CommandResult r) { answer->set_value(std::move(r)); });
    // Dispatching on its own thread lets a dispatch that blocks on the lock show up as a missed 5
    // s wait instead of hanging the test. The release below lets even a blocked one finish.
    auto dispatched = std::async(std::launch::async,
                                 [&] { return dispatch_command(app, std::move(call)); });
    EXPECT_EQ(dispatched.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // No answer may arrive while the lock is held: the command waits elsewhere for the cache and
    // does not skip it.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    release.set_value();
    holder.join();
    EXPECT_TRUE(dispatched.get());
    // After the release the queued work must finish and answer successfully, within a generous 20
    // s.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answered.get());
  }
}

}  // namespace
}  // namespace velmora::testing
