#include "core/runtime/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Threading notes.
//
// Lock order: a pool lock is never held while an AbortState lock is taken or an abort runs, and
// an AbortState runs its wake callbacks without its lock, so the two never nest.
//
// Workers are joined, never detached: every worker touches the pool until it returns. The
// destructor aborts every task and then joins all workers; a body that ignores the abort (it
// blocks without a wait of its TaskContext and without a wake callback) keeps the destructor
// waiting until it returns. The runtime must not be destroyed from one of its own tasks.

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// Workers that found no task for this long leave the pool.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// What the destructor grants the aborted tasks before it says that it keeps waiting.
constexpr auto kDestroyTimeout = std::chrono::seconds(10);

// now + d without overflow, so that "wait for ever" can be written as duration::max().
Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// One write per line, so that lines of concurrent tasks do not interleave.
void log_line(std::string_view text) {
  std::string line = "[task] ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void mark_done(TaskDone& done) {
  {
    std::lock_guard lock(done.mutex);
    done.done = true;
  }
  done.cv.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AbortState

void AbortState::abort() {
  std::unique_lock lock(mutex_);
  if (aborted_) return;
  aborted_ = true;
  cv_.notify_all();
  // One callback at a time, taken off the list just before it runs: a `remove_wake` of a later
  // one still prevents it, and a `remove_wake` of the running one waits for it.
  waking_thread_ = std::this_thread::get_id();
  while (!wakes_.empty()) {
    auto [id, wake] = std::move(wakes_.front());
    wakes_.erase(wakes_.begin());
    running_wake_ = id;
    lock.unlock();
    try {
      wake();
    } catch (const std::exception& e) {
      log_line(e.what());
    } catch (...) {
      log_line("unknown exception in a wake callback");
    }
    wake = nullptr;
    lock.lock();
    running_wake_ = 0;
    cv_.notify_all();
  }
  waking_thread_ = std::thread::id();
}

bool AbortState::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool AbortState::sleep_for(Clock::duration d) { return sleep_until(deadline_after(d)); }

bool AbortState::sleep_until(Clock::time_point t) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, t, [this] { return aborted_; });
  return !aborted_;
}

std::size_t AbortState::add_wake(std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  const std::size_t id = next_wake_++;
  if (!aborted_) {
    wakes_.emplace_back(id, std::move(wake));
    return id;
  }
  lock.unlock();
  wake();
  return id;
}

void AbortState::remove_wake(std::size_t id) {
  std::unique_lock lock(mutex_);
  const auto it = std::find_if(wakes_.begin(), wakes_.end(),
                               [id](const auto& entry) { return entry.first == id; });
  if (it != wakes_.end()) {
    wakes_.erase(it);
    return;
  }
  // A callback that removes itself runs on the aborting thread and must not wait for itself.
  cv_.wait(lock, [&] {
    return id == 0 || running_wake_ != id || waking_thread_ == std::this_thread::get_id();
  });
}

// ---------------------------------------------------------------------------------------------
// TaskHandle

void TaskHandle::abort() const {
  if (state_) state_->abort();
}

bool TaskHandle::aborted() const { return state_ && state_->aborted(); }

// An empty handle stands for no task, so there is nothing left to finish.
bool TaskHandle::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->done;
}

bool TaskHandle::wait_for(Clock::duration d) const {
  if (!done_) return true;
  std::unique_lock lock(done_->mutex);
  return done_->cv.wait_until(lock, deadline_after(d), [this] { return done_->done; });
}

// ---------------------------------------------------------------------------------------------
// TaskRuntime

