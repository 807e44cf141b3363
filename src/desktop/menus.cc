/*
 * Builds GTK menus from lists of MenuItem, pops them up at the pointer for pages, and builds the
 * tray icon around one. A NativeMenu holds a sunk GtkMenu and one shared handler; each item that
 * is not a separator gets its own heap MenuActivation, holding that handler and the item's id,
 * which GLib deletes when the signal connection goes. popup_menu_at_pointer hands a new NativeMenu
 * to its own "deactivate" signal, which deletes it from an idle callback. TrayIcon::create checks
 * the PNG, writes it into a fresh folder under the user runtime folder, and points an AppIndicator
 * there with a NativeMenu as its menu.
 */
#include "desktop/menus.h"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <utility>

#include "core/identity.h"

namespace velmora::desktop {

namespace {

// Each activation shares the menu's handler, so the handler lives as long as any connection still
// holding one.
struct MenuActivation {
  std::shared_ptr<MenuEventHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* activation = static_cast<const MenuActivation*>(data);
  // The handler may tear the menu down; keep what the call needs.
  const std::shared_ptr<MenuEventHandler> handler = activation->handler;
  const std::string id = activation->id;
  // An empty handler function is never called.
  if (handler && *handler) (*handler)(id);
}

// Given to g_signal_connect_data as its destroy notify: it runs when the connection is dropped,
// which includes the widget being finalized.
void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

// A check item's tick is set here, before the constructor connects "activate"; kItem falls through
// to a plain labelled item.
GtkWidget* new_item_widget(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::kSeparator: return gtk_separator_menu_item_new();
    case MenuItem::Kind::kCheck: {
      GtkWidget* w = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      return w;
    }
    case MenuItem::Kind::kItem: break;
  }
  return gtk_menu_item_new_with_label(item.text.c_str());
}

}  // namespace

// g_object_ref_sink takes the new menu's floating reference, so menu_ holds a full one of its own.
NativeMenu::NativeMenu(const std::vector<MenuItem>& items, MenuEventHandler on_activate)
    : menu_(GTK_MENU(g_object_ref_sink(gtk_menu_new()))),
      on_activate_(std::make_shared<MenuEventHandler>(std::move(on_activate))) {
  for (const MenuItem& item : items) {
    GtkWidget* widget = new_item_widget(item);
    gtk_widget_set_sensitive(widget, item.enabled);
    // Separators keep handler 0; set_checked blocks a handler only for check entries, so this zero
    // is never used.
    unsigned long handler = 0;
    if (item.kind != MenuItem::Kind::kSeparator) {
      // Connected after the initial tick: a GtkCheckMenuItem activates itself when its state
      // is set, which must not count as a click.
      handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                      new MenuActivation{on_activate_, item.id}, free_activation,
                                      GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    // The entries keep widget and handler id for set_checked and first_plain_item; the widgets
    // themselves belong to the menu shell.
    entries_.push_back(Entry{item.id, item.kind, widget, handler});
  }
  gtk_widget_show_all(GTK_WIDGET(menu_.get()));
}

// The menu's own reference goes with `menu_`.
NativeMenu::~NativeMenu() { gtk_widget_destroy(GTK_WIDGET(menu_.get())); }

// Only the first check entry with this id is changed; a plain item with the same id gives the
// not-found error. Blocking the handler keeps set_active's own "activate" from reaching
// on_item_activate.
ShellResult NativeMenu::set_checked(std::string_view id, bool checked) {
  for (const Entry& entry : entries_) {
    if (entry.id != id || entry.kind != MenuItem::Kind::kCheck) continue;
    g_signal_handler_block(entry.widget, entry.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), checked);
    g_signal_handler_unblock(entry.widget, entry.handler);
    return {};
  }
  return std::unexpected("menu item `" + std::string(id) + "` not found");
}

// Separators and check items are skipped; nullptr when no plain item exists.
GtkWidget* NativeMenu::first_plain_item() const {
  for (const Entry& entry : entries_) {
    if (entry.kind == MenuItem::Kind::kItem) return entry.widget;
  }
  return nullptr;
}

