/*
 * Shows the desktop bubble and hides it together with the toast window. The first call creates the
 * bubble hidden and puts it at the bottom right of the primary monitor's work area. Later calls
 * only show the existing window, so its position and close handler are set once.
 */
#include "app/presence/bubble.h"

#include <cstdio>

#include "app/presence/floating_window.h"

namespace velmora {

namespace {

constexpr double kBubbleSize = 76;
constexpr double kBubbleMargin = 24;

WindowConfig bubble_config() {
  return floating_window_config("bubble", "bubble.html", kBubbleSize, kBubbleSize);
}

}  // namespace

BubblePlacement bubble_placement(const PhysicalRect& work, double scale) {
  const std::int32_t size = to_i32_saturating(kBubbleSize * scale);
  const std::int32_t margin = to_i32_saturating(kBubbleMargin * scale);
  // The sums run in 64 bits and are clamped. A work area at 0,0 of 1920x1040 at scale 1.5 gives
  // size 114, margin 36 and offset 150, so x=1770 and y=890.
  const std::int64_t offset = static_cast<std::int64_t>(size) + margin;
  return BubblePlacement{
      clamp_i32(static_cast<std::int64_t>(work.x) + work.width - offset),
      clamp_i32(static_cast<std::int64_t>(work.y) + work.height - offset),
  };
}

void show_bubble_window(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window("bubble")) {
    (void)shell.show("bubble");
    return;
  }
  if (auto made = shell.create_window(bubble_config()); !made) {
    // Another call created it first (windows are created one at a time): show that one.
    if (shell.has_window("bubble")) {
      (void)shell.show("bubble");
      return;
    }
    std::fprintf(stderr, "[bubble] 创建悬浮球失败：%s\n", made.error().c_str());
    return;
  }
  // If the monitor query fails or there is no primary monitor, the bubble keeps the shell's
  // default position.
  if (auto monitor = shell.primary_monitor(); monitor && *monitor) {
    const BubblePlacement at = bubble_placement((*monitor)->work_area, (*monitor)->scale_factor);
    (void)shell.set_size("bubble", kBubbleSize, kBubbleSize);
    (void)shell.set_position("bubble", at.x, at.y);
  }
  // A close request only hides the bubble: it lives until the application ends.
  shell.set_window_event_handler("bubble", [&app](const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::kCloseRequested) return CloseDecision::kAllow;
    (void)app.shell().hide("bubble");
    return CloseDecision::kPrevent;
  });
  (void)shell.show("bubble");
}

void hide_bubble_toast(App& app) {
  if (app.shell().has_window("bubble-toast")) (void)app.shell().hide("bubble-toast");
}

void hide_bubble_windows(App& app) {
  if (app.shell().has_window("bubble")) (void)app.shell().hide("bubble");
  hide_bubble_toast(app);
}

}  // namespace velmora
