// The message cache under load: history fetches against the test service, live-stream upserts
// and the cache commands, all from several threads at once for about two seconds. No call may
// hang and no stored row may go missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app_fixture.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "service/test_service.h"
#include "support/answers.h"
#include "support/dates.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Every single call must answer within this; a lock-order fault shows up as a call that never
// does.
constexpr auto kCallTimeout = 5s;
// Clears run only in this first stretch, so that a row stored later can only be lost by a fault.
constexpr auto kClearPhase = 600ms;
constexpr auto kRunTime = 2s;

// Id ranges that never meet: the service's history, live messages, pages stored directly, and
// rows dated long ago that retention purges may delete at any time.
constexpr std::int64_t kHistoryCount = 400;
constexpr std::int64_t kStreamBase = 1'000'000;
constexpr std::int64_t kPageBase = 2'000'000;
constexpr std::int64_t kOldBase = 3'000'000;
constexpr std::int64_t kChannels = 4;

std::string title_for(std::int64_t id) {
  if (id >= kOldBase) return "o" + std::to_string(id);
  if (id >= kPageBase) return "p" + std::to_string(id);
  if (id >= kStreamBase) return "s" + std::to_string(id);
  return "h" + std::to_string(id);
}

std::optional<std::int64_t> channel_for(std::int64_t id) {
  const std::int64_t c = id % (kChannels + 1);
  return c == 0 ? std::nullopt : std::optional<std::int64_t>(c);
}

Message cache_row(std::int64_t id, const std::string& created_at) {
  Message m;
  m.id = id;
  m.channel_id = channel_for(id);
  m.title = title_for(id);
  m.body = "body of " + std::to_string(id);
  m.created_at = created_at;
  m.type = "message";
  return m;
}

// What the workers found, and which ids must still be there at the end.
class Ledger {
 public:
  void fault(std::string text) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(text));
  }
  void keep(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mutex_);
    kept_.insert(ids.begin(), ids.end());
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  std::set<std::int64_t> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  std::set<std::int64_t> kept_;
};

// Worker threads whose end can be waited for with a deadline. A deadlocked thread can never be
// joined, so missing the deadline ends the program with a message instead of hanging the suite.
class Crew {
 public:
  ~Crew() {
    for (auto& t : threads_) t.join();
  }

