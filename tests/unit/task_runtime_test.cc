#include "core/runtime/task_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Gate;

Clock::duration since(Clock::time_point start) { return Clock::now() - start; }

// --- AbortState: sleeps -----------------------------------------------------------------------

enum class SleepKind { kFor60s, kUntil60s, kForEver };

struct AbortSleepCase {
  const char* name;
  SleepKind kind;
  bool abort_first;  // aborted before the sleep starts, or 50 ms into it
};

class AbortSleepTest : public ::testing::TestWithParam<AbortSleepCase> {};

TEST_P(AbortSleepTest, AbortEndsTheSleepAtOnce) {
  const auto& c = GetParam();
  auto state = std::make_shared<AbortState>();
  TaskContext context(state);
  if (c.abort_first) state->abort();
  std::thread aborter([&] {
    if (!c.abort_first) {
      std::this_thread::sleep_for(50ms);
      state->abort();
    }
  });

  const auto start = Clock::now();
  bool slept = true;
  switch (c.kind) {
    case SleepKind::kFor60s: slept = context.sleep_for(60s); break;
    case SleepKind::kUntil60s: slept = context.sleep_until(Clock::now() + 60s); break;
    case SleepKind::kForEver: slept = context.sleep_for(Clock::duration::max()); break;
  }
  const auto elapsed = since(start);
  aborter.join();

  EXPECT_FALSE(slept);
  EXPECT_TRUE(context.aborted());
  EXPECT_LT(elapsed, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortSleepTest,
    ::testing::Values(AbortSleepCase{"for_aborted_before", SleepKind::kFor60s, true},
                      AbortSleepCase{"for_aborted_during", SleepKind::kFor60s, false},
                      AbortSleepCase{"until_aborted_before", SleepKind::kUntil60s, true},
                      AbortSleepCase{"until_aborted_during", SleepKind::kUntil60s, false},
                      AbortSleepCase{"max_duration_aborted_during", SleepKind::kForEver, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AbortStateSleep, UnabortedSleepLastsItsTimeAndAnswersTrue) {
  AbortState state;
  const auto start = Clock::now();
  EXPECT_TRUE(state.sleep_for(30ms));
  EXPECT_GE(since(start), 30ms);
  EXPECT_TRUE(state.sleep_until(Clock::now() - 1s));  // a past deadline returns at once
  EXPECT_TRUE(state.sleep_for(-1s));
}

// --- AbortState: wake callbacks ---------------------------------------------------------------

class WakeTest : public ::testing::Test {
 protected:
  std::function<void()> counter(int index) {
    return [this, index] { ++calls_[index]; };
  }
  AbortState state_;
  std::atomic<int> calls_[3] = {0, 0, 0};
};

TEST_F(WakeTest, EachCallbackRunsOnceOnAbort) {
  state_.add_wake(counter(0));
  state_.add_wake(counter(1));
  EXPECT_EQ(calls_[0], 0);
  state_.abort();
  state_.abort();
  EXPECT_EQ(calls_[0], 1);
  EXPECT_EQ(calls_[1], 1);
}

TEST_F(WakeTest, CallbackAddedAfterAbortRunsBeforeAddWakeReturns) {
  state_.abort();
  const auto id = state_.add_wake(counter(0));
  EXPECT_EQ(calls_[0], 1);
  state_.remove_wake(id);  // nothing left to remove; must not block
  state_.remove_wake(0);   // nor for an id never handed out
  state_.abort();
  EXPECT_EQ(calls_[0], 1);
}

TEST_F(WakeTest, RemovedCallbackNeverRuns) {
  const auto first = state_.add_wake(counter(0));
  state_.add_wake(counter(1));
  state_.remove_wake(first);
  state_.abort();
  EXPECT_EQ(calls_[0], 0);
  EXPECT_EQ(calls_[1], 1);
}

TEST_F(WakeTest, CallbacksMayCallBackIntoTheState) {
  bool saw_aborted = false;
  std::size_t later = 0;
  state_.add_wake([&] {
    saw_aborted = state_.aborted();
    state_.remove_wake(later);    // a callback not yet run is still prevented
    state_.add_wake(counter(0));  // runs at once
  });
  later = state_.add_wake(counter(1));
  state_.abort();
  EXPECT_TRUE(saw_aborted);
  EXPECT_EQ(calls_[0], 1);
  EXPECT_EQ(calls_[1], 0);
}

TEST_F(WakeTest, RemoveWakeWaitsForTheCallbackThatIsRunning) {
  // The owner of a socket removes its wake and then closes the socket: the callback must not
  // still be using it by then.
  Gate started;
  std::atomic<bool> callback_done = false;
  const auto id = state_.add_wake([&] {
    started.open();
    std::this_thread::sleep_for(100ms);
    callback_done = true;
  });
  std::thread aborter([&] { state_.abort(); });
  ASSERT_TRUE(started.wait());
  state_.remove_wake(id);
  EXPECT_TRUE(callback_done);
  aborter.join();
}

// --- TaskHandle -------------------------------------------------------------------------------

TEST(TaskHandle, EmptyHandleIsFinishedAndIgnoresAbort) {
  TaskHandle handle;
  handle.abort();
  EXPECT_FALSE(handle.aborted());
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(handle.wait_for(0s));
}

// --- TaskRuntime: running tasks ---------------------------------------------------------------
// What a task touches is declared before the runtime, whose destructor joins the workers.

TEST(TaskRuntime, SpawnRunsTheBodyOnAWorkerAndFinishedFlips) {
  Gate release;
  auto token = std::make_shared<int>(0);
  std::thread::id body_thread;
  TaskRuntime runtime;
  auto handle = runtime.spawn([&, token](TaskContext& context) {
    body_thread = std::this_thread::get_id();
    EXPECT_FALSE(context.aborted());
    release.wait();
  });
  EXPECT_FALSE(handle.finished());
  EXPECT_FALSE(handle.wait_for(20ms));
  release.open();
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(handle.aborted());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(token.use_count(), 1) << "the body's captures outlive its end";
}

TEST(TaskRuntime, DroppedHandleNeitherWaitsForNorAbortsTheTask) {
  Gate spawned;
  Gate done;
  std::atomic<bool> saw_spawn_return = false;
  std::atomic<bool> slept = false;
  TaskRuntime runtime;
  runtime.spawn([&](TaskContext& context) {
    saw_spawn_return = spawned.wait();
    slept = context.sleep_for(20ms);
    done.open();
  });
  spawned.open();
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(saw_spawn_return);
  EXPECT_TRUE(slept);
}

TEST(TaskRuntime, AbortStopsALongSleepPromptly) {
  Gate started;
  std::atomic<bool> slept = true;
  TaskRuntime runtime;
  auto handle = runtime.spawn([&](TaskContext& context) {
    started.open();
    slept = context.sleep_for(60s);
  });
  ASSERT_TRUE(started.wait());
  const auto start = Clock::now();
  handle.abort();
  EXPECT_TRUE(handle.aborted());
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_LT(since(start), 1s);
  EXPECT_FALSE(slept);
}

TEST(TaskRuntime, WakeCallbackInterruptsABlockingCall) {
  // Stands for a network read that only a wake callback can break.
  Gate started;
  Gate socket;
  TaskRuntime runtime;
  auto handle = runtime.spawn([&](TaskContext& context) {
    const auto id = context.abort_state()->add_wake([&] { socket.open(); });
    started.open();
    socket.wait(60s);
    context.abort_state()->remove_wake(id);
  });
  ASSERT_TRUE(started.wait());
  const auto start = Clock::now();
  handle.abort();
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_LT(since(start), 1s);
}

// --- TaskRuntime: timers ----------------------------------------------------------------------

class TimerDelayTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(TimerDelayTest, FiresAfterRoughlyItsDelay) {
  const auto delay = GetParam();
  Clock::time_point fired;
  bool aborted_inside = true;
  const auto start = Clock::now();
  TaskRuntime runtime;
  auto handle = runtime.spawn_after(delay, [&](TaskContext& context) {
    fired = Clock::now();
    aborted_inside = context.aborted();
  });
  ASSERT_TRUE(handle.wait_for(delay + 5s));
  EXPECT_GE(fired - start, delay);
  EXPECT_LT(fired - start, delay + 2s);
  EXPECT_FALSE(aborted_inside);
}

INSTANTIATE_TEST_SUITE_P(Delays, TimerDelayTest, ::testing::Values(0ms, 20ms, 200ms));

// A task or timer aborted before its body started: the body never runs, and the handle reports
// finished promptly even when no worker is free to pick the task up.
struct AbortBeforeStartCase {
  const char* name;
  bool busy_pool;  // one worker, held by another task
  bool timer;
};

class AbortBeforeStartTest : public ::testing::TestWithParam<AbortBeforeStartCase> {};

TEST_P(AbortBeforeStartTest, BodyNeverRuns) {
  const auto& c = GetParam();
  constexpr auto kDelay = 300ms;
  Gate hold;
  Gate holding;
  std::atomic<bool> ran = false;
  TaskRuntime runtime(c.busy_pool ? 1 : 8);
  if (c.busy_pool) {
    runtime.spawn([&](TaskContext&) {
      holding.open();
      hold.wait();
    });
    ASSERT_TRUE(holding.wait());
  }
  const auto start = Clock::now();
  auto body = [&](TaskContext&) { ran = true; };
  auto handle = c.timer ? runtime.spawn_after(kDelay, body) : runtime.spawn(body);
  handle.abort();
  EXPECT_TRUE(handle.wait_for(250ms)) << "not reported finished before its delay";
  EXPECT_TRUE(handle.aborted());

  // Past the delay, with the worker free again: still nothing ran.
  std::this_thread::sleep_until(start + kDelay + 100ms);
  hold.open();
  ASSERT_TRUE(runtime.wait_idle(5s));
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortBeforeStartTest,
                         ::testing::Values(AbortBeforeStartCase{"timer_free_pool", false, true},
                                           AbortBeforeStartCase{"timer_busy_pool", true, true},
                                           AbortBeforeStartCase{"task_busy_pool", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- TaskRuntime: pool ------------------------------------------------------------------------

// Counts how many bodies run at once.
class Concurrency {
 public:
  void enter() {
    const int now = ++current_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --current_; }
  int now() const { return current_; }
  int peak() const { return peak_; }

 private:
  std::atomic<int> current_ = 0;
  std::atomic<int> peak_ = 0;
};

TEST(TaskRuntimePool, GrowsForManyBlockingTasks) {
  constexpr int kTasks = 32;
  constexpr auto kSleep = 200ms;
  Concurrency concurrency;
  std::atomic<int> full_sleeps = 0;
  std::vector<TaskHandle> handles;
  const auto start = Clock::now();
  TaskRuntime runtime;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(runtime.spawn([&](TaskContext& context) {
      concurrency.enter();
      if (context.sleep_for(kSleep)) ++full_sleeps;
      concurrency.leave();
    }));
  }
  for (auto& handle : handles) ASSERT_TRUE(handle.wait_for(10s));
  EXPECT_LT(since(start), kTasks * kSleep / 2);
  EXPECT_EQ(full_sleeps, kTasks);
  EXPECT_GT(concurrency.peak(), 1);
}

TEST(TaskRuntimePool, NeverRunsMoreThanMaxWorkersAtOnce) {
  Concurrency concurrency;
  std::atomic<int> ran = 0;
  TaskRuntime runtime(2);
  for (int i = 0; i < 6; ++i) {
    runtime.spawn([&](TaskContext& context) {
      concurrency.enter();
      context.sleep_for(50ms);
      concurrency.leave();
      ++ran;
    });
  }
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(concurrency.peak(), 2);
}

// Tasks of one group that hang hold only their share of the workers: the others pass them, and
// the group's waiting tasks run, in order, as its running ones end; an abort drops a waiting one.
TEST(TaskRuntimePool, AGroupThatHangsHoldsOnlyItsShareOfTheWorkers) {
  constexpr int kHung = 6;
  Concurrency hung;
  std::vector<int> order;
  std::mutex order_mutex;
  Gate release;
  TaskRuntime runtime(64, 16, 2);
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kHung; ++i) {
    handles.push_back(runtime.spawn(
        [&, i](TaskContext&) {
          hung.enter();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          release.wait(10s);
          hung.leave();
        },
        TaskLane::kShared, "history"));
  }
  for (const std::string group : {"channels", ""}) {
    SCOPED_TRACE(group);
    auto other = runtime.spawn([](TaskContext&) {}, TaskLane::kShared, group);
    EXPECT_TRUE(other.wait_for(2s));
  }
  EXPECT_EQ(hung.peak(), 2);
  handles.back().abort();
  EXPECT_TRUE(handles.back().finished());

  release.open();
  for (const auto& handle : handles) ASSERT_TRUE(handle.wait_for(10s));
  EXPECT_EQ(hung.peak(), 2);
  // The first two in took the group's places; the aborted one never ran.
  ASSERT_EQ(order.size(), 5u);
  std::sort(order.begin(), order.begin() + 2);
  std::sort(order.begin() + 2, order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Hung tasks of many groups, as many as there are workers: a group's first task past them runs at
// once, and so does a task of no group (a timer), while the later tasks of the hung groups wait
// with half of the workers theirs.
TEST(TaskRuntimePool, HungTasksOfManyGroupsLeaveWorkersForTheRest) {
  constexpr int kGroups = 8;
  constexpr int kEach = 8;
  Concurrency hung;
  Gate release;
  TaskRuntime runtime(kGroups * kEach, 16, kEach);
  std::vector<TaskHandle> handles;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kEach; ++i) {
      handles.push_back(runtime.spawn(
          [&](TaskContext&) {
            hung.enter();
            release.wait(20s);
            hung.leave();
          },
          TaskLane::kShared, "hung " + std::to_string(g)));
    }
  }
  // One task per group, and the later ones up to half of the workers.
  const int running = kGroups + kGroups * kEach / 2;
  ASSERT_TRUE(testing::eventually([&] { return hung.now() == running; }));
  for (const std::string group : {"channels", ""}) {
    SCOPED_TRACE(group);
    auto other = runtime.spawn([](TaskContext&) {}, TaskLane::kShared, group);
    EXPECT_TRUE(other.wait_for(2s));
  }
  EXPECT_EQ(hung.peak(), running);

  release.open();
  for (const auto& handle : handles) ASSERT_TRUE(handle.wait_for(20s));
}

// Hundreds of groups arrive at once while their tasks hang (each waits for a slot that never
// frees): each group's first task still gets a worker of its own, in the shared lane as in the
// local one, and a group that comes after them starts at once rather than behind them.
struct GroupBurstCase {
  const char* name;
  TaskLane lane;
  std::size_t workers;
  int groups;
};

class GroupBurstTest : public ::testing::TestWithParam<GroupBurstCase> {};

TEST_P(GroupBurstTest, EveryGroupsFirstTaskGetsAWorker) {
  const GroupBurstCase& c = GetParam();
  Concurrency hung;
  Gate release;
  TaskRuntime runtime(c.lane == TaskLane::kShared ? c.workers : 1,
                      c.lane == TaskLane::kLocal ? c.workers : 1, 4);
  std::vector<TaskHandle> handles;
  for (int g = 0; g < c.groups; ++g) {
    handles.push_back(runtime.spawn(
        [&](TaskContext&) {
          hung.enter();
          release.wait(60s);
          hung.leave();
        },
        c.lane, "host " + std::to_string(g)));
  }
  EXPECT_TRUE(testing::eventually([&] { return hung.now() == c.groups; }, 30s))
      << hung.now() << " of " << c.groups << " groups got a worker";
  auto late = runtime.spawn([](TaskContext&) {}, c.lane, "late host");
  EXPECT_TRUE(late.wait_for(20s));

  release.open();
  for (const auto& handle : handles) ASSERT_TRUE(handle.wait_for(60s));
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, GroupBurstTest,
    ::testing::Values(GroupBurstCase{"TwoWorkers200Groups", TaskLane::kShared, 2, 200},
                      GroupBurstCase{"EightWorkers300Groups", TaskLane::kShared, 8, 300},
                      GroupBurstCase{"LocalLane200Groups", TaskLane::kLocal, 2, 200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ThrowCase {
  const char* name;
  std::function<void()> raise;
  std::string expected_log;
};

class ThrowingBodyTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingBodyTest, IsReportedFinishedAndTheWorkerKeepsGoing) {
  const auto& c = GetParam();
  std::atomic<bool> ran = false;
  TaskRuntime runtime(1);  // the one worker must survive the throw
  ::testing::internal::CaptureStderr();
  auto thrower = runtime.spawn([&](TaskContext&) { c.raise(); });
  const bool finished = thrower.wait_for(5s);
  ASSERT_TRUE(runtime.wait_idle(5s));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_NE(log.find(c.expected_log), std::string::npos) << log;

  auto next = runtime.spawn([&](TaskContext&) { ran = true; });
  ASSERT_TRUE(next.wait_for(5s));
  EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrowingBodyTest,
    ::testing::Values(ThrowCase{"std_exception", [] { throw std::runtime_error("boom"); },
                                "[task] boom\n"},
                      ThrowCase{"other_exception", [] { throw 7; }, "[task] "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TaskRuntimePool, WaitIdleCoversQueuedRunningAndFollowUpTasks) {
  std::atomic<bool> follow_up_ran = false;
  TaskRuntime runtime;
  EXPECT_TRUE(runtime.wait_idle(0s));

  // The first task runs until the test lets it go, so a slow machine cannot finish it early.
  std::latch release(1);
  runtime.spawn([&](TaskContext&) {
    release.wait();
    runtime.spawn([&](TaskContext& inner) {
      inner.sleep_for(50ms);
      follow_up_ran = true;
    });
  });
  EXPECT_FALSE(runtime.wait_idle(20ms));
  release.count_down();
  ASSERT_TRUE(runtime.wait_idle(5s));
  EXPECT_TRUE(follow_up_ran);
}

// --- TaskRuntime: shutdown and destruction ----------------------------------------------------

TEST(TaskRuntimeShutdown, AbortsSleepersAndDropsQueuedTasks) {
  std::atomic<int> started = 0;
  std::atomic<int> full_sleeps = 0;
  std::atomic<int> queued_ran = 0;
  std::vector<TaskHandle> handles;
  std::atomic<bool> late_ran = false;
  TaskRuntime runtime(2);
  for (int i = 0; i < 2; ++i) {
    handles.push_back(runtime.spawn([&](TaskContext& context) {
      ++started;
      if (context.sleep_for(60s)) ++full_sleeps;
    }));
  }
  for (int i = 0; i < 3; ++i) {
    handles.push_back(runtime.spawn([&](TaskContext&) { ++queued_ran; }));
  }
  handles.push_back(runtime.spawn_after(60s, [&](TaskContext&) { ++queued_ran; }));
  const auto wait_start = Clock::now();
  while (started < 2 && since(wait_start) < 5s) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started, 2);

  const auto start = Clock::now();
  EXPECT_TRUE(runtime.shutdown(5s));
  EXPECT_LT(since(start), 1s);
  EXPECT_EQ(full_sleeps, 0);
  EXPECT_EQ(queued_ran, 0);
  for (const auto& handle : handles) {
    EXPECT_TRUE(handle.finished());
    EXPECT_TRUE(handle.aborted());
  }

  auto late = runtime.spawn([&](TaskContext&) { late_ran = true; });
  EXPECT_TRUE(late.wait_for(1s));
  EXPECT_TRUE(late.aborted());
  EXPECT_FALSE(late_ran);
}

TEST(TaskRuntimeShutdown, AnswersFalseWhileABodyIgnoresTheAbort) {
  Gate started;
  Gate release;
  TaskRuntime runtime;
  auto stuck = runtime.spawn([&](TaskContext&) {
    started.open();
    release.wait();  // not a wait of the task, so the abort cannot end it
  });
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(runtime.shutdown(50ms));
  EXPECT_FALSE(stuck.finished());
  release.open();
  EXPECT_TRUE(stuck.wait_for(5s));
}

TEST(TaskRuntimeShutdown, DestroyingWithRunningTasksReturnsPromptly) {
  std::vector<TaskHandle> handles;
  Clock::time_point start;
  {
    std::atomic<int> started = 0;
    TaskRuntime runtime;
    for (int i = 0; i < 4; ++i) {
      handles.push_back(runtime.spawn([&](TaskContext& context) {
        ++started;
        context.sleep_for(60s);
      }));
    }
    handles.push_back(runtime.spawn_after(60s, [](TaskContext&) {}));
    const auto wait_start = Clock::now();
    while (started < 4 && since(wait_start) < 5s) std::this_thread::sleep_for(5ms);
    start = Clock::now();
  }
  EXPECT_LT(since(start), 2s);
  for (const auto& handle : handles) {
    EXPECT_TRUE(handle.finished());
    handle.abort();  // the runtime is gone; the handle stays usable
  }
}

}  // namespace
}  // namespace velmora
