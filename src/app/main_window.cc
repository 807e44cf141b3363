#include "app/main_window.h"

#include "app/presence/bubble.h"
#include "core/identity.h"

namespace velmora {

namespace {

constexpr const char* kBubbleNotice =
    "已最小化到桌面悬浮球，单击悬浮球或托盘图标可重新打开，右键托盘可退出。";
constexpr const char* kTrayNotice = "已最小化到系统托盘，单击托盘图标可重新打开，右键托盘可退出。";

CloseDecision on_main_window_event(App& app, const WindowEvent& event) {
  AppState* state = app.state();
  if (state == nullptr) return CloseDecision::kAllow;
  if (event.kind == WindowEvent::Kind::kFocusChanged) {
    state->main_focused.exchange(event.focused);
    return CloseDecision::kAllow;
  }
  // Closing the main window hides it; only the quit paths let it close for real.
  if (state->quitting.load()) return CloseDecision::kAllow;
  if (app.shell().has_window("main")) (void)app.shell().hide("main");
  const bool bubble_enabled = state->settings.lock()->bubble_enabled;
  if (bubble_enabled) show_bubble_window(app);
  if (!state->minimize_notice_shown.exchange(true)) {
    (void)app.shell().notify(kProductName, bubble_enabled ? kBubbleNotice : kTrayNotice);
  }
  return CloseDecision::kPrevent;
}

}  // namespace

void reveal_main_window(App& app) {
  Shell& shell = app.shell();
  hide_bubble_windows(app);
  if (shell.has_window("splash")) {
    // Hidden at once: the close is queued, and the main window must not show beside it.
    (void)shell.hide("splash");
    (void)shell.close("splash");
  }
  if (!shell.has_window("main")) return;
  (void)shell.unminimize("main");
  (void)shell.show("main");
  (void)shell.set_focus("main");
}

void register_main_window_events(App& app) {
  if (!app.shell().has_window("main")) return;
  app.shell().set_window_event_handler("main", [&app](const WindowEvent& event) {
    return on_main_window_event(app, event);
  });
}

}  // namespace velmora
