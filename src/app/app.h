#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "app/app_state.h"
#include "core/runtime/task_runtime.h"
#include "shell/shell.h"

namespace velmora {

// The application handle: the shell, the shared task runtime and the managed state. Every
// command body, window handler and timer reaches the application through it.
class App {
 public:
  App(Shell& shell, TaskRuntime& runtime)
      : shell_(shell), runtime_(runtime), settings_queue_(runtime, TaskLane::kLocal) {}

  Shell& shell() { return shell_; }
  TaskRuntime& runtime() { return runtime_; }
  // The commands that change settings.json run here, one at a time in call order, so the file
  // is written off the UI thread and never goes back to an older record.
  SerialQueue& settings_queue() { return settings_queue_; }

  // The registered state, or null before set-up registered it.
  AppState* state() { return state_ptr_.load(std::memory_order_acquire); }
  // Registers the one state; set-up does it once.
  void manage(std::unique_ptr<AppState> state);

  // How long the splash stays before the timer reveals the main window.
  std::chrono::steady_clock::duration splash_timeout = std::chrono::seconds(12);
  // How long the live stream waits after a connection ends before it connects again.
  std::chrono::steady_clock::duration stream_retry_delay = std::chrono::seconds(3);
  // How long a toast stays before its timer hides it.
  std::chrono::steady_clock::duration toast_timeout = std::chrono::milliseconds(4500);

 private:
  Shell& shell_;
  TaskRuntime& runtime_;
  SerialQueue settings_queue_;
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> state_ptr_{nullptr};
};

}  // namespace velmora
