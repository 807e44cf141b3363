#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace velmora::desktop {

// Desktop notifications through libnotify. `on_click`, when given, runs on the UI thread when
// the user clicks the notification (its "default" action). `key`, when not empty, names the
// notification for a later one that `replaces` it: while the notification of that key is still
// on the server's screen, it is changed in place (texts, click and key) instead of joined by
// another.
ShellResult show_notification(std::string_view title, std::string_view body,
                              std::function<void()> on_click = {}, std::string_view key = {},
                              std::string_view replaces = {});

}  // namespace velmora::desktop
