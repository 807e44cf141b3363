#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::desktop {

// The answer a waiting caller gets once the event loop has ended.
inline constexpr const char* kLoopEndedText = "the event loop has ended";

// Carries work to the thread that runs the GTK main loop. Work posted from other threads runs
// there in the order it was posted; work asked for on that thread runs at once.
//
// Posting goes through an idle source rather than g_main_context_invoke: before gtk_main runs
// (during set-up) nobody owns the default context, and invoke would then run the work on the
// calling worker thread.
class UiThread {
 public:
  // The constructing thread is the UI thread.
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool is_current() const { return std::this_thread::get_id() == ui_id_; }

  // Queues `fn` behind everything queued before it, even on the UI thread. False once stopped.
  bool post(std::function<void()> fn);

  // Runs `fn` now on the UI thread, or queues it from any other thread.
  void run(std::function<void()> fn);

  // Runs `fn` on the UI thread and waits for its answer (at once when already there).
  template <class T>
  std::expected<T, std::string> call(std::function<std::expected<T, std::string>()> fn);

  // The loop has ended: queued work is dropped, waiting callers get kLoopEndedText, and later
  // posts are refused. Runs on the UI thread.
  void stop();

 private:
  static int drain(void* self);
  void run_queued();

  const std::thread::id ui_id_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  unsigned source_id_ = 0;  // the idle source that drains the queue, while scheduled
  bool stopped_ = false;
};

template <class T>
std::expected<T, std::string> UiThread::call(std::function<std::expected<T, std::string>()> fn) {
  if (is_current()) return fn();
  struct Slot {
    std::optional<std::expected<T, std::string>> answer;
  };
  auto slot = std::make_shared<Slot>();
  const bool queued = post([this, slot, fn = std::move(fn)] {
    auto answer = fn();
    std::lock_guard lock(mutex_);
    slot->answer = std::move(answer);
    answered_.notify_all();
  });
  if (!queued) return std::unexpected(std::string(kLoopEndedText));
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return slot->answer.has_value() || stopped_; });
  if (!slot->answer) return std::unexpected(std::string(kLoopEndedText));
  return std::move(*slot->answer);
}

}  // namespace velmora::desktop
