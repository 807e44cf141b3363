/*
 * Prepares notification text for the server: trims what it draws, escapes body markup, and builds
 * the click payload. notification_drawn_text first counts direction controls in the raw bytes,
 * then walks the UTF-8 once, dropping invalid bytes, long runs of joining characters and, when
 * there are too many, every direction control, and cuts at max_chars.
 */
#include "desktop/notification_text.h"

#include <algorithm>

#include <glib.h>

#include "core/json/writer.h"

namespace velmora::desktop {

namespace {

bool joins_previous(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK: return true;
    default: break;
  }
  // Zero-width non-joiner and joiner, and the five emoji skin-tone modifiers.
  return c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF);
}

bool is_direction_control(gunichar c) {
  // Embeddings and overrides U+202A–U+202E, and isolates U+2066–U+2069.
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string notification_drawn_text(std::string_view text, std::size_t max_chars) {
  // The controls' characters are three bytes each, so they are counted as bytes.
  std::size_t controls = 0;
  // E2 80 AA–AE and E2 81 A6–A9 are the UTF-8 forms of U+202A–U+202E and U+2066–U+2069.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '\xE2') continue;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
        (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
      ++controls;
    }
  }
  // Past the limit every direction control is dropped, not only those beyond 512.
  const bool without_controls = controls > kMaxDirectionControls;
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  std::size_t run = 0;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at < end) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++at;  // not a character: skipped a byte at a time
      continue;
    }
    const char* const next = g_utf8_next_char(at);
    const std::string_view character(at, next - at);
    at = next;
    // run counts joining characters in a row: with kMaxJoiners 30, the 31st in a row and later
    // ones are dropped, and any other character resets it. Skipped invalid bytes leave run as it
    // is.
    run = joins_previous(c) ? run + 1 : 0;
    if (run > kMaxJoiners) continue;
    if (without_controls && is_direction_control(c)) continue;
    // "…" is added only when a kept character is left past max_chars, so a text of exactly
    // max_chars gets none.
    if (chars == max_chars) {
      out += "\u2026";
      break;
    }
    out += character;
    ++chars;
  }
  return out;
}

std::string notification_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string notification_click_payload(const std::optional<std::string>& tag) {
  std::string payload = "{\"tag\":";
  if (tag) {
    // The tag is written as a JSON string, e.g. {"tag":"a"}.
    json::write_string(payload, *tag);
  } else {
    payload += "null";
  }
  payload += '}';
  return payload;
}

}  // namespace velmora::desktop
