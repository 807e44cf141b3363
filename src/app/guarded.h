#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "app/fatal.h"

namespace velmora {

namespace detail {
// How many application-state locks this thread holds; never more than one.
inline thread_local int held_state_locks = 0;
}  // namespace detail

// A value behind its own plain mutex. A holder that leaves by an exception poisons it, and
// taking a poisoned lock is fatal. Holding two of these at once on one thread is fatal too:
// every user takes one, releases it, and only then takes the next.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), exceptions_(std::uncaught_exceptions()) {
      if (detail::held_state_locks > 0) fatal("two application-state locks held at once");
      g_->mutex_.lock();
      if (g_->poisoned_) {
        g_->mutex_.unlock();
        fatal("application-state lock poisoned by an earlier fault");
      }
      ++detail::held_state_locks;
    }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
      --detail::held_state_locks;
      g_->mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

  // A copy taken under the lock.
  T copy() {
    Lock l(*this);
    return *l;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velmora
