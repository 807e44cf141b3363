#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/page_bridge.h"

namespace velmora::desktop {

class GtkShell;

// The page facilities on the desktop: move-drags of the shell's windows, links through the
// user's default handlers, notifications whose click comes back to the calling window, and
// pictures a page no longer wants.
class DesktopFacilities final : public PageFacilities {
 public:
  explicit DesktopFacilities(GtkShell& shell) : shell_(shell) {}

  ShellResult start_dragging(std::string_view label) override;
  void open_url(const std::string& url, Responder respond) override;
  ShellResult notify(std::string_view label, std::string_view title, std::string_view body,
                     std::optional<std::string> tag, std::optional<std::string> replaces) override;
  void set_listening(std::string_view label, std::string_view event, bool listening) override;
  void drop_picture(std::string_view label, const std::string& address) override;

 private:
  GtkShell& shell_;
};

}  // namespace velmora::desktop
