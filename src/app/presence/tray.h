#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/app.h"

namespace velmora {

// The tray icon's PNG image. Empty until the desktop build embeds the real icon; the shell then
// falls back to its own.
std::vector<unsigned char> tray_icon_png();

// Builds the tray icon "main-tray" with its menu and handlers and stores the three check items
// in the state. Failures go to the error output; set-up goes on without a tray.
void build_tray(App& app);

// The tray menu's handler, by item id; ids of other menus are ignored.
void on_tray_menu_event(App& app, const std::string& item_id);

// The tray icon's handler: a plain click brings the main window back.
void on_tray_icon_event(App& app, const TrayEvent& event);

// The application-wide menu handler: the bubble's context menu, by item id.
void on_bubble_menu_event(App& app, const std::string& item_id);

// The bubble menu's sound check item, ticked when the page is muted.
MenuItem new_bubble_sound_item(bool muted);

// The bubble's context menu, built anew for each pop-up.
std::vector<MenuItem> bubble_menu(bool muted);

// Sets the ticks of the tray's three check items in the order bubble, notify, sound; the first
// failure stops the rest and is answered. Does nothing before the tray's items exist.
std::expected<void, std::string> sync_tray_check_items(App& app, bool bubble, bool notify,
                                                       bool muted);

// While one of these lives, the tray's check items are being set by the application, not
// clicked: their menu events are dropped, so a shell that reports every tick change as an
// activation cannot send the page its own switch back as a toggle.
class TickChangeScope {
 public:
  TickChangeScope();
  ~TickChangeScope();
  TickChangeScope(const TickChangeScope&) = delete;
  TickChangeScope& operator=(const TickChangeScope&) = delete;
};

}  // namespace velmora
