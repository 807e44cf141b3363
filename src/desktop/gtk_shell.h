#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "desktop/ui_thread.h"
#include "shell/shell.h"

namespace velmora::desktop {

class NativeMenu;
class PageBridge;
class PictureFetcher;
class TrayIcon;

// The Shell on GTK 3 and WebKitGTK: one GtkWindow with one WebKitWebView per label, the pages
// served from app://, native menus, the tray icon and notifications. What a page posts is
// converted to JSON text here and handed to the page bridge, which does the rest.
//
// Every GTK and WebKit call happens on the UI thread (the thread that built the shell and runs
// gtk_main). Operations asked for on another thread are queued to it in order; those that must
// answer something the window knows (queries, creation, the tray) wait for the UI thread.
class GtkShell final : public Shell {
 public:
  struct Options {
    bool automation = false;         // let WebKitWebDriver drive the main view
    bool console_to_stdout = false;  // page console messages on standard output
  };

  explicit GtkShell(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Where the pages' messages go. Set before the loop serves anything.
  void attach(const PageBridge& bridge) { bridge_ = &bridge; }
  // Called once the loop has ended: waiting callers are released and new work is refused.
  void stop() { ui_.stop(); }
  // The code the application asked to end with (0 when the loop ended otherwise).
  int exit_code() const { return exit_code_.value_or(0); }

  // Desktop-side access for the page facilities and the self-check; UI thread only.
  WebKitWebView* web_view(std::string_view label);
  GtkWindow* gtk_window(std::string_view label);
  UiThread& ui() { return ui_; }
  // Starts a native move-drag of a window at the pointer.
  ShellResult start_dragging(std::string_view label);
  // Whether `label`'s page is handed `event` (the page's bridge says so as its listeners come and
  // go). A page that loads again starts out listening to nothing.
  void set_listening(std::string_view label, std::string_view event, bool listening);
  // Says `text` to screen readers as a notification `label`'s window shows (not drawn).
  void announce(std::string_view label, std::string_view text);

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
  std::expected<PhysicalRect, std::string> outer_rect(std::string_view label) override;
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(
      std::string_view label) override;
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override;
  void set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
  void emit(std::string_view event, std::string_view payload_json,
            std::optional<std::string_view> to_label = std::nullopt) override;
  ShellResult popup_menu(std::string_view label, const std::vector<MenuItem>& items) override;
  void set_menu_handler(MenuEventHandler handler) override;
  // An indicator reports no clicks of its own (its middle click activates the menu's first
  // item), so `on_tray` is never called here.
  ShellResult create_tray(const TraySpec& spec, MenuEventHandler on_menu,
                          TrayEventHandler on_tray) override;
  ShellResult set_menu_item_checked(std::string_view item_id, bool checked) override;
  ShellResult notify(std::string_view title, std::string_view body) override;
  void exit(int code) override;

  struct Window;  // one labelled window (gtk_shell.cc)

 private:
  Window* find(std::string_view label);
  WebKitWebView* new_view(const WindowConfig& config);
  ShellResult create_on_ui(const WindowConfig& config);
  void forget(Window* window);
  void request_close(const std::string& label);
  void on_page_message(const std::string& label, JSCValue* message,
                       WebKitScriptMessageReply* reply);
  void on_automation_started(WebKitAutomationSession* session);
  // Hands the events waiting in `pending_events_` to the pages. UI thread only.
  void deliver_events();
  // Sends what waits in the window's `outgoing`, up to and including its next call. UI thread.
  void send_outgoing(Window& w);
  // Sends an answer to the page of the window `label` once what went before it has gone.
  void answer_in_turn(const std::string& label, std::function<void()> answer);

  // A window operation: at once on the UI thread, queued from elsewhere (the window is then
  // looked up again when the operation runs).
  template <class Apply>
  ShellResult window_op(std::string_view label, Apply apply);
  // A window query; other threads wait for the answer.
  template <class T, class Read>
  std::expected<T, std::string> window_query(std::string_view label, Read read);

  const Options options_;
  UiThread ui_;
  const PageBridge* bridge_ = nullptr;
  // Before the context, so that it goes after it: the context's scheme hands it requests.
  std::unique_ptr<PictureFetcher> pictures_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitSettings> settings_;

  // UI thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::uint64_t next_window_id_ = 1;
  MenuEventHandler menu_handler_;
  std::unique_ptr<TrayIcon> tray_;
  std::optional<int> exit_code_;
  bool main_view_automated_ = false;

  // The labels of the live windows, for has_window and the checks of queued operations.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;

  // Events sent and not yet handed to the pages, in order. Those that wait together go to a page
  // in one call: a burst of live messages would otherwise be as many calls into its process,
  // which it works through one after the other before it draws a frame again.
  struct PendingEvent {
    std::string name;
    std::string payload;  // JSON text
    std::optional<std::string> to;
  };
  std::mutex events_mutex_;
  std::vector<PendingEvent> pending_events_;
  // False once the shell is going: a page's call that completes after it finds nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  friend struct WindowSignals;
};

}  // namespace velmora::desktop
