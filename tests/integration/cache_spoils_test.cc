// A cache never locks the user out, nor keeps the program waiting. velmora-headless, run as a user
// without root's rights (root writes through permission bits), starts with a stored session on a
// spoiled cache, signs out, finds the cache spoiled again, signs in, and mends: a file that cannot
// serve (anything that is not a file included) is set aside and replaced, a cache that cannot be
// made (or that another program keeps locked) runs the session without one until 清空缓存 opens
// it. Each is told to the page once, and
// every call is answered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "core/settings/settings.h"
#include "lock_holder.h"
#include "service/test_service.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Who the program runs as: the test's own user, or "nobody" when the test runs as root.
struct RunAs {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  bool drops_root() const { return uid != ::geteuid(); }
};

RunAs program_user() {
  RunAs as;
  if (::geteuid() == 0) {
    as.uid = 65534;
    as.gid = 65534;
  }
  return as;
}

void own_tree(const fs::path& root, const RunAs& as) {
  if (!as.drops_root()) return;
  ASSERT_EQ(::lchown(root.c_str(), as.uid, as.gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
  }
}

// One velmora-headless process, driven a call at a time: each call waits for its answer, so the
// session's steps happen in order. Every other line it prints is kept.
class Headless {
 public:
  Headless(const fs::path& root, const RunAs& as) {
    fs::path program = VELMORA_HEADLESS;
    std::vector<std::string> args;
    if (as.drops_root()) {
      // A copy the program's user may run, wherever the build tree lies.
      program = root / "velmora-headless";
      fs::copy_file(VELMORA_HEADLESS, program, fs::copy_options::overwrite_existing);
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::group_read | fs::perms::others_exec |
                                   fs::perms::others_read);
      args = {"setpriv", "--reuid=" + std::to_string(as.uid), "--regid=" + std::to_string(as.gid),
              "--clear-groups"};
    }
    args.push_back(program.string());
    std::vector<std::string> env = {
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string errors = (root / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << program;
    }
  }

  ~Headless() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // At the end of its input it stops by itself; one that does not is ended.
      const auto deadline = Clock::now() + 30s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        drain(50ms);
      }
    }
    if (from_ >= 0) ::close(from_);
  }

  // The answer line of one call: {"id":..,"ok":..} or {"id":..,"err":..}.
  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = ++last_id_;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "the program does not read";
      return nullptr;
    }
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      for (const json& l : lines_) {
        if (l.contains("id") && l["id"] == id) return l;
      }
      if (!drain(100ms)) break;  // the program ended
    }
    ADD_FAILURE() << cmd << ": no answer";
    return nullptr;
  }

  // The answer of a call that must succeed; an empty object when it did not.
  json ok(const std::string& cmd, const json& args = json::object()) {
    const json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : json::object();
  }

  // Ends the program at once, as a crash or a kill -9 would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The payloads of every `name` event so far.
  std::vector<std::string> events(const std::string& name) {
    drain(0ms);
    std::vector<std::string> out;
    for (const json& l : lines_) {
      if (l.value("event", "") == name) out.push_back(l["payload"].get<std::string>());
    }
    return out;
  }

 private:
  // Reads what has come, waiting up to `wait` for the first bytes; false at the end of output.
  bool drain(std::chrono::milliseconds wait) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      json parsed = json::parse(pending_.substr(0, end), nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << pending_.substr(0, end);
      lines_.push_back(std::move(parsed));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int last_id_ = 0;
  std::string pending_;
  std::vector<json> lines_;
};

// What spoils the cache file `file`; each may be applied again to a cache it spoiled before.
struct Spoil {
  const char* name;
  std::function<void(const fs::path& file, const RunAs& as)> apply;
  // The file goes aside as news_alice.db.bad and a new cache is made; otherwise the session runs
  // without a cache until the spoil is mended and 清空缓存 opens it.
  bool set_aside;
  std::function<void(const fs::path& file)> mend = [](const fs::path&) {};
  bool needs_root = false;
  // Statements another program keeps its lock on the cache with, from the spoil to the mend.
  const char* lock_sql = nullptr;
};
void PrintTo(const Spoil& s, std::ostream* os) { *os << s.name; }

void remove_cache_files(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(fs::path(file) += suffix);
}

// What lies at a path, told apart without opening it (a named pipe would wait for a writer): the
// bytes of a file, the target of a link, or the kind of anything else.
std::string what_lies_at(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "a link to " + fs::read_symlink(path).string();
  if (fs::is_regular_file(status)) return read_file(path);
  if (fs::is_fifo(status)) return "a named pipe";
  if (fs::is_socket(status)) return "a socket";
  return "something else";
}

