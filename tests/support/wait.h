#pragma once

// Waiting for other threads in tests: polling for a condition, and a gate to hold a thread at.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora::testing {

// Polls `done` every `step` until it answers true (true) or `timeout` has passed (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(5));

// Closed until open(); wait() holds its caller until then, or answers false after `timeout`.
class Gate {
 public:
  void open();
  bool wait(std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velmora::testing
