// The bubble, toast and tray: their commands, the tray built by set-up, and both menus'
// handlers, on the recording shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/presence/bubble.h"
#include "app/presence/toast.h"
#include "app/presence/tray.h"
#include "app_fixture.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds helpers over the recording shell's log and events; the clear_log calls between steps decide
// what each helper sees.
class PresenceTest : public AppTest {
 protected:
  // Set-up with the splash timer already run out, so that it cannot hide the bubble later.
  void start_settled(const std::string& settings_json = "") {
    // The file is written before start so that set-up reads it.
    if (!settings_json.empty()) write_file(home.settings_path(), settings_json);
    // A zero splash timeout lets the splash task finish inside wait_idle, before any test step can
    // show the bubble.
    app.splash_timeout = 0ms;
    start();
    ASSERT_TRUE(runtime.wait_idle(10s));
    // Clearing the log leaves only what the test itself causes, which is what ops and event_names
    // read.
    shell.clear_log();
  }

  void bubble_up() {
    // Called directly rather than through a command, so a test begins with the bubble window made
    // and visible.
    show_bubble_window(app);
    ASSERT_TRUE(shell.window("bubble") && shell.window("bubble")->visible);
  }

  // The "shell" lines of one operation on one window, in order.
  std::vector<json> ops(const std::string& op, const std::string& window = "") {
    std::vector<json> out;
    for (const auto& line : shell.log()) {
      if (line.value("shell", "") == op && (window.empty() || line.value("window", "") == window)) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e["event"].get<std::string>());
    return out;
  }

  // False as well when the toast window was never made.
  bool toast_visible() {
    auto toast = shell.window("bubble-toast");
    return toast && toast->visible;
  }

  // Flattens each item into [kind, id, text, enabled, checked] so a whole menu compares as one
  // JSON value, and [i][4] is the tick of item i.
  static json menu_json(const std::vector<MenuItem>& items) {
    json out = json::array();
    for (const auto& i : items) {
      const char* kind = i.kind == MenuItem::Kind::kCheck       ? "check"
                         : i.kind == MenuItem::Kind::kSeparator ? "separator"
                                                                : "item";
      out.push_back({kind, i.id, i.text, i.enabled, i.checked});
    }
    return out;
  }

  // Channel and urgent are fixed, so tests vary only id and title; the stored payload keeps these
  // keys in this order.
  static json toast_args(std::int64_t id, const std::string& title) {
    return json{{"id", id}, {"title", title}, {"channel", "快讯"}, {"urgent", false}};
  }
};

// ---- the badge ----

TEST_F(PresenceTest, BadgeCountIsKeptBeforeTheBubbleAndSentOnlyToIt) {
  start_settled();
  // The count lives in app state rather than in the bubble: it can be set and read back with no
  // bubble window, and no event goes out.
  EXPECT_EQ(ok("bubble_badge"), "0");
  EXPECT_EQ(ok("set_bubble_badge", R"({"count":7})"), "null");
  EXPECT_FALSE(shell.has_window("bubble"));
  EXPECT_EQ(ok("bubble_badge"), "7");  // what a bubble created later starts from

  bubble_up();
  shell.clear_log();
  // 4294967295 is the largest u32 and is accepted. With a bubble present, the set sends exactly
  // one bubble:badge event, addressed to the bubble only.
  EXPECT_EQ(ok("set_bubble_badge", R"({"count":4294967295})"), "null");
  EXPECT_EQ(ok("bubble_badge"), "4294967295");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"event":"bubble:badge","to":"bubble","payload":4294967295})");
}

TEST_F(PresenceTest, BadgeCountOutsideU32IsRefused) {
  start_settled();
  ASSERT_EQ(ok("set_bubble_badge", R"({"count":3})"), "null");
  shell.clear_log();
  // A negative number, one past u32, a string, a fraction and a missing key are each refused with
  // an args error naming count; the stored 3 and the empty event list are left as they were.
  for (const char* args : {R"({"count":-1})", R"({"count":4294967296})", R"({"count":"5"})",
                           R"({"count":1.5})", R"({})"}) {
    SCOPED_TRACE(args);
    EXPECT_THAT(err("set_bubble_badge", args),
                ::testing::StartsWith("invalid args `count` for command `set_bubble_badge`: "));
  }
  EXPECT_EQ(ok("bubble_badge"), "3");
  EXPECT_TRUE(shell.events().empty());
}

// ---- the profile ----

