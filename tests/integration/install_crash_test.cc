// A process killed at any moment of an install leaves "current" naming a whole old or a whole
// new version, and every link through it working: the program always starts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/update/install.h"
#include "support/files.h"
#include "support/release_kit.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(InstallCrash, AKillAtAnyMomentLeavesAWholeVersion) {
  testing::TempDir dir;
  const fs::path base = dir.root() / "user";
  const InstallLayout layout{
      .root = base / "lib/velmora",
      .bin_link = base / "bin/velmora",
      .desktop_file = base / "applications/net.orbenic.news.desktop",
      .icon_link = base / "icons/net.orbenic.news.png",
  };
  const fs::path tree_a = dir.root() / "a";
  const fs::path tree_b = dir.root() / "b";
  testing::make_tree(tree_a, "1.0.0");
  testing::make_tree(tree_b, "2.0.0");
  // Bulk, so that a kill can land inside copying and syncing too.
  for (const auto& tree : {tree_a, tree_b}) {
    for (int i = 0; i < 8; ++i) {
      testing::write_file(tree / ("share/velmora/part" + std::to_string(i)),
                          std::string(16 << 10, 'x'));
    }
  }
  ASSERT_TRUE(install_from_tree(layout, tree_a, "1.0.0"));
  // One round of the child's work (B, then A again), timed here, sets the range of the kill
  // moments, so that they fall before, inside and after switches however busy the machine is.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_from_tree(layout, tree_b, "2.0.0"));
  ASSERT_TRUE(install_from_tree(layout, tree_a, "1.0.0"));
  const auto cycle =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::mt19937 engine(20250301);
  std::uniform_int_distribution<long> delay_us(0, 20'000 + 3 * cycle.count() / 2);
  std::set<std::string> seen;
  for (int round = 0; round < 30; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(report[1], STDOUT_FILENO);
      ::close(report[0]);
      ::close(report[1]);
      ::execl(INSTALL_CRASH_CHILD, INSTALL_CRASH_CHILD, base.c_str(), tree_a.c_str(),
              tree_b.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(report[1]);
    // Every other round lets the child finish one install (a switch to 2.0.0) first, so the
    // kills land in switches from either version whatever the machine's speed.
    if (round % 2 == 1) {
      pollfd wait_for{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait_for, 1, 20'000), 1) << "round " << round;
      char done = 0;
      ASSERT_EQ(::read(report[0], &done, 1), 1) << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(engine)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);  // only now: a closed pipe would end the child before the kill
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the installer ended by itself with status " << status << " in round " << round;

    const fs::path current = fs::read_symlink(layout.current());
    ASSERT_TRUE(current == "versions/1.0.0" || current == "versions/2.0.0")
        << current << " in round " << round;
    const std::string version = current.filename();
    seen.insert(version);
    EXPECT_EQ(testing::read_file(layout.bin_link), "#!/bin/sh\necho " + version + "\n")
        << "round " << round;
    EXPECT_EQ(testing::read_file(layout.icon_link), "png " + version) << "round " << round;
    EXPECT_EQ(testing::read_file(layout.root / current / "share/velmora/part7").size(),
              std::size_t{16 << 10})
        << "round " << round;
    EXPECT_NE(testing::read_file(layout.desktop_file).find("Exec=\""), std::string::npos);
  }
  // The kills caught the installer before and after switches.
  EXPECT_EQ(seen.size(), 2u);
  // What the kills left behind goes at the next tidy, and the installation still takes updates.
  tidy_install(layout, std::nullopt);
  EXPECT_TRUE(fs::is_empty(layout.staging()));
  EXPECT_EQ(std::distance(fs::directory_iterator(layout.versions()), fs::directory_iterator()), 1);
  auto installed = install_from_tree(layout, tree_b, "3.0.0");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_symlink(layout.current()), "versions/3.0.0");
}

}  // namespace
}  // namespace velmora
