/*
 * Tests for an in-memory shell double that keeps windows in a model keyed by label and records
 * each operation as one ordered JSON line. Injected failures, queries and simulated user actions
 * (close clicks, focus changes, menu and tray clicks) all go through that model and reach the
 * registered handlers. The FakeShellTest fixture owns one FakeShell, and its snapshot() reads a
 * window back. Table-driven tests build a fresh FakeShell for each case, so windows, failures and
 * log lines never carry over between cases. describe() renders every mutable field, so a
 * comparison catches an operation that touches more than its own field.
 */
#include "shell/fake_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// Only the label, url and visibility are set; every other field keeps WindowConfig's defaults,
// which the expected strings below depend on.
WindowConfig make_config(std::string label, bool visible = true) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = "index.html";
  config.visible = visible;
  return config;
}

// Every field the operations can change, so a comparison shows an operation touching the wrong
// one.
std::string describe(const FakeWindow& w) {
  std::ostringstream out;
  // std::to_string prints six decimals, which is why the expected minimum shows as 420.000000.
  auto opt = [](const std::optional<double>& v) { return v ? std::to_string(*v) : "none"; };
  out << "visible=" << w.visible << " focused=" << w.focused << " minimized=" << w.minimized
      << " size=" << w.width << "x" << w.height << " min=" << opt(w.min_width) << "x"
      << opt(w.min_height) << " resizable=" << w.resizable << " decorations=" << w.decorations
      << " on_top=" << w.always_on_top << " pos=" << w.x << "," << w.y
      << " handler=" << w.has_event_handler;
  return out.str();
}

// Success maps to an empty string, so comparing against "" asserts that a call succeeded.
std::string error_of(const ShellResult& result) { return result ? "" : result.error(); }

MenuItem menu_item(MenuItem::Kind kind, std::string id, std::string text = "") {
  MenuItem item;
  item.kind = kind;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

TraySpec tray_spec(std::string id, std::vector<MenuItem> menu) {
  TraySpec spec;
  spec.id = std::move(id);
  spec.menu = std::move(menu);
  return spec;
}

class FakeShellTest : public ::testing::Test {
 protected:
  // A missing window is reported as a test failure, and a default FakeWindow is returned so the
  // test can go on.
  FakeWindow snapshot(std::string_view label) {
    auto w = shell.window(label);
    EXPECT_TRUE(w.has_value()) << label;
    return w.value_or(FakeWindow{});
  }

  FakeShell shell;
};

// ---- the window model ----

TEST_F(FakeShellTest, CreateWindowTakesItsConfig) {
  WindowConfig config = make_config("main");
  config.width = 420;
  config.height = 680;
  config.min_width = 420;
  config.min_height = 620;
  config.resizable = false;
  config.decorations = false;
  config.always_on_top = true;
  // The expected string shows focused=1 because the window is visible and keeps the default focus,
  // and it shows pos=0,0 because centring is off.
  ASSERT_TRUE(shell.create_window(config));

  const FakeWindow w = snapshot("main");
  EXPECT_EQ(w.config.url, "index.html");
  EXPECT_EQ(describe(w), "visible=1 focused=1 minimized=0 size=420x680 min=420.000000x620.000000 "
                         "resizable=0 decorations=0 on_top=1 pos=0,0 handler=0");
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.has_window("splash"));
}

TEST_F(FakeShellTest, CreateWindowFocusFollowsVisibleAndFocus) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  WindowConfig quiet = make_config("bubble");
  quiet.focus = false;
  ASSERT_TRUE(shell.create_window(quiet));
  ASSERT_TRUE(shell.create_window(make_config("hidden", false)));
  // Only a window created visible with focus set takes the focus; bubble asked for none, and
  // hidden cannot hold it.
  EXPECT_TRUE(snapshot("main").focused);
  EXPECT_FALSE(snapshot("bubble").focused);
  EXPECT_FALSE(snapshot("hidden").focused);

  ASSERT_TRUE(shell.create_window(make_config("splash")));
  EXPECT_FALSE(snapshot("main").focused) << "a new focused window takes the focus";
  EXPECT_TRUE(snapshot("splash").focused);
}

TEST_F(FakeShellTest, CreateWindowCentresOnTheMonitor) {
  WindowConfig config = make_config("splash");
  config.center = true;
  ASSERT_TRUE(shell.create_window(config));
  // The default work area is 1920 by 1040 and the created window is 800 by 600, so x is 560 and y
  // is 220.
  EXPECT_EQ(snapshot("splash").x, (1920 - 800) / 2);
  EXPECT_EQ(snapshot("splash").y, (1040 - 600) / 2);
}

