#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/page_bridge.h"
#include "desktop/sound_player.h"

namespace velmora::desktop {

class GtkShell;

// The page facilities on the desktop: move-drags of the shell's windows, links through the
// user's default handlers, notifications whose click comes back to the calling window,
// pictures a page no longer wants, and the new-message sounds.
class DesktopFacilities final : public PageFacilities {
 public:
  DesktopFacilities(GtkShell& shell, SoundPlayer& sounds) : shell_(shell), sounds_(sounds) {}

  ShellResult start_dragging(std::string_view label) override;
  void open_url(const std::string& url, Responder respond) override;
  ShellResult notify(std::string_view label, std::string_view title, std::string_view body,
                     std::optional<std::string> tag, std::optional<std::string> replaces) override;
  void set_listening(std::string_view label, std::string_view event, bool listening) override;
  void drop_picture(std::string_view label, const std::string& address) override;
  void play_sound(Sound sound) override { sounds_.play(sound); }
  void announce(std::string_view label, std::string_view text) override;

 private:
  GtkShell& shell_;
  SoundPlayer& sounds_;
};

}  // namespace velmora::desktop
