// The commands that change settings.json do not hold the calling (UI) thread: the write runs in
// a task, each answer comes after its own write, and the writes land in call order. Before, the
// preference setters and set_server wrote and flushed the file inside the call, under the
// settings lock.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SettingsWritesTest : public AppTest {
 protected:
  // Dispatches without waiting; answers are kept in the order they come.
  void send(const std::string& name, const std::string& args) {
    CommandCall c;
    c.name = name;
    c.args = args;
    c.respond = Responder([this, name](CommandResult r) {
      std::lock_guard lock(mutex_);
      answers_.push_back({name, std::move(r)});
    });
    handle_page_call(app, std::move(c));
  }
  std::vector<std::pair<std::string, CommandResult>> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, CommandResult>> answers_;
};

// With the settings lock held elsewhere, every setter still returns to its caller at once and
// answers only once it could write.
TEST_F(SettingsWritesTest, SettersReturnAtOnceAndAnswerAfterTheirWrite) {
  app.splash_timeout = std::chrono::milliseconds(1);  // no timer left for wait_idle
  start();
  const std::pair<const char*, const char*> setters[] = {
      {"set_theme", R"({"theme":"gold"})"},
      {"set_channel_order", R"({"order":[3,1]})"},
      {"set_sound_choice", R"({"choice":"girl"})"},
      {"set_custom_color", R"({"color":"#00AA11"})"},
      {"set_bubble_enabled", R"({"enabled":false})"},
      {"set_server", R"({"server":"https://example.org/"})"},
  };
  {
    HeldLock held(state().settings);
    for (const auto& [name, args] : setters) {
      const auto t0 = Clock::now();
      send(name, args);
      EXPECT_LT(Clock::now() - t0, 50ms) << name;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(answers().empty());
  }
  ASSERT_TRUE(runtime.wait_idle(10s));
  const auto got = answers();
  ASSERT_EQ(got.size(), std::size(setters));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, setters[i].first);
    EXPECT_TRUE(got[i].second) << got[i].first;
  }
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.theme, "custom");
  EXPECT_EQ(saved.channel_order, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(saved.sound_choice, "girl");
  EXPECT_EQ(saved.custom_color, "#00aa11");
  EXPECT_EQ(saved.server_url, "https://example.org");
  EXPECT_EQ(saved, *state().settings.lock());
}

// Many quick changes of one setting: the file and memory end with the last call's value, and
// each answer shows the value of its own call.
TEST_F(SettingsWritesTest, WritesLandInCallOrder) {
  app.splash_timeout = std::chrono::milliseconds(1);  // no timer left for wait_idle
  start();
  const char* themes[] = {"gold", "ocean", "dark", "red"};
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    send("set_theme", std::string(R"({"theme":")") + themes[i % 4] + "\"}");
  }
  ASSERT_TRUE(runtime.wait_idle(20s));
  const auto got = answers();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(got[i].second);
    EXPECT_EQ(nlohmann::json::parse(got[i].second->text)["theme"], themes[i % 4]) << i;
  }
  EXPECT_EQ(load_settings(home.settings_path()).theme, themes[(kCalls - 1) % 4]);
  EXPECT_EQ(state().settings.lock()->theme, themes[(kCalls - 1) % 4]);
}

}  // namespace
}  // namespace velmora::testing
