// The program killed in the middle of a burst of live messages (a catch-up of 20,000): the cache
// holds whole messages, in order, every one the pages were sent among them; a restart resumes
// the stream from the newest kept and gets the rest, so nothing is lost.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "core/sqlite/database.h"
#include "service/test_service.h"
#include "support/dates.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBurst = 20000;
// Events the pages are sent before the kill.
constexpr std::int64_t kSeenBeforeKill = 3000;

std::string title_of(std::int64_t id) { return "快讯 " + std::to_string(id); }

// velmora-headless in the current temporary home, its input and output on pipes.
class HeadlessChild {
 public:
  HeadlessChild() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(VELMORA_HEADLESS, VELMORA_HEADLESS, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HeadlessChild() {
    if (pid_ > 0) kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  HeadlessChild(const HeadlessChild&) = delete;
  HeadlessChild& operator=(const HeadlessChild&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads output lines until `done` answers true for one; false at the end of the output or
  // after `timeout`.
  bool read_until(const std::function<bool(const Json&)>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const Json line = Json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (done(line)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1 << 16];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL: nothing of the program runs any more.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // End of input: the program stops its tasks and exits by itself.
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The id of a "news:event" line; none for any other line.
std::optional<std::int64_t> news_id(const Json& line) {
  if (!line.is_object() || line.value("event", "") != "news:event") return std::nullopt;
  const auto& payload = line.at("payload");
  if (!payload.contains("id") || !payload.at("id").is_number_integer()) return std::nullopt;
  return payload.at("id").get<std::int64_t>();
}

// The cache as another program finds it: whether SQLite's check passes, and the rows' ids in
// order with whether each row's title is its message's.
struct CacheSeen {
  std::string check;
  std::vector<std::int64_t> ids;
  bool titles_whole = true;
};

CacheSeen read_cache(const std::filesystem::path& path) {
  CacheSeen seen;
  auto db = sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db) << db.error();
  if (!db) return seen;
  auto check = db->prepare("PRAGMA quick_check");
  if (check && check->step().value_or(false)) seen.check = check->column_text(0).value_or("");
  auto rows = db->prepare("SELECT id, title FROM messages ORDER BY id");
  EXPECT_TRUE(rows) << rows.error();
  while (rows && rows->step().value_or(false)) {
    const std::int64_t id = rows->column_int64(0).value_or(0);
    seen.ids.push_back(id);
    if (rows->column_text(1).value_or("") != title_of(id)) seen.titles_whole = false;
  }
  return seen;
}

TEST(BurstCrashTest, KilledMidBurstTheCacheHoldsWhatThePagesGotAndARestartGetsTheRest) {
  ServiceOptions options;
  options.stream_ping = 0ms;
  options.stream_backlog_limit = kBurst;
  TestService svc(options);
  ServiceUser alice;
  alice.username = "alice";
  alice.password = "pw";
  svc.add_user(alice);
  for (std::int64_t id = 1; id <= kBurst; ++id) {
    ServiceMessage m;
    m.id = id;
    m.title = title_of(id);
    m.body = "央行今日开展逆回购操作，市场流动性保持合理充裕。" + std::to_string(id);
    // Recent: the purge at start keeps it.
    m.created_at = days_ago(0);
    svc.add_message(m);
  }
  TempHome home;
  ASSERT_TRUE(write_settings_file(
      home.settings_path(), signed_in_settings(svc.base_url(), svc.issue_token("alice"), "alice")));
  // The cache knows message 1, so the stream asks for what came after it: the whole burst.
  const auto cache_path = message_db_path(home.data_dir(), "alice");
  {
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    Message first;
    first.id = 1;
    first.title = title_of(1);
    first.created_at = days_ago(0);
    ASSERT_TRUE(upsert_messages(**db, {first}));
  }

  std::int64_t newest_sent = 0;
  {
    HeadlessChild child;
    ASSERT_TRUE(child.started());
    child.send(R"({"id":1,"cmd":"start_stream"})");
    std::int64_t sent = 0;
    const auto read_to = [&](std::int64_t count) {
      return child.read_until(
          [&](const Json& line) {
            const auto id = news_id(line);
            if (!id) return false;
            newest_sent = std::max(newest_sent, *id);
            return ++sent == count;
          },
          60s);
    };
    ASSERT_TRUE(read_to(kSeenBeforeKill / 2)) << "the pages were sent " << sent << " events";
    // The program waits on its output meanwhile while the service's events pile up: from here
    // on it reads them in large batches, and the kill comes in the middle of those.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(read_to(kSeenBeforeKill)) << "the pages were sent " << sent << " events";
    child.kill();
  }

  const CacheSeen killed = read_cache(cache_path);
  EXPECT_EQ(killed.check, "ok");
  ASSERT_FALSE(killed.ids.empty());
  const std::int64_t kept = killed.ids.back();
  // Whole messages, one after the other from the first, each sent to the pages among them;
  // the kill came before the end.
  EXPECT_TRUE(killed.titles_whole);
  EXPECT_EQ(killed.ids.size(), static_cast<std::size_t>(kept));
  EXPECT_GE(kept, newest_sent);
  EXPECT_LT(kept, kBurst);

  {
    HeadlessChild child;
    ASSERT_TRUE(child.started());
    child.send(R"({"id":1,"cmd":"start_stream"})");
    ASSERT_TRUE(child.read_until([](const Json& line) { return news_id(line) == kBurst; }, 60s));
    EXPECT_EQ(child.finish(), 0);
  }
  const auto streams = svc.requests("GET", "/api/stream");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].target, "/api/stream?last_id=" + std::to_string(kept));
  const CacheSeen restarted = read_cache(cache_path);
  EXPECT_EQ(restarted.check, "ok");
  EXPECT_EQ(restarted.ids.size(), static_cast<std::size_t>(kBurst));
  EXPECT_TRUE(restarted.titles_whole);
}

}  // namespace
}  // namespace velmora::testing
