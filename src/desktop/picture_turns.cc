/*
 * Two limiters shared by picture fetches. DrawingTurns hands out at most `slots_` drawing turns.
 * Among waiters it picks the host with the fewest running drawings, and on a tie the host whose
 * last turn is oldest. acquire blocks until a turn is granted or the abort is seen, and each
 * granted acquire is matched by a release for the same host. FlightBytes bounds the bytes fetches
 * hold together. Each Share takes bytes and waits while they do not fit, unless it is the oldest
 * holder or nobody holds anything. give_back returns all of a share's bytes at once.
 */
#include "desktop/picture_turns.h"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "core/runtime/task_runtime.h"

namespace velmora::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are short so that an abort is seen soon.
constexpr auto kAbortLook = std::chrono::milliseconds(100);

// Once the flights together held this much and all of it came back, the allocator is asked to
// give its free memory back to the system: large files leave holes the allocator keeps.
constexpr std::size_t kTrimAfter = std::size_t{8} << 20;

// A null abort never aborts.
bool aborted(const AbortState* abort) { return abort != nullptr && abort->aborted(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// DrawingTurns

DrawingTurns::DrawingTurns(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

// Runs with mutex_ held and keeps granting until the slots are full or no waiter is left
// ungranted. Example: with 2 slots and 1 running for host A, a waiter of host B (0 running) goes
// before A's next waiter.
void DrawingTurns::grant() {
  while (running_ < slots_) {
    auto best = waiters_.end();
    const HostState* best_host = nullptr;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->granted) continue;
      const HostState& host = hosts_.at(it->host);
      if (best_host == nullptr || host.running < best_host->running ||
          (host.running == best_host->running && host.last_turn < best_host->last_turn)) {
        best = it;
        best_host = &host;
      }
    }
    if (best == waiters_.end()) return;
    HostState& host = hosts_.at(best->host);
    // The waiter erases its own entry when it wakes; notify_all wakes every waiter, and each one
    // checks its own flag.
    best->granted = true;
    --host.waiting;
    ++host.running;
    host.last_turn = ++turns_;
    ++running_;
    granted_.notify_all();
  }
}

// Idle hosts are dropped from the map, so their last_turn no longer counts.
void DrawingTurns::forget_if_idle(const std::string& host) {
  if (const auto it = hosts_.find(host);
      it != hosts_.end() && it->second.running == 0 && it->second.waiting == 0) {
    hosts_.erase(it);
  }
}

bool DrawingTurns::acquire(const std::string& host, const AbortState* abort) {
  std::unique_lock lock(mutex_);
  const auto self = waiters_.insert(waiters_.end(), Waiter{host});
  ++hosts_[host].waiting;
  grant();
  // Wakes at least every kAbortLook to look at the abort even when nothing is granted.
  while (!self->granted) {
    if (aborted(abort)) {
      waiters_.erase(self);
      --hosts_.at(host).waiting;
      forget_if_idle(host);
      return false;
    }
    granted_.wait_for(lock, kAbortLook);
  }
  waiters_.erase(self);
  return true;
}

void DrawingTurns::release(const std::string& host) {
  std::lock_guard lock(mutex_);
  // A release for a host with no running drawing changes nothing, so the counts cannot go below
  // zero.
  if (const auto it = hosts_.find(host); it != hosts_.end() && it->second.running > 0) {
    --it->second.running;
    --running_;
    forget_if_idle(host);
  }
  grant();
}

std::size_t DrawingTurns::waiting() const {
  std::lock_guard lock(mutex_);
  // Granted entries stay in waiters_ until their waiter wakes and erases them, so they are skipped
  // here.
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                [](const Waiter& w) { return !w.granted; }));
}

// ---------------------------------------------------------------------------------------------
// FlightBytes

FlightBytes::FlightBytes(std::size_t limit) : limit_(limit) {}

bool FlightBytes::Share::take(std::size_t more, const AbortState* abort,
                              Clock::time_point deadline) {
  FlightBytes& all = bytes_;
  std::unique_lock lock(all.mutex_);
  for (;;) {
    // since_ is 0 while the share holds nothing. The ids in holders_ follow the order in which
    // shares first took bytes, so the front is the oldest holder.
    const bool oldest = since_ != 0 && !all.holders_.empty() && all.holders_.front() == since_;
    // held_ can pass limit_ when the oldest holder goes over it, so held_ <= limit_ is checked
    // first to keep the subtraction from wrapping. Example: limit 48 MB, 40 MB held, 10 MB asked:
    // it does not fit.
    const bool fits = all.held_ <= all.limit_ && more <= all.limit_ - all.held_;
    // With nobody holding anything, the first flight goes whatever it asks.
    if (fits || oldest || all.holders_.empty()) break;
    if (aborted(abort) || Clock::now() >= deadline) return false;
    // Wakes by the deadline, or after kAbortLook to look at the abort again.
    all.freed_.wait_until(lock, std::min(deadline, Clock::now() + kAbortLook));
  }
  // A share joins holders_ at its first take of more than zero bytes.
  if (since_ == 0 && more > 0) {
    since_ = all.next_since_++;
    all.holders_.push_back(since_);
  }
  held_ += more;
  all.held_ += more;
  all.peak_ = std::max(all.peak_, all.held_);
  all.peak_since_trim_ = std::max(all.peak_since_trim_, all.held_);
  return true;
}

void FlightBytes::Share::give_back() {
  FlightBytes& all = bytes_;
  bool trim = false;
  {
    std::lock_guard lock(all.mutex_);
    // A share that never took bytes has nothing to give back.
    if (since_ == 0) return;
    all.held_ -= held_;
    held_ = 0;
    all.holders_.remove(since_);
    since_ = 0;
    // Example: the total reached 10 MB since the last trim and now all of it is back, so memory is
    // trimmed once and the peak count restarts.
    if (all.held_ == 0 && all.peak_since_trim_ >= kTrimAfter) {
      all.peak_since_trim_ = 0;
      trim = true;
    }
  }
  all.freed_.notify_all();
  // Called after the lock is released, so other shares are not held up while it runs.
  if (trim) malloc_trim(0);
}

std::size_t FlightBytes::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t FlightBytes::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace velmora::desktop
