#include "app/presence/bubble.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora {

namespace {

constexpr double kBubbleSize = 76;
constexpr double kBubbleMargin = 24;

// Truncates toward zero, saturating at the type's limits; not-a-number gives 0.
std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

WindowConfig bubble_config() {
  WindowConfig c;
  c.label = "bubble";
  c.url = "bubble.html";
  c.title = kProductName;
  c.width = kBubbleSize;
  c.height = kBubbleSize;
  c.min_width = c.max_width = kBubbleSize;
  c.min_height = c.max_height = kBubbleSize;
  c.resizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.shadow = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focus = false;
  return c;
}

}  // namespace

BubblePlacement bubble_placement(const PhysicalRect& work, double scale) {
  const std::int32_t size = to_i32_saturating(kBubbleSize * scale);
  const std::int32_t margin = to_i32_saturating(kBubbleMargin * scale);
  const std::int64_t offset = static_cast<std::int64_t>(size) + margin;
  return BubblePlacement{
      static_cast<std::int32_t>(static_cast<std::int64_t>(work.x) + work.width - offset),
      static_cast<std::int32_t>(static_cast<std::int64_t>(work.y) + work.height - offset),
  };
}

void show_bubble_window(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window("bubble")) {
    (void)shell.show("bubble");
    return;
  }
  if (auto made = shell.create_window(bubble_config()); !made) {
    std::fprintf(stderr, "[bubble] 创建悬浮球失败：%s\n", made.error().c_str());
    return;
  }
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
