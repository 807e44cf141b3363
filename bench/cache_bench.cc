// The message cache: storing a page of messages, reading local history from a large cache, how
// long a command keeps the calling thread (the UI thread in the program), and set-up over a large
// cache.
//
// Storing and reading are printed as ratios to raw SQLite doing the same rows on a file with the
// same settings, in the same run. The hold of the calling thread is a time against the 16 ms of
// one frame, printed beside the time the same work takes when done on that thread; it covers the
// cache commands and every command the dispatcher answers on the calling thread or that writes
// settings.json. Set-up signed in over a 1,000,000-row cache is printed as a ratio to set-up over
// an empty cache.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/dispatch/dispatcher.h"
#include "app/feed/message_db.h"
#include "app/paths.h"
#include "app/setup.h"
#include "core/json/record.h"
#include "core/records/audio.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "ratio_reporter.h"
#include "shell/fake_shell.h"
#include "support/dates.h"
#include "support/settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::Message;

constexpr std::int64_t kPageRows = 1000;
constexpr std::int64_t kCacheRows = 1'000'000;
constexpr std::int64_t kChannels = 12;  // id % 13; 0 is a message without a channel
constexpr std::uint32_t kHistoryLimit = 100;
constexpr std::int64_t kPagedChannel = 7;
constexpr std::int64_t kPagedBefore = 900'000;
constexpr double kFrameMs = 16.0;

// The run's private home: HOME and the XDG folders point into it, so that set-up finds its
// settings and caches there and nothing of the user's is touched.
using BenchHome = velmora::testing::TempHome;
BenchHome* g_home = nullptr;  // set in main for the whole run
void remove_home();

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cache bench: %s\n", what.c_str());
  remove_home();
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void remove_home() {
  if (g_home == nullptr) return;
  std::error_code ec;
  fs::remove_all(g_home->root(), ec);
}

// ---- Sample rows -------------------------------------------------------------------------------

Message sample_message(std::int64_t id, std::time_t now) {
  const std::string n = std::to_string(id);
  Message m;
  m.id = id;
  if (const std::int64_t c = id % (kChannels + 1); c != 0) m.channel_id = c;
  m.title = "央行公开市场操作第 " + n + " 期：逆回购利率维持不变";
  m.body = "央行今日开展逆回购操作，中标利率与上期持平。分析人士认为流动性保持合理充裕，"
           "短期内政策利率调整的可能性不大。Markets were flat after the announcement. #" +
           n;
  if (id % 2 == 0) m.link = "https://news.example/articles/" + n;
  m.level = id % 17 == 0 ? "important" : "normal";
  m.type = "message";
  if (id % 3 == 0) m.images = {"https://img.example/p/" + n + ".jpg"};
  if (id % 5 == 0) m.cover = "https://img.example/c/" + n + ".jpg";
  if (id % 10 == 0) {
    m.audio = velmora::Audio{"a" + n, "https://media.example/a/" + n + ".mp3",
                             "brief-" + n + ".mp3", 2'400'000 + id, "audio/mpeg"};
  }
  m.created_at = velmora::testing::utc_text(now - 60 - static_cast<std::time_t>(kCacheRows - id));
  return m;
}

// A message's column values as the cache stores them, rendered before any raw loop is timed.
struct RowText {
  std::int64_t id = 0;
  std::optional<std::int64_t> channel_id;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::string level;
  std::string created_at;
  std::string images;
  std::optional<std::string> cover;
  std::optional<std::string> audio;
};

RowText row_text(const Message& m) {
  RowText r;
  r.id = m.id;
  r.channel_id = m.channel_id;
  r.title = m.title;
  r.body = m.body;
  r.link = m.link;
  r.level = m.level;
  r.created_at = m.created_at;
  velmora::json::Codec<std::vector<std::string>>::write(r.images, m.images);
  r.cover = m.cover;
  if (m.audio) {
    r.audio.emplace();
    velmora::write_audio(*m.audio, *r.audio);
  }
  return r;
}

