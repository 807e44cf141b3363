/*
 * Drives the preference commands through the app fixture and checks both the JSON each command
 * answers and what load_settings reads back from the settings file. The prefs helper builds the
 * exact expected answer, so key order and spacing must match byte for byte. The tests cover
 * defaults, normalising setters, a settings file that cannot be written, the bubble switch and its
 * window, the bubble's placement arithmetic, a missing primary monitor, and setters racing on
 * several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/presence/bubble.h"
#include "app_fixture.h"
#include "core/settings/settings.h"

namespace velmora::testing {
namespace {

class PreferenceCommandsTest : public AppTest {};

// The order argument is spliced in unquoted because it is already a JSON array, while theme, sound
// and colour are quoted; bubble becomes a bare JSON boolean.
std::string prefs(const char* theme, const char* sound, const char* order, const char* color,
                  bool bubble) {
  return std::string(R"({"theme":")") + theme + R"(","sound_choice":")" + sound +
         R"(","channel_order":)" + order + R"(,"custom_color":")" + color +
         R"(","bubble_enabled":)" + (bubble ? "true" : "false") + "}";
}

TEST_F(PreferenceCommandsTest, DefaultsShowNormalisedWithoutWriting) {
  start();
  // The defaults come back already normalised, and reading them must not create the settings file.
  EXPECT_EQ(ok("get_preferences"), prefs("red", "system", "[]", "#c8102e", false));
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
}

TEST_F(PreferenceCommandsTest, SettersStoreNormalisedValues) {
  start();
  struct Case {
    const char* cmd;
    const char* args;
    const char* theme;
    const char* sound;
    const char* order;
    const char* color;
  };
  // Each row starts from the state the previous row left.
  const Case cases[] = {
      {"set_theme", R"({"theme":"blue"})", "red", "system", "[]", "#c8102e"},
      {"set_theme", R"({"theme":"Dark"})", "red", "system", "[]", "#c8102e"},
      {"set_theme", R"({"theme":"ocean"})", "ocean", "system", "[]", "#c8102e"},
      {"set_sound_choice", R"({"choice":""})", "ocean", "system", "[]", "#c8102e"},
      {"set_sound_choice", R"({"choice":"girl"})", "ocean", "girl", "[]", "#c8102e"},
      {"set_custom_color", R"({"color":"  #A1B2C3 "})", "custom", "girl", "[]", "#a1b2c3"},
      {"set_theme", R"({"theme":"gold"})", "gold", "girl", "[]", "#a1b2c3"},
      {"set_theme", R"({"theme":"custom"})", "custom", "girl", "[]", "#a1b2c3"},
      {"set_theme", R"({"theme":"dark"})", "dark", "girl", "[]", "#a1b2c3"},
      {"set_custom_color", R"({"color":"red"})", "custom", "girl", "[]", "#c8102e"},
      {"set_channel_order", R"({"order":[3,1,3,2,1]})", "custom", "girl", "[3,1,2]", "#c8102e"},
      {"set_channel_order", R"({"order":[-4,0]})", "custom", "girl", "[-4,0]", "#c8102e"},
      {"set_channel_order", R"({"order":[]})", "custom", "girl", "[]", "#c8102e"},
  };
  // 'blue' and 'Dark' are refused and leave red, so theme names match exactly. An empty sound
  // choice is ignored. A custom colour is trimmed, lowercased and switches the theme to custom. An
  // unparsable colour such as 'red' falls back to #c8102e but keeps the custom theme. Channel
  // order drops later duplicates, so [3,1,3,2,1] becomes [3,1,2], and it keeps zero and negative
  // ids.
  for (const auto& c : cases) {
    EXPECT_EQ(ok(c.cmd, c.args), prefs(c.theme, c.sound, c.order, c.color, false))
        << c.cmd << " " << c.args;
    // Each setter has saved the file before it answers, so a read straight afterwards sees the
    // same theme and colour.
    const Settings saved = load_settings(home.settings_path());
    EXPECT_EQ(saved.theme, c.theme) << c.cmd << " " << c.args;
    EXPECT_EQ(saved.custom_color, c.color);
  }
}

TEST_F(PreferenceCommandsTest, FailedWriteAnswersTheErrorAndKeepsTheValue) {
  start();
  // Later writes to the settings file now fail. The error carries the OS message, yet
  // get_preferences already shows dark, so memory is updated even though the save failed.
  block_settings_file();
  EXPECT_NE(err("set_theme", R"({"theme":"dark"})").find("os error"), std::string::npos);
  EXPECT_NE(ok("get_preferences").find("\"theme\":\"dark\""), std::string::npos);
  // The bubble setting changes in memory, but no window is shown or hidden.
  EXPECT_FALSE(err("set_bubble_enabled", R"({"enabled":true})").empty());
  // The flag is set in memory, but the window step is skipped once the write has failed.
  EXPECT_FALSE(shell.has_window("bubble"));
  EXPECT_NE(ok("get_preferences").find("\"bubble_enabled\":true"), std::string::npos);
}

TEST_F(PreferenceCommandsTest, BubbleSwitchShowsAndHidesTheWindows) {
  start();
  ASSERT_TRUE(call("set_bubble_enabled", R"({"enabled":true})"));
  auto bubble = shell.window("bubble");
  ASSERT_TRUE(bubble);
  EXPECT_TRUE(bubble->visible);
  // At scale 1.0 the bubble sits 100 physical pixels in from the right and bottom edges, which
  // matches the first BubblePlacement case for a 1920 by 1040 work area.
  EXPECT_EQ(bubble->x, 1920 - 100);
  EXPECT_EQ(bubble->y, 1040 - 100);
  EXPECT_FALSE(bubble->config.decorations);
  EXPECT_TRUE(bubble->config.always_on_top);
  EXPECT_TRUE(bubble->config.skip_taskbar);
  EXPECT_FALSE(bubble->config.focus);
  EXPECT_EQ(bubble->config.url, "bubble.html");

  // A toast window is made by hand so that switching the bubble off can be seen to hide it as
  // well.
  ASSERT_TRUE(shell.create_window(plain_window("bubble-toast", "toast.html")));
  ASSERT_TRUE(call("set_bubble_enabled", R"({"enabled":false})"));
  EXPECT_FALSE(shell.window("bubble")->visible);
  EXPECT_FALSE(shell.window("bubble-toast")->visible);

  // A dragged bubble stays where it was put when it is shown again.
  ASSERT_TRUE(shell.set_position("bubble", 10, 20));
  ASSERT_TRUE(call("set_bubble_enabled", R"({"enabled":true})"));
  EXPECT_EQ(shell.window("bubble")->x, 10);
  EXPECT_TRUE(shell.window("bubble")->visible);
  EXPECT_TRUE(load_settings(home.settings_path()).bubble_enabled);
}

TEST_F(PreferenceCommandsTest, BubbleCloseRequestOnlyHidesIt) {
  start();
  ASSERT_TRUE(call("set_bubble_enabled", R"({"enabled":true})"));
  ASSERT_TRUE(shell.simulate_close_request("bubble"));
  ASSERT_TRUE(shell.has_window("bubble"));
  EXPECT_FALSE(shell.window("bubble")->visible);
}

// The offset from the work area's right and bottom edges, origin included, is the scaled size plus
// margin, truncated: 100 at 1.0, 150 at 1.5 and 200 at 2.0. At 1.125 it is 85 plus 27, so x = 1920
// - 112 = 1808. A NaN scale gives no offset, which leaves the corner at 800, 600.
TEST(BubblePlacementTest, TruncatesScaledSizes) {
  struct Case {
    PhysicalRect work;
    double scale;
    std::int32_t x;
    std::int32_t y;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1.0, 1820, 940},
      {{0, 0, 1920, 1040}, 1.125, 1920 - 85 - 27, 1040 - 85 - 27},
      {{0, 0, 2560, 1400}, 2.0, 2560 - 200, 1400 - 200},
      {{100, 50, 800, 600}, 1.5, 100 + 800 - 150, 50 + 600 - 150},
      {{0, 0, 800, 600}, std::nan(""), 800, 600},
  };
  for (const auto& c : cases) {
    const BubblePlacement at = bubble_placement(c.work, c.scale);
    EXPECT_EQ(at.x, c.x) << c.scale;
    EXPECT_EQ(at.y, c.y) << c.scale;
  }
}

TEST_F(PreferenceCommandsTest, NoPrimaryMonitorStillShowsTheBubble) {
  start();
  // With no primary monitor there is no work area to place against, yet the bubble must still be
  // shown.
  shell.set_primary_monitor(std::optional<MonitorInfo>());
  ASSERT_TRUE(call("set_bubble_enabled", R"({"enabled":true})"));
  EXPECT_TRUE(shell.window("bubble")->visible);
}

TEST_F(PreferenceCommandsTest, ConcurrentSettersKeepFileAndMemoryInStep) {
  start();
  std::vector<std::thread> threads;
  // Eight threads set values 25 times each: odd threads set channel orders and even threads set
  // the sound choice. Whichever order lands last must be the same on disk and in memory, which
  // fails if one setter's save can overwrite a later setter's.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string order = "[" + std::to_string(t) + "," + std::to_string(i) + "]";
        (void)call(t % 2 ? "set_channel_order" : "set_sound_choice",
                   t % 2 ? R"({"order":)" + order + "}" : R"({"choice":"boy"})");
      }
    });
  }
  for (auto& th : threads) th.join();
  const Settings on_disk = load_settings(home.settings_path());
  const Settings in_memory = state().settings.copy();
  EXPECT_EQ(on_disk.channel_order, in_memory.channel_order);
  // Only even threads set the sound and they all set boy, so any channel-order save that dropped
  // it would show here.
  EXPECT_EQ(on_disk.sound_choice, "boy");
}

}  // namespace
}  // namespace velmora::testing
