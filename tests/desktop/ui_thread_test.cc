#include "desktop/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velmora::desktop {
namespace {

// Iterates the default main context until `done` or a time-out; the test thread is the UI
// thread of the UiThread it built.
template <class Done>
bool spin_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(UiThread, RunsWorkFromOtherThreadsOnTheUiThreadInOrder) {
  UiThread ui;
  const auto ui_id = std::this_thread::get_id();
  std::vector<int> seen;
  std::atomic<bool> wrong_thread{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(ui.post([&, i] {
        if (std::this_thread::get_id() != ui_id) wrong_thread = true;
        seen.push_back(i);
      }));
    }
  });
  worker.join();
  // Nobody iterated the context yet: nothing ran on the worker meanwhile.
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(spin_until([&] { return seen.size() == 200; }));
  EXPECT_FALSE(wrong_thread);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  ui.stop();
}

TEST(UiThread, RunsAtOnceOnTheUiThreadButPostStillQueues) {
  UiThread ui;
  int ran = 0;
  ui.run([&] { ran = 1; });
  EXPECT_EQ(ran, 1);
  auto answer = ui.call<int>([]() -> std::expected<int, std::string> { return 42; });
  EXPECT_EQ(answer, 42);
  ASSERT_TRUE(ui.post([&] { ran = 2; }));
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(spin_until([&] { return ran == 2; }));
  ui.stop();
}

TEST(UiThread, CallFromAWorkerWaitsForTheAnswerMadeOnTheUiThread) {
  UiThread ui;
  const auto ui_id = std::this_thread::get_id();
  auto answer = std::async(std::launch::async, [&] {
    return ui.call<bool>([&]() -> std::expected<bool, std::string> {
      return std::this_thread::get_id() == ui_id;
    });
  });
  ASSERT_TRUE(spin_until([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(answer.get(), true);
  ui.stop();
}

TEST(UiThread, StopReleasesWaitingCallersAndRefusesNewWork) {
  UiThread ui;
  std::atomic<bool> ran{false};
  auto answer = std::async(std::launch::async, [&] {
    return ui.call<void>([&]() -> std::expected<void, std::string> {
      ran = true;
      return {};
    });
  });
  // The call is queued but the loop never runs it: the loop ends instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ui.stop();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto result = answer.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kLoopEndedText);
  EXPECT_FALSE(ui.post([] {}));
  // The dropped work never runs, even when the context is iterated later.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::desktop
