#include "app/presence/toast.h"

#include "app/presence/bubble.h"
#include "app/presence/floating_window.h"

namespace velmora {

namespace {

constexpr double kToastWidth = 300;
constexpr double kToastHeight = 96;
constexpr double kToastGap = 12;
constexpr double kEdgeMargin = 8;

WindowConfig toast_config() {
  return floating_window_config("bubble-toast", "toast.html", kToastWidth, kToastHeight);
}

// The bubble's outer rectangle, its scale factor (1.0 when that read fails) and the work area of
// its monitor (none when that query fails); none when the rectangle cannot be read.
std::optional<ToastAnchor> read_toast_anchor(Shell& shell) {
  const auto rect = shell.outer_rect("bubble");
  if (!rect) return std::nullopt;
  ToastAnchor anchor;
  anchor.bubble = *rect;
  if (const auto scale = shell.scale_factor("bubble")) anchor.scale_factor = *scale;
  if (const auto monitor = shell.current_monitor("bubble"); monitor && *monitor) {
    anchor.work_area = (*monitor)->work_area;
  }
  return anchor;
}

}  // namespace

ToastPlacement toast_placement(const ToastAnchor& anchor) {
  const double s = anchor.scale_factor;
  const std::int64_t width = to_i32_saturating(kToastWidth * s);
  const std::int64_t height = to_i32_saturating(kToastHeight * s);
  const std::int64_t gap = to_i32_saturating(kToastGap * s);
  const PhysicalRect& b = anchor.bubble;
  const std::int64_t bubble_bottom = static_cast<std::int64_t>(b.y) + b.height;
  std::int64_t x = static_cast<std::int64_t>(b.x) - gap - width;
  std::int64_t y = bubble_bottom - height;
  if (anchor.work_area) {
    const PhysicalRect& work = *anchor.work_area;
    const std::int64_t margin = to_i32_saturating(kEdgeMargin * s);
    const std::int64_t left = static_cast<std::int64_t>(work.x) + margin;
    const std::int64_t bottom = static_cast<std::int64_t>(work.y) + work.height - margin;
    if (x <= left) x = left;
    if (bubble_bottom > bottom) y = bottom - height;
  }
  return ToastPlacement{clamp_i32(x), clamp_i32(y)};
}

ShellResult ensure_toast_window(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window("bubble-toast")) return {};
  if (auto made = shell.create_window(toast_config()); !made) {
    // Another call created it first: the shell creates windows one at a time, so the window
    // is never made twice and the later caller just uses it.
    if (shell.has_window("bubble-toast")) return {};
    return made;
  }
  // A close request only hides the toast: the window lives until the application ends.
  shell.set_window_event_handler("bubble-toast", [&app](const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::kCloseRequested) return CloseDecision::kAllow;
    hide_bubble_toast(app);
    return CloseDecision::kPrevent;
  });
  return {};
}

void place_toast(App& app) {
  Shell& shell = app.shell();
  const std::optional<ToastAnchor> anchor = read_toast_anchor(shell);
  if (!anchor) return;
  const ToastPlacement at = toast_placement(*anchor);
  (void)shell.set_size("bubble-toast", kToastWidth, kToastHeight);
  (void)shell.set_position("bubble-toast", at.x, at.y);
}

void start_toast_hide_timer(App& app, std::uint64_t seq) {
  app.runtime().spawn_after(app.toast_timeout, [&app, seq](TaskContext&) {
    AppState* state = app.state();
    if (state != nullptr && state->toast_seq.load() == seq) hide_bubble_toast(app);
  });
}

}  // namespace velmora