// ---- Raw SQLite --------------------------------------------------------------------------------

void exec_or_die(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(std::string(sql) + ": " + sqlite3_errmsg(db));
  }
}

sqlite3_stmt* prepare_or_die(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    die(std::string(sql) + ": " + sqlite3_errmsg(db));
  }
  return st;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

void bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  if (s) {
    bind_text(st, i, *s);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// The plain prepared insert a hand-written cache would use: one statement, bound and stepped per
// row, inside the caller's transaction.
class RawInsert {
 public:
  explicit RawInsert(sqlite3* db)
      : db_(db),
        st_(prepare_or_die(db,
                           "INSERT INTO messages (id, channel_id, title, body, link, level, "
                           "created_at, images, cover, audio) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                           "?8, ?9, ?10)")) {}
  ~RawInsert() { sqlite3_finalize(st_); }
  RawInsert(const RawInsert&) = delete;
  RawInsert& operator=(const RawInsert&) = delete;

  void add(const RowText& r) {
    sqlite3_bind_int64(st_, 1, r.id);
    if (r.channel_id) {
      sqlite3_bind_int64(st_, 2, *r.channel_id);
    } else {
      sqlite3_bind_null(st_, 2);
    }
    bind_text(st_, 3, r.title);
    bind_text(st_, 4, r.body);
    bind_text(st_, 5, r.link);
    bind_text(st_, 6, r.level);
    bind_text(st_, 7, r.created_at);
    bind_text(st_, 8, r.images);
    bind_text(st_, 9, r.cover);
    bind_text(st_, 10, r.audio);
    if (sqlite3_step(st_) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(st_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// A row as a hand-written reader would hand it on: every column copied out, nothing decoded.
struct RawRow {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::string text[8];
};

// The raw local-history query: prepared, bound, stepped to the end and finalized, as a one-off
// query is. The rows come back oldest first, like the cache's answer.
std::vector<RawRow> raw_history(sqlite3* db, std::string_view sql,
                                const std::vector<std::int64_t>& values) {
  sqlite3_stmt* st = prepare_or_die(db, sql);
  for (std::size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_int64(st, static_cast<int>(i + 1), values[i]);
  }
  std::vector<RawRow> rows;
  const int columns = sqlite3_column_count(st);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    RawRow& row = rows.emplace_back();
    row.id = sqlite3_column_int64(st, 0);
    row.channel_id = sqlite3_column_int64(st, 1);
    for (int c = 2; c < columns && c < 10; ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      if (text != nullptr) row.text[c - 2].assign(text, sqlite3_column_bytes(st, c));
    }
  }
  if (rc != SQLITE_DONE) die(std::string("history: ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- Upsert ------------------------------------------------------------------------------------

const std::vector<Message>& page_messages() {
  static const std::vector<Message> page = [] {
    const std::time_t now = std::time(nullptr);
    std::vector<Message> list;
    for (std::int64_t id = 1; id <= kPageRows; ++id) list.push_back(sample_message(id, now));
    return list;
  }();
  return page;
}

// A cache of its own under the run's home, with the real schema and file settings.
std::unique_ptr<velmora::MessageDb> open_cache(const std::string& folder) {
  auto db = velmora::open_message_db(g_home->root() / folder, "bench");
  if (!db) die("open_message_db: " + db.error());
  return std::move(*db);
}

// Both sides store the same page into an empty table in each iteration; the emptying is not
// timed. The raw side binds texts rendered beforehand, so the cache pays for writing the images
// and audio columns and the raw loop does not.
void BM_UpsertPage(benchmark::State& state) {
  const std::vector<Message>& page = page_messages();
  auto db = open_cache("upsert-ours");
  sqlite3* handle = db->connection().handle();
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(handle, "DELETE FROM messages");
    state.ResumeTiming();
    if (auto rc = velmora::upsert_messages(*db, page); !rc) {
      state.SkipWithError(rc.error().c_str());
      break;
    }
  }
}

void BM_RawInsertPage(benchmark::State& state) {
  std::vector<RowText> rows;
  for (const Message& m : page_messages()) rows.push_back(row_text(m));
  auto db = open_cache("upsert-raw");
  sqlite3* handle = db->connection().handle();
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(handle, "DELETE FROM messages");
    state.ResumeTiming();
    exec_or_die(handle, "BEGIN");
    {
      RawInsert insert(handle);
      for (const RowText& r : rows) insert.add(r);
    }
    exec_or_die(handle, "COMMIT");
  }
}

BENCHMARK(BM_UpsertPage)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawInsertPage)->Unit(benchmark::kMillisecond)->Repetitions(5);

// ---- Local history -----------------------------------------------------------------------------

// The folder of the 1,000,000-row cache of user "history", built on first use: the real schema,
// then one transaction of one prepared insert.
const fs::path& history_dir() {
  static const fs::path dir = [] {
    const fs::path d = g_home->root() / "history";
    auto db = velmora::open_message_db(d, "history");
    if (!db) die("open_message_db: " + db.error());
    sqlite3* handle = (*db)->connection().handle();
    const auto start = Clock::now();
    const std::time_t now = std::time(nullptr);
    exec_or_die(handle, "BEGIN");
    {
      RawInsert insert(handle);
      for (std::int64_t id = 1; id <= kCacheRows; ++id) {
        insert.add(row_text(sample_message(id, now)));
      }
    }
    exec_or_die(handle, "COMMIT");
    db->reset();  // the last close folds the write-ahead log into the file
    std::error_code ec;
    std::fprintf(stderr, "built the %lld-row cache (%.0f MiB) in %.1f s\n",
                 static_cast<long long>(kCacheRows),
                 static_cast<double>(fs::file_size(velmora::message_db_path(d, "history"), ec)) /
                     1048576.0,
                 ms_between(start, Clock::now()) / 1000.0);
    return d;
  }();
  return dir;
}

velmora::MessageDb& history_db() {
  static const std::unique_ptr<velmora::MessageDb> db = [] {
    auto opened = velmora::open_message_db(history_dir(), "history");
    if (!opened) die("open_message_db: " + opened.error());
    return std::move(*opened);
  }();
  return *db;
}

struct HistoryShape {
  const char* name;
  std::optional<std::int64_t> channel;
  std::optional<std::int64_t> before;
  const char* raw_sql;  // the statement the cache builds, with numbered parameters
  std::vector<std::int64_t> raw_values;
};

const HistoryShape kShapes[] = {
    {"Newest",
     std::nullopt,
     std::nullopt,
     "SELECT * FROM messages ORDER BY id DESC LIMIT ?1",
     {kHistoryLimit}},
    {"ChannelBefore",
     kPagedChannel,
     kPagedBefore,
     "SELECT * FROM messages WHERE channel_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3",
     {kPagedChannel, kPagedBefore, kHistoryLimit}},
};

void local_history_ours(benchmark::State& state, const HistoryShape& shape) {
  velmora::MessageDb& db = history_db();
  for (auto _ : state) {
    auto list = velmora::query_local_history(db, shape.channel, shape.before, kHistoryLimit);
    if (!list || list->size() != kHistoryLimit) {
      state.SkipWithError(list ? "query_local_history gave too few rows" : list.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}

void local_history_raw(benchmark::State& state, const HistoryShape& shape) {
  sqlite3* handle = history_db().connection().handle();
  for (auto _ : state) {
    auto rows = raw_history(handle, shape.raw_sql, shape.raw_values);
    if (rows.size() != kHistoryLimit) {
      state.SkipWithError("the raw query gave too few rows");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

std::string ours_name(const HistoryShape& s) { return std::string("BM_LocalHistory") + s.name; }
std::string raw_name(const HistoryShape& s) { return std::string("BM_RawHistory") + s.name; }

// ---- Hold of the calling thread ----------------------------------------------------------------

struct CommandCase {
  std::string name;
  std::string args;
  std::string label;  // for the printed figures
};

struct HoldFigures {
  std::string label;
  double longest_hold_ms = 0.0;
  double inline_ms = 0.0;
};

bool g_holds_ran = false;
std::vector<HoldFigures> g_holds;

// Places a fresh copy of the large cache where set-up opens the cache of user "stall".
void copy_large_cache(const fs::path& data_dir) {
  const fs::path to = velmora::message_db_path(data_dir, "stall");
  fs::create_directories(to.parent_path());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(velmora::message_db_path(history_dir(), "history"), to,
                fs::copy_options::overwrite_existing);
}

// An App on the recording shell, signed in as "stall" over a copy of the large cache, set up as
// the program does it.
class StallApp {
 public:
  StallApp() {
    data_dir_ = g_home->data_dir();
    copy_large_cache(data_dir_);
    velmora::Settings s = velmora::testing::signed_in_settings("", "bench-token", "stall");
    s.cache_retention_days = 0;  // set-up purges nothing; the timed commands do
    if (!velmora::testing::write_settings_file(g_home->settings_path(), s)) {
      die("cannot write settings");
    }
    for (const auto& window : velmora::declared_windows()) (void)shell_.create_window(window);
    if (auto rc = velmora::setup_app(app_); !rc) die("setup_app: " + rc.error());
  }
  ~StallApp() { runtime_.shutdown(std::chrono::seconds(30)); }
  StallApp(const StallApp&) = delete;
  StallApp& operator=(const StallApp&) = delete;

  velmora::App& app() { return app_; }

  // Swaps the open cache for a fresh copy of the large one, as a new sign-in swaps caches.
  void refill() {
    velmora::AppState& state = *app_.state();
    {
      auto slot = state.db.lock();
      slot->reset();
    }
    copy_large_cache(data_dir_);
    auto db = velmora::open_message_db(data_dir_, "stall");
    if (!db) die("open_message_db: " + db.error());
    *state.db.lock() = std::move(*db);
  }

  // The command's body run on this thread, the way a command not made a task would run. An
  // error answer ends the run unless `any_answer`.
  double run_inline(const CommandCase& c, bool any_answer = false) {
    const velmora::CommandSpec* spec = nullptr;
    for (const auto& s : velmora::command_table()) {
      if (s.name == c.name) spec = &s;
    }
    if (spec == nullptr) die("no command " + c.name);
    const velmora::Args args(spec->name, c.args);
    velmora::CommandContext ctx{app_, spec->name, args, "main", nullptr};
    const auto start = Clock::now();
    const velmora::CommandResult r = spec->body(ctx);
    const double ms = ms_between(start, Clock::now());
    if (!r && !any_answer) die(c.name + " inline: " + r.error());
    return ms;
  }

  // Hands the call to the dispatcher as the shell does, and gives the time it kept this thread.
  double dispatch(const CommandCase& c, std::vector<std::future<velmora::CommandResult>>& answers) {
    auto promise = std::make_shared<std::promise<velmora::CommandResult>>();
    answers.push_back(promise->get_future());
    velmora::CommandCall call;
    call.name = c.name;
    call.args = c.args;
    call.respond = velmora::Responder([promise](velmora::CommandResult r) {
      promise->set_value(std::move(r));
    });
    const auto start = Clock::now();
    velmora::handle_page_call(app_, std::move(call));
    return ms_between(start, Clock::now());
  }

  static void await(std::vector<std::future<velmora::CommandResult>>& answers,
                    bool any_answer = false) {
    for (auto& a : answers) {
      if (a.wait_for(std::chrono::seconds(120)) != std::future_status::ready) die("no answer");
      if (const auto r = a.get(); !r && !any_answer) die("command failed: " + r.error());
    }
    answers.clear();
  }

 private:
  velmora::FakeShell shell_;
  velmora::TaskRuntime runtime_;
  velmora::App app_{shell_, runtime_};
  fs::path data_dir_;
};

std::vector<CommandCase> lasting_commands() {
  std::string ids = "[";
  for (std::int64_t i = 0; i < 100; ++i) {
    ids += (i ? "," : "") + std::to_string(kCacheRows - i * 9'973);
  }
  ids += "]";
  return {
      {"local_history", "{}", "local_history {}"},
      {"local_history", R"({"channel":7,"before":900000})",
       R"(local_history {"channel":7,"before":900000})"},
      {"cache_info", "{}", "cache_info"},
      {"messages_by_ids", R"({"ids":)" + ids + "}", "messages_by_ids (100 ids)"},
      // Keeps every row (they are at most 12 days old) but still reads them all.
      {"set_cache_retention", R"({"days":30})", R"(set_cache_retention {"days":30})"},
  };
}

// A poster of typical size for save_share_image: 1.5 MB of bytes as the page sends them.
std::string poster_args() {
  std::string bytes = "[";
  for (int i = 0; i < 1'500'000; ++i) {
    if (i) bytes += ',';
    bytes += std::to_string((i * 37) % 256);
  }
  return R"({"filename":"bench-poster.png","bytes":)" + bytes + "]}";
}

// Every command the dispatcher answers on the calling thread, and those that write settings.json
// (they used to, and are answered after a task now). quit_app comes last: it ends the app.
std::vector<CommandCase> ui_commands() {
  return {
      {"get_session", "{}", "get_session"},
      {"get_preferences", "{}", "get_preferences"},
      {"bubble_toast_payload", "{}", "bubble_toast_payload"},
      {"set_theme", R"({"theme":"gold"})", "set_theme"},
      {"set_channel_order", R"({"order":[3,1,2,5,4]})", "set_channel_order"},
      {"set_sound_choice", R"({"choice":"girl"})", "set_sound_choice"},
      {"set_custom_color", R"({"color":"#112233"})", "set_custom_color"},
      {"set_bubble_enabled", R"({"enabled":false})", "set_bubble_enabled"},
      {"set_server", R"({"server":"http://127.0.0.1:9"})", "set_server"},
      {"sync_menu_state", R"({"bubble":false,"notify":true,"muted":false})", "sync_menu_state"},
      {"bubble_profile", "{}", "bubble_profile"},
      {"bubble_badge", "{}", "bubble_badge"},
      {"set_bubble_badge", R"({"count":3})", "set_bubble_badge"},
      {"show_bubble_menu", R"({"muted":false})", "show_bubble_menu"},
      {"open_bubble_toast", R"({"id":1})", "open_bubble_toast"},
      {"save_share_image", poster_args(), "save_share_image (1.5 MB poster)"},
      {"stop_stream", "{}", "stop_stream"},
      {"main_window_active", "{}", "main_window_active"},
      {"enter_workspace", "{}", "enter_workspace"},
      {"leave_workspace", "{}", "leave_workspace"},
      {"finish_splash", "{}", "finish_splash"},
      {"show_main_window", "{}", "show_main_window"},
      {"quit_app", "{}", "quit_app"},
  };
}

HoldFigures& figures_for(std::vector<HoldFigures>& all, const CommandCase& c);

// The UI-thread commands: each run inline (median of three) and dispatched five times, then the
// settings commands in quick bursts that queue behind each other's writes. Any command the
// table answers on the calling thread without a case here ends the run, so none is missed.
void measure_ui_commands(StallApp& stall, std::vector<HoldFigures>& all) {
  const std::vector<CommandCase> commands = ui_commands();
  for (const auto& spec : velmora::command_table()) {
    if (spec.kind == velmora::CommandKind::kTask || spec.kind == velmora::CommandKind::kLocalTask) {
      continue;
    }
    const bool covered = std::any_of(commands.begin(), commands.end(),
                                     [&](const CommandCase& c) { return c.name == spec.name; });
    if (!covered) die("no UI-thread case for " + std::string(spec.name));
  }
  std::vector<std::future<velmora::CommandResult>> answers;
  const auto note = [&](const CommandCase& c, double ms) {
    HoldFigures& f = figures_for(all, c);
    f.longest_hold_ms = std::max(f.longest_hold_ms, ms);
  };
  for (const CommandCase& c : commands) {
    if (c.name == "quit_app") continue;
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) t.push_back(stall.run_inline(c, true));
    std::sort(t.begin(), t.end());
    figures_for(all, c).inline_ms = t[1];
    for (int i = 0; i < 5; ++i) {
      note(c, stall.dispatch(c, answers));
      StallApp::await(answers, true);
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (const CommandCase& c : commands) {
      const auto spec = std::find_if(velmora::command_table().begin(),
                                     velmora::command_table().end(),
                                     [&](const auto& s) { return s.name == c.name; });
      if (spec->kind == velmora::CommandKind::kSettings) note(c, stall.dispatch(c, answers));
    }
    StallApp::await(answers, true);
  }
  const CommandCase& quit = commands.back();
  note(quit, stall.dispatch(quit, answers));
  StallApp::await(answers, true);
}

HoldFigures& figures_for(std::vector<HoldFigures>& all, const CommandCase& c) {
  for (auto& f : all) {
    if (f.label == c.label) return f;
  }
  return all.emplace_back(HoldFigures{c.label});
}

// Every cache command on the large cache: its body run inline (median of three; clear_cache
// once), then dispatched one at a time and in bursts that queue behind each other on the cache
// lock. A hold is the time handle_page_call keeps the calling thread.
std::vector<HoldFigures> measure_holds() {
  (void)history_dir();
  StallApp stall;
  const std::vector<CommandCase> commands = lasting_commands();
  const CommandCase clear{"clear_cache", "{}", "clear_cache"};
  std::vector<HoldFigures> all;

  for (const CommandCase& c : commands) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) t.push_back(stall.run_inline(c));
    std::sort(t.begin(), t.end());
    figures_for(all, c).inline_ms = t[1];
  }

  std::vector<std::future<velmora::CommandResult>> answers;
  const auto note = [&](const CommandCase& c, double ms) {
    HoldFigures& f = figures_for(all, c);
    f.longest_hold_ms = std::max(f.longest_hold_ms, ms);
  };
  for (const CommandCase& c : commands) {
    for (int i = 0; i < 3; ++i) {
      note(c, stall.dispatch(c, answers));
      StallApp::await(answers);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const CommandCase& c : commands) note(c, stall.dispatch(c, answers));
    StallApp::await(answers);
  }

  measure_ui_commands(stall, all);

  // Clearing empties the cache, so each of its two runs gets a full copy.
  figures_for(all, clear).inline_ms = stall.run_inline(clear);
  stall.refill();
  note(commands.back(), stall.dispatch(commands.back(), answers));
  note(clear, stall.dispatch(clear, answers));
  note(commands.front(), stall.dispatch(commands.front(), answers));
  note(commands[2], stall.dispatch(commands[2], answers));
  StallApp::await(answers);
  return all;
}

void BM_CommandHold(benchmark::State& state) {
  for (auto _ : state) {
    g_holds = measure_holds();
    g_holds_ran = true;
    double longest = 0.0;
    for (const auto& f : g_holds) longest = std::max(longest, f.longest_hold_ms);
    double longest_inline = 0.0;
    for (const auto& f : g_holds) longest_inline = std::max(longest_inline, f.inline_ms);
    state.SetIterationTime(longest / 1000.0);
    state.counters["inline_ms"] = longest_inline;
  }
}

// ---- Set-up with a large cache -----------------------------------------------------------------

struct SetupFigures {
  double large_ms = 0.0;        // set-up over the 1,000,000-row cache, median
  double empty_ms = 0.0;        // set-up over an empty cache, median
  double purge_scan_ms = 0.0;   // the purge that deletes nothing, without the index
  double purge_index_ms = 0.0;  // the same with the index
  double index_build_ms = 0.0;  // the first purge over an existing cache builds the index
};

bool g_setup_ran = false;
SetupFigures g_setup;

// One set-up signed in as `user` with 30 days' retention, over that user's cache as it is.
// Times set-up alone; the purge task it starts is waited for afterwards.
double time_setup(const std::string& user) {
  auto config = velmora::config_dir();
  if (!config) die("no config folder");
  velmora::Settings s;
  s.token = "bench-token";
  s.username = user;
  s.cache_retention_days = 30;
  fs::create_directories(*config);
  if (!velmora::save_settings(*config / "settings.json", s)) die("cannot write settings");
  velmora::FakeShell shell;
  velmora::TaskRuntime runtime;
  velmora::App app(shell, runtime);
  for (const auto& window : velmora::declared_windows()) (void)shell.create_window(window);
  const auto start = Clock::now();
  if (auto rc = velmora::setup_app(app); !rc) die("setup_app: " + rc.error());
  const double ms = ms_between(start, Clock::now());
  runtime.shutdown(std::chrono::seconds(120));
  return ms;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

SetupFigures measure_setup() {
  (void)history_dir();
  SetupFigures f;
  const fs::path source = velmora::message_db_path(history_dir(), "history");
  // The old purge statement, which evaluates every row's date, on a copy without the index.
  const fs::path scan_copy = g_home->root() / "scan.db";
  fs::copy_file(source, scan_copy, fs::copy_options::overwrite_existing);
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(scan_copy.c_str(), &db) != SQLITE_OK) die("cannot open the scan copy");
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      exec_or_die(db, "DELETE FROM messages WHERE julianday(created_at) IS NOT NULL "
                      "AND julianday(created_at) < julianday('now', '-30 days')");
      t.push_back(ms_between(start, Clock::now()));
      if (sqlite3_changes(db) != 0) die("the scan purge deleted rows");
    }
    sqlite3_close(db);
    f.purge_scan_ms = median_of(t);
  }
  fs::remove(scan_copy);
  {
    // A copy as the cache is after its first purge, with the index; open_message_db names its
    // file itself, so the copy goes where it looks.
    const fs::path dir = g_home->root() / "indexed";
    const fs::path file = velmora::message_db_path(dir, "indexed");
    fs::create_directories(file.parent_path());
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    auto db = velmora::open_message_db(dir, "indexed");
    if (!db) die("open_message_db: " + db.error());
    auto start = Clock::now();
    if (auto n = velmora::purge_expired_messages(**db, 30); !n || *n != 0) die("first purge");
    f.index_build_ms = ms_between(start, Clock::now());
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      start = Clock::now();
      if (auto n = velmora::purge_expired_messages(**db, 30); !n || *n != 0) die("purge");
      t.push_back(ms_between(start, Clock::now()));
    }
    f.purge_index_ms = median_of(t);
    db->reset();
    // The large cache of user "large" is that copy; user "empty" gets an empty one at the first
    // set-up. Neither changes afterwards (nothing is expired), so every run sees the same files.
    auto data = velmora::data_dir();
    if (!data) die("no data folder");
    const fs::path large_file = velmora::message_db_path(*data, "large");
    fs::create_directories(large_file.parent_path());
    fs::rename(file, large_file);
    std::vector<double> large;
    std::vector<double> empty;
    (void)time_setup("large");  // the files set-up reads are then cached alike
    (void)time_setup("empty");
    for (int i = 0; i < 9; ++i) {
      large.push_back(time_setup("large"));
      empty.push_back(time_setup("empty"));
    }
    f.large_ms = median_of(large);
    f.empty_ms = median_of(empty);
  }
  return f;
}

void BM_SetUpLargeCache(benchmark::State& state) {
  for (auto _ : state) {
    g_setup = measure_setup();
    g_setup_ran = true;
    state.SetIterationTime(g_setup.large_ms / 1000.0);
  }
}

// ---- Registration ------------------------------------------------------------------------------

// After the upsert pair, in the order the figures are printed.
void register_benchmarks() {
  for (const HistoryShape& shape : kShapes) {
    benchmark::RegisterBenchmark(ours_name(shape).c_str(), local_history_ours, shape)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5);
    benchmark::RegisterBenchmark(raw_name(shape).c_str(), local_history_raw, shape)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5);
  }
  // One iteration of the whole measurement; the reported time is the longest hold.
  benchmark::RegisterBenchmark("BM_CommandHold", BM_CommandHold)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SetUpLargeCache", BM_SetUpLargeCache)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// ---- Figures -----------------------------------------------------------------------------------

void print_figures(const velmora::bench::RatioReporter& reporter) {
  const double ours = reporter.median("BM_UpsertPage");
  const double raw = reporter.median("BM_RawInsertPage");
  if (ours > 0.0 && raw > 0.0) {
    std::printf("cache upsert of a 1,000-message page vs a raw prepared insert: ratio %.2f "
                "(goal >= 0.80; raw / ours, higher is faster)\n",
                raw / ours);
  }
  for (const HistoryShape& shape : kShapes) {
    const double h_ours = reporter.median(ours_name(shape));
    const double h_raw = reporter.median(raw_name(shape));
    if (h_ours <= 0.0 || h_raw <= 0.0) continue;
    std::printf("local_history limit 100 on 1,000,000 rows, %s vs the raw query: ratio %.2f "
                "(goal <= 2.00; ours / raw, lower is faster)\n",
                shape.channel ? "with channel and before" : "without channel or before",
                h_ours / h_raw);
  }
  if (g_holds_ran) {
    double longest_hold = 0.0;
    double longest_inline = 0.0;
    for (const auto& f : g_holds) {
      std::printf("  %-45s longest hold %6.3f ms, inline %7.1f ms\n", f.label.c_str(),
                  f.longest_hold_ms, f.inline_ms);
      longest_hold = std::max(longest_hold, f.longest_hold_ms);
      longest_inline = std::max(longest_inline, f.inline_ms);
    }
    std::printf("longest hold of the calling thread: %.1f ms (goal <= %.0f ms; the same work "
                "inline: %.1f ms; hold / inline %.4f)\n",
                longest_hold, kFrameMs, longest_inline,
                longest_inline > 0.0 ? longest_hold / longest_inline : 0.0);
  }
  if (g_setup_ran && g_setup.empty_ms > 0.0 && g_setup.purge_scan_ms > 0.0) {
    std::printf("set-up signed in over a 1,000,000-row cache (30 days' retention, nothing "
                "expired) vs an empty cache, median of 9: ratio %.2f (goal <= 1.10; with the "
                "purge inline as before: about %.0f)\n",
                g_setup.large_ms / g_setup.empty_ms,
                (g_setup.large_ms + g_setup.purge_scan_ms) / g_setup.empty_ms);
    std::printf("  purge that deletes nothing on 1,000,000 rows, with the date index vs "
                "evaluating every row's date (what set-up ran before): ratio %.4f; the first "
                "purge of an existing cache, which builds the index in a task, vs that scan: "
                "ratio %.2f\n",
                g_setup.purge_index_ms / g_setup.purge_scan_ms,
                g_setup.index_build_ms / g_setup.purge_scan_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  BenchHome home("velmora-bench");
  g_home = &home;
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::bench::RatioReporter reporter(isatty(fileno(stdout))
                                             ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_figures(reporter);
  return 0;
}
