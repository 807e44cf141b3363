#pragma once

// A signed-out application on a recording shell, in a private temporary home: the real set-up,
// the real dispatcher and real files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/app_config.h"
#include "app/dispatch/dispatcher.h"
#include "app/setup.h"
#include "core/settings/settings.h"
#include "shell/fake_shell.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/temp_dir.h"

namespace velmora::testing {

inline WindowConfig plain_window(std::string label, std::string url) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  return c;
}

// Holds a state lock on a thread of its own until release() (or destruction), so that an
// operation that needs it stops half-way.
template <class T>
class HeldLock {
 public:
  explicit HeldLock(Guarded<T>& guarded) {
    std::promise<void> held;
    thread_ = std::thread([&guarded, &held, this] {
      auto lock = guarded.lock();
      held.set_value();
      release_.get_future().wait();
    });
    held.get_future().wait();
  }
  ~HeldLock() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class AppTest : public ::testing::Test {
 protected:
  // Tasks refer to the application: end them before it goes.
  void TearDown() override { runtime.shutdown(std::chrono::seconds(10)); }

  // Runs set-up; call it after arranging files. Tests that need no arrangement call it in their
  // first line.
  void start() {
    for (const auto& config : declared_windows()) ASSERT_TRUE(shell.create_window(config));
    auto setup = setup_app(app);
    ASSERT_TRUE(setup) << setup.error();
    shell.clear_log();
  }

  // A page call whose answer is collected later.
  std::future<CommandResult> call_later(std::string name, std::string args = "{}",
                                        std::string window = "main") {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.window = std::move(window);
    c.respond = Responder([promise](CommandResult r) { promise->set_value(std::move(r)); });
    handle_page_call(app, std::move(c));
    return future;
  }

  // One page call, waited for.
  CommandResult call(std::string name, std::string args = "{}", std::string window = "main") {
    auto future = call_later(std::move(name), std::move(args), std::move(window));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  // The answer's JSON text, failing the test on an error answer.
  std::string ok(const std::string& name, std::string args = "{}") {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? r->text : std::string();
  }

  std::string err(const std::string& name, std::string args = "{}") {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->text : "");
    return r ? std::string() : r.error();
  }

  AppState& state() { return *app.state(); }

  // settings.json as set-up will find it.
  void write_settings(const Settings& settings) {
    auto saved = write_settings_file(home.settings_path(), settings);
    ASSERT_TRUE(saved) << saved.error();
  }

  // Makes every later save of settings.json fail, even for root: a folder stands in its way.
  void block_settings_file() {
    std::filesystem::remove(home.settings_path());
    std::filesystem::create_directories(home.settings_path() / "blocker");
  }

  TempHome home;
  FakeShell shell;
  TaskRuntime runtime;
  App app{shell, runtime};
};

}  // namespace velmora::testing