ShellResult popup_menu_at_pointer(GtkWidget* window, const std::vector<MenuItem>& items,
                                  MenuEventHandler on_activate) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // An unrealized or hidden window has nowhere to anchor the menu.
  if (gdk_window == nullptr || !gtk_widget_get_visible(window)) {
    return std::unexpected(std::string("the window is not shown"));
  }
  // No owner but the "deactivate" callback below, which is the only place this menu is deleted.
  auto* menu = new NativeMenu(items, std::move(on_activate));
  // Freed after the menu closes; an item's activation comes between the two.
  g_signal_connect(menu->menu(), "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     // The deletion runs later from the main loop, not inside the menu's own
                     // "deactivate" emission.
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           delete static_cast<NativeMenu*>(m);
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   menu);

  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(gdk_window, pointer, &x, &y, nullptr);
  // A 1×1 rectangle at the pointer with both gravities north-west puts the menu's top-left corner
  // at the pointer.
  const GdkRectangle at{x, y, 1, 1};
  // Page calls carry no GDK event; the menu needs one to take its grab.
  const std::unique_ptr<GdkEvent, GRelease<gdk_event_free>> trigger(
      gdk_event_new(GDK_BUTTON_PRESS));
  // gdk_event_free drops the event's window reference, hence this extra one.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));  // the event's own reference
  trigger->button.time = gtk_get_current_event_time();
  // Marks the press as one of button 3, the right button.
  trigger->button.button = 3;
  trigger->button.x = x;
  trigger->button.y = y;
  gdk_event_set_device(trigger.get(), pointer);
  gtk_menu_popup_at_rect(menu->menu(), gdk_window, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  // Success means the menu was asked to show; clicks come later through on_activate.
  return {};
}

namespace {

// Decodes the whole image with GDK's PNG loader. Close is called whenever a loader exists, and
// after a failed write it gets no error pointer, so the write's error is the one kept; ok is true
// only when write and close both succeed.
std::expected<void, std::string> check_png(const std::vector<unsigned char>& bytes) {
  GError* raw_error = nullptr;
  const auto loader = adopt_ref(gdk_pixbuf_loader_new_with_type("png", &raw_error));
  bool ok = loader && gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error);
  if (loader) ok = gdk_pixbuf_loader_close(loader.get(), ok ? &raw_error : nullptr) && ok;
  const GErrorPtr error(raw_error);
  if (ok) return {};
  return std::unexpected(std::string(error ? error->message : "not a PNG image"));
}

// Both the icon's file name (with ".png") and the name handed to the indicator.
constexpr const char* kTrayIconName = "velmora-tray";

}  // namespace

// The spec's icon wins over the fallback; when both are empty no file is written and the indicator
// is given kAppIdentifier as its icon name, with no folder.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    const TraySpec& spec, const std::vector<unsigned char>& fallback_icon,
    MenuEventHandler on_menu) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  const std::vector<unsigned char>& icon = spec.icon_png.empty() ? fallback_icon : spec.icon_png;
  const char* icon_name = kAppIdentifier;
  if (!icon.empty()) {
    if (auto png = check_png(icon); !png) return std::unexpected(png.error());
    // Indicator hosts load icons by name from a folder: give the image one of its own.
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/velmora-tray-XXXXXX";
    // mkdtemp fills in the six X's of pattern in place, which is why the string's own buffer is
    // passed.
    if (mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot create a folder for the tray icon: " +
                             std::string(g_strerror(errno)));
    }
    // Set at once: on any later early return the TrayIcon is destroyed, and its destructor removes
    // whatever folder and file were recorded.
    tray->icon_dir_ = pattern;
    tray->icon_file_ = pattern + "/" + kTrayIconName + ".png";
    GError* raw_error = nullptr;
    if (!g_file_set_contents(tray->icon_file_.c_str(), reinterpret_cast<const char*>(icon.data()),
                             static_cast<gssize>(icon.size()), &raw_error)) {
      const GErrorPtr error(raw_error);
      return std::unexpected(std::string(error->message));
    }
    icon_name = kTrayIconName;
  }
  // The folder is given only when an icon was written there.
  tray->indicator_ = adopt_ref(app_indicator_new_with_path(
      spec.id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      tray->icon_dir_.empty() ? nullptr : tray->icon_dir_.c_str()));
  if (!tray->indicator_) {
    return std::unexpected(std::string("the tray icon could not be created"));
  }
  tray->menu_ = std::make_unique<NativeMenu>(spec.menu, std::move(on_menu));
  app_indicator_set_title(tray->indicator_.get(), spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_.get(), tray->menu_->menu());
  // The middle-click target; without a plain item the indicator gets none.
  if (GtkWidget* first = tray->menu_->first_plain_item()) {
    app_indicator_set_secondary_activate_target(tray->indicator_.get(), first);
  }
  // The indicator is put in the active status only after its title and menu are set.
  app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  // The indicator and its menu go before the icon file they show.
  indicator_.reset();
  menu_.reset();
  if (!icon_file_.empty()) g_remove(icon_file_.c_str());
  if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
}

}  // namespace velmora::desktop
