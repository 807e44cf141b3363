/*
 * Gives tests two ways to wait on another thread. eventually polls a predicate against a deadline,
 * and Gate is a one-way flag guarded by a mutex and announced through a condition variable.
 */
#include "support/wait.h"

#include <thread>

namespace velmora::testing {

bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline, so it runs at least once, even with a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Notifying after the lock is released lets woken waiters take the lock at once.
  cv_.notify_all();
}

bool Gate::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // With the predicate form, wait returns true at once if open() already ran and rides out
  // spurious wakeups. It answers the flag's final value.
  return cv_.wait_for(lock, timeout, [this] { return open_; });
}

bool Gate::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace velmora::testing
