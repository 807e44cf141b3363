#pragma once

// Native menus: the pop-up menus pages ask for and the tray icon's menu.

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace velmora::desktop {

// A GtkMenu built from items; each activation reports the item's id.
class NativeMenu {
 public:
  NativeMenu(const std::vector<MenuItem>& items, MenuEventHandler on_activate);
  ~NativeMenu();
  NativeMenu(const NativeMenu&) = delete;
  NativeMenu& operator=(const NativeMenu&) = delete;

  GtkMenu* menu() const { return menu_.get(); }
  // Sets a check item's tick without reporting it as a click.
  ShellResult set_checked(std::string_view id, bool checked);
  // The first plain item, for the tray's middle click.
  GtkWidget* first_plain_item() const;

 private:
  struct Entry {
    std::string id;
    MenuItem::Kind kind;
    GtkWidget* widget;
    unsigned long handler;
  };
  GObjectPtr<GtkMenu> menu_;
  std::shared_ptr<MenuEventHandler> on_activate_;
  std::vector<Entry> entries_;
};

// Pops `items` up on `window` at the pointer; the menu frees itself once it closes.
ShellResult popup_menu_at_pointer(GtkWidget* window, const std::vector<MenuItem>& items,
                                  MenuEventHandler on_activate);

// The tray icon: an Ayatana AppIndicator with its menu. The indicator protocol has no click of
// its own: a left click opens the menu, and a middle click activates the menu's first plain
// item.
class TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
      const TraySpec& spec, const std::vector<unsigned char>& fallback_icon,
      MenuEventHandler on_menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  ShellResult set_checked(std::string_view id, bool checked) {
    return menu_->set_checked(id, checked);
  }

 private:
  TrayIcon() = default;

  std::unique_ptr<NativeMenu> menu_;
  GObjectPtr<AppIndicator> indicator_;
  std::string icon_dir_;
  std::string icon_file_;
};

}  // namespace velmora::desktop
