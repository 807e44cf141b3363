#pragma once

// The insides of GtkShell shared by its three source files: gtk_shell.cc (the windows),
// gtk_shell_pages.cc (the web views, the page bridge and events) and gtk_shell_menus.cc (menus,
// the tray and notifications). Not for use outside them.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/gtk_shell.h"
#include "desktop/window_fit.h"

namespace velmora::desktop {

inline constexpr const char* kWindowNotFound = "window not found";

inline std::unexpected<std::string> not_found() {
  return std::unexpected(std::string(kWindowNotFound));
}

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::uint64_t id = 0;
  std::string label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // A notification over the view that screen readers read and nobody sees (GtkShell::announce).
  GtkWidget* announcer = nullptr;
  WindowEventHandler handler;
  double width = 0;  // logical, as last asked for
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  // The size the window really gets: the one asked for, shrunk to fit its monitor's work area.
  int fit_width = 1;
  int fit_height = 1;
  // The window manager's frame, once it has been seen on the mapped window.
  std::optional<FrameInsets> frame;
  // For a short while after a size is asked for, a different size from the window manager is
  // answered by asking again: a size limit that was just widened makes some window managers
  // apply their own resize after ours.
  int resize_retries = 0;
  gint64 resize_until_us = 0;
  // Until then the window counts as just centred by the program (a hidden one until it is
  // shown), and is centred again when its real frame turns out to differ from the one assumed.
  gint64 centred_until_us = 0;
  gint64 last_crash_reload_us = 0;
  // The events the page listens to; the others are not sent to it.
  std::set<std::string, std::less<>> events;
  // What goes to the page in order: calls carrying events, and answers to the page's own calls
  // (an answer never overtakes an event sent before it). One call is in the page's hands at a
  // time: a burst's calls would otherwise all be taken in before the page draws again.
  struct Outgoing {
    std::string events;            // a call's [[name, payload], ...]; empty for an answer
    std::function<void()> answer;  // sends an answer
  };
  std::deque<Outgoing> outgoing;
  bool call_out = false;
  // Counts the page loads started, so that a call into a page gone says nothing of the next.
  std::uint64_t page_load = 0;
};

// The GTK and WebKit signal handlers, with access to the shell's insides.
struct WindowSignals {
  // windows (gtk_shell.cc)
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_transparent_draw(GtkWidget*, cairo_t* cr, gpointer);

  // web views (gtk_shell_pages.cc)
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_events_taken(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void free_bridge_tag(gpointer data, GClosure*);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
};

template <class Apply>
ShellResult GtkShell::window_op(std::string_view label, Apply apply) {
  if (ui_.is_current()) {
    Window* w = find(label);
    if (w == nullptr) return not_found();
    apply(*w);
    return {};
  }
  if (!has_window(label)) return not_found();
  const bool queued = ui_.post([this, name = std::string(label), apply] {
    if (Window* w = find(name)) apply(*w);
  });
  if (!queued) return std::unexpected(std::string(kLoopEndedText));
  return {};
}

template <class T, class Read>
std::expected<T, std::string> GtkShell::window_query(std::string_view label, Read read) {
  return ui_.call<T>([this, name = std::string(label), read]() -> std::expected<T, std::string> {
    Window* w = find(name);
    if (w == nullptr) return not_found();
    return read(*w);
  });
}

}  // namespace velmora::desktop
