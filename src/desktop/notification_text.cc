#include "desktop/notification_text.h"

#include "core/json/writer.h"

namespace velmora::desktop {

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
    json::write_string(payload, *tag);
  } else {
    payload += "null";
  }
  payload += '}';
  return payload;
}

}  // namespace velmora::desktop