namespace {

struct Job {
  std::shared_ptr<AbortState> state;
  std::shared_ptr<TaskDone> done;
  std::function<void(TaskContext&)> body;
  std::optional<Clock::time_point> start_at;  // timers: when the body is due
  std::string group;                          // empty: none
  std::size_t wake_id = 0;                    // takes the job out of the queue on abort
  bool queued = false;                        // guarded by Pool::mutex
};

class Pool;
thread_local const Pool* t_current_pool = nullptr;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t max_workers, std::size_t max_per_group)
      : max_workers_(std::max<std::size_t>(max_workers, 1)),
        max_per_group_(std::max<std::size_t>(max_per_group, 1)),
        max_later_(std::max<std::size_t>(max_workers_ / 2, 1)) {}

  TaskHandle submit(std::function<void(TaskContext&)> body,
                    std::optional<Clock::time_point> start_at, std::string group = {}) {
    auto job = std::make_shared<Job>();
    job->state = std::make_shared<AbortState>();
    job->done = std::make_shared<TaskDone>();
    job->body = std::move(body);
    job->start_at = start_at;
    job->group = std::move(group);
    TaskHandle handle(job->state, job->done);

    // An abort while the job waits for a worker ends it at once, even when every worker is busy.
    job->wake_id =
        job->state->add_wake([weak_pool = weak_from_this(), weak_job = std::weak_ptr<Job>(job)] {
          const auto pool = weak_pool.lock();
          const auto queued_job = weak_job.lock();
          if (pool && queued_job) pool->cancel_queued(*queued_job);
        });

    std::list<std::thread> exited;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) {
        lock.unlock();
        job->state->abort();
        job->body = nullptr;
        mark_done(*job->done);
        return handle;
      }
      job->queued = true;
      queue_.push_back(job);
      try {
        supply_workers();
      } catch (...) {
        // Without any worker the job would wait for ever; with one it only waits its turn.
        if (workers_ == 0) {
          queue_.pop_back();
          job->queued = false;
          throw;
        }
      }
      exited.splice(exited.end(), exited_);
    }
    join_all(exited);
    return handle;
  }

  bool shutdown(Clock::duration timeout) {
    const auto deadline = deadline_after(timeout);
    std::deque<std::shared_ptr<Job>> queued;
    std::vector<std::shared_ptr<AbortState>> running;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queued.swap(queue_);
      for (auto& job : queued) job->queued = false;
      running.assign(running_states_.begin(), running_states_.end());
    }
    work_cv_.notify_all();
    idle_cv_.notify_all();
    for (auto& job : queued) {
      job->state->abort();
      job->body = nullptr;
      mark_done(*job->done);
    }
    for (auto& state : running) state->abort();

    std::list<std::thread> exited;
    bool all_finished = false;
    {
      std::unique_lock lock(mutex_);
      idle_cv_.wait_until(lock, deadline, [this] { return workers_ == 0; });
      all_finished = running_ == 0 && queue_.empty();
      exited.splice(exited.end(), exited_);
    }
    join_all(exited);
    return all_finished;
  }

  bool wait_idle(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_until(lock, deadline_after(timeout),
                               [this] { return queue_.empty() && running_ == 0; });
  }

  // Waits for every worker to return; used by the destructor after `shutdown`.
  void join_workers() {
    std::list<std::thread> exited;
    {
      std::unique_lock lock(mutex_);
      idle_cv_.wait(lock, [this] { return workers_ == 0; });
      exited.splice(exited.end(), exited_);
    }
    join_all(exited);
  }

  bool on_own_worker() const { return t_current_pool == this; }

  // Whether `shutdown` from the destructor should say that it keeps waiting.
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  // Called with mutex_ held. The new thread first takes mutex_, so its list entry is in place
  // before it can look at it.
  void start_worker() {
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { worker_loop(self); });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
    ++workers_;
  }

  void worker_loop(std::list<std::thread>::iterator self) {
    t_current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (const auto next = first_startable(); next != queue_.end()) {
        auto job = std::move(*next);
        queue_.erase(next);
        job->queued = false;
        ++running_;
        if (job->group.empty()) {
          ++running_ungrouped_;
        } else if (running_by_group_[job->group]++ > 0) {
          ++running_later_;
        }
        const auto entry = running_states_.insert(running_states_.end(), job->state);
        const std::string group = job->group;
        lock.unlock();
        run(*job);
        job.reset();
        lock.lock();
        running_states_.erase(entry);
        --running_;
        if (group.empty()) {
          --running_ungrouped_;
        } else {
          if (const auto it = running_by_group_.find(group); it != running_by_group_.end()) {
            if (it->second > 1) --running_later_;
            if (--it->second == 0) running_by_group_.erase(it);
          }
        }
        // Jobs waiting for their group's turn or for a shared worker may go now; this worker
        // takes the first that may start, which need not be one of them.
        if (!queue_.empty()) {
          try {
            supply_workers();
          } catch (...) {
            // This worker still takes what may start; the rest waits its turn.
          }
        }
        if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool has_work = work_cv_.wait_for(lock, kIdleTimeout, [this] {
        return first_startable() != queue_.end() || stopping_;
      });
      --idle_;
      if (!has_work) break;
    }
    --workers_;
    // Whoever takes mutex_ next (a spawn, shutdown or the destructor) joins this thread.
    exited_.splice(exited_.end(), threads_, self);
    idle_cv_.notify_all();
  }

  // Called with mutex_ held: how many tasks of the job's group run now.
  std::size_t running_in_group(const Job& job) const {
    const auto it = running_by_group_.find(job.group);
    return it == running_by_group_.end() ? 0 : it->second;
  }

  // Called with mutex_ held: whether a worker may take the job now. A group's first task always
  // may: whatever hangs, each command gets a worker (one per command at most, beside the
  // bound). Its later tasks, up to max_per_group_, share max_workers_ with the tasks of no group
  // (timers, the stream) and may hold at most half of them, so the hung requests of many
  // commands together never take every worker from the rest.
  bool may_start(const Job& job) const {
    const std::size_t shared = running_ungrouped_ + running_later_;
    if (job.group.empty()) return shared < max_workers_;
    const std::size_t in_group = running_in_group(job);
    if (in_group == 0) return true;
    return in_group < max_per_group_ && running_later_ < max_later_ && shared < max_workers_;
  }

  // Called with mutex_ held: how many queued jobs workers could take now, one after another in
  // queue order, each counted as running once taken. Each group's first job counts, however many
  // groups wait, so no group waits for a worker behind another group's first task; the rest is
  // bounded by the shared workers.
  std::size_t startable_now() const {
    std::size_t shared = running_ungrouped_ + running_later_;
    std::size_t later = running_later_;
    std::size_t count = 0;
    std::unordered_map<std::string_view, std::size_t> taken;  // by group: jobs counted here
    for (const auto& job : queue_) {
      if (job->group.empty()) {
        if (shared < max_workers_) {
          ++shared;
          ++count;
        }
        continue;
      }
      std::size_t& extra = taken[job->group];
      const std::size_t in_group = running_in_group(*job) + extra;
      if (in_group == 0) {
        ++extra;
        ++count;
      } else if (in_group < max_per_group_ && later < max_later_ && shared < max_workers_) {
        ++extra;
        ++later;
        ++shared;
        ++count;
      }
    }
    return count;
  }

  // Called with mutex_ held: a worker for every job that may start now. Idle workers are woken
  // first, and workers are added for the rest; a worker that is starting, or was woken and has
  // not taken its job yet, counts as free. So the workers number at most max_workers_ plus one
  // for each group with a task running or queued.
  void supply_workers() {
    const std::size_t wanted = startable_now();
    for (std::size_t i = 0; i < std::min(wanted, idle_); ++i) work_cv_.notify_one();
    while (workers_ - running_ < wanted) start_worker();
  }

  std::deque<std::shared_ptr<Job>>::iterator first_startable() {
    return std::find_if(queue_.begin(), queue_.end(),
                        [this](const auto& job) { return may_start(*job); });
  }

  static void run(Job& job) {
    job.state->remove_wake(job.wake_id);
    if (!job.state->aborted()) {
      TaskContext context(job.state);
      try {
        if (!job.start_at || context.sleep_until(*job.start_at)) job.body(context);
      } catch (const std::exception& e) {
        log_line(e.what());
      } catch (...) {
        log_line("unknown exception");
      }
    }
    // What the body captured is released before the handle reports the task finished.
    job.body = nullptr;
    mark_done(*job.done);
  }

  void cancel_queued(Job& job) {
    {
      std::lock_guard lock(mutex_);
      if (!job.queued) return;
      job.queued = false;
      const auto it = std::find_if(queue_.begin(), queue_.end(),
                                   [&job](const auto& queued) { return queued.get() == &job; });
      if (it != queue_.end()) queue_.erase(it);
      if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
    job.body = nullptr;
    mark_done(*job.done);
  }

  static void join_all(std::list<std::thread>& threads) {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  const std::size_t max_workers_;
  const std::size_t max_per_group_;
  const std::size_t max_later_;  // tasks past their group's first, in all groups together
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // a job was queued, or the pool stops
  std::condition_variable idle_cv_;  // a task ended, or a worker left
  std::deque<std::shared_ptr<Job>> queue_;
  std::list<std::shared_ptr<AbortState>> running_states_;
  std::unordered_map<std::string, std::size_t> running_by_group_;
  std::list<std::thread> threads_;  // workers in their loop
  std::list<std::thread> exited_;   // workers that left their loop and wait to be joined
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t running_ungrouped_ = 0;
  std::size_t running_later_ = 0;  // sum over groups of (running - 1)
  bool stopping_ = false;
};

}  // namespace

