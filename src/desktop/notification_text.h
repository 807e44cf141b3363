#pragma once

// Notification text as the notification server reads it, without touching GTK or D-Bus.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// `text` as body markup of a notification server that reads it: '&', '<' and '>' written as
// entities, so that a message can neither add links or pictures nor break the markup. (The
// summary is plain text to every server and goes as it is.)
std::string notification_body_markup(std::string_view text);

// The payload of "notification:click" for a notification given `tag`: {"tag":TAG}, or
// {"tag":null} without one.
std::string notification_click_payload(const std::optional<std::string>& tag);

}  // namespace velmora::desktop
