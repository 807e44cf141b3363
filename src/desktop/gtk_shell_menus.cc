/*
 * Menus, the tray icon and notifications for the GTK shell. Each call does its GTK work on the UI
 * thread through `ui_`: the popup, tray, check mark and notification wait there for their result,
 * while the menu handler is only assigned there. A popup item's click reads `menu_handler_` at
 * click time, so a handler set later also serves menus already open.
 */
#include "desktop/gtk_shell.h"

#include "desktop/gtk_shell_window.h"
#include "desktop/menus.h"
#include "desktop/notifications.h"
#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

// Copies a compiled-in resource into a vector; a path not found gives an empty vector, and that is
// what TrayIcon::create then receives.
std::vector<unsigned char> resource_bytes(std::string_view path) {
  const GBytesPtr bytes(g_resources_lookup_data(std::string(path).c_str(),
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes.get(), &size));
  return std::vector<unsigned char>(data, data + size);
}

}  // namespace

// ---- menus, tray, notifications ----

ShellResult GtkShell::popup_menu(std::string_view label, const std::vector<MenuItem>& items) {
  return window_query<void>(label, [this, items](Window& w) -> ShellResult {
    return popup_menu_at_pointer(w.widget, items, [this](const std::string& id) {
      // Copied first, so a handler replaced during the call stays alive until it returns.
      if (MenuEventHandler handler = menu_handler_) handler(id);
    });
  });
}

void GtkShell::set_menu_handler(MenuEventHandler handler) {
  ui_.run([this, handler = std::move(handler)] { menu_handler_ = handler; });
}

ShellResult GtkShell::create_tray(const TraySpec& spec, MenuEventHandler on_menu,
                                  TrayEventHandler /*on_tray*/) {
  return ui_.call<void>([this, spec, on_menu = std::move(on_menu)]() -> ShellResult {
    auto made = TrayIcon::create(spec, resource_bytes(kIconResource), on_menu);
    if (!made) return std::unexpected(made.error());
    // A second create_tray replaces and destroys the earlier icon.
    tray_ = std::move(*made);
    return {};
  });
}

ShellResult GtkShell::set_menu_item_checked(std::string_view item_id, bool checked) {
  return ui_.call<void>([this, id = std::string(item_id), checked]() -> ShellResult {
    // Without a tray there are no items to check, so the error names the item asked for.
    if (!tray_) return std::unexpected("menu item `" + id + "` not found");
    return tray_->set_checked(id, checked);
  });
}

ShellResult GtkShell::notify(std::string_view title, std::string_view body) {
  return ui_.call<void>([title = std::string(title), body = std::string(body)] {
    return show_notification(title, body);
  });
}

}  // namespace velmora::desktop