// Replaces the cache file with what `make` puts at its path, owned by the program's user.
void replace_cache_file(const fs::path& file, const RunAs& as,
                        const std::function<void(const fs::path&)>& make) {
  remove_cache_files(file);
  make(file);
  ASSERT_EQ(::lchown(file.c_str(), as.uid, as.gid), 0) << file;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

std::vector<Spoil> spoils() {
  return {
      {"AFolderInItsPlace",
       [](const fs::path& file, const RunAs& as) {
         if (!fs::is_directory(file)) remove_cache_files(file);
         fs::create_directories(file / "x");
         own_tree(file.parent_path(), as);
       },
       false, [](const fs::path& file) { fs::remove_all(file); }},
      {"ReadOnlyFile",
       [](const fs::path& file, const RunAs&) { fs::permissions(file, fs::perms::owner_read); },
       true},
      // Left behind by one start with sudo.
      {"LeftOwnedByRoot",
       [](const fs::path& file, const RunAs&) {
         ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
       },
       true, [](const fs::path&) {}, true},
      {"ReadOnlyFolder",
       [](const fs::path& file, const RunAs&) {
         fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       false,
       [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::owner_all); }},
      // Opening a named pipe for reading waits for a writer; SQLite would wait to read it.
      {"ANamedPipe",
       [](const fs::path& file, const RunAs& as) {
         replace_cache_file(file, as, [](const fs::path& p) {
           ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
         });
       },
       true},
      {"ASocket",
       [](const fs::path& file, const RunAs& as) { replace_cache_file(file, as, make_socket); },
       true},
      // SQLite reads /dev/zero for ever and keeps its journal beside the device.
      {"ALinkToADevice",
       [](const fs::path& file, const RunAs& as) {
         replace_cache_file(file, as,
                            [](const fs::path& p) { fs::create_symlink("/dev/zero", p); });
       },
       true},
      {"ALinkToATerminal",
       [](const fs::path& file, const RunAs& as) {
         replace_cache_file(file, as, [](const fs::path& p) { fs::create_symlink("/dev/tty", p); });
       },
       true},
      // A sound cache whose write-ahead log is a named pipe: the file goes aside with it.
      {"ANamedPipeForItsLog",
       [](const fs::path& file, const RunAs& as) {
         const fs::path log = fs::path(file) += "-wal";
         fs::remove_all(log);
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0) << log;
         ASSERT_EQ(::lchown(log.c_str(), as.uid, as.gid), 0) << log;
       },
       true},
      // SQLite would read it and fail every write, even once the folder is gone.
      {"AFolderForItsSharedMemory",
       [](const fs::path& file, const RunAs& as) {
         const fs::path shared = fs::path(file) += "-shm";
         fs::remove_all(shared);
         fs::create_directories(shared);
         ASSERT_EQ(::lchown(shared.c_str(), as.uid, as.gid), 0) << shared;
       },
       true},
      // Another program keeps every connection out (exclusive locking mode): the cache is not
      // waited for, the session runs without it until it is free again.
      {"LockedByAnotherProgram", [](const fs::path&, const RunAs&) {}, false,
       [](const fs::path&) {}, false,
       "PRAGMA locking_mode=EXCLUSIVE; SELECT COUNT(*) FROM messages;"},
      // A sound SQLite file of another layout.
      {"AnotherLayout",
       [](const fs::path& file, const RunAs& as) {
         remove_cache_files(file);
         auto db = sqlite::Database::open(file.string(),
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_TRUE(db) << db.error();
         ASSERT_TRUE(db->exec_batch("CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT);"
                                    "INSERT INTO messages VALUES (1, 'theirs');"));
         own_tree(file.parent_path(), as);
       },
       true},
  };
}

class CacheSpoilTest : public ::testing::TestWithParam<Spoil> {
 protected:
  void SetUp() override {
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can chown";
    ServiceUser u;
    u.username = "alice";
    u.password = "pw";
    service.add_user(u);
    for (int i = 0; i < 3; ++i) {
      ServiceMessage m;
      m.title = "served " + std::to_string(i);
      served.push_back(service.add_message(m));
    }
    auto saved = write_settings_file(home.settings_path(),
                                     signed_in_settings(service.base_url(),
                                                        service.issue_token("alice"), "alice"));
    ASSERT_TRUE(saved) << saved.error();
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    own_tree(home.root(), as);
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(cache_file().parent_path(), fs::perms::owner_all, ec);
  }

  fs::path cache_file() const { return home.data_dir() / "cache" / "news_alice.db"; }
  fs::path bad_file() const { return fs::path(cache_file()) += ".bad"; }

  // The ids the session's cache holds; answers are checked, not assumed.
  std::vector<std::int64_t> cached_ids(Headless& program) {
    std::vector<std::int64_t> ids;
    for (const json& m : program.ok("local_history")) ids.push_back(m.value("id", -1));
    return ids;
  }

  // The cache as a session that just began finds it: set aside and new, or none until mended.
  void expect_session_cache(Headless& program, const std::string& spoiled_bytes,
                            std::size_t told_before) {
    const json info = program.ok("cache_info");
    program.ok("fetch_history");
    const std::vector<std::string> told = program.events("cache:error");
    ASSERT_EQ(told.size(), told_before + 1) << "told once";
    if (GetParam().set_aside) {
      EXPECT_FALSE(info.contains("error")) << info.dump();
      EXPECT_TRUE(what_lies_at(bad_file()) == spoiled_bytes) << "set aside as it was found";
      EXPECT_NE(told.back().find(bad_file().string()), std::string::npos) << told.back();
      EXPECT_EQ(cached_ids(program), served);
    } else {
      ASSERT_TRUE(info.contains("error")) << info.dump();
      EXPECT_EQ(told.back(), info.at("error").get<std::string>());
      EXPECT_EQ(cached_ids(program), std::vector<std::int64_t>{});
    }
    program.ok("fetch_history");
    EXPECT_EQ(program.events("cache:error").size(), told.size()) << "not told again";
  }

  std::string spoil() {
    GetParam().apply(cache_file(), as);
    if (GetParam().lock_sql && !lock) {
      lock = std::make_unique<LockHolder>(cache_file(), GetParam().lock_sql);
      EXPECT_TRUE(lock->held());
    }
    return what_lies_at(cache_file());
  }

  void mend() {
    GetParam().mend(cache_file());
    lock.reset();
  }

  RunAs as = program_user();
  TempHome home;
  std::unique_ptr<LockHolder> lock;
  TestService service;
  std::vector<std::int64_t> served;
};

TEST_P(CacheSpoilTest, SignsInAnywayAndMendsOnClearing) {
  std::string spoiled = spoil();
  Headless program(home.root(), as);
  {
    SCOPED_TRACE("a start with the stored session");
    expect_session_cache(program, spoiled, 0);
  }

  EXPECT_EQ(program.ok("logout").value("logged_in", true), false);
  spoiled = spoil();
  const json session = program.ok("login", {{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(session.is_object() && session.value("logged_in", false), true) << session.dump();
  {
    SCOPED_TRACE("a sign-in");
    expect_session_cache(program, spoiled, 1);
  }

  mend();
  const json cleared = program.call("clear_cache");
  EXPECT_TRUE(cleared.contains("ok")) << cleared.dump();
  EXPECT_FALSE(program.ok("cache_info").contains("error"));
  program.ok("fetch_history");
  EXPECT_EQ(cached_ids(program), served);
  EXPECT_EQ(program.events("cache:error").size(), 2u);
}

// A start that set a damaged cache aside and ended before its page listened: the next start tells
// the page, and only once.
TEST(SetAsideNotice, IsToldAtTheNextStartWhenTheLastEndedBeforeThePageListened) {
  const RunAs as = program_user();
  TempHome home;
  TestService service;
  ServiceUser u;
  u.username = "alice";
  u.password = "pw";
  service.add_user(u);
  ASSERT_TRUE(write_settings_file(home.settings_path(),
                                  signed_in_settings(service.base_url(),
                                                     service.issue_token("alice"), "alice")));
  const fs::path file = home.data_dir() / "cache" / "news_alice.db";
  ASSERT_TRUE(write_file(file, std::string(8192, 'x')));
  own_tree(home.root(), as);

  {
    Headless first(home.root(), as);
    EXPECT_EQ(first.ok("get_session").value("logged_in", false), true);
    EXPECT_TRUE(fs::exists(fs::path(file) += ".bad"));
    first.kill();
    EXPECT_TRUE(first.events("cache:error").empty());
  }
  std::vector<std::string> told;
  {
    Headless next(home.root(), as);
    next.ok("fetch_history");
    told = next.events("cache:error");
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find((fs::path(file) += ".bad").string()), std::string::npos) << told[0];
  {
    Headless later(home.root(), as);
    later.ok("fetch_history");
    EXPECT_TRUE(later.events("cache:error").empty()) << "told once";
  }
}

INSTANTIATE_TEST_SUITE_P(Spoils, CacheSpoilTest, ::testing::ValuesIn(spoils()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::testing