TEST_F(PresenceTest, ProfileNameAndInitial) {
  struct Case {
    const char* label;
    std::optional<std::string> display_name;
    std::string username;
    std::string name;
    std::string initial;
  };
  // The name is the display name, used untrimmed, unless it is blank by Unicode whitespace (the
  // ideographic space counts); otherwise it is the username. The initial is the name's first code
  // point in upper case, using full mappings and no locale rules: ß gives SS, ΐ gives three code
  // points, i gives I, ' Bob ' gives its leading space, and two empty names give V.
  const Case cases[] = {
      {"blank display name", "   ", "alice", "alice", "A"},
      {"ideographic space is blank too", "\u3000\t", "zoe", "zoe", "Z"},
      {"display name wins, untrimmed", " Bob ", "bob", " Bob ", " "},
      {"accented", std::nullopt, "émile", "émile", "É"},
      {"sharp s grows", std::nullopt, "ßen", "ßen", "SS"},
      {"three code points", std::nullopt, "ΐx", "ΐx", "\u0399\u0308\u0301"},
      {"no locale rules (no dotted I)", std::nullopt, "irmak", "irmak", "I"},
      {"CJK unchanged", "王小明", "wang", "王小明", "王"},
      {"digit unchanged", std::nullopt, "42abc", "42abc", "4"},
      {"nothing at all", std::nullopt, "", "", "V"},
      {"blank display, empty user", " ", "", "", "V"},
  };
  start_settled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // The guard is scoped so that the lock is released before bubble_profile reads the settings.
      auto s = state().settings.lock();
      s->display_name = c.display_name;
      s->username = c.username;
    }
    const json profile = json::parse(ok("bubble_profile"));
    EXPECT_EQ(profile["name"], c.name);
    EXPECT_EQ(profile["initial"], c.initial);
  }
}

