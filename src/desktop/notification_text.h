#pragma once

// Notification text as the notification server reads it, without touching GTK or D-Bus.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// `text` as body markup of a notification server that reads it: '&', '<' and '>' written as
// entities, so that a message can neither add links or pictures nor break the markup. (The
// summary is plain text to every server and goes as it is.)
std::string notification_body_markup(std::string_view text);

// What a notification's text may cost the notification server to draw (its text shaping takes
// a grapheme cluster as one piece, at a cost growing faster than its length): of each run of
// characters joining the one before them (marks, zero-width joiners, emoji modifiers) the first
// kMaxJoiners, none of the direction controls of a text holding more than kMaxDirectionControls,
// and the first `max_chars` characters, cut with "…". Invalid UTF-8 is left out.
inline constexpr std::size_t kMaxJoiners = 30;
inline constexpr std::size_t kMaxDirectionControls = 512;
inline constexpr std::size_t kNotificationTitleChars = 256;
inline constexpr std::size_t kNotificationBodyChars = 1024;
std::string notification_drawn_text(std::string_view text, std::size_t max_chars);

// The payload of "notification:click" for a notification given `tag`: {"tag":TAG}, or
// {"tag":null} without one.
std::string notification_click_payload(const std::optional<std::string>& tag);

}  // namespace velmora::desktop
