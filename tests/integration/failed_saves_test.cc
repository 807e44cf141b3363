// When settings.json cannot be written, a setter answers the write's error; its new value stays
// in memory and reaches the file with the next successful write. Sign-out always ends the
// session at once (stream, cache, token); the stored sign-in is removed wherever anything can be
// written (on a full disk the shorter record goes over the file's own bytes), and where nothing
// can, the answer says so in Chinese with what the user can do.
//
// Three faults, all met by root: a full tmpfs mounted over the configuration folder (the real
// "No space left on device"), the same tmpfs made read-only (both skipped where mounting is not
// allowed), and everywhere a folder standing where settings.json goes, with the last good file
// kept aside as what is on disk.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/records/views.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A way to make settings.json unwritable, and to read what it holds meanwhile.
class SaveFault {
 public:
  virtual ~SaveFault() = default;
  // Before set-up and before settings.json is written; false skips the test.
  virtual bool prepare(const TempHome&, std::string&) { return true; }
  virtual void arm(const TempHome& home) = 0;
  virtual void disarm(const TempHome& home) = 0;
  virtual Settings on_disk(const TempHome& home) const {
    return load_settings(home.settings_path());
  }
  virtual std::string expected_error() const = 0;
  // Sign-out can still remove the stored sign-in under this fault.
  virtual bool sign_out_writable() const = 0;
  // The words that say why it could not.
  virtual std::string sign_out_reason() const { return ""; }
};