struct TaskRuntime::Impl {
  std::shared_ptr<Pool> pool;        // TaskLane::kShared
  std::shared_ptr<Pool> local_pool;  // TaskLane::kLocal

  Pool& lane(TaskLane l) { return l == TaskLane::kLocal ? *local_pool : *pool; }
};

TaskRuntime::TaskRuntime(std::size_t max_workers, std::size_t max_local_workers,
                         std::size_t max_per_group)
    : impl_(std::make_unique<Impl>(Impl{
          std::make_shared<Pool>(max_workers, max_per_group),
          std::make_shared<Pool>(max_local_workers, max_per_group)})) {}

TaskRuntime::~TaskRuntime() {
  // A worker cannot join itself, and detaching it would leave it running on freed memory.
  if (impl_->pool->on_own_worker() || impl_->local_pool->on_own_worker()) {
    log_line("the task runtime was destroyed by one of its own tasks");
    std::terminate();
  }
  if (!shutdown(kDestroyTimeout)) {
    log_line(std::to_string(impl_->pool->running() + impl_->local_pool->running()) +
             " task(s) ignore the abort; waiting for them to return");
  }
  impl_->pool->join_workers();
  impl_->local_pool->join_workers();
}

TaskHandle TaskRuntime::spawn(std::function<void(TaskContext&)> body, TaskLane lane,
                              std::string group) {
  return impl_->lane(lane).submit(std::move(body), std::nullopt, std::move(group));
}