TEST_F(FakeShellTest, DuplicateLabelFailsAndKeepsTheFirstWindow) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  // The resize gives the first window a state the rejected config would not produce, so any
  // overwrite would show up.
  ASSERT_TRUE(shell.set_size("main", 1280, 840));
  WindowConfig again = make_config("main", false);
  again.url = "other.html";
  EXPECT_EQ(error_of(shell.create_window(again)), "a window with label `main` already exists");

  const FakeWindow w = snapshot("main");
  EXPECT_EQ(w.config.url, "index.html");
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.width, 1280);
  // A failed create is still logged, and the error sits in its line.
  EXPECT_EQ(shell.log().back().value("error", ""), "a window with label `main` already exists");
}

// Each operation changes exactly its own part of the model.
TEST_F(FakeShellTest, OperationsChangeOnlyTheirPartOfTheModel) {
  // op is the call under test, and change applies its expected effect to a copy of the model taken
  // before the call.
  struct Case {
    const char* name;
    std::function<ShellResult(FakeShell&)> op;
    std::function<void(FakeWindow&)> change;
  };
  const std::vector<Case> cases = {
      {"show", [](FakeShell& s) { return s.show("main"); },
       [](FakeWindow& w) { w.visible = true; }},
      {"set_focus", [](FakeShell& s) { return s.set_focus("main"); },
       [](FakeWindow& w) { w.focused = true; }},
      {"unminimize", [](FakeShell& s) { return s.unminimize("main"); },
       [](FakeWindow& w) { w.minimized = false; }},
      {"set_size", [](FakeShell& s) { return s.set_size("main", 1280, 840.5); },
       [](FakeWindow& w) {
         w.width = 1280;
         w.height = 840.5;
       }},
      {"set_min_size", [](FakeShell& s) { return s.set_min_size("main", 1000, 640); },
       [](FakeWindow& w) {
         w.min_width = 1000;
         w.min_height = 640;
       }},
      {"set_resizable", [](FakeShell& s) { return s.set_resizable("main", false); },
       [](FakeWindow& w) { w.resizable = false; }},
      {"set_decorations", [](FakeShell& s) { return s.set_decorations("main", false); },
       [](FakeWindow& w) { w.decorations = false; }},
      {"set_always_on_top", [](FakeShell& s) { return s.set_always_on_top("main", true); },
       [](FakeWindow& w) { w.always_on_top = true; }},
      {"set_position", [](FakeShell& s) { return s.set_position("main", 1820, -940); },
       [](FakeWindow& w) {
         w.x = 1820;
         w.y = -940;
       }},
      {"center", [](FakeShell& s) { return s.center("main"); },
       [](FakeWindow& w) {
         w.x = 560;
         w.y = 220;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell s;
    // Starting hidden and minimized lets show, set_focus and unminimize each flip a field away
    // from its starting value.
    ASSERT_TRUE(s.create_window(make_config("main", false)));
    ASSERT_TRUE(s.minimize("main"));
    FakeWindow expected = *s.window("main");
    // Only the fields named in change() may differ; set_focus is expected to set focused without
    // showing the window.
    c.change(expected);
    ASSERT_TRUE(c.op(s));
    EXPECT_EQ(describe(*s.window("main")), describe(expected));
  }
}

TEST_F(FakeShellTest, QueriesFollowVisibilityAndFocus) {
  ASSERT_TRUE(shell.create_window(make_config("main", false)));
  ASSERT_TRUE(shell.create_window(make_config("bubble", false)));
  // The queries answer expected-like values, so they are compared with plain bools.
  EXPECT_EQ(shell.is_visible("main"), false);
  EXPECT_EQ(shell.is_focused("main"), false);

  ASSERT_TRUE(shell.show("main"));
  ASSERT_TRUE(shell.set_focus("main"));
  EXPECT_EQ(shell.is_visible("main"), true);
  EXPECT_EQ(shell.is_focused("main"), true);

  ASSERT_TRUE(shell.show("bubble"));
  ASSERT_TRUE(shell.set_focus("bubble"));
  EXPECT_EQ(shell.is_focused("main"), false) << "only one window holds the focus";
  EXPECT_EQ(shell.is_focused("bubble"), true);

  ASSERT_TRUE(shell.hide("bubble"));
  EXPECT_EQ(shell.is_visible("bubble"), false);
  EXPECT_EQ(shell.is_focused("bubble"), false) << "a hidden window has no focus";

  ASSERT_TRUE(shell.set_focus("main"));
  // Minimizing takes the focus away while the window stays visible.
  ASSERT_TRUE(shell.minimize("main"));
  EXPECT_EQ(shell.is_focused("main"), false);
  EXPECT_TRUE(snapshot("main").minimized);
  ASSERT_TRUE(shell.unminimize("main"));
  EXPECT_FALSE(snapshot("main").minimized);
}

TEST_F(FakeShellTest, MissingWindowFailsEveryWindowOperation) {
  struct Case {
    const char* op;
    std::function<std::string(FakeShell&)> call;
  };
  auto r = [](const ShellResult& result) { return error_of(result); };
  // q serves the queries, whose success value is not a ShellResult, by turning any answer into its
  // error text or an empty string.
  auto q = [](const auto& answer) { return answer ? std::string() : answer.error(); };
  const std::vector<Case> cases = {
      {"show", [&](FakeShell& s) { return r(s.show("ghost")); }},
      {"hide", [&](FakeShell& s) { return r(s.hide("ghost")); }},
      {"close", [&](FakeShell& s) { return r(s.close("ghost")); }},
      {"set_focus", [&](FakeShell& s) { return r(s.set_focus("ghost")); }},
      {"unminimize", [&](FakeShell& s) { return r(s.unminimize("ghost")); }},
      {"set_size", [&](FakeShell& s) { return r(s.set_size("ghost", 1, 2)); }},
      {"set_min_size", [&](FakeShell& s) { return r(s.set_min_size("ghost", 1, 2)); }},
      {"set_resizable", [&](FakeShell& s) { return r(s.set_resizable("ghost", true)); }},
      {"set_decorations", [&](FakeShell& s) { return r(s.set_decorations("ghost", true)); }},
      {"center", [&](FakeShell& s) { return r(s.center("ghost")); }},
      {"set_always_on_top", [&](FakeShell& s) { return r(s.set_always_on_top("ghost", true)); }},
      {"is_visible", [&](FakeShell& s) { return q(s.is_visible("ghost")); }},
      {"is_focused", [&](FakeShell& s) { return q(s.is_focused("ghost")); }},
      {"set_position", [&](FakeShell& s) { return r(s.set_position("ghost", 1, 2)); }},
      {"scale_factor", [&](FakeShell& s) { return q(s.scale_factor("ghost")); }},
      {"popup_menu", [&](FakeShell& s) { return r(s.popup_menu("ghost", {})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeShell s;
    ASSERT_TRUE(s.create_window(make_config("main")));
    // The log is cleared after the setup call, so the failed operation must add exactly one line,
    // named as in the case.
    s.clear_log();
    EXPECT_EQ(c.call(s), "window not found");
    ASSERT_EQ(s.log().size(), 1u);
    EXPECT_EQ(s.log()[0].value("shell", ""), c.op);
    EXPECT_EQ(s.log()[0].value("error", ""), "window not found");
    // A failed operation must neither create nor remove windows.
    EXPECT_EQ(s.window_labels(), std::vector<std::string>{"main"});
  }
}

TEST_F(FakeShellTest, EventHandlerForMissingWindowIsRecordedAsFailed) {
  // set_window_event_handler returns nothing, so its failure is visible only in the log line.
  shell.set_window_event_handler("ghost", [](const WindowEvent&) { return CloseDecision::kAllow; });
  EXPECT_EQ(shell.log().back().dump(),
            R"({"shell":"set_window_event_handler","window":"ghost","error":"window not found"})");
  EXPECT_FALSE(shell.window("ghost"));
}

// ---- the monitor ----

TEST_F(FakeShellTest, MonitorDefaultsAndSetter) {
  ASSERT_TRUE(shell.create_window(make_config("bubble")));
  auto monitor = shell.primary_monitor();
  ASSERT_TRUE(monitor && *monitor);
  // The defaults are a 1920 by 1040 work area at the origin with a scale factor of 1.0.
  EXPECT_EQ((*monitor)->work_area, (PhysicalRect{0, 0, 1920, 1040}));
  EXPECT_EQ((*monitor)->scale_factor, 1.0);
  EXPECT_EQ(shell.scale_factor("bubble"), 1.0);

  shell.set_primary_monitor(MonitorInfo{{100, 50, 2560, 1400}, 1.5});
  EXPECT_EQ(shell.scale_factor("bubble"), 1.5);
  ASSERT_TRUE(shell.set_size("bubble", 400, 300));
  ASSERT_TRUE(shell.center("bubble"));
  // At scale 1.5 the 400 by 300 window is 600 by 450 physical, so x is 100 + 980 = 1080 and y is
  // 50 + 475 = 525.
  EXPECT_EQ(snapshot("bubble").x, 100 + (2560 - 600) / 2) << "centring uses physical size";
  EXPECT_EQ(snapshot("bubble").y, 50 + (1400 - 450) / 2);

  // An empty optional means no primary monitor but no error: scale_factor falls back to 1.0 and
  // center leaves the window where it is.
  shell.set_primary_monitor(std::optional<MonitorInfo>{});
  monitor = shell.primary_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(*monitor);
  EXPECT_EQ(shell.scale_factor("bubble"), 1.0);
  ASSERT_TRUE(shell.center("bubble")) << "no monitor: the window stays where it is";
  EXPECT_EQ(snapshot("bubble").x, 100 + (2560 - 600) / 2);

  // The outer result carries the error, and querying it also logs the error line.
  shell.set_primary_monitor(std::unexpected(std::string("no display")));
  ASSERT_FALSE(shell.primary_monitor());
  EXPECT_EQ(shell.primary_monitor().error(), "no display");
  EXPECT_EQ(shell.log().back().dump(), R"({"shell":"primary_monitor","error":"no display"})");
}

// ---- failure injection ----

TEST_F(FakeShellTest, InjectedFailureAnswersTheTextAndLeavesTheModel) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  ASSERT_TRUE(shell.create_window(make_config("bubble")));
  const std::string main_before = describe(snapshot("main"));
  const std::string bubble_before = describe(snapshot("bubble"));
  // An empty label makes the failure hit set_size on any window, and it stays in force until
  // clear_failures.
  shell.fail_operation("set_size", "", "boom");
  EXPECT_EQ(error_of(shell.set_size("main", 1, 2)), "boom");
  EXPECT_EQ(error_of(shell.set_size("bubble", 1, 2)), "boom");
  EXPECT_EQ(describe(snapshot("main")), main_before);
  EXPECT_EQ(describe(snapshot("bubble")), bubble_before);
  EXPECT_EQ(shell.log().back().value("error", ""), "boom");
  EXPECT_TRUE(shell.set_resizable("main", false)) << "other operations are unaffected";

  shell.clear_failures();
  EXPECT_TRUE(shell.set_size("main", 1, 2));
}

TEST_F(FakeShellTest, InjectedFailureForOneLabelOnly) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  ASSERT_TRUE(shell.create_window(make_config("bubble")));
  // A label restricts the failure to that window's calls only.
  shell.fail_operation("hide", "bubble", "cannot hide");
  EXPECT_EQ(error_of(shell.hide("bubble")), "cannot hide");
  EXPECT_TRUE(snapshot("bubble").visible);
  EXPECT_TRUE(shell.hide("main"));
  EXPECT_FALSE(snapshot("main").visible);
}

TEST_F(FakeShellTest, InjectedFailureCountsDown) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  // Each failure is used once; the two are consumed in turn and then show succeeds.
  shell.fail_operation("show", "main", "first", 1);
  shell.fail_operation("show", "", "second", 1);
  EXPECT_EQ(error_of(shell.show("main")), "first");
  EXPECT_EQ(error_of(shell.show("main")), "second");
  EXPECT_TRUE(shell.show("main"));
}

// Every fallible operation can be made to fail, including the ones without a window.
TEST_F(FakeShellTest, EveryFallibleOperationTakesAnInjectedFailure) {
  struct Case {
    const char* op;
    std::function<std::string(FakeShell&)> call;
  };
  auto r = [](const ShellResult& result) { return error_of(result); };
  auto q = [](const auto& answer) { return answer ? std::string() : answer.error(); };
  const std::vector<Case> cases = {
      {"create_window", [&](FakeShell& s) { return r(s.create_window(make_config("new"))); }},
      {"close", [&](FakeShell& s) { return r(s.close("main")); }},
      {"is_visible", [&](FakeShell& s) { return q(s.is_visible("main")); }},
      {"is_focused", [&](FakeShell& s) { return q(s.is_focused("main")); }},
      {"scale_factor", [&](FakeShell& s) { return q(s.scale_factor("main")); }},
      {"primary_monitor", [&](FakeShell& s) { return q(s.primary_monitor()); }},
      {"popup_menu", [&](FakeShell& s) { return r(s.popup_menu("main", {})); }},
      {"create_tray", [&](FakeShell& s) { return r(s.create_tray({}, {}, {})); }},
      {"set_menu_item_checked",
       [&](FakeShell& s) { return r(s.set_menu_item_checked("tray-sound", true)); }},
      {"notify", [&](FakeShell& s) { return r(s.notify("t", "b")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeShell s;
    ASSERT_TRUE(s.create_window(make_config("main")));
    // The window and the tray's check item give every operation a valid target, so the only
    // possible error is the injected one.
    ASSERT_TRUE(s.create_tray(
        tray_spec("main-tray", {menu_item(MenuItem::Kind::kCheck, "tray-sound")}), {}, {}));
    // A count of 1 makes the second call in the case succeed.
    s.fail_operation(c.op, "", "injected", 1);
    EXPECT_EQ(c.call(s), "injected");
    EXPECT_EQ(s.log().back().value("error", ""), "injected");
    EXPECT_TRUE(s.has_window("main")) << "a failed close keeps the window";
    // A failed create_window must not add the window it was given.
    EXPECT_FALSE(s.has_window("new"));
    EXPECT_EQ(c.call(s), "") << "the failure was used up";
  }
}

// ---- closing ----

TEST_F(FakeShellTest, CloseAsksTheHandler) {
  enum class Handler { kNone, kAllow, kPrevent };
  struct Case {
    const char* name;
    Handler handler;
    bool survives;
  };
  const Case cases[] = {
      {"no handler", Handler::kNone, false},
      {"allowing handler", Handler::kAllow, false},
      {"preventing handler", Handler::kPrevent, true},
  };
  for (const Case& c : cases) {
    // Each handler case runs for the application's close and for the user's close request; only
    // the handler's decision decides whether the window survives.
    for (bool simulated : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (simulated ? " (user)" : " (close)"));
      FakeShell s;
      ASSERT_TRUE(s.create_window(make_config("main")));
      std::vector<WindowEvent::Kind> seen;
      if (c.handler != Handler::kNone) {
        const auto decision = c.handler == Handler::kAllow ? CloseDecision::kAllow
                                                           : CloseDecision::kPrevent;
        // seen lives as long as s within the loop body, so the handler's reference stays valid for
        // every call.
        s.set_window_event_handler("main", [&seen, decision](const WindowEvent& e) {
          seen.push_back(e.kind);
          return decision;
        });
      }
      s.clear_log();
      ASSERT_TRUE(simulated ? s.simulate_close_request("main") : s.close("main"));
      EXPECT_EQ(s.has_window("main"), c.survives);
      EXPECT_EQ(seen.size(), c.handler == Handler::kNone ? 0u : 1u);
      if (!seen.empty()) {
        EXPECT_EQ(seen[0], WindowEvent::Kind::kCloseRequested);
      }
      // Only the application's own close is an operation; the user's click is not.
      int closes = 0;
      for (const Json& line : s.log()) closes += line.value("shell", "") == "close";
      EXPECT_EQ(closes, simulated ? 0 : 1);
    }
  }
}

TEST_F(FakeShellTest, CloseHandlerMayCallBackIntoTheShell) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  ASSERT_TRUE(shell.create_window(make_config("splash")));
  // The handler calls back into the shell while the outer close is still running.
  shell.set_window_event_handler("main", [this](const WindowEvent&) {
    EXPECT_TRUE(shell.hide("main"));
    EXPECT_EQ(shell.is_visible("main"), false);
    EXPECT_TRUE(shell.close("splash"));
    return CloseDecision::kPrevent;
  });
  shell.clear_log();
  ASSERT_TRUE(shell.close("main"));
  const FakeWindow w = snapshot("main");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(shell.window("splash"));
  std::vector<std::string> ops;
  for (const Json& line : shell.log()) ops.push_back(line.value("shell", ""));
  // The outer close is logged before the handler's own calls, which follow in the order it made
  // them.
  EXPECT_EQ(ops, (std::vector<std::string>{"close", "hide", "is_visible", "close"}));
}

TEST_F(FakeShellTest, AllowedCloseSparesAWindowThatReplacedIt) {
  ASSERT_TRUE(shell.create_window(make_config("toast")));
  shell.set_window_event_handler("toast", [this](const WindowEvent&) {
    // The handler closes the window itself, then a new one takes the label.
    shell.set_window_event_handler("toast", {});
    EXPECT_TRUE(shell.close("toast"));
    EXPECT_TRUE(shell.create_window(make_config("toast")));
    EXPECT_TRUE(shell.set_size("toast", 300, 100));
    return CloseDecision::kAllow;
  });
  // The outer close gets kAllow, but the window under the label is now a new one; the 300 width
  // proves it was not removed.
  ASSERT_TRUE(shell.close("toast"));
  ASSERT_TRUE(shell.window("toast"));
  EXPECT_EQ(snapshot("toast").width, 300);
}

// ---- focus simulation ----

TEST_F(FakeShellTest, SimulatedFocusReachesBothWindowsHandlers) {
  ASSERT_TRUE(shell.create_window(make_config("main")));
  ASSERT_TRUE(shell.create_window(make_config("bubble", false)));
  ASSERT_TRUE(shell.create_window(make_config("toast", false)));
  std::vector<std::string> heard;
  for (const char* label : {"main", "bubble", "toast"}) {
    // Every window gets a handler, so any event delivered to the wrong window would show up in
    // heard.
    shell.set_window_event_handler(label, [this, &heard, label](const WindowEvent& e) {
      EXPECT_EQ(e.kind, WindowEvent::Kind::kFocusChanged);
      // The model has already changed when the handler hears of it.
      EXPECT_EQ(shell.is_focused(label), e.focused);
      heard.push_back(std::string(label) + (e.focused ? "+" : "-"));
      return CloseDecision::kAllow;
    });
  }
  ASSERT_TRUE(shell.simulate_focus("bubble", true));
  // Focus leaves main before bubble gains it; toast was unfocused and hears nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"main-", "bubble+"})) << "toast had no focus to lose";
  EXPECT_FALSE(snapshot("main").focused);

  heard.clear();
  // Dropping the focus notifies only the window that had it.
  ASSERT_TRUE(shell.simulate_focus("bubble", false));
  EXPECT_EQ(heard, std::vector<std::string>{"bubble-"});
  EXPECT_FALSE(snapshot("bubble").focused);

  EXPECT_EQ(error_of(shell.simulate_focus("ghost", true)), "window not found");
}

// ---- menus and the tray ----

class FakeShellMenuTest : public FakeShellTest {
 protected:
  void SetUp() override {
    // Item order matters: CheckItemsKeepTheirTick reads the check item as menu[2], after the item
    // and the separator.
    TraySpec spec = tray_spec("main-tray",
                              {menu_item(MenuItem::Kind::kItem, "show", "显示主窗口"),
                               menu_item(MenuItem::Kind::kSeparator, ""),
                               menu_item(MenuItem::Kind::kCheck, "tray-sound", "新资讯静音")});
    // The first callback gets the ids of clicked tray menu items, and the second gets tray icon
    // events.
    ASSERT_TRUE(shell.create_tray(
        spec, [this](const std::string& id) { tray_ids.push_back(id); },
        [this](const TrayEvent& e) { tray_events.push_back(e.kind); }));
    shell.set_menu_handler([this](const std::string& id) {
      app_ids.push_back(id);
      shell.exit(0);  // handlers may call the shell
    });
  }

  std::vector<std::string> tray_ids;
  std::vector<std::string> app_ids;
  std::vector<TrayEvent::Kind> tray_events;
};

TEST_F(FakeShellMenuTest, MenuClicksGoToTheOwningHandler) {
  EXPECT_TRUE(shell.simulate_menu("show"));
  EXPECT_TRUE(shell.simulate_menu("tray-sound"));
  // An id absent from the tray menu goes to the application's menu handler instead.
  EXPECT_TRUE(shell.simulate_menu("bubble-quit"));
  EXPECT_EQ(tray_ids, (std::vector<std::string>{"show", "tray-sound"}));
  EXPECT_EQ(app_ids, std::vector<std::string>{"bubble-quit"});
  // The application handler's exit(0) set this code.
  EXPECT_EQ(shell.exit_code(), 0);

  EXPECT_TRUE(shell.simulate_tray_click());
  EXPECT_EQ(tray_events, std::vector<TrayEvent::Kind>{TrayEvent::Kind::kClick});
}

TEST_F(FakeShellMenuTest, CheckItemsKeepTheirTick) {
  // menu[2] is the check item placed by SetUp.
  auto ticked = [this] { return shell.tray()->menu[2].checked; };
  EXPECT_FALSE(ticked());
  ASSERT_TRUE(shell.set_menu_item_checked("tray-sound", true));
  EXPECT_TRUE(ticked());
  ASSERT_TRUE(shell.simulate_menu("tray-sound"));
  // A simulated click flips the tick that set_menu_item_checked set, the way a native check item
  // does.
  EXPECT_FALSE(ticked()) << "a click flips a native check item";
  EXPECT_EQ(error_of(shell.set_menu_item_checked("bubble-sound", true)),
            "menu item `bubble-sound` not found");
}

TEST(FakeShellNoHandlers, ClicksWithoutHandlersReachNobody) {
  FakeShell shell;
  // With no tray and no menu handler, simulated clicks return false and reach nobody.
  EXPECT_FALSE(shell.simulate_menu("show"));
  EXPECT_FALSE(shell.simulate_tray_click());
  EXPECT_EQ(error_of(shell.set_menu_item_checked("tray-sound", true)),
            "menu item `tray-sound` not found");
}

// ---- the recorded lines ----

TEST_F(FakeShellMenuTest, RecordedLineForms) {
  // Windows are added on top of the fixture's tray, so every case has a target that exists.
  ASSERT_TRUE(shell.create_window(make_config("main")));
  ASSERT_TRUE(shell.create_window(make_config("bubble")));
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> call;
    const char* line;
  };
  // Keys follow the order of the ordered_json lines: whole sizes appear without a fraction, and a
  // failed call gains an error key.
  const std::vector<Case> cases = {
      {"set_size", [](FakeShell& s) { (void)s.set_size("main", 1280, 840); },
       R"({"shell":"set_size","window":"main","width":1280,"height":840})"},
      {"fractional size", [](FakeShell& s) { (void)s.set_min_size("main", 420.5, 620); },
       R"({"shell":"set_min_size","window":"main","width":420.5,"height":620})"},
      {"set_resizable", [](FakeShell& s) { (void)s.set_resizable("main", false); },
       R"({"shell":"set_resizable","window":"main","value":false})"},
      {"set_position", [](FakeShell& s) { (void)s.set_position("bubble", 1820, 940); },
       R"({"shell":"set_position","window":"bubble","x":1820,"y":940})"},
      {"is_visible", [](FakeShell& s) { (void)s.is_visible("main"); },
       R"({"shell":"is_visible","window":"main"})"},
      {"failed show", [](FakeShell& s) { (void)s.show("ghost"); },
       R"({"shell":"show","window":"ghost","error":"window not found"})"},
      {"set_window_event_handler", [](FakeShell& s) { s.set_window_event_handler("main", {}); },
       R"({"shell":"set_window_event_handler","window":"main"})"},
      {"set_menu_handler", [](FakeShell& s) { s.set_menu_handler({}); },
       R"({"shell":"set_menu_handler"})"},
      {"popup_menu",
       [](FakeShell& s) {
         MenuItem sound = menu_item(MenuItem::Kind::kCheck, "bubble-sound", "静音");
         sound.enabled = false;
         sound.checked = true;
         (void)s.popup_menu("bubble",
                            {menu_item(MenuItem::Kind::kItem, "bubble-show", "显示主窗口"),
                             menu_item(MenuItem::Kind::kSeparator, ""), sound});
       },
       R"({"shell":"popup_menu","window":"bubble","items":[)"
       R"({"kind":"item","id":"bubble-show","text":"显示主窗口","enabled":true,"checked":false},)"
       R"({"kind":"separator","id":"","text":"","enabled":true,"checked":false},)"
       R"({"kind":"check","id":"bubble-sound","text":"静音","enabled":false,"checked":true}]})"},
      {"create_window",
       [](FakeShell& s) {
         WindowConfig c = make_config("toast", false);
         c.title = "t";
         c.width = 360;
         c.height = 96.5;
         c.max_width = 400;
         c.transparent = true;
         c.skip_taskbar = true;
         c.focus = false;
         (void)s.create_window(c);
       },
       R"({"shell":"create_window","window":"toast","config":{"label":"toast",)"
       R"("url":"index.html","title":"t","width":360,"height":96.5,"min_width":null,)"
       R"("min_height":null,"max_width":400,"max_height":null,"resizable":true,)"
       R"("visible":false,"transparent":true,"decorations":true,)"
       R"("always_on_top":false,"skip_taskbar":true,"focus":false,"center":false}})"},
      {"set_menu_item_checked",
       [](FakeShell& s) { (void)s.set_menu_item_checked("tray-sound", true); },
       R"({"shell":"set_menu_item_checked","id":"tray-sound","checked":true})"},
      {"notify", [](FakeShell& s) { (void)s.notify("Velmora", "新消息"); },
       R"({"shell":"notify","title":"Velmora","body":"新消息"})"},
      {"exit", [](FakeShell& s) { s.exit(0); }, R"({"shell":"exit","code":0})"},
      {"emit keeps the payload's key order",
       [](FakeShell& s) { s.emit("news:stream", R"({"b":1,"a":[true,null]})"); },
       R"({"event":"news:stream","to":null,"payload":{"b":1,"a":[true,null]}})"},
      {"emit to one window", [](FakeShell& s) { s.emit("app:open-message", "7", "main"); },
       R"({"event":"app:open-message","to":"main","payload":7})"},
      {"emit to a missing window", [](FakeShell& s) { s.emit("x", "null", "ghost"); },
       R"({"event":"x","to":"ghost","payload":null})"},
      {"emit with a broken payload", [](FakeShell& s) { s.emit("x", "{oops"); },
       R"({"event":"x","to":null,"payload":"{oops"})"},
      // Last: it replaces the fixture's tray.
      {"create_tray",
       [](FakeShell& s) {
         // The tray line records the icon's byte count (2), not its bytes.
         TraySpec spec = tray_spec("t", {});
         spec.tooltip = "V";
         spec.icon_png = {9, 9};
         (void)s.create_tray(spec, {}, {});
       },
       R"({"shell":"create_tray","id":"t","tooltip":"V","icon_bytes":2,"menu":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear_log();
    c.call(shell);
    const auto log = shell.log();
    ASSERT_EQ(log.size(), 1u);
    // log() is taken as a copy and must hold exactly the one line the case produced.
    EXPECT_EQ(log[0].dump(), c.line);
  }
}

TEST_F(FakeShellTest, ListenerSeesTheLogInOrder) {
  std::vector<std::string> heard;
  // The listener is called for every recorded line, so heard must equal the log line for line.
  shell.set_listener([&heard](const Json& line) { heard.push_back(line.dump()); });
  ASSERT_TRUE(shell.create_window(make_config("main")));
  (void)shell.is_focused("main");
  shell.emit("e", "{}");
  shell.exit(3);
  shell.exit(4);
  std::vector<std::string> logged;
  for (const Json& line : shell.log()) logged.push_back(line.dump());
  EXPECT_EQ(heard, logged);
  // Five lines: create, query, emit, and both exits, since the second exit is still recorded.
  EXPECT_EQ(heard.size(), 5u);
  // The second exit does not overwrite the code set by the first.
  EXPECT_EQ(shell.exit_code(), 3) << "the first exit ends the process";
  // events() selects emit lines by event name.
  EXPECT_EQ(shell.events("e").size(), 1u);
  EXPECT_TRUE(shell.events("other").empty());
}

TEST_F(FakeShellTest, LinesPassedOnAreThoseTheLogWouldHoldAndNoneIsKept) {
  // The same calls run on a logging shell and on a passing shell, so their outputs can be compared
  // line by line.
  const auto run = [](FakeShell& target) {
    ASSERT_TRUE(target.create_window(make_config("main")));
    target.emit("e", R"({"b":1,"a":[true,null]})", "main");
    target.emit("e", "not json");
    target.emit("e", "");
    (void)target.is_focused("missing");
  };
  FakeShell logged;
  run(logged);
  std::vector<std::string> expected;
  for (const Json& line : logged.log()) expected.push_back(line.dump());

  std::vector<std::string> passed;
  // With a line sink set, each line goes to it as text and nothing stays in the log.
  shell.pass_lines_on([&passed](const std::string& line) { passed.push_back(line); });
  run(shell);
  EXPECT_EQ(passed, expected);
  // The payload as it came: its members in their own order.
  EXPECT_EQ(passed[1], R"({"event":"e","to":"main","payload":{"b":1,"a":[true,null]}})");
  // An unparseable payload is passed on as a JSON string.
  EXPECT_EQ(passed[2], R"({"event":"e","to":null,"payload":"not json"})");
  EXPECT_TRUE(shell.log().empty());
}

// ---- threads ----

TEST_F(FakeShellTest, ConcurrentCallsKeepOneConsistentLog) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Per round: set_size, set_focus, is_visible, emit, close, and the hide made by the close
  // handler; simulate_focus is not recorded.
  constexpr int kCallsPerRound = 6;
  ASSERT_TRUE(shell.create_window(make_config("main")));
  // kPrevent keeps main alive through every close, and the handler's hide adds the sixth line of
  // each round.
  shell.set_window_event_handler("main", [this](const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::kCloseRequested) (void)shell.hide("main");
    return CloseDecision::kPrevent;
  });
  std::atomic<int> heard = 0;
  shell.set_listener([&heard](const Json&) { heard.fetch_add(1); });
  // The log is cleared after setup, so only the threads' lines are counted, but the listener keeps
  // its count across the clear.
  shell.clear_log();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string own = "w" + std::to_string(t);
      (void)shell.create_window(make_config(own));
      for (int i = 0; i < kRounds; ++i) {
        (void)shell.set_size(own, i, t);
        (void)shell.set_focus(i % 2 ? own : "main");
        (void)shell.is_visible("main");
        shell.emit("tick", std::to_string(i), own);
        (void)shell.simulate_focus("main", true);  // not recorded
        (void)shell.close("main");                 // close + the handler's hide
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto log = shell.log();
  // Each thread adds one create_window line plus 300 rounds of 6 lines, so 8 * 1801 gives 14408.
  const std::size_t expected = kThreads * (1 + kRounds * kCallsPerRound);
  EXPECT_EQ(log.size(), expected);
  EXPECT_EQ(static_cast<std::size_t>(heard.load()), expected);
  // Each thread's events appear in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const Json& line : log) {
    if (!line.contains("event")) continue;
    // Each emit targets the window "w<t>", so dropping the leading character recovers the thread
    // index.
    const int t = std::stoi(line["to"].get<std::string>().substr(1));
    EXPECT_EQ(line["payload"].get<int>(), next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kRounds);
    // The last set_size of each thread used i = kRounds - 1, so its width must be 299.
    EXPECT_EQ(snapshot("w" + std::to_string(t)).width, kRounds - 1);
  }
  EXPECT_TRUE(shell.has_window("main"));
}

}  // namespace
}  // namespace velmora
