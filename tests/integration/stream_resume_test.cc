// Where the live stream resumes never passes a message the cache has not kept: what reached the
// page while the disk was full is asked for again once the cache can write, in the same run or
// after a restart. The data folder is a small tmpfs the test fills up (mounting needs root; the
// test is skipped elsewhere).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "app_fixture.h"
#include "service/test_service.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The data folder on a tmpfs of its own, filled up and emptied on demand.
class SmallDataDisk {
 public:
  explicit SmallDataDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDataDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  void fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
    std::ofstream tail(dir_ / "filler-tail", std::ios::binary);
    while (tail.put('x')) {
    }
  }
  void make_room() {
    fs::remove(dir_ / "filler");
    fs::remove(dir_ / "filler-tail");
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// One run of the program on the test's home: its own shell, runtime and application.
struct ProgramRun {
  FakeShell shell;
  TaskRuntime runtime;
  App app{shell, runtime};

  ~ProgramRun() { runtime.shutdown(std::chrono::seconds(10)); }

  bool start() {
    for (const auto& config : declared_windows()) {
      if (!shell.create_window(config)) return false;
    }
    app.stream_retry_delay = 50ms;
    return setup_app(app).has_value();
  }

  CommandResult call(std::string name) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = std::move(name);
    c.args = "{}";
    c.window = "main";
    c.respond = Responder([promise](CommandResult r) { promise->set_value(std::move(r)); });
    handle_page_call(app, std::move(c));
    if (future.wait_for(20s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }

  // The ids the cache holds.
  std::vector<std::int64_t> cached_ids() {
    std::vector<std::int64_t> ids;
    auto db = app.state()->db.lock();
    if (!*db) return ids;
    auto list = query_local_history(**db, std::nullopt, std::nullopt, 1000);
    if (!list) return ids;
    for (const Message& m : *list) ids.push_back(m.id);
    return ids;
  }

  std::size_t news() { return shell.events("news:event").size(); }
};

TEST(StreamResume, MessagesTheFullDiskKeptOutComeBackOnceThereIsRoomAfterARestart) {
  TempHome home;
  SmallDataDisk disk(home.data_dir());
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ServiceOptions options;
  options.stream_ping = 0ms;
  TestService service(options);
  ServiceUser alice;
  alice.username = "alice";
  alice.password = "pw";
  service.add_user(alice);
  ASSERT_TRUE(write_settings_file(home.settings_path(),
                                  signed_in_settings(service.base_url(),
                                                     service.issue_token("alice"), "alice")));
  // The cache holds the service's one message: the stream resumes after it.
  ServiceMessage m;
  m.title = "before";
  std::vector<std::int64_t> ids = {service.add_message(m)};
  {
    auto db = open_message_db(home.data_dir(), "alice");
    ASSERT_TRUE(db) << db.error();
    Message before;
    before.id = ids[0];
    before.title = m.title;
    ASSERT_TRUE(upsert_messages(**db, {before}));
  }

  {
    ProgramRun first;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.call("start_stream"));
    ASSERT_TRUE(service.wait_for_streams(1, 10s));
    disk.fill();
    for (int i = 0; i < 3; ++i) {
      m.title = "while full " + std::to_string(i);
      ids.push_back(service.publish(m));
    }
    // They reach the page, not the cache.
    ASSERT_TRUE(eventually([&] { return first.news() == 3; }, 20s));
    EXPECT_FALSE(first.shell.events("cache:error").empty());
    // Room again, and a message comes before the program ends.
    disk.make_room();
    m.title = "with room";
    ids.push_back(service.publish(m));
    ASSERT_TRUE(eventually([&] { return first.news() >= 4; }, 20s));
  }

  ProgramRun second;
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.call("start_stream"));
  EXPECT_TRUE(eventually([&] { return second.cached_ids() == ids; }, 20s))
      << "cached " << Json(second.cached_ids()).dump() << ", published " << Json(ids).dump();
}

// In the same run: once the disk has room again, the stream asks for what it could not keep,
// without going offline.
TEST(StreamResume, MessagesTheFullDiskKeptOutComeBackOnceThereIsRoom) {
  TempHome home;
  SmallDataDisk disk(home.data_dir());
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ServiceOptions options;
  options.stream_ping = 0ms;
  TestService service(options);
  ServiceUser alice;
  alice.username = "alice";
  alice.password = "pw";
  service.add_user(alice);
  ASSERT_TRUE(write_settings_file(home.settings_path(),
                                  signed_in_settings(service.base_url(),
                                                     service.issue_token("alice"), "alice")));
  ProgramRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.call("start_stream"));
  ASSERT_TRUE(service.wait_for_streams(1, 10s));
  disk.fill();
  std::vector<std::int64_t> ids;
  ServiceMessage m;
  for (int i = 0; i < 3; ++i) {
    m.title = "while full " + std::to_string(i);
    ids.push_back(service.publish(m));
  }
  ASSERT_TRUE(eventually([&] { return run.news() == 3; }, 20s));
  disk.make_room();
  EXPECT_TRUE(eventually([&] { return run.cached_ids() == ids; }, 20s))
      << "cached " << Json(run.cached_ids()).dump();
  for (const auto& line : run.shell.events("news:stream")) {
    EXPECT_NE(line.at("payload").at("state"), "offline") << line.dump();
  }
}

}  // namespace
}  // namespace velmora::testing
