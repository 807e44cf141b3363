// A cache file that cannot serve (damaged, not writable, of another layout) is kept aside and
// replaced; a cache that cannot be opened even so, or written, is left alone. Either is told to the
// main page once. Real cache files, the real set-up and dispatcher, the test service.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app_fixture.h"
#include "core/records/message.h"
#include "service/test_service.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<std::int64_t>;

constexpr std::size_t kPage = 4096;

Message bulky(std::int64_t id) {
  Message m;
  m.id = id;
  m.title = "t" + std::to_string(id);
  m.body = std::string(600, 'b');
  m.created_at = "2999-01-01T00:00:00Z";  // never old enough for a purge
  return m;
}

fs::path with_suffix(fs::path p, const char* suffix) { return p += suffix; }

// A live event carrying a new message.
json event_of(const Message& m) {
  return json{{"id", m.id}, {"title", m.title}, {"body", m.body}, {"created_at", m.created_at}};
}

class CacheDamageTest : public AppTest {
 protected:
  void SetUp() override {
    ServiceUser u;
    u.username = "alice";
    u.password = "pw";
    service.add_user(u);
    for (int i = 0; i < 3; ++i) {
      ServiceMessage m;
      m.title = "served " + std::to_string(i);
      served.push_back(service.add_message(m));
    }
  }

  fs::path cache_file() const { return home.data_dir() / "cache" / "news_alice.db"; }
  fs::path bad_file() const { return with_suffix(cache_file(), ".bad"); }

  void sign_in_on_disk() {
    write_settings(signed_in_settings(service.base_url(), service.issue_token("alice"), "alice"));
  }

  // A sound cache of many pages on disk, closed (so nothing waits in its -wal).
  void make_cache_file(std::int64_t rows = 200) {
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    std::vector<Message> list;
    for (std::int64_t id = 1; id <= rows; ++id) list.push_back(bulky(id));
    ASSERT_TRUE(upsert_messages(**db, list));
  }

  std::vector<std::string> cache_errors() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events(kCacheErrorEventName)) {
      out.push_back(e.at("payload").dump());
    }
    return out;
  }

  Ids cached_ids() {
    auto slot = state().db.lock();
    EXPECT_NE(slot->get(), nullptr);
    if (!*slot) return {};
    auto list = query_local_history(**slot, std::nullopt, std::nullopt, 1000);
    EXPECT_TRUE(list) << list.error();
    Ids ids;
    for (const Message& m : list.value_or(std::vector<Message>{})) ids.push_back(m.id);
    return ids;
  }

  // On the open connection.
  void exec(const std::string& sql) {
    auto slot = state().db.lock();
    auto rc = (*slot)->connection().exec_batch(sql);
    ASSERT_TRUE(rc) << rc.error();
  }

  // A full disk for the cache: the file may not grow by a page, and a message of a few pages
  // fails to store.
  void fill_the_disk() {
    std::int64_t pages = 0;
    {
      auto slot = state().db.lock();
      auto st = (*slot)->connection().prepare("PRAGMA page_count");
      ASSERT_TRUE(st && st->step().value_or(false));
      pages = st->column_int64(0).value_or(0);
    }
    exec("PRAGMA max_page_count = " + std::to_string(pages));
  }

  static constexpr const char* kCacheErrorEventName = "cache:error";
  TestService service;
  Ids served;
};

// ---- Damage found when the cache opens ---------------------------------------------------------

struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> cut;  // the damaged bytes from the sound ones
  bool damaged = true;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFileTest : public CacheDamageTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFileTest, IsKeptAsBadAndANewCacheFillsFromHistory) {
  make_cache_file();
  const std::string bytes = GetParam().cut(read_file(cache_file()));
  ASSERT_TRUE(write_file(cache_file(), bytes));
  // Left over from an earlier damage; it must not pass for this one's.
  ASSERT_TRUE(write_file(bad_file(), "older damage"));
  ASSERT_TRUE(write_file(with_suffix(bad_file(), "-wal"), "older wal"));
  sign_in_on_disk();

  ::testing::internal::CaptureStderr();
  start();
  const std::string said = ::testing::internal::GetCapturedStderr();

  if (GetParam().damaged) {
    EXPECT_EQ(read_file(bad_file()), bytes);
    EXPECT_FALSE(fs::exists(with_suffix(bad_file(), "-wal")));
    EXPECT_NE(said.find("kept as " + bad_file().string()), std::string::npos) << said;
  } else {
    EXPECT_EQ(read_file(bad_file()), "older damage");
    EXPECT_EQ(said, "");
  }
  EXPECT_EQ(cached_ids(), Ids{});
  ok("fetch_history");
  EXPECT_EQ(cached_ids(), served);
  {
    auto slot = state().db.lock();
    ASSERT_TRUE(upsert_messages(**slot, {bulky(9000)}));
  }
  EXPECT_EQ(cached_ids().back(), 9000);
  // The page hears of the file set aside once; the new cache has nothing wrong with it.
  const std::vector<std::string> told = cache_errors();
  if (GetParam().damaged) {
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(bad_file().string()), std::string::npos) << told[0];
  } else {
    EXPECT_EQ(told, std::vector<std::string>{});
  }
  ok("fetch_history");
  EXPECT_EQ(cache_errors(), told);
  EXPECT_FALSE(json::parse(ok("cache_info")).contains("error"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(
        Damage{"CutInHalf", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
        Damage{"CutTo100Bytes", [](const std::string& b) { return b.substr(0, 100); }},
        Damage{"GarbageFirstPage",
               [](const std::string& b) { return std::string(kPage, '\x5a') + b.substr(kPage); }},
        // An empty file is a new database, not a damaged one.
        Damage{"Empty", [](const std::string&) { return std::string(); }, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CacheDamageTest, StaleCompanionsGoAsideWithTheDamagedFile) {
  make_cache_file();
  const std::string bytes = std::string(kPage, '\x5a') + read_file(cache_file()).substr(kPage);
  ASSERT_TRUE(write_file(cache_file(), bytes));
  ASSERT_TRUE(write_file(with_suffix(cache_file(), "-wal"), "stale wal"));
  sign_in_on_disk();
  start();
  // Whether SQLite dropped it on closing the damaged file or it went aside: it is not the new
  // file's.
  EXPECT_NE(read_file(with_suffix(cache_file(), "-wal")), "stale wal");
  EXPECT_TRUE(fs::exists(bad_file()));
  ok("fetch_history");
  EXPECT_EQ(cached_ids(), served);
}

// ---- Caches that cannot be opened as they are: set aside, or kept; told -----------------------

struct Blocker {
  const char* name;
  std::function<void(const fs::path& file)> block;
  bool set_aside = false;          // the file goes aside and a new cache is made
  bool needs_permissions = false;  // root writes through permission bits
};
void PrintTo(const Blocker& b, std::ostream* os) { *os << b.name; }

class UnopenableCacheTest : public CacheDamageTest, public ::testing::WithParamInterface<Blocker> {
 protected:
  void TearDown() override {
    // Give the temporary folder back its write bits, so that it can be removed.
    std::error_code ec;
    fs::permissions(cache_file().parent_path(), fs::perms::owner_all, ec);
    fs::permissions(cache_file(), fs::perms::owner_read | fs::perms::owner_write, ec);
    CacheDamageTest::TearDown();
  }
};

TEST_P(UnopenableCacheTest, StartsAndTellsThePageOnce) {
  if (GetParam().needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root ignores modes";
  make_cache_file(5);
  GetParam().block(cache_file());
  const bool is_file = fs::is_regular_file(cache_file());
  const std::string bytes = is_file ? read_file(cache_file()) : "";
  sign_in_on_disk();
  start();

  const json info = json::parse(ok("cache_info"));
  if (GetParam().set_aside) {
    EXPECT_NE(state().db.lock()->get(), nullptr);
    EXPECT_TRUE(read_file(bad_file()) == bytes) << "the file went aside as it was found";
    EXPECT_FALSE(info.contains("error"));
  } else {
    EXPECT_EQ(state().db.lock()->get(), nullptr);
    if (is_file) {
      EXPECT_EQ(read_file(cache_file()), bytes);
    }
    EXPECT_FALSE(fs::exists(bad_file()));
    ASSERT_TRUE(info.contains("error"));
    EXPECT_FALSE(info.at("error").get<std::string>().empty());
  }

  // No page listened at start-up: the first call that would store tells it, later ones not.
  EXPECT_EQ(cache_errors(), std::vector<std::string>{});
  EXPECT_EQ(ok("fetch_history").empty(), false);
  ASSERT_EQ(cache_errors().size(), 1u);
  if (GetParam().set_aside) {
    EXPECT_NE(cache_errors()[0].find(bad_file().string()), std::string::npos);
    EXPECT_EQ(cached_ids(), served);
  } else {
    EXPECT_EQ(cache_errors()[0], info.at("error").dump());
  }
  ok("fetch_history");
  ok("start_stream");
  ok("stop_stream");
  EXPECT_EQ(cache_errors().size(), 1u);
  EXPECT_EQ(shell.events(kCacheErrorEventName).at(0).at("to"), "main");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, UnopenableCacheTest,
    ::testing::Values(
        Blocker{"FileIsAFolder",
                [](const fs::path& file) {
                  fs::remove(file);
                  fs::create_directories(file / "x");
                }},
        Blocker{"FolderIsAFile",
                [](const fs::path& file) {
                  fs::remove_all(file.parent_path());
                  write_file(file.parent_path(), "in the way");
                }},
        Blocker{"ReadOnlyFile",
                [](const fs::path& file) { fs::permissions(file, fs::perms::owner_read); }, true,
                true},
        Blocker{"ReadOnlyFolder",
                [](const fs::path& file) {
                  fs::permissions(file.parent_path(),
                                  fs::perms::owner_read | fs::perms::owner_exec);
                },
                false, true},
        // A sound SQLite file that some other program, or another layout, left in its place.
        Blocker{"AnotherLayout",
                [](const fs::path& file) {
                  fs::remove(file);
                  auto db = sqlite::Database::open(file.string(),
                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
                  ASSERT_TRUE(db) << db.error();
                  ASSERT_TRUE(db->exec_batch("CREATE TABLE messages (id INTEGER PRIMARY KEY, "
                                             "text TEXT); INSERT INTO messages VALUES (1, 'x');"));
                },
                true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Stores that fail while the program runs ---------------------------------------------------

TEST_F(CacheDamageTest, FailingStoresAreToldOnceUntilAStoreSucceeds) {
  sign_in_on_disk();
  start();
  fill_the_disk();
  std::int64_t last_id = 0;
  for (std::int64_t id = 1; id <= 5; ++id) {
    Message m = bulky(id);
    m.body = std::string(3 * kPage, 'x');
    handle_stream_event(app, event_of(m), last_id);
  }
  EXPECT_EQ(shell.events("news:event").size(), 5u);
  EXPECT_EQ(cache_errors(), std::vector<std::string>{R"("database or disk is full")"});
  // The history's store fails the same way: still the one report.
  ServiceMessage large;
  large.body = std::string(3 * kPage, 'y');
  service.add_message(large);
  EXPECT_FALSE(ok("fetch_history").empty());
  EXPECT_EQ(cache_errors().size(), 1u);
  EXPECT_EQ(json::parse(ok("cache_info")).at("error"), "database or disk is full");

  exec("PRAGMA max_page_count = 1000000");
  handle_stream_event(app, event_of(bulky(6)), last_id);
  EXPECT_FALSE(json::parse(ok("cache_info")).contains("error"));
  EXPECT_EQ(cache_errors().size(), 1u);

  fill_the_disk();
  Message big = bulky(7);
  big.body = std::string(3 * kPage, 'x');
  handle_stream_event(app, event_of(big), last_id);
  EXPECT_EQ(cache_errors().size(), 2u);
}

// A sign-in whose settings cannot be written (the disk the cache found full) leaves the session as
// it was: its cache, and what is known to be wrong with that cache.
TEST_F(CacheDamageTest, AFailedSignInLeavesTheCacheAndItsErrorAsTheyWere) {
  ServiceUser bob;
  bob.username = "bob";
  bob.password = "pw";
  service.add_user(bob);
  sign_in_on_disk();
  start();
  fill_the_disk();
  Message big = bulky(1);
  big.body = std::string(3 * kPage, 'x');
  std::int64_t last_id = 0;
  handle_stream_event(app, event_of(big), last_id);
  ASSERT_EQ(json::parse(ok("cache_info")).at("error"), "database or disk is full");
  block_settings_file();

  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    EXPECT_NE(err("login", json{{"username", user}, {"password", "pw"}}.dump()), "");
    EXPECT_EQ(json::parse(ok("cache_info")).at("error"), "database or disk is full");
    auto slot = state().db.lock();
    ASSERT_NE(slot->get(), nullptr);
    EXPECT_TRUE(is_cache_of(**slot, home.data_dir(), "alice"));
  }
  EXPECT_EQ(cache_errors().size(), 1u);
}

// ---- Damage found while the program runs -------------------------------------------------------

TEST_F(CacheDamageTest, ClearingADamagedCacheReplacesIt) {
  make_cache_file(400);
  // Garbage in pages past the first: the open's checks pass, reading the rows does not.
  std::string bytes = read_file(cache_file());
  ASSERT_GT(bytes.size(), 40 * kPage);
  bytes.replace(8 * kPage, 24 * kPage, std::string(24 * kPage, '\x5a'));
  ASSERT_TRUE(write_file(cache_file(), bytes));
  sign_in_on_disk();
  start();
  ASSERT_NE(state().db.lock()->get(), nullptr);
  EXPECT_NE(err("local_history", R"({"limit":1000})"), "");

  EXPECT_EQ(ok("clear_cache"), "0");
  EXPECT_EQ(read_file(bad_file()), bytes);
  EXPECT_EQ(ok("local_history"), "[]");
  ok("fetch_history");
  EXPECT_EQ(cached_ids(), served);
}

// Clearing starts again from the file as it is now, whatever became of the one the session
// opened: here it was removed from outside (a cleaning tool, the user) while the program ran, and
// the rows stored after the clearing go into a file that a later start finds.
TEST_F(CacheDamageTest, ClearingOpensTheCacheFromScratch) {
  make_cache_file(3);
  sign_in_on_disk();
  start();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(with_suffix(cache_file(), suffix));

  EXPECT_EQ(ok("clear_cache"), "0");
  ok("fetch_history");
  EXPECT_TRUE(fs::exists(cache_file()));
  auto reopened = open_message_db(home.data_dir(), "alice");
  ASSERT_TRUE(reopened) << reopened.error();
  auto list = query_local_history(**reopened, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(list) << list.error();
  Ids ids;
  for (const Message& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, served);
}

// A damaged cache set aside on a full disk, where no new one can be made: the error the page hears
// says that the file was set aside, not only that the disk is full. A small tmpfs, filled up, is
// the disk; where mounting is not allowed the test cannot run and says so.
TEST(CacheOnAFullDisk, TheErrorSaysTheFileWasSetAside) {
  TempDir dir("velmora-full-disk");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  const fs::path file = data / "cache" / "news_alice.db";
  ASSERT_TRUE(write_file(file, std::string(8192, 'x')));
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }

  auto db = open_message_db(data, "alice");
  ASSERT_FALSE(db) << "a new cache on a full disk";
  EXPECT_TRUE(fs::exists(fs::path(file) += ".bad"));
  EXPECT_NE(db.error().find("已另存为 " + (fs::path(file) += ".bad").string()), std::string::npos)
      << db.error();
  EXPECT_NE(db.error().find("database or disk is full"), std::string::npos) << db.error();
}

}  // namespace
}  // namespace velmora::testing
