/*
 * Moves closures onto the thread that built the object. post appends to a mutex-guarded queue and,
 * when no drain is pending, adds one GLib idle source, whose callback takes the whole queue and
 * runs it. stop marks the object stopped, empties the queue and wakes the callers waiting in call.
 */
#include "desktop/ui_thread.h"

#include <glib.h>

#include <utility>

namespace velmora::desktop {

UiThread::UiThread() : ui_id_(std::this_thread::get_id()) {}

UiThread::~UiThread() {
  std::lock_guard lock(mutex_);
  if (scheduled_) g_source_remove(source_id_);
}

bool UiThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &UiThread::drain, this, nullptr);
  }
  return true;
}

void UiThread::run(std::function<void()> fn) {
  if (is_current()) {
    fn();
  } else {
    (void)post(std::move(fn));
  }
}

int UiThread::drain(void* self) {
  static_cast<UiThread*>(self)->run_queued();
  return G_SOURCE_REMOVE;
}

void UiThread::run_queued() {
  // Only what is queued now: work posted meanwhile schedules the next round, so a busy worker
  // cannot starve the rest of the loop.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    scheduled_ = false;
    source_id_ = 0;
  }
  for (auto& fn : batch) {
    {
      std::lock_guard lock(mutex_);
      // Checked before each closure, so once an earlier closure in the batch has called stop, the
      // rest of the batch does not run.
      if (stopped_) return;
    }
    fn();
  }
}

void UiThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    answered_.notify_all();
  }
}

}  // namespace velmora::desktop
