#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "app/update/update_settings.h"
#include "core/runtime/task_runtime.h"
#include "shell/shell.h"

namespace velmora {

class UpdateService;

// The application handle: the shell, the shared task runtime and the managed state. Every
// command body, window handler and timer reaches the application through it.
class App {
 public:
  App(Shell& shell, TaskRuntime& runtime);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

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
  // Where the updater looks for releases and the key they must be signed with.
  UpdaterSettings updater_settings = default_updater_settings();

  // The updater the pages drive, made from `updater_settings` on first use unless one was set.
  UpdateService& updates();
  void set_updates(std::unique_ptr<UpdateService> service);

 private:
  Shell& shell_;
  TaskRuntime& runtime_;
  SerialQueue settings_queue_;
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> state_ptr_{nullptr};
  std::mutex updates_mutex_;
  std::unique_ptr<UpdateService> updates_;
};

}  // namespace velmora
