#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace velmora::desktop {

// Desktop notifications through libnotify. `on_click`, when given, runs on the UI thread when
// the user clicks the notification (its "default" action).
ShellResult show_notification(std::string_view title, std::string_view body,
                              std::function<void()> on_click = {});

}  // namespace velmora::desktop