TEST_F(PresenceTest, ProfileCarriesAvatarAndServerAsStored) {
  start_settled();
  {
    auto s = state().settings.lock();
    s->username = "alice";
    s->server_url = "https://news.example//";
    s->avatar_url = "/avatars/a.png";
  }
  // Server and avatar URLs come back exactly as stored, trailing slashes and relative path
  // included.
  EXPECT_EQ(ok("bubble_profile"), R"({"name":"alice","initial":"A","avatar_url":"/avatars/a.png",)"
                                  R"("server_url":"https://news.example//"})");
  state().settings.lock()->avatar_url.reset();
  // A missing avatar is sent as JSON null rather than being left out.
  EXPECT_EQ(json::parse(ok("bubble_profile"))["avatar_url"], nullptr);
}

// ---- the bubble's menu ----

TEST_F(PresenceTest, BubbleMenuNeedsTheBubble) {
  start_settled();
  // With no bubble window the command answers a fixed error and pops nothing up. A missing muted
  // is refused as an args error even though there is no bubble, so arguments are checked before
  // the window.
  EXPECT_EQ(err("show_bubble_menu", R"({"muted":false})"), "悬浮球窗口不存在");
  EXPECT_TRUE(ops("popup_menu").empty());
  EXPECT_THAT(err("show_bubble_menu", "{}"),
              ::testing::StartsWith("invalid args `muted` for command `show_bubble_menu`"));
}

TEST_F(PresenceTest, BubbleMenuItems) {
  start_settled();
  bubble_up();
  // Only the sound item's tick follows muted; every other item is the same in both rounds, and the
  // single popup is on the bubble window.
  for (bool muted : {false, true}) {
    shell.clear_log();
    EXPECT_EQ(ok("show_bubble_menu", muted ? R"({"muted":true})" : R"({"muted":false})"), "null");
    const auto popups = ops("popup_menu", "bubble");
    ASSERT_EQ(popups.size(), 1u);
    const json expected = {
        {{"kind", "item"},
         {"id", "bubble-show"},
         {"text", "显示主窗口"},
         {"enabled", true},
         {"checked", false}},
        {{"kind", "item"},
         {"id", "bubble-account"},
         {"text", "账号中心"},
         {"enabled", true},
         {"checked", false}},
        {{"kind", "separator"}, {"id", ""}, {"text", ""}, {"enabled", true}, {"checked", false}},
        {{"kind", "check"},
         {"id", "bubble-sound"},
         {"text", "新资讯静音"},
         {"enabled", true},
         {"checked", muted}},
        {{"kind", "separator"}, {"id", ""}, {"text", ""}, {"enabled", true}, {"checked", false}},
        {{"kind", "item"},
         {"id", "bubble-logout"},
         {"text", "退出登录 / 切换账号"},
         {"enabled", true},
         {"checked", false}},
        {{"kind", "item"},
         {"id", "bubble-quit"},
         {"text", "退出程序"},
         {"enabled", true},
         {"checked", false}},
    };
    EXPECT_EQ(json(popups[0]["items"]), expected);
  }
  shell.fail_operation("popup_menu", "bubble", "no pointer", 1);
  // A popup failure's message becomes the command's error unchanged.
  EXPECT_EQ(err("show_bubble_menu", R"({"muted":false})"), "no pointer");
}

// ---- the toast ----

TEST_F(PresenceTest, ToastOnlyBesideAVisibleBubble) {
  start_settled();
  const std::string args = toast_args(1, "first").dump();
  // The command answers false, not an error, when there is no bubble, when it is hidden, and when
  // its visibility cannot be read. In none of these cases is a toast window made, a payload
  // stored, the sequence bumped or an event sent.
  EXPECT_EQ(ok("show_bubble_toast", args), "false");  // no bubble
  bubble_up();
  ASSERT_TRUE(shell.hide("bubble"));
  EXPECT_EQ(ok("show_bubble_toast", args), "false");  // hidden bubble
  shell.fail_operation("is_visible", "bubble", "gone", 1);
  ASSERT_TRUE(shell.show("bubble"));
  EXPECT_EQ(ok("show_bubble_toast", args), "false");  // unreadable visibility
  EXPECT_FALSE(shell.has_window("bubble-toast"));
  EXPECT_EQ(ok("bubble_toast_payload"), "null");
  EXPECT_EQ(state().toast_seq.load(), 0u);
  EXPECT_TRUE(shell.events("bubble:toast").empty());
}

TEST_F(PresenceTest, ToastShowsStoresAndHidesAfterItsTime) {
  // The short timeout lets wait_idle return once the hide timer has run.
  app.toast_timeout = 100ms;
  start_settled();
  bubble_up();
  shell.clear_log();
  // The id is 2^53 + 1, which a double cannot hold, so the payload check proves it is carried as
  // an integer. A null channel becomes an empty string and a missing urgent becomes false.
  EXPECT_EQ(ok("show_bubble_toast", R"({"id":9007199254740993,"title":"金价","channel":null})"),
            "true");
  const auto toast = shell.window("bubble-toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->config.url, "toast.html");
  EXPECT_EQ(toast->config.title, "Velmora");
  EXPECT_EQ(toast->config.width, 300);
  EXPECT_EQ(toast->config.height, 96);
  EXPECT_EQ(toast->config.max_width, 300);
  EXPECT_EQ(toast->config.max_height, 96);
  // The window is created hidden and unfocused, and its maximum size equals its size, so it cannot
  // grow past 300 by 96.
  EXPECT_FALSE(toast->config.visible);
  EXPECT_FALSE(toast->config.focus);
  EXPECT_FALSE(toast->config.decorations);
  EXPECT_TRUE(toast->config.transparent);
  EXPECT_TRUE(toast->config.always_on_top);
  EXPECT_TRUE(toast->config.skip_taskbar);
  EXPECT_TRUE(toast->has_event_handler);

  const std::string payload =
      R"({"id":9007199254740993,"title":"金价","channel":"","urgent":false})";
  EXPECT_EQ(ok("bubble_toast_payload"), payload);
  const auto events = shell.events("bubble:toast");
  ASSERT_EQ(events.size(), 1u);
  // A null target means the event goes to every page, not just the toast.
  EXPECT_EQ(events[0]["to"], nullptr);
  EXPECT_EQ(events[0]["payload"].dump(), payload);
  // Each shown toast bumps toast_seq; a hide timer acts only if the counter still holds the value
  // it started with.
  EXPECT_EQ(state().toast_seq.load(), 1u);

  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_FALSE(toast_visible());
  EXPECT_TRUE(shell.has_window("bubble-toast"));
  // Hiding keeps both the window and the stored payload.
  EXPECT_EQ(ok("bubble_toast_payload"), payload);  // kept after the toast went

  // The next toast reuses the window.
  EXPECT_EQ(ok("show_bubble_toast", toast_args(2, "second").dump()), "true");
  // Across both toasts there is one create_window for bubble-toast, because the hidden window is
  // reused.
  EXPECT_EQ(ops("create_window", "bubble-toast").size(), 1u);
  EXPECT_EQ(state().toast_seq.load(), 2u);
}

TEST_F(PresenceTest, NewerToastOutlivesTheOlderTimer) {
  app.toast_timeout = 300ms;
  start_settled();
  bubble_up();
  ASSERT_EQ(ok("show_bubble_toast", toast_args(1, "a").dump()), "true");
  ASSERT_EQ(ok("show_bubble_toast", toast_args(2, "b").dump()), "true");
  shell.clear_log();
  ASSERT_TRUE(runtime.wait_idle(10s));
  // Only the newer toast's timer hid it; the older one found the counter moved on.
  EXPECT_EQ(ops("hide", "bubble-toast").size(), 1u);
  EXPECT_FALSE(toast_visible());
}

TEST_F(PresenceTest, AToastOnScreenTakesNewTextsWhereItIs) {
  app.toast_timeout = 300ms;
  start_settled();
  bubble_up();
  ASSERT_EQ(ok("show_bubble_toast", toast_args(1, "a").dump()), "true");
  shell.clear_log();
  json burst = toast_args(12, "newest");
  burst["count"] = 12;
  // count is an extra key, passed through into the payload after the fixed keys.
  EXPECT_EQ(ok("show_bubble_toast", burst.dump()), "true");
  // Neither placed nor shown again: the same card changes its texts.
  for (const char* op : {"set_size", "set_position", "show"}) {
    EXPECT_TRUE(ops(op, "bubble-toast").empty()) << op;
  }
  const std::string payload =
      R"({"id":12,"title":"newest","channel":"快讯","urgent":false,"count":12})";
  const auto events = shell.events("bubble:toast");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"].dump(), payload);
  EXPECT_EQ(ok("bubble_toast_payload"), payload);
  // It stays its time from the update.
  EXPECT_EQ(state().toast_seq.load(), 2u);
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_EQ(ops("hide", "bubble-toast").size(), 1u);

  // Once gone, the next toast is placed and shown anew.
  shell.clear_log();
  // Once hidden, the toast is positioned and shown again: exactly one set_position and one show.
  EXPECT_EQ(ok("show_bubble_toast", toast_args(13, "b").dump()), "true");
  EXPECT_EQ(ops("set_position", "bubble-toast").size(), 1u);
  EXPECT_EQ(ops("show", "bubble-toast").size(), 1u);
}

TEST_F(PresenceTest, OpeningTheToastDisarmsItsTimer) {
  app.toast_timeout = 300ms;
  start_settled();
  // Main is hidden first so that opening the toast can be seen to bring it back and focus it.
  ASSERT_TRUE(shell.hide("main"));
  bubble_up();
  ASSERT_EQ(ok("show_bubble_toast", toast_args(42, "t").dump()), "true");
  shell.clear_log();
  EXPECT_EQ(ok("open_bubble_toast", R"({"id":42})"), "null");
  // Opening bumps toast_seq to 2 without a new toast, so the pending seq 1 timer no longer
  // matches; both the toast and the bubble are hidden.
  EXPECT_EQ(state().toast_seq.load(), 2u);
  EXPECT_FALSE(toast_visible());
  EXPECT_FALSE(shell.window("bubble")->visible);
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  const auto opened = shell.events("app:open-message");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["payload"], 42);
  EXPECT_EQ(opened[0]["to"], nullptr);  // every page; only the main page listens

  ASSERT_TRUE(shell.show("bubble-toast"));  // shown again by other means: the old timer keeps off
  shell.clear_log();
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_TRUE(ops("hide", "bubble-toast").empty());
  // A string id is refused; the id must be a JSON number.
  EXPECT_THAT(err("open_bubble_toast", R"({"id":"42"})"),
              ::testing::StartsWith("invalid args `id` for command `open_bubble_toast`"));
}

TEST_F(PresenceTest, ToastWindowFailures) {
  start_settled();
  bubble_up();
  shell.fail_operation("create_window", "bubble-toast", "no toast today", 1);
  // The shell's create failure is the command's error, but the payload is stored before the
  // attempt, so bubble_toast_payload already holds id 1.
  EXPECT_EQ(err("show_bubble_toast", toast_args(1, "a").dump()), "no toast today");
  // The payload is kept; nothing was sent, shown or counted.
  EXPECT_EQ(json::parse(ok("bubble_toast_payload"))["id"], 1);
  EXPECT_TRUE(shell.events("bubble:toast").empty());
  EXPECT_EQ(state().toast_seq.load(), 0u);

  // A toast that could not be shown is not reported as shown, and gets no timer.
  shell.fail_operation("show", "bubble-toast", "stuck", 1);
  EXPECT_EQ(ok("show_bubble_toast", toast_args(2, "b").dump()), "false");
  // The window made on this attempt stays, ready for the next toast to reuse.
  EXPECT_TRUE(shell.has_window("bubble-toast"));
  EXPECT_EQ(state().toast_seq.load(), 0u);

  // Size, position and emit failures do not matter.
  shell.fail_operation("set_size", "bubble-toast", "x");
  shell.fail_operation("set_position", "bubble-toast", "x");
  EXPECT_EQ(ok("show_bubble_toast", toast_args(3, "c").dump()), "true");
}

TEST_F(PresenceTest, ToastArguments) {
  start_settled();
  bubble_up();
  EXPECT_THAT(err("show_bubble_toast", R"({"title":"t"})"),
              ::testing::StartsWith("invalid args `id` for command `show_bubble_toast`"));
  EXPECT_THAT(err("show_bubble_toast", R"({"id":1})"),
              ::testing::StartsWith("invalid args `title` for command `show_bubble_toast`"));
  EXPECT_THAT(err("show_bubble_toast", R"({"id":1,"title":"t","urgent":"yes"})"),
              ::testing::StartsWith("invalid args `urgent` for command `show_bubble_toast`"));
  // Negative ids and empty titles are accepted, and every field is stored as sent.
  EXPECT_EQ(ok("show_bubble_toast", R"({"id":-5,"title":"","channel":"宏观","urgent":true})"),
            "true");
  EXPECT_EQ(ok("bubble_toast_payload"), R"({"id":-5,"title":"","channel":"宏观","urgent":true})");
}

TEST_F(PresenceTest, ToastCloseRequestOnlyHides) {
  start_settled();
  bubble_up();
  ASSERT_EQ(ok("show_bubble_toast", toast_args(1, "a").dump()), "true");
  // A close request from the window system hides the toast but keeps its window, so the next toast
  // shows in that same window.
  ASSERT_TRUE(shell.simulate_close_request("bubble-toast"));
  ASSERT_TRUE(shell.has_window("bubble-toast"));
  EXPECT_FALSE(toast_visible());
  EXPECT_EQ(ok("show_bubble_toast", toast_args(2, "b").dump()), "true");
  EXPECT_TRUE(toast_visible());
}

TEST(ToastPlacementTest, BesideTheBubbleAndInsideTheWorkArea) {
  const PhysicalRect work{0, 0, 1920, 1040};
  struct Case {
    const char* label;
    ToastAnchor anchor;
    ToastPlacement at;
  };
  // The toast's right edge sits 12 left of the bubble and its bottom lines up with the bubble's:
  // 1820 - 12 - 300 = 1508 and 940 + 76 - 96 = 920. It is then kept 8 inside the work area: 10 -
  // 312 = -302 becomes 8, and 960 + 76 - 96 = 940 is held at 1040 - 8 - 96 = 936. At 1.125, 100 -
  // 13 - 337 = -250 becomes 9, and 977 becomes 1040 - 9 - 108 = 923. With no work area nothing is
  // clamped.
  const Case cases[] = {
      {"bottoms aligned, left of the bubble", {{1820, 940, 76, 76}, 1.0, work}, {1508, 920}},
      // 300, 96, 12 and 8 at 1.125 truncate to 337, 108, 13 and 9.
      {"truncated at 1.125", {{1000, 500, 85, 85}, 1.125, work}, {650, 477}},
      {"clamped at 1.125", {{100, 1000, 85, 85}, 1.125, work}, {9, 923}},
      {"left edge", {{10, 500, 76, 76}, 1.0, work}, {8, 480}},
      {"one past the left margin", {{321, 500, 76, 76}, 1.0, work}, {9, 480}},
      {"bottom within the margin", {{1000, 960, 76, 76}, 1.0, work}, {688, 936}},
      {"bubble higher up keeps the bottoms aligned", {{1000, 955, 76, 76}, 1.0, work}, {688, 935}},
      {"below the work area", {{1000, 1100, 76, 76}, 1.0, work}, {688, 936}},
      {"offset work area",
       {{-1900, 100, 76, 76}, 1.0, PhysicalRect{-1920, 0, 1920, 1080}},
       {-1912, 80}},
      {"no monitor, no clamp", {{10, 1100, 76, 76}, 1.0, std::nullopt}, {-302, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(toast_placement(c.anchor), c.at);
  }
}

// ---- the tray ----

TEST_F(PresenceTest, TrayFollowsTheStoredBubbleSetting) {
  // Each round uses its own shell, runtime and app, so set-up reads settings written just before
  // it. The bubble tick starts from the stored bubble_enabled, while notify starts ticked and
  // sound unticked.
  for (bool bubble : {true, false}) {
    SCOPED_TRACE(bubble);
    FakeShell fresh_shell;
    TaskRuntime fresh_runtime;
    App fresh{fresh_shell, fresh_runtime};
    write_file(home.settings_path(),
               std::string(R"({"bubble_enabled":)") + (bubble ? "true" : "false") + "}");
    // The declared windows are created in the fresh shell before setup_app runs.
    for (const auto& config : declared_windows()) ASSERT_TRUE(fresh_shell.create_window(config));
    ASSERT_TRUE(setup_app(fresh));
    const auto tray = fresh_shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main-tray");
    EXPECT_EQ(tray->tooltip, "Velmora");
    EXPECT_EQ(menu_json(tray->menu), json::parse(std::string(R"([
      ["item", "show", "显示主窗口", true, false],
      ["item", "account", "账号中心", true, false],
      ["separator", "", "", true, false],
      ["check", "tray-bubble", "显示悬浮球", true, )") +
                                                 (bubble ? "true" : "false") + R"(],
      ["check", "tray-notify", "系统弹出信息提醒", true, true],
      ["check", "tray-sound", "新资讯静音", true, false],
      ["separator", "", "", true, false],
      ["item", "logout", "退出登录 / 切换账号", true, false],
      ["item", "quit", "退出程序", true, false]])"));
    // Set-up also keeps the tray items in state; without them, sync_menu_state sets no ticks.
    EXPECT_TRUE(fresh.state()->tray_items.copy().has_value());
    // Shutting down the fresh runtime stops set-up's tasks before this round's shell and app go
    // out of scope.
    fresh_runtime.shutdown(10s);
  }
}

TEST_F(PresenceTest, SetUpBuildsTheTrayThenTheHandlers) {
  for (const auto& config : declared_windows()) ASSERT_TRUE(shell.create_window(config));
  ASSERT_TRUE(setup_app(app));
  std::vector<std::string> order;
  for (const auto& line : shell.log()) {
    const std::string op = line.value("shell", "");
    if (op == "create_tray" || op == "set_window_event_handler" || op == "set_menu_handler") {
      order.push_back(op);
    }
  }
  // The tray is created before the window event handler and the menu handler are installed.
  EXPECT_EQ(order, (std::vector<std::string>{"create_tray", "set_window_event_handler",
                                             "set_menu_handler"}));
}

TEST_F(PresenceTest, FailedTrayLeavesSetUpGoingAndTicksAlone) {
  shell.fail_operation("create_tray", "", "no status area");
  ::testing::internal::CaptureStderr();
  start_settled();
  // A tray failure is printed to stderr with a [tray] tag and set-up carries on. With no tray
  // items stored, sync_menu_state succeeds but sets no ticks.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tray] 创建失败：no status area\n");
  EXPECT_FALSE(shell.tray());
  EXPECT_FALSE(state().tray_items.copy().has_value());
  EXPECT_EQ(ok("sync_menu_state", R"({"bubble":true,"notify":false,"muted":true})"), "null");
  EXPECT_TRUE(ops("set_menu_item_checked").empty());
  // The bubble's menu still works without a tray.
  ASSERT_TRUE(shell.hide("main"));
  // The menu handler is installed even without a tray, so bubble menu ids still act.
  EXPECT_TRUE(shell.simulate_menu("bubble-show"));
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(PresenceTest, TrayIconClick) {
  start_settled();
  bubble_up();
  ASSERT_TRUE(shell.hide("main"));
  // A double click on the tray icon does nothing; a single click shows and focuses main and hides
  // the bubble.
  ASSERT_TRUE(shell.simulate_tray_click(TrayEvent::Kind::kDoubleClick));
  EXPECT_FALSE(shell.window("main")->visible);
  ASSERT_TRUE(shell.simulate_tray_click(TrayEvent::Kind::kClick));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.window("bubble")->visible);
}

TEST_F(PresenceTest, MenuItems) {
  struct Case {
    const char* id;
    bool reveals;
    std::vector<std::string> events;
  };
  // Ids that lead the page somewhere (show, account, logout, in either menu) reveal main first;
  // tick ids only emit their toggle event. Unknown bubble- ids and the empty id do nothing. Quit
  // ids end the app, so they have a test of their own.
  const Case cases[] = {
      {"show", true, {}},
      {"account", true, {"app:open-account"}},
      {"logout", true, {"app:logout"}},
      {"tray-sound", false, {"app:toggle-sound"}},
      {"tray-bubble", false, {"app:toggle-bubble"}},
      {"tray-notify", false, {"app:toggle-notify"}},
      {"bubble-show", true, {}},
      {"bubble-account", true, {"app:open-account"}},
      {"bubble-logout", true, {"app:logout"}},
      {"bubble-sound", false, {"app:toggle-sound"}},
      {"bubble-bogus", false, {}},
      {"", false, {}},
  };
  start_settled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(shell.hide("main"));
    shell.clear_log();
    EXPECT_TRUE(shell.simulate_menu(c.id));
    EXPECT_EQ(shell.window("main")->visible, c.reveals);
    EXPECT_EQ(event_names(), c.events);
    const auto log = shell.log();
    // Every event goes out with a null payload to every page, and for revealing items a show of
    // main appears earlier in the log.
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (!log[i].contains("event")) continue;
      EXPECT_EQ(log[i]["payload"], nullptr);
      EXPECT_EQ(log[i]["to"], nullptr);
      // The main window comes up before the page hears what to do there.
      if (c.reveals) {
        ASSERT_GT(i, 0u);
        bool shown_before = false;
        for (std::size_t j = 0; j < i; ++j) {
          shown_before |= log[j].value("shell", "") == "show" && log[j]["window"] == "main";
        }
        EXPECT_TRUE(shown_before);
      }
    }
    // None of these items makes the shell exit.
    EXPECT_FALSE(shell.exit_code());
  }
}

TEST_F(PresenceTest, EachMenuIgnoresTheOthersIds) {
  start_settled();
  ASSERT_TRUE(shell.hide("main"));
  shell.clear_log();
  // Each handler acts only on its own ids: bubble ids given to the tray handler and tray ids given
  // to the bubble handler reveal nothing, emit nothing, and neither quit nor exit.
  for (const char* id : {"bubble-show", "bubble-sound", "bubble-quit"}) on_tray_menu_event(app, id);
  for (const char* id : {"show", "tray-sound", "quit"}) on_bubble_menu_event(app, id);
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(shell.exit_code());
  EXPECT_FALSE(state().quitting.load());
}

TEST_F(PresenceTest, QuitFromEitherMenuLetsTheMainWindowClose) {
  for (const char* id : {"quit", "bubble-quit"}) {
    SCOPED_TRACE(id);
    FakeShell fresh_shell;
    TaskRuntime fresh_runtime;
    App fresh{fresh_shell, fresh_runtime};
    for (const auto& config : declared_windows()) ASSERT_TRUE(fresh_shell.create_window(config));
    ASSERT_TRUE(setup_app(fresh));
    ASSERT_TRUE(fresh_shell.hide("main"));  // quitting works from the bubble or the tray alone
    // Quit sets quitting and exits with code 0. With quitting set, a close request on main removes
    // the window instead of only hiding it.
    EXPECT_TRUE(fresh_shell.simulate_menu(id));
    EXPECT_TRUE(fresh.state()->quitting.load());
    EXPECT_EQ(fresh_shell.exit_code(), 0);
    ASSERT_TRUE(fresh_shell.simulate_close_request("main"));
    EXPECT_FALSE(fresh_shell.has_window("main"));
    fresh_runtime.shutdown(10s);
  }
}

TEST_F(PresenceTest, SyncMenuStateSetsTheThreeTicks) {
  start_settled();
  // The flags map to tray-bubble, tray-notify and tray-sound, set in that order, and the stored
  // menu items 3, 4 and 5 follow them.
  EXPECT_EQ(ok("sync_menu_state", R"({"bubble":true,"notify":false,"muted":true})"), "null");
  std::vector<std::pair<std::string, bool>> set;
  for (const auto& line : ops("set_menu_item_checked")) {
    set.emplace_back(line["id"].get<std::string>(), line["checked"].get<bool>());
  }
  EXPECT_EQ(set, (std::vector<std::pair<std::string, bool>>{
                     {"tray-bubble", true}, {"tray-notify", false}, {"tray-sound", true}}));
  const auto menu = menu_json(shell.tray()->menu);
  EXPECT_EQ(menu[3][4], true);
  EXPECT_EQ(menu[4][4], false);
  EXPECT_EQ(menu[5][4], true);
  // Setting ticks is not clicking them.
  EXPECT_TRUE(shell.events().empty());

  shell.clear_log();
  // A missing or wrongly typed flag is refused before any tick is set.
  EXPECT_THAT(err("sync_menu_state", R"({"bubble":true,"notify":true})"),
              ::testing::StartsWith("invalid args `muted` for command `sync_menu_state`"));
  EXPECT_THAT(err("sync_menu_state", R"({"bubble":1,"notify":true,"muted":true})"),
              ::testing::StartsWith("invalid args `bubble` for command `sync_menu_state`"));
  EXPECT_TRUE(ops("set_menu_item_checked").empty());

  // The first tick that cannot be set ends the command; the others are not touched.
  shell.fail_operation("set_menu_item_checked", "", "menu gone", 1);
  EXPECT_EQ(err("sync_menu_state", R"({"bubble":true,"notify":true,"muted":false})"), "menu gone");
  // Only the failed call is logged, and item 5 keeps the true from the earlier sync, because muted
  // false was never applied.
  EXPECT_EQ(ops("set_menu_item_checked").size(), 1u);
  EXPECT_EQ(menu_json(shell.tray()->menu)[5][4], true);
}

TEST_F(PresenceTest, TicksSetByTheApplicationAreNotToggles) {
  start_settled();
  {
    // While a TickChangeScope is alive, tick events from the tray count as set by the application
    // and emit nothing; once it ends, the same id emits app:toggle-sound again.
    const TickChangeScope setting_ticks;
    on_tray_menu_event(app, "tray-sound");
    on_tray_menu_event(app, "tray-bubble");
    on_tray_menu_event(app, "tray-notify");
  }
  EXPECT_TRUE(shell.events().empty());
  on_tray_menu_event(app, "tray-sound");
  EXPECT_EQ(event_names(), std::vector<std::string>{"app:toggle-sound"});
}

// ---- the headless driver ----

TEST(PresenceHeadlessTest, TrayAndMenuSimulations) {
  // Runs the headless binary as a child process, with HOME and the XDG directories under a
  // temporary home. It feeds JSON lines of commands and simulated events on stdin and reads JSON
  // lines of log entries and replies from stdout.
  TempHome home;
  const auto in = home.root() / "in.jsonl";
  const auto out = home.root() / "out.jsonl";
  write_file(in, R"({"id":1,"cmd":"finish_splash"})"
                 "\n"
                 R"({"sim":"close_request","window":"main"})"
                 "\n"
                 R"({"sim":"tray_click","kind":"double"})"
                 "\n"
                 R"({"id":2,"cmd":"main_window_active"})"
                 "\n"
                 R"({"sim":"tray_click"})"
                 "\n"
                 R"({"sim":"menu","id":"tray-notify"})"
                 "\n"
                 R"({"sim":"menu","id":"quit"})"
                 "\n"
                 R"({"id":3,"cmd":"get_session"})"
                 "\n");
  // timeout 60 stops a hanging binary, and the nonzero status it then returns fails the exit
  // check.
  const std::string cmd = "HOME='" + home.home().string() + "' XDG_CONFIG_HOME='" +
                          (home.root() / "config").string() + "' XDG_DATA_HOME='" +
                          (home.root() / "data").string() + "' timeout 60 '" + VELMORA_HEADLESS +
                          "' < '" + in.string() + "' > '" + out.string() + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<json> lines;
  std::istringstream text(read_file(out));
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));

  // Returns the index of the first line, starting at from, in which every key of probe is present
  // with the same value, or lines.size() if none matches; EXPECT_LT against the size therefore
  // means found.
  auto index_of = [&](const json& probe, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      bool match = true;
      for (const auto& [k, v] : probe.items()) match &= lines[i].contains(k) && lines[i][k] == v;
      if (match) return i;
    }
    return lines.size();
  };
  EXPECT_LT(index_of({{"shell", "create_tray"}, {"id", "main-tray"}}), lines.size());
  // The double click did nothing: main was still hidden when asked.
  const std::size_t asked = index_of({{"id", 2}});
  ASSERT_LT(asked, lines.size());
  // Command 2 asks whether main is active. The false answer shows that the close request hid main
  // and the double click did not bring it back.
  EXPECT_EQ(lines[asked]["ok"], false);
  // The plain click brought it back.
  EXPECT_LT(index_of({{"shell", "show"}, {"window", "main"}}, asked), lines.size());
  EXPECT_LT(index_of({{"event", "app:toggle-notify"}}), lines.size());
  // The quit item exits with code 0 and the driver stops reading input, so command 3 never gets an
  // answer.
  EXPECT_LT(index_of({{"shell", "exit"}, {"code", 0}}), lines.size());
  EXPECT_EQ(index_of({{"id", 3}}), lines.size());  // never read after the exit
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// Several callers at once (a task and the UI thread) never make a window twice, and none of
// them fails for it.
TEST(PresenceRaceTest, ConcurrentShowsCreateEachWindowOnce) {
  // Eight threads each show the bubble and ensure the toast window at the same moment. Counting
  // the successful create_window lines proves that each window was made once and that no caller
  // got an error for losing the race.
  TempHome home;
  FakeShell shell;
  TaskRuntime runtime;
  App app{shell, runtime};
  for (const auto& config : declared_windows()) ASSERT_TRUE(shell.create_window(config));
  ASSERT_TRUE(setup_app(app));
  std::vector<std::thread> threads;
  std::atomic<int> toast_errors{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      show_bubble_window(app);
      if (!ensure_toast_window(app)) ++toast_errors;
    });
  }
  for (auto& t : threads) t.join();
  // The runtime is shut down before the log is read, so tasks started by set-up or by the shows
  // have finished.
  runtime.shutdown(std::chrono::seconds(5));
  int bubbles = 0;
  int toasts = 0;
  for (const auto& line : shell.log()) {
    // Lines carrying an error field are failed creates, so they are not counted.
    if (line.value("shell", "") != "create_window" || line.contains("error")) continue;
    if (line["window"] == "bubble") ++bubbles;
    if (line["window"] == "bubble-toast") ++toasts;
  }
  EXPECT_EQ(bubbles, 1);
  EXPECT_EQ(toasts, 1);
  EXPECT_EQ(toast_errors.load(), 0);
  EXPECT_TRUE(shell.window("bubble")->visible);
}

}  // namespace
}  // namespace velmora::testing