  void run(std::function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    threads_.emplace_back([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mutex_);
      --running_;
      done_.notify_all();
    });
  }

  // The ledger's faults are printed before the program ends: the calls that timed out name the
  // culprit.
  void join_or_abort(Clock::time_point deadline, const Ledger& ledger) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_until(lock, deadline, [this] { return running_ == 0; })) {
      std::fprintf(stderr,
                   "cache concurrency: %d worker(s) still running past the deadline; a call is "
                   "deadlocked\n",
                   running_);
      for (const auto& f : ledger.faults()) std::fprintf(stderr, "  %s\n", f.c_str());
      std::abort();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

class CacheConcurrencyTest : public AppTest {
 protected:
  void SetUp() override {
    ServiceUser u;
    u.username = "alice";
    u.password = "pw-alice";
    service.add_user(u);
    for (std::int64_t id = 1; id <= kHistoryCount; ++id) {
      ServiceMessage m;
      m.id = id;
      m.channel_id = channel_for(id);
      m.title = title_for(id);
      service.add_message(m);
    }
    write_settings(signed_in_settings(service.base_url(), service.issue_token("alice"), "alice"));
  }

  // A page call from any thread: its answer, or none after recording the error answer or the
  // missing one.
  std::optional<JsonText> call_within(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = args;
    c.respond = Responder([promise](CommandResult r) { promise->set_value(std::move(r)); });
    handle_page_call(app, std::move(c));
    if (future.wait_for(kCallTimeout) != std::future_status::ready) {
      ledger.fault(name + " " + args + ": no answer within the time-out");
      return std::nullopt;
    }
    CommandResult r = future.get();
    if (!r) {
      ledger.fault(name + " " + args + ": " + r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Times a direct cache operation; one that takes longer than a call may is a fault.
  template <class Work>
  void timed(const std::string& what, Work work) {
    const auto start = Clock::now();
    work();
    if (Clock::now() - start > kCallTimeout) ledger.fault(what + ": held past the time-out");
  }

  // ---- workers ----

  void fetch_history_loop(unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      Json args = Json::object();
      if (rng() % 2) args["channel"] = static_cast<std::int64_t>(rng() % (kChannels + 1));
      if (rng() % 2) args["before"] = static_cast<std::int64_t>(rng() % (kHistoryCount + 50));
      args["limit"] = static_cast<std::int64_t>(1 + rng() % 60);
      const bool after_clears = clears_over;
      auto r = call_within("fetch_history", args.dump());
      if (!r) return;
      if (after_clears) {
        const auto ids = ids_in(r->text);
        ledger.keep(ids);
        history_kept += ids.size();
      }
    }
  }

  void stream_loop(int worker) {
    std::int64_t last_id = 0;
    std::int64_t n = 0;
    while (!stop) {
      ++n;
      // Every fourth event is dated long ago, for the retention purges to delete.
      const bool old = n % 4 == 0;
      const std::int64_t id = (old ? kOldBase : kStreamBase) + worker * 100'000 + n;
      Json event = {{"type", "message"},
                    {"id", id},
                    {"title", title_for(id)},
                    {"body", "live"},
                    {"created_at", old ? "2001-01-01T00:00:00Z" : utc_text(std::time(nullptr))}};
      if (const auto c = channel_for(id)) event["channel_id"] = *c;
      const bool after_clears = clears_over;
      timed("handle_stream_event " + std::to_string(id),
            [&] { handle_stream_event(app, event, last_id); });
      if (after_clears && !old) {
        ledger.keep({id});
        ++stream_kept;
      }
    }
  }

  // A stored page straight through upsert_messages under the db lock, as a history answer is.
  void page_loop(int worker) {
    std::int64_t next = kPageBase + worker * 100'000;
    while (!stop) {
      std::vector<Message> page;
      std::vector<std::int64_t> ids;
      const std::string now = utc_text(std::time(nullptr));
      for (int i = 0; i < 25; ++i, ++next) {
        page.push_back(cache_row(next, now));
        ids.push_back(next);
      }
      const bool after_clears = clears_over;
      bool stored = false;
      timed("upsert_messages", [&] {
        auto slot = state().db.lock();
        if (!*slot) return;
        auto rc = upsert_messages(**slot, page);
        if (!rc) ledger.fault("upsert_messages: " + rc.error());
        stored = rc.has_value();
      });
      if (!stored) {
        ledger.fault("upsert_messages: no cache open");
        return;
      }
      if (after_clears) {
        ledger.keep(ids);
        page_kept += ids.size();
      }
      // About the pace of a fast reader paging through history; without a pause this one
      // worker would store most of the rows and leave the check at the end slow.
      std::this_thread::sleep_for(2ms);
    }
  }

  // The cache commands in turn. Only the clearing worker clears, and only in the first phase;
  // once it has stopped, with its last clear answered, it opens the second phase.
  void command_loop(unsigned seed, bool clears) {
    std::mt19937 rng(seed);
    for (std::uint64_t round = 0; !stop; ++round) {
      if (clears && !clears_over) {
        if (clear_phase_over) {
          clears_over = true;
        } else if (round % 5 == 0) {
          if (!call_within("clear_cache", "{}")) return;
          ++clear_count;
          continue;
        }
      }
      switch (round % 4) {
        case 0: {
          Json args = Json::object();
          if (rng() % 2) args["channel"] = static_cast<std::int64_t>(rng() % (kChannels + 1));
          if (rng() % 2) args["before"] = kStreamBase + static_cast<std::int64_t>(rng() % 2000);
          const std::int64_t limit = 1 + rng() % 200;
          args["limit"] = limit;
          auto r = call_within("local_history", args.dump());
          if (!r) return;
          // A read torn by a concurrent write would show as a list out of order or too long.
          const auto ids = ids_in(r->text);
          if (static_cast<std::int64_t>(ids.size()) > limit ||
              !std::is_sorted(ids.begin(), ids.end()) ||
              std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
            ledger.fault("local_history " + args.dump() + " answered " + r->text);
          }
          break;
        }
        case 1: {
          auto r = call_within("cache_info", "{}");
          if (!r) return;
          if (Json::parse(r->text).at("count").get<std::int64_t>() < 0) {
            ledger.fault("cache_info answered " + r->text);
          }
          break;
        }
        case 2: {
          Json ids = Json::array();
          for (int i = 0; i < 8; ++i) {
            ids.push_back(rng() % 2 ? static_cast<std::int64_t>(1 + rng() % kHistoryCount)
                                    : kStreamBase + static_cast<std::int64_t>(rng() % 500));
          }
          const std::string args = Json{{"ids", ids}}.dump();
          auto r = call_within("messages_by_ids", args);
          if (!r) return;
          for (const auto& m : Json::parse(r->text)) {
            const auto id = m.at("id").get<std::int64_t>();
            if (m.at("title") != title_for(id)) ledger.fault("messages_by_ids answered " + r->text);
          }
          break;
        }
        default: {
          const auto days = static_cast<std::int64_t>(1 + rng() % 3650);
          if (!call_within("set_cache_retention", Json{{"days", days}}.dump())) return;
          break;
        }
      }
      ++command_count;
    }
  }

  TestService service;
  Ledger ledger;
  std::atomic<bool> stop{false};
  std::atomic<bool> clear_phase_over{false};
  std::atomic<bool> clears_over{false};  // the last clear has answered
  std::atomic<std::size_t> history_kept{0};
  std::atomic<std::size_t> stream_kept{0};
  std::atomic<std::size_t> page_kept{0};
  std::atomic<int> clear_count{0};
  std::atomic<int> command_count{0};
};

TEST_F(CacheConcurrencyTest, FetchesUpsertsAndCommandsTogetherLoseNoRowAndNeverHang) {
  start();
  const auto began = Clock::now();
  {
    Crew crew;
    for (unsigned i = 0; i < 2; ++i) crew.run([this, i] { fetch_history_loop(10 + i); });
    for (int i = 0; i < 2; ++i) crew.run([this, i] { stream_loop(i); });
    crew.run([this] { page_loop(0); });
    crew.run([this] { command_loop(20, true); });
    crew.run([this] { command_loop(21, false); });

    std::this_thread::sleep_until(began + kClearPhase);
    clear_phase_over = true;
    std::this_thread::sleep_until(began + kRunTime);
    stop = true;
    crew.join_or_abort(Clock::now() + kCallTimeout + 2s, ledger);
  }

  const auto faults = ledger.faults();
  EXPECT_TRUE(faults.empty()) << faults.size() << " fault(s), the first: " << faults.front();
  ASSERT_TRUE(clears_over) << "the clearing worker never finished its phase";
  // Each kind of work made progress while the others ran, or the test proved nothing.
  EXPECT_GT(clear_count, 0);
  EXPECT_GT(command_count, 0);
  EXPECT_GT(history_kept, 0u);
  EXPECT_GT(stream_kept, 0u);
  EXPECT_GT(page_kept, 0u);

  const std::set<std::int64_t> kept = ledger.kept();
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> altered;
  {
    auto slot = state().db.lock();
    ASSERT_NE(slot->get(), nullptr);
    for (const std::int64_t id : kept) {
      auto row = load_cached_message(**slot, id);
      if (!row || !*row) {
        missing.push_back(id);
      } else if ((*row)->title != title_for(id)) {
        altered.push_back(id);
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kept.size()
                               << " rows stored after the last clear are gone, e.g. id "
                               << missing.front();
  EXPECT_TRUE(altered.empty()) << altered.size() << " rows read back changed, e.g. id "
                               << altered.front();
}

}  // namespace
}  // namespace velmora::testing
