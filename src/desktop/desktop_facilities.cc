/*
 * Provides the page facilities mostly by passing each call on to the GtkShell or the SoundPlayer.
 * Around that it adds GIO's asynchronous launch of links and the tie between a notification and
 * its window. open_url moves its Responder to the heap for the launch callback. notify keys a
 * tagged notification by window label and tag, so that a later one can replace it, and sends its
 * click back as "notification:click" to the window that raised it.
 */
#include "desktop/desktop_facilities.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "desktop/gobject_ptr.h"
#include "desktop/gtk_shell.h"
#include "desktop/notification_text.h"
#include "desktop/notifications.h"
#include "desktop/web_context.h"

namespace velmora::desktop {

ShellResult DesktopFacilities::start_dragging(std::string_view label) {
  return shell_.start_dragging(label);
}

void DesktopFacilities::open_url(const std::string& url, Responder respond) {
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back the Responder allocated with new below, so it is freed on both the success
        // and the failure answer.
        const std::unique_ptr<Responder> done(static_cast<Responder*>(data));
        GError* raw_error = nullptr;
        const bool launched = g_app_info_launch_default_for_uri_finish(result, &raw_error);
        const GErrorPtr error(raw_error);
        // A failed launch that gives no GError is still answered, with a fixed message.
        if (launched) return (*done)(json_null());
        (*done)(std::unexpected(std::string(error ? error->message : "the link did not open")));
      },
      new Responder(std::move(respond)));
}

namespace {

// What names a window's notification of a tag for a later one that replaces it.
std::string notification_key(std::string_view label, const std::optional<std::string>& tag) {
  // Example: window "main" with tag "chat" gives "main\nchat", so equal tags from different
  // windows get different keys.
  return tag ? std::string(label) + "\n" + *tag : std::string();
}

}  // namespace

ShellResult DesktopFacilities::notify(std::string_view label, std::string_view title,
                                      std::string_view body, std::optional<std::string> tag,
                                      std::optional<std::string> replaces) {
  const std::string payload = notification_click_payload(tag);
  return show_notification(
      title, body,
      [shell = &shell_, to = std::string(label), payload] {
        shell->emit("notification:click", payload, to);
      },
      notification_key(label, tag), notification_key(label, replaces));
}

void DesktopFacilities::announce(std::string_view label, std::string_view text) {
  shell_.announce(label, text);
}

void DesktopFacilities::drop_picture(std::string_view label, const std::string& address) {
  // Facilities are called on the UI thread.
  if (WebKitWebView* view = shell_.web_view(label)) desktop::drop_picture(view, address);
}

void DesktopFacilities::set_listening(std::string_view label, std::string_view event,
                                      bool listening) {
  shell_.set_listening(label, event, listening);
}

}  // namespace velmora::desktop
