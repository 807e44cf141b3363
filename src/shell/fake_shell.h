#pragma once

// A Shell without a display: it keeps a model of the windows, records every operation as a JSON
// object and lets tests (and the headless driver) play the user's part: focus changes, close
// requests, menu and tray clicks. Failures can be injected per operation.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace velmora {

// What the fake knows about one window.
struct FakeWindow {
  WindowConfig config;  // as created
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  double width = 0;  // logical
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  std::int32_t x = 0;  // physical
  std::int32_t y = 0;
  bool has_event_handler = false;
};

class FakeShell final : public Shell {
 public:
  using Listener = std::function<void(const nlohmann::ordered_json&)>;
  using LinePasser = std::function<void(const std::string& line)>;
  using MonitorAnswer = std::expected<std::optional<MonitorInfo>, std::string>;

  FakeShell();

  // Shell
  bool has_window(std::string_view label) override;
  ShellResult create_window(const WindowConfig& config) override;
  ShellResult show(std::string_view label) override;
  ShellResult hide(std::string_view label) override;
  ShellResult close(std::string_view label) override;
  ShellResult set_focus(std::string_view label) override;
  ShellResult unminimize(std::string_view label) override;
  ShellResult set_size(std::string_view label, double width, double height) override;
  ShellResult set_min_size(std::string_view label, double width, double height) override;
  ShellResult set_resizable(std::string_view label, bool on) override;
  ShellResult set_decorations(std::string_view label, bool on) override;
  ShellResult center(std::string_view label) override;
  ShellResult set_always_on_top(std::string_view label, bool on) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_focused(std::string_view label) override;
  ShellResult set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  std::expected<double, std::string> scale_factor(std::string_view label) override;
  MonitorAnswer primary_monitor() override;
  // The outer rectangle is the model's position and its logical size times the monitor's scale.
  std::expected<PhysicalRect, std::string> outer_rect(std::string_view label) override;
  // Every window is on the one configured monitor.
  MonitorAnswer current_monitor(std::string_view label) override;
  void set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
  void emit(std::string_view event, std::string_view payload_json,
            std::optional<std::string_view> to_label = std::nullopt) override;
  ShellResult popup_menu(std::string_view label, const std::vector<MenuItem>& items) override;
  void set_menu_handler(MenuEventHandler handler) override;
  ShellResult create_tray(const TraySpec& spec, MenuEventHandler on_menu,
                          TrayEventHandler on_tray) override;
  ShellResult set_menu_item_checked(std::string_view item_id, bool checked) override;
  ShellResult notify(std::string_view title, std::string_view body) override;
  void exit(int code) override;

  // The user's side. None of these is recorded; handlers run without the lock held.
  // Focus moves to (or away from) the window; the window that loses focus to it hears so too.
  ShellResult simulate_focus(std::string_view label, bool focused);
  // The user clicks the window's close button: the same path as close().
  ShellResult simulate_close_request(std::string_view label);
  // Ids of the tray's menu go to the tray's handler, all others to the app-wide handler.
  // False when there was no handler to call.
  bool simulate_menu(std::string_view item_id);
  bool simulate_tray_click(TrayEvent::Kind kind = TrayEvent::Kind::kClick);
  ShellResult minimize(std::string_view label);

  // The monitor that primary_monitor() and scale_factor() answer from.
  void set_primary_monitor(MonitorAnswer monitor);

  // Makes `op` (a Shell method name) answer `error` without touching the model, for the window
  // `label` or, when empty, for any target. `times` < 0 means for good.
  void fail_operation(std::string op, std::string label, std::string error, int times = -1);
  void clear_failures();

  // Called with every recorded line, under the lock so lines keep their order. It must not call
  // back into the shell.
  void set_listener(Listener listener);
  // For a driver that only passes the lines on (velmora-headless): each line as its compact JSON
  // text instead, under the lock, and none kept for log() and events() (nor given to the
  // listener). An event's payload goes into its line as the text it came as when that is JSON:
  // a burst of events is not read and written again. It must not call back into the shell.
  void pass_lines_on(LinePasser passer);

  std::vector<nlohmann::ordered_json> log() const;
  void clear_log();
  // The recorded events, all or those with one name.
  std::vector<nlohmann::ordered_json> events(std::string_view name = {}) const;
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The first exit code asked for; the process would have ended there.
  std::optional<int> exit_code() const;
  // The tray as created, with the check items' current state.
  std::optional<TraySpec> tray() const;

 private:
  struct WindowEntry {
    FakeWindow model;
    WindowEventHandler handler;
    std::uint64_t id = 0;  // tells a window apart from a later one with the same label
  };
  struct Failure {
    std::string op;
    std::string label;
    std::string error;
    int times = -1;
  };
  struct Tray {
    TraySpec spec;
    MenuEventHandler on_menu;
    TrayEventHandler on_tray;
  };
  using Windows = std::map<std::string, WindowEntry, std::less<>>;

  // All private helpers expect mutex_ to be held.
  std::optional<std::string> injected_failure(std::string_view op, std::string_view target);
  // The injected failure, else "window not found" when the window is missing.
  std::optional<std::string> window_failure(std::string_view op, std::string_view label);
  void record(nlohmann::ordered_json line, const std::optional<std::string>& error = {});
  void focus_only(WindowEntry& entry);
  void center_on_monitor(FakeWindow& model) const;
  double monitor_scale() const;

  template <typename Apply>
  ShellResult window_op(std::string_view op, std::string_view label, nlohmann::ordered_json args,
                        Apply apply);
  template <typename Answer, typename Read>
  std::expected<Answer, std::string> window_query(std::string_view op, std::string_view label,
                                                  Read read);

  ShellResult request_close(std::string_view label, bool record_op);

  mutable std::mutex mutex_;
  Windows windows_;
  std::uint64_t next_window_id_ = 1;
  MonitorAnswer monitor_;
  std::vector<Failure> failures_;
  std::vector<nlohmann::ordered_json> log_;
  Listener listener_;
  LinePasser line_passer_;
  MenuEventHandler menu_handler_;
  std::optional<Tray> tray_;
  std::optional<int> exit_code_;
};

}  // namespace velmora
