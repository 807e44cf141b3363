#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// Shared abort state of one task. Waits inside the task go through it so that an abort wakes
// them at once.
class AbortState {
 public:
  void abort();
  bool aborted() const;

  // Sleeps for `d`; answers false when the task was aborted before or during the sleep.
  bool sleep_for(std::chrono::steady_clock::duration d);
  bool sleep_until(std::chrono::steady_clock::time_point t);

  // Registers a callback that runs once on abort (at once when already aborted); used to wake
  // blocking I/O. Answers an id for `remove_wake`.
  std::size_t add_wake(std::function<void()> wake);
  void remove_wake(std::size_t id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool aborted_ = false;
  std::size_t next_wake_ = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> wakes_;
  // The callback that `abort` runs right now (0: none) and the thread running it, so that
  // `remove_wake` can wait until it is over before the caller frees what it touches.
  std::size_t running_wake_ = 0;
  std::thread::id waking_thread_;
};

// What a running task sees of itself.
class TaskContext {
 public:
  explicit TaskContext(std::shared_ptr<AbortState> state) : state_(std::move(state)) {}
  bool aborted() const { return state_->aborted(); }
  bool sleep_for(std::chrono::steady_clock::duration d) { return state_->sleep_for(d); }
  bool sleep_until(std::chrono::steady_clock::time_point t) { return state_->sleep_until(t); }
  const std::shared_ptr<AbortState>& abort_state() const { return state_; }

 private:
  std::shared_ptr<AbortState> state_;
};

struct TaskDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// The handle of a spawned task. Dropping it neither waits for nor aborts the task. An empty
// (default) handle stands for no task: it is finished and never aborted.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<AbortState> state, std::shared_ptr<TaskDone> done)
      : state_(std::move(state)), done_(std::move(done)) {}

  // Asks the task to stop; it ends at its next wait. Does not wait for it.
  void abort() const;
  bool aborted() const;
  // True once the task body has returned.
  bool finished() const;
  // Waits until the task body has returned or the time-out passed; answers finished().
  bool wait_for(std::chrono::steady_clock::duration d) const;

 private:
  std::shared_ptr<AbortState> state_;
  std::shared_ptr<TaskDone> done_;
};

// Which workers run a task. Local tasks touch only this machine's state (files, the cache, the
// windows) and have workers of their own, so they never queue behind tasks that wait on the
// network.
enum class TaskLane { kShared, kLocal };

// A pool of worker threads for the command tasks, the live stream and the timers. Workers are
// added while every worker is busy (tasks may block on the network) and leave after idling. Each
// lane has its own workers: `max_workers` for the shared lane, `max_local_workers` for the local.
//
// A task may name a group (the command it runs). At most `max_per_group` tasks of one group run at
// once in a lane; later ones wait while tasks of other groups pass them. A group's first task
// always gets a worker, and its later ones together with those of every other group hold at most
// half of a lane's workers: so requests that hang, of one kind (a history page the service never
// answers) or of many, hold a share of the workers, never all of them, and a channel list, a
// sign-in or a timer still gets one.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_workers = 64, std::size_t max_local_workers = 16,
                       std::size_t max_per_group = 8);
  // Aborts what still runs and joins the workers. A body that ignores the abort (it blocks
  // outside its TaskContext waits and has no wake callback) keeps the destructor waiting until it
  // returns. Must not run on one of the runtime's own workers (that is fatal).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // An empty `group` is no group: such a task waits only for a free worker.
  TaskHandle spawn(std::function<void(TaskContext&)> body, TaskLane lane = TaskLane::kShared,
                   std::string group = {});
  // A one-shot timer: runs `body` after `delay` unless aborted first.
  TaskHandle spawn_after(std::chrono::steady_clock::duration delay,
                         std::function<void(TaskContext&)> body);

  // Aborts every task of both lanes that has not finished and waits up to `timeout` for the
  // workers to drain.
  // Answers true when everything finished. Queued tasks never run their body, and tasks spawned
  // afterwards come back aborted and finished without running.
  bool shutdown(std::chrono::steady_clock::duration timeout);

  // Waits until no task is queued or running in either lane, or the time-out passed.
  bool wait_idle(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs posted bodies one at a time, in the order they were posted, on one lane of a runtime: work
// whose effects must land in call order (rewriting one file) without holding the caller. A body
// still queued when the runtime shuts down never runs.
class SerialQueue {
 public:
  SerialQueue(TaskRuntime& runtime, TaskLane lane);
  void post(std::function<void(TaskContext&)> body);

 private:
  struct State;
  TaskRuntime& runtime_;
  TaskLane lane_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
