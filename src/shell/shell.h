#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Success, or the shell's error text.
using ShellResult = std::expected<void, std::string>;

// How a window is built. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the app, e.g. "bubble.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool center = false;
};

// A rectangle in physical pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct MonitorInfo {
  PhysicalRect work_area;
  double scale_factor = 1.0;
};

struct MenuItem {
  enum class Kind { kItem, kCheck, kSeparator };
  Kind kind = Kind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

struct WindowEvent {
  enum class Kind { kCloseRequested, kFocusChanged };
  Kind kind = Kind::kCloseRequested;
  bool focused = false;  // for kFocusChanged
};

// What a window-event handler decides about a close request.
enum class CloseDecision { kAllow, kPrevent };

using WindowEventHandler = std::function<CloseDecision(const WindowEvent&)>;
using MenuEventHandler = std::function<void(const std::string& item_id)>;

struct TrayEvent {
  enum class Kind { kClick, kDoubleClick };
  Kind kind = Kind::kClick;
};
using TrayEventHandler = std::function<void(const TrayEvent&)>;

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<unsigned char> icon_png;
  std::vector<MenuItem> menu;
};

// The desktop as the application sees it: windows by label, events to pages, menus, the tray,
// notifications and exit. Every method may be called from any thread; implementations carry
// window work out on their UI thread.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult create_window(const WindowConfig& config) = 0;
  virtual ShellResult show(std::string_view label) = 0;
  virtual ShellResult hide(std::string_view label) = 0;
  // Asks the window to close; queued, so it happens after the current call returns. A window
  // with an event handler gets a close request it may prevent.
  virtual ShellResult close(std::string_view label) = 0;
  virtual ShellResult set_focus(std::string_view label) = 0;
  virtual ShellResult unminimize(std::string_view label) = 0;
  virtual ShellResult set_size(std::string_view label, double width, double height) = 0;
  virtual ShellResult set_min_size(std::string_view label, double width, double height) = 0;
  virtual ShellResult set_resizable(std::string_view label, bool on) = 0;
  virtual ShellResult set_decorations(std::string_view label, bool on) = 0;
  virtual ShellResult center(std::string_view label) = 0;
  virtual ShellResult set_always_on_top(std::string_view label, bool on) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_focused(std::string_view label) = 0;
  virtual ShellResult set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  // The window's outer rectangle (frame included) in physical pixels.
  virtual std::expected<PhysicalRect, std::string> outer_rect(std::string_view label) = 0;
  // The monitor the window is on; none when it is on no monitor.
  virtual std::expected<std::optional<MonitorInfo>, std::string> current_monitor(
      std::string_view label) = 0;
  // The monitor that holds the screen point 0,0; none when there is no such monitor.
  virtual std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() = 0;
  virtual void set_window_event_handler(std::string_view label, WindowEventHandler handler) = 0;

  // Sends an event with a JSON payload to every page, or only to the pages of one window.
  virtual void emit(std::string_view event, std::string_view payload_json,
                    std::optional<std::string_view> to_label = std::nullopt) = 0;

  // Pops a menu up on a window at the cursor; clicks reach the menu handler.
  virtual ShellResult popup_menu(std::string_view label, const std::vector<MenuItem>& items) = 0;
  virtual void set_menu_handler(MenuEventHandler handler) = 0;

  virtual ShellResult create_tray(const TraySpec& spec, MenuEventHandler on_menu,
                                  TrayEventHandler on_tray) = 0;
  virtual ShellResult set_menu_item_checked(std::string_view item_id, bool checked) = 0;

  virtual ShellResult notify(std::string_view title, std::string_view body) = 0;

  // Ends the application with `code`, after the current call returns.
  virtual void exit(int code) = 0;
};

}  // namespace velmora
