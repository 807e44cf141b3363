#include "desktop/notifications.h"

#include <libnotify/notify.h>

#include <cstddef>
#include <string>
#include <utility>

#include "core/identity.h"
#include "desktop/gobject_ptr.h"
#include "desktop/notification_keeper.h"
#include "desktop/notification_text.h"

namespace velmora::desktop {

namespace {

void on_default_action(NotifyNotification*, char*, gpointer data) {
  const auto* click = static_cast<const std::function<void()>*>(data);
  if (*click) (*click)();
}

void free_click(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Whether the server renders markup in the body (and so would render a message's tags).
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// As many as a screen shows: older ones come off the screen for good.
constexpr std::size_t kHeldNotifications = 20;

// Each held notification owns one reference, let go when the server closes it or when it is
// retired. Touched on the UI thread only.
NotificationKeeper<NotifyNotification*>& held_notifications() {
  static NotificationKeeper<NotifyNotification*> keeper(
      kHeldNotifications, [](NotifyNotification* oldest) {
        const GObjectPtr<NotifyNotification> owned(oldest);
        GError* raw_error = nullptr;
        // Already gone from the server is as good as closed.
        (void)notify_notification_close(oldest, &raw_error);
        const GErrorPtr error(raw_error);
      });
  return keeper;
}

void on_closed(NotifyNotification* note, gpointer) {
  if (!held_notifications().forget(note)) return;
  // Let go after the signal, not inside the object's own emission.
  g_idle_add(
      [](gpointer obj) -> gboolean {
        const GObjectPtr<GObject> closed(G_OBJECT(obj));
        return G_SOURCE_REMOVE;
      },
      note);
}

// The data key under which a held notification keeps its key.
constexpr const char* kKeyData = "velmora-key";

void set_key(NotifyNotification* note, std::string_view key) {
  g_object_set_data_full(G_OBJECT(note), kKeyData, g_strndup(key.data(), key.size()), g_free);
}

bool has_key(NotifyNotification* note, std::string_view key) {
  const auto* held = static_cast<const char*>(g_object_get_data(G_OBJECT(note), kKeyData));
  return held != nullptr && std::string_view(held) == key;
}

void set_click(NotifyNotification* note, std::function<void()> on_click) {
  notify_notification_clear_actions(note);
  if (on_click) {
    notify_notification_add_action(note, "default", kProductName, on_default_action,
                                   new std::function<void()>(std::move(on_click)), free_click);
  }
}

ShellResult shown_or_error(NotifyNotification* note) {
  GError* raw_error = nullptr;
  if (notify_notification_show(note, &raw_error)) return {};
  const GErrorPtr error(raw_error);
  return std::unexpected(std::string(error ? error->message : "the notification was not shown"));
}

}  // namespace

ShellResult show_notification(std::string_view title, std::string_view body,
                              std::function<void()> on_click, std::string_view key,
                              std::string_view replaces) {
  if (!notify_is_initted() && !notify_init(kProductName)) {
    return std::unexpected(std::string("the notification service is unavailable"));
  }
  const std::string title_text = notification_drawn_text(title, kNotificationTitleChars);
  // The body is the message's own text: escaped where the server reads markup, and as it is
  // where the server shows the text (entities would show there as written).
  const std::string drawn_body = notification_drawn_text(body, kNotificationBodyChars);
  const std::string body_text = server_reads_body_markup() ? notification_body_markup(drawn_body)
                                                           : drawn_body;
  // Shown again under the id the server gave it, so the server changes it where it is.
  if (!replaces.empty()) {
    const auto held = held_notifications().renew_newest([replaces](NotifyNotification* note) {
      return has_key(note, replaces);
    });
    if (held) {
      notify_notification_update(*held, title_text.c_str(), body_text.c_str(), kAppIdentifier);
      set_click(*held, std::move(on_click));
      set_key(*held, key);
      return shown_or_error(*held);
    }
  }
  auto note =
      adopt_ref(notify_notification_new(title_text.c_str(), body_text.c_str(), kAppIdentifier));
  notify_notification_set_hint_string(note.get(), "desktop-entry", kAppIdentifier);
  set_click(note.get(), std::move(on_click));
  set_key(note.get(), key);
  if (auto shown = shown_or_error(note.get()); !shown) return shown;
  // Held until the server closes it, so that a click still finds its action.
  g_signal_connect(note.get(), "closed", G_CALLBACK(on_closed), nullptr);
  held_notifications().keep(note.release());
  return {};
}

}  // namespace velmora::desktop
