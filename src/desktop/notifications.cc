#include "desktop/notifications.h"

#include <libnotify/notify.h>

#include <string>
#include <utility>

#include "core/identity.h"
#include "desktop/gobject_ptr.h"

namespace velmora::desktop {

namespace {

void on_default_action(NotifyNotification*, char*, gpointer data) {
  const auto* click = static_cast<const std::function<void()>*>(data);
  if (*click) (*click)();
}

void free_click(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

ShellResult show_notification(std::string_view title, std::string_view body,
                              std::function<void()> on_click) {
  if (!notify_is_initted() && !notify_init(kProductName)) {
    return std::unexpected(std::string("the notification service is unavailable"));
  }
  const std::string title_text(title);
  const std::string body_text(body);
  auto note = adopt_ref(
      notify_notification_new(title_text.c_str(), body_text.c_str(), kAppIdentifier));
  notify_notification_set_hint_string(note.get(), "desktop-entry", kAppIdentifier);
  if (on_click) {
    notify_notification_add_action(note.get(), "default", kProductName, on_default_action,
                                   new std::function<void()>(std::move(on_click)), free_click);
  }
  GError* raw_error = nullptr;
  if (!notify_notification_show(note.get(), &raw_error)) {
    const GErrorPtr error(raw_error);
    return std::unexpected(
        std::string(error ? error->message : "the notification was not shown"));
  }
  // Kept until the server closes it, so that a click still finds its action: the reference
  // passes to the "closed" handler.
  g_signal_connect(note.release(), "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) {
                     g_idle_add(
                         [](gpointer obj) -> gboolean {
                           const GObjectPtr<GObject> closed(G_OBJECT(obj));
                           return G_SOURCE_REMOVE;
                         },
                         n);
                   }),
                   nullptr);
  return {};
}

}  // namespace velmora::desktop