// A small tmpfs over the configuration folder, filled up: the disk the user had.
class FullDisk : public SaveFault {
 public:
  ~FullDisk() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  bool prepare(const TempHome& home, std::string& why) override {
    fs::create_directories(home.config_dir());
    if (::mount("tmpfs", home.config_dir().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    mounted_ = home.config_dir().string();
    return true;
  }
  void arm(const TempHome& home) override {
    std::ofstream filler(filler_path(home), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  void disarm(const TempHome& home) override { fs::remove(filler_path(home)); }
  std::string expected_error() const override { return "No space left on device (os error 28)"; }
  bool sign_out_writable() const override { return true; }

 private:
  static fs::path filler_path(const TempHome& home) { return home.config_dir() / "filler"; }
  std::string mounted_;
};

// The same tmpfs, made read-only: nothing in the folder can be written.
class ReadOnlyFolder : public SaveFault {
 public:
  ~ReadOnlyFolder() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  bool prepare(const TempHome& home, std::string& why) override {
    fs::create_directories(home.config_dir());
    if (::mount("tmpfs", home.config_dir().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    mounted_ = home.config_dir().string();
    return true;
  }
  void arm(const TempHome&) override { remount(MS_RDONLY); }
  void disarm(const TempHome&) override { remount(0); }
  std::string expected_error() const override { return "Read-only file system (os error 30)"; }
  bool sign_out_writable() const override { return false; }
  std::string sign_out_reason() const override { return "文件系统只读"; }

 private:
  void remount(unsigned long flags) {
    ASSERT_EQ(
        ::mount("tmpfs", mounted_.c_str(), "tmpfs", MS_REMOUNT | flags, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
  }
  std::string mounted_;
};

// A folder where settings.json goes: the rename over it fails, permission bits or not. The last
// good file waits beside it and comes back when the fault goes.
class BlockedPath : public SaveFault {
 public:
  void arm(const TempHome& home) override {
    fs::rename(home.settings_path(), aside(home));
    fs::create_directories(home.settings_path() / "blocker");
  }
  void disarm(const TempHome& home) override {
    fs::remove_all(home.settings_path());
    fs::rename(aside(home), home.settings_path());
  }
  Settings on_disk(const TempHome& home) const override {
    return fs::exists(aside(home)) ? load_settings(aside(home))
                                   : load_settings(home.settings_path());
  }
  std::string expected_error() const override { return "(os error "; }
  bool sign_out_writable() const override { return false; }
  std::string sign_out_reason() const override { return "该位置不是文件"; }

 private:
  static fs::path aside(const TempHome& home) { return home.config_dir() / "kept-aside.json"; }
};

enum class FaultKind { kFullDisk, kReadOnlyFolder, kBlockedPath };

class FailedSavesTest : public AppTest, public ::testing::WithParamInterface<FaultKind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case FaultKind::kFullDisk: fault = std::make_unique<FullDisk>(); break;
      case FaultKind::kReadOnlyFolder: fault = std::make_unique<ReadOnlyFolder>(); break;
      case FaultKind::kBlockedPath: fault = std::make_unique<BlockedPath>(); break;
    }
    std::string why;
    if (!fault->prepare(home, why)) GTEST_SKIP() << why;
  }

  // Signed in, with a cache and a stream task of its own standing in for the live stream.
  void start_signed_in() {
    Settings s = signed_in_settings("https://a.example", "tok", "alice");
    s.display_name = "Alice";
    s.role = "member";
    s.theme = "ocean";
    s.channel_order = {3, 1};
    s.cache_retention_days = 30;
    s.bubble_enabled = false;
    write_settings(s);
    start();
    state().stream_task.lock()->emplace(runtime.spawn([](TaskContext& t) {
      t.sleep_for(std::chrono::hours(1));
    }));
  }

  // Memory, and what the pages read of it, equal to the file.
  void expect_memory_as_on_disk(const std::string& what) {
    const Settings disk = fault->on_disk(home);
    EXPECT_EQ(state().settings.copy(), disk) << what;
    EXPECT_EQ(ok("get_preferences"), write_preferences(preferences_of(disk))) << what;
    EXPECT_EQ(ok("get_session"), write_session_view(session_view(disk))) << what;
  }

  std::unique_ptr<SaveFault> fault;
};

TEST_P(FailedSavesTest, EverySetterAnswersTheErrorAndTheNextGoodWriteStoresItsValue) {
  start_signed_in();
  const Settings before = fault->on_disk(home);
  fault->arm(home);
  struct Case {
    const char* name;
    const char* args;
    bool (*held)(const Settings&);
  };
  const Case cases[] = {
      {"set_theme", R"({"theme":"gold"})", [](const Settings& s) { return s.theme == "gold"; }},
      {"set_sound_choice", R"({"choice":"girl"})",
       [](const Settings& s) { return s.sound_choice == "girl"; }},
      {"set_channel_order", R"({"order":[1,3,2]})",
       [](const Settings& s) {
         return s.channel_order == std::vector<std::int64_t>{1, 3, 2};
       }},
      {"set_bubble_enabled", R"({"enabled":true})",
       [](const Settings& s) { return s.bubble_enabled; }},
      {"set_server", R"({"server":"https://b.example"})",
       [](const Settings& s) { return s.server_url == "https://b.example"; }},
      {"set_cache_retention", R"({"days":5})",
       [](const Settings& s) { return s.cache_retention_days == 5; }},
  };
  for (const auto& c : cases) {
    const std::string e = err(c.name, c.args);
    EXPECT_NE(e.find(fault->expected_error()), std::string::npos) << c.name << ": " << e;
    EXPECT_TRUE(c.held(state().settings.copy())) << c.name;
  }
  EXPECT_EQ(fault->on_disk(home), before);
  // A failed bubble switch shows nothing.
  EXPECT_FALSE(shell.has_window("bubble"));

  // Once the disk takes writes again, the next save carries every change made meanwhile.
  fault->disarm(home);
  EXPECT_TRUE(call("set_bubble_enabled", R"({"enabled":true})"));
  expect_memory_as_on_disk("after the fault");
  const Settings after = fault->on_disk(home);
  for (const auto& c : cases) EXPECT_TRUE(c.held(after)) << c.name;
}

TEST_P(FailedSavesTest, LogoutEndsTheSessionAtOnceAndRemovesTheStoredSignInWhereItCan) {
  start_signed_in();
  const TaskHandle stream = **state().stream_task.lock();
  fault->arm(home);

  const CommandResult answer = call("logout");
  // Signed out in memory whatever the disk allowed: the stream ends, the cache closes, the token
  // is no longer used.
  EXPECT_NE(ok("get_session").find(R"("logged_in":false)"), std::string::npos);
  EXPECT_EQ(state().settings.copy().token, "");
  EXPECT_TRUE(stream.wait_for(5s));
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  EXPECT_EQ(state().db.lock()->get(), nullptr);
  if (fault->sign_out_writable()) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->text.find(R"("logged_in":false)"), std::string::npos);
    const Settings disk = fault->on_disk(home);
    EXPECT_EQ(disk.token, "");
    EXPECT_EQ(disk.username, "");
    // The rest of the record is as it was.
    EXPECT_EQ(disk.theme, "ocean");
    EXPECT_EQ(disk.channel_order, (std::vector<std::int64_t>{3, 1}));
  } else {
    ASSERT_FALSE(answer);
    // Said in Chinese, with the reason and what to do; no raw system text.
    EXPECT_NE(answer.error().find("已退出登录"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(fault->sign_out_reason()), std::string::npos) << answer.error();
    EXPECT_EQ(answer.error().find("os error"), std::string::npos) << answer.error();
    EXPECT_EQ(fault->on_disk(home).token, "tok");
  }

  // Once the disk takes writes again, signing out again leaves nothing behind.
  fault->disarm(home);
  EXPECT_NE(ok("logout").find(R"("logged_in":false)"), std::string::npos);
  EXPECT_EQ(fault->on_disk(home).token, "");
  expect_memory_as_on_disk("logout");
}

std::string fault_name(const ::testing::TestParamInfo<FaultKind>& param) {
  switch (param.param) {
    case FaultKind::kFullDisk: return "FullDisk";
    case FaultKind::kReadOnlyFolder: return "ReadOnlyFolder";
    case FaultKind::kBlockedPath: return "BlockedPath";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedSavesTest,
                         ::testing::Values(FaultKind::kFullDisk, FaultKind::kReadOnlyFolder,
                                           FaultKind::kBlockedPath),
                         fault_name);

}  // namespace
}  // namespace velmora::testing
