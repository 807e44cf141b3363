// A process killed at any moment of a save must leave settings.json holding either the old or
// the new record, never a truncated or empty file (which would sign the user out).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json/record.h"
#include "core/settings/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Settings record_a() {
  Settings s;
  s.server_url = "https://a.example.org";
  s.token = "token-a";
  s.username = "alice";
  s.role = "user";
  s.theme = "ocean";
  s.bubble_enabled = false;
  return s;
}

// Much longer than A, so a save of B takes several writes' worth of bytes.
Settings record_b() {
  Settings s;
  s.server_url = "https://b.example.org";
  s.token = "token-b";
  s.username = "\u5F20\u4E09";
  s.display_name = std::string(4000, 'b');
  s.avatar_url = "https://b.example.org/avatar.png";
  s.role = "admin";
  s.cache_retention_days = -1;
  s.theme = "custom";
  s.sound_choice = "boy";
  for (std::int64_t i = 0; i < 3000; ++i) s.channel_order.push_back(i * 7919);
  s.custom_color = "#0a0b0c";
  s.bubble_enabled = true;
  return s;
}

class SettingsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = record_a();
    b_ = record_b();
    ASSERT_NE(a_, b_);
    a_json_ = json::to_json(a_);
    b_json_ = json::to_json(b_);
    ASSERT_TRUE(save_settings(path_, a_).has_value());
  }

  pid_t spawn_child() {
    const std::string path = path_.string();
    char* const argv[] = {const_cast<char*>(SETTINGS_CRASH_CHILD), const_cast<char*>(path.c_str()),
                          a_json_.data(), b_json_.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(SETTINGS_CRASH_CHILD, argv);
      ::_exit(127);
    }
    return pid;
  }

  // Kills the child and checks that it was still running, i.e. that no save had failed.
  static void kill_and_reap(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with status " << status;
  }

  // Names in the folder other than settings.json; each must be one of the save's temporary files.
  std::vector<fs::path> temporary_files() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name == "settings.json") continue;
      EXPECT_TRUE(name.starts_with(".settings.json.") && name.size() == 21) << name;
      found.push_back(e.path());
    }
    return found;
  }

  testing::TempDir tmp_{"velmora-crash"};
  const fs::path dir_ = tmp_.root();
  const fs::path path_ = dir_ / "settings.json";
  Settings a_;
  Settings b_;
  std::string a_json_;
  std::string b_json_;
};

TEST_F(SettingsCrashTest, ChildReplacesTheFile) {
  const pid_t pid = spawn_child();
  ASSERT_GT(pid, 0);
  bool saw_b = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !saw_b && std::chrono::steady_clock::now() < deadline;) {
    saw_b = load_settings(path_) == b_;
    if (!saw_b) std::this_thread::sleep_for(1ms);
  }
  kill_and_reap(pid);
  EXPECT_TRUE(saw_b) << "the child never saved the second record";
}

TEST_F(SettingsCrashTest, KilledSaveLeavesTheOldOrTheNewRecord) {
  constexpr int kRounds = 250;
  const std::string a_text = settings_to_text(a_);
  const std::string b_text = settings_to_text(b_);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run_us(0, 20000);

  int seen_a = 0;
  int seen_b = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = spawn_child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(run_us(rng)));
    kill_and_reap(pid);
    if (HasFatalFailure()) return;

    const std::string bytes = testing::read_file(path_);
    ASSERT_TRUE(bytes == a_text || bytes == b_text)
        << "settings.json holds " << bytes.size() << " unexpected bytes";
    const Settings loaded = load_settings(path_);
    ASSERT_TRUE(loaded == a_ || loaded == b_);
    (loaded == a_ ? seen_a : seen_b)++;

    // A kill may strand the one temporary file of the save it interrupted, no more.
    const auto stranded = temporary_files();
    ASSERT_LE(stranded.size(), 1u);
    for (const auto& p : stranded) fs::remove(p);
  }

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RecordProperty("rounds_ending_with_a", seen_a);
  RecordProperty("rounds_ending_with_b", seen_b);
}

}  // namespace
}  // namespace velmora
