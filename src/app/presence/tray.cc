/*
 * Builds the tray icon with its menu and the bubble's context menu. Item ids from either menu lead
 * to revealing the main window, quitting, or sending the main page an event. Once the tray exists,
 * the three check-item ids are kept in the state, and sync_tray_check_items sets their ticks
 * through them. TickChangeScope raises a shared counter around that setting, so the menu events it
 * may cause are not taken as clicks.
 */
#include "app/presence/tray.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "app/main_window.h"
#include "core/identity.h"

namespace velmora {

namespace {

constexpr const char* kShowText = "显示主窗口";
constexpr const char* kAccountText = "账号中心";
constexpr const char* kMuteText = "新资讯静音";
constexpr const char* kLogoutText = "退出登录 / 切换账号";
constexpr const char* kQuitText = "退出程序";

// How many tick changes the application is making right now (see TickChangeScope).
std::atomic<int> g_ticks_being_set{0};

MenuItem item(std::string id, std::string text) {
  return MenuItem{.kind = MenuItem::Kind::kItem, .id = std::move(id), .text = std::move(text)};
}

MenuItem check_item(std::string id, std::string text, bool checked) {
  return MenuItem{.kind = MenuItem::Kind::kCheck,
                  .id = std::move(id),
                  .text = std::move(text),
                  .checked = checked};
}

MenuItem separator() {
  MenuItem separator;
  separator.kind = MenuItem::Kind::kSeparator;
  return separator;
}

// The check-item ids come from checks, so the menu's ids are the ones later stored and ticked. The
// bubble item starts from the setting, notify starts ticked and sound starts unticked.
std::vector<MenuItem> tray_menu(bool bubble_enabled, const TrayCheckItems& checks) {
  return {
      item("show", kShowText),
      item("account", kAccountText),
      separator(),
      check_item(checks.bubble, "显示悬浮球", bubble_enabled),
      check_item(checks.notify, "系统弹出信息提醒", true),
      check_item(checks.sound, kMuteText, false),
      separator(),
      item("logout", kLogoutText),
      item("quit", kQuitText),
  };
}

// An event for the main page; it decides what the click means.
void emit_app_event(App& app, std::string_view event) { app.shell().emit(event, "null"); }

// Both quit items end the application the way quit_app does: the flag first, so that the main
// window's close handler lets the window go.
void quit_action(App& app) {
  if (AppState* state = app.state()) state->quitting.exchange(true);
  app.shell().exit(0);
}

}  // namespace

std::vector<unsigned char> tray_icon_png() { return {}; }

// A counter rather than a flag lets scopes nest or overlap across threads; events stay dropped
// until the last scope ends.
TickChangeScope::TickChangeScope() { g_ticks_being_set.fetch_add(1); }
TickChangeScope::~TickChangeScope() { g_ticks_being_set.fetch_sub(1); }

void build_tray(App& app) {
  AppState* state = app.state();
  if (state == nullptr) return;
  // The settings lock is held only while this one flag is read.
  const bool bubble_enabled = state->settings.lock()->bubble_enabled;

  // The same object names the menu's check items here and is stored below, so both sets of ids
  // stay equal.
  const TrayCheckItems checks;
  TraySpec spec{.id = "main-tray",
                .tooltip = kProductName,
                .icon_png = tray_icon_png(),
                .menu = tray_menu(bubble_enabled, checks)};
  auto made = app.shell().create_tray(
      spec, [&app](const std::string& id) { on_tray_menu_event(app, id); },
      [&app](const TrayEvent& event) { on_tray_icon_event(app, event); });
  if (!made) {
    std::fprintf(stderr, "[tray] 创建失败：%s\n", made.error().c_str());
    return;
  }
  // The check items live in the shell's tray menu: without a tray there is nothing to tick, and
  // sync_menu_state then leaves the ticks alone.
  *state->tray_items.lock() = checks;
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "show") {
    reveal_main_window(app);
  } else if (id == "quit") {
    quit_action(app);
  } else if (id == "account") {
    reveal_main_window(app);
    emit_app_event(app, "app:open-account");
  } else if (id == "logout") {
    reveal_main_window(app);
    emit_app_event(app, "app:logout");
  } else if (id == "tray-sound" || id == "tray-bubble" || id == "tray-notify") {
    // Any check-item event that arrives while a TickChangeScope lives is dropped, a real click
    // included.
    if (g_ticks_being_set.load() > 0) return;
    emit_app_event(app, id == "tray-sound"    ? "app:toggle-sound"
                        : id == "tray-bubble" ? "app:toggle-bubble"
                                              : "app:toggle-notify");
  }
}

void on_tray_icon_event(App& app, const TrayEvent& event) {
  if (event.kind == TrayEvent::Kind::kClick) reveal_main_window(app);
}

// Ids from other menus match no branch and do nothing. bubble-sound is sent without the counter
// check.
void on_bubble_menu_event(App& app, const std::string& id) {
  if (id == "bubble-show") {
    reveal_main_window(app);
  } else if (id == "bubble-quit") {
    quit_action(app);
  } else if (id == "bubble-sound") {
    emit_app_event(app, "app:toggle-sound");
  } else if (id == "bubble-logout") {
    reveal_main_window(app);
    emit_app_event(app, "app:logout");
  } else if (id == "bubble-account") {
    reveal_main_window(app);
    emit_app_event(app, "app:open-account");
  }
}

MenuItem new_bubble_sound_item(bool muted) { return check_item("bubble-sound", kMuteText, muted); }

std::vector<MenuItem> bubble_menu(bool muted) {
  return {
      item("bubble-show", kShowText),
      item("bubble-account", kAccountText),
      separator(),
      new_bubble_sound_item(muted),
      separator(),
      item("bubble-logout", kLogoutText),
      item("bubble-quit", kQuitText),
  };
}

std::expected<void, std::string> sync_tray_check_items(App& app, bool bubble, bool notify,
                                                       bool muted) {
  AppState* state = app.state();
  if (state == nullptr) return {};
  // The lock on tray_items stays held through all three shell calls.
  auto items = state->tray_items.lock();
  if (!items->has_value()) return {};
  const TrayCheckItems& checks = **items;
  // The scope covers the whole loop, so events from any of the three changes are dropped.
  const TickChangeScope setting_ticks;
  const std::pair<const std::string&, bool> ticks[] = {
      {checks.bubble, bubble}, {checks.notify, notify}, {checks.sound, muted}};
  for (const auto& [id, on] : ticks) {
    // A failure stops the loop with the earlier ticks already set: if notify fails, bubble keeps
    // its new tick and sound is left untouched.
    if (auto set = app.shell().set_menu_item_checked(id, on); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return {};
}

}  // namespace velmora