TaskHandle TaskRuntime::spawn_after(Clock::duration delay, std::function<void(TaskContext&)> body) {
  // The delay counts from now, not from when a worker gets to the timer.
  return impl_->pool->submit(std::move(body), deadline_after(delay));
}

bool TaskRuntime::shutdown(Clock::duration timeout) {
  const auto deadline = deadline_after(timeout);
  // One deadline for both lanes; a task that spawns into a lane already stopped gets an aborted
  // handle, as after any shutdown.
  const bool shared_done = impl_->pool->shutdown(timeout);
  const bool local_done = impl_->local_pool->shutdown(deadline - Clock::now());
  return shared_done && local_done;
}

bool TaskRuntime::wait_idle(Clock::duration timeout) {
  const auto deadline = deadline_after(timeout);
  return impl_->pool->wait_idle(timeout) && impl_->local_pool->wait_idle(deadline - Clock::now());
}

// ---------------------------------------------------------------------------------------------
// SerialQueue

struct SerialQueue::State {
  std::mutex mutex;
  std::deque<std::function<void(TaskContext&)>> bodies;
  bool draining = false;  // a task runs the queue
};

SerialQueue::SerialQueue(TaskRuntime& runtime, TaskLane lane)
    : runtime_(runtime), lane_(lane), state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void(TaskContext&)> body) {
  {
    std::lock_guard lock(state_->mutex);
    state_->bodies.push_back(std::move(body));
    if (state_->draining) return;
    state_->draining = true;
  }
  // One task at a time takes the bodies in order; it ends when the queue is empty.
  auto drain = [state = state_](TaskContext& task) {
    for (;;) {
      std::function<void(TaskContext&)> next;
      {
        std::lock_guard lock(state->mutex);
        if (state->bodies.empty() || task.aborted()) {
          state->bodies.clear();
          state->draining = false;
          return;
        }
        next = std::move(state->bodies.front());
        state->bodies.pop_front();
      }
      try {
        next(task);
      } catch (const std::exception& e) {
        log_line(e.what());
      } catch (...) {
        log_line("unknown exception");
      }
    }
  };
  try {
    runtime_.spawn(std::move(drain), lane_);
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->draining = false;
    throw;
  }
}

}  // namespace velmora
