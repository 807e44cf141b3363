// Start-up does not grow with the cache: set-up leaves the retention purge to a task, no read of
// the cache sees an expired row, and a purge that finds nothing to delete is an index probe
// rather than a date evaluated on every row.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "app_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::string days_ago(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Keeps every local worker busy until it goes.
class BusyLocalLane {
 public:
  explicit BusyLocalLane(TaskRuntime& runtime) : opened_(gate_.get_future().share()) {
    for (int i = 0; i < 16; ++i) {
      runtime.spawn([opened = opened_](TaskContext&) { opened.wait(); }, TaskLane::kLocal);
    }
  }
  ~BusyLocalLane() { release(); }
  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_;
  bool released_ = false;
};

Message cached(std::int64_t id, std::string created_at) {
  Message m;
  m.id = id;
  m.title = "t" + std::to_string(id);
  m.created_at = std::move(created_at);
  return m;
}

// Counts rows through a connection of its own, as another process would see the file.
std::int64_t rows_in(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::string query_plan(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  std::string plan;
  while (st) {
    auto row = st->step();
    if (!row || !*row) break;
    plan += st->column_text(3).value_or("?");
    plan += '\n';
  }
  return plan;
}

class StartupPurgeTest : public AppTest {
 protected:
  // Signed in as alice with 30 days' retention, over a cache holding an expired and a fresh row.
  void arrange() {
    Settings s;
    s.token = "tok";
    s.username = "alice";
    s.cache_retention_days = 30;
    write_settings(s);
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(upsert_messages(**db, {cached(1, days_ago(40)), cached(2, days_ago(3))}));
  }
  std::filesystem::path cache_file() { return message_db_path(home.data_dir(), "alice"); }
};

// With every local worker busy, set-up still returns, and the expired row is still in the file:
// the purge waits for its task. Before, set-up purged on the calling (UI) thread.
TEST_F(StartupPurgeTest, SetUpLeavesThePurgeToATask) {
  arrange();
  BusyLocalLane busy(runtime);
  app.splash_timeout = std::chrono::milliseconds(1);  // no timer left for wait_idle
  start();
  EXPECT_EQ(rows_in(cache_file()), 2);
  busy.release();
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_EQ(rows_in(cache_file()), 1);
}

// A read that comes before the purge task runs the purge first: it never sees the expired row.
TEST_F(StartupPurgeTest, AReadBeforeThePurgeTaskDoesNotSeeExpiredRows) {
  arrange();
  BusyLocalLane busy(runtime);
  app.splash_timeout = std::chrono::milliseconds(1);  // no timer left for wait_idle
  start();
  {
    auto slot = state().db.lock();
    ASSERT_NE(slot->get(), nullptr);
    auto list = query_local_history(**slot, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, 2);
  }
  EXPECT_EQ(rows_in(cache_file()), 1);
}

TEST(PurgePlan, APurgeUsesAnIndexOnTheRowsDate) {
  TempHome home;
  auto db = open_message_db(home.data_dir(), "alice");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(upsert_messages(**db, {cached(1, days_ago(40)), cached(2, "not a date"),
                                     cached(3, ""), cached(4, days_ago(1))}));
  EXPECT_EQ(purge_expired_messages(**db, 30).value_or(-1), 1);
  EXPECT_EQ(purge_expired_messages(**db, 30).value_or(-1), 0);
  // The rule for what is expired, as the purge states it, is answered from the index.
  const std::string plan =
      query_plan((*db)->connection(),
                 "DELETE FROM messages WHERE julianday(created_at) IS NOT NULL "
                 "AND julianday(created_at) < julianday('now', '-30 days')");
  EXPECT_NE(plan.find("USING INDEX idx_messages_created_day"), std::string::npos) << plan;
}

}  // namespace
}  // namespace velmora::testing
