#include "desktop/page_policy.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/writer.h"
#include "core/text/utf8.h"

namespace velmora::desktop {

namespace {

// Several names may share one facility: all three updater names map to kUpdater, so call_refusal
// grants them alike. A "plugin:" name missing here is answered "not found".
constexpr std::array<std::pair<std::string_view, Facility>, 14> kFacilities = {{
    {"plugin:window|start_dragging", Facility::kStartDragging},
    {"plugin:opener|open_url", Facility::kOpenUrl},
    {"plugin:notification|notify", Facility::kNotify},
    {"plugin:notification|permission", Facility::kNotificationPermission},
    {"plugin:notification|request_permission", Facility::kRequestNotificationPermission},
    {"plugin:app|version", Facility::kAppVersion},
    {"plugin:updater|check", Facility::kUpdater},
    {"plugin:updater|download_and_install", Facility::kUpdater},
    {"plugin:updater|release", Facility::kUpdater},
    {"plugin:event|listen", Facility::kListen},
    {"plugin:event|unlisten", Facility::kUnlisten},
    {"plugin:picture|drop", Facility::kDropPicture},
    {"plugin:sound|play", Facility::kPlaySound},
    {"plugin:a11y|announce", Facility::kAnnounce},
}};

// Each label gets the one page it may load; a label not listed has no page, so may_load_page
// refuses it every address.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWindowPages = {{
    {"main", "index.html"},
    {"splash", "splash.html"},
    {"bubble", "bubble.html"},
    {"bubble-toast", "toast.html"},
}};

// The windows granted the facilities that are not kept for "main" alone; "splash" is absent and is
// refused earlier in any case.
constexpr std::array<std::string_view, 3> kGrantedWindows = {"main", "bubble", "bubble-toast"};

// The opener's scope: the scheme part, as URL schemes are, without regard to case.
constexpr std::array<std::string_view, 4> kOpenablePrefixes = {"http://", "https://",
                                                               "mailto:", "tel:"};

// Accepts hex digits in either case; -1 makes percent_decode refuse the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it: for "%4" (size 2), i + 2 is 2, which is not below the
    // size, so the text is refused rather than kept as written.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoding runs before the segment checks, so an escaped
    // slash or dot is judged as the character it stands for.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Only A-Z change, so UTF-8 bytes and other characters compare as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Facility> facility_for(std::string_view command) {
  for (const auto& [name, facility] : kFacilities) {
    if (name == command) return facility;
  }
  return std::nullopt;
}

// Order matters: splash is refused before the name is read, so it may call program commands no
// more than facilities. Names without "plugin:" are left to the dispatcher.
std::optional<std::string> call_refusal(std::string_view window_label, std::string_view command) {
  const auto not_allowed = [&] {
    return "Command " + std::string(command) + " not allowed on window " +
           std::string(window_label);
  };
  if (window_label == "splash") return not_allowed();
  if (!command.starts_with("plugin:")) return std::nullopt;
  const auto facility = facility_for(command);
  if (!facility) return "Command " + std::string(command) + " not found";
  // Only the main page installs updates, shows message pictures and sounds new messages.
  if (*facility == Facility::kUpdater || *facility == Facility::kDropPicture ||
      *facility == Facility::kPlaySound) {
    // "bubble" calling "plugin:sound|play" is refused here, although "bubble" is in
    // kGrantedWindows.
    return window_label == "main" ? std::nullopt : std::optional<std::string>(not_allowed());
  }
  for (std::string_view granted : kGrantedWindows) {
    if (granted == window_label) return std::nullopt;
  }
  return not_allowed();
}

std::optional<std::string> open_url_refusal(std::string_view url) {
  for (std::string_view prefix : kOpenablePrefixes) {
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) same = ascii_lower(url[i]) == prefix[i];
    if (same) return std::nullopt;
  }
  return "Not allowed to open url " + std::string(url);
}

std::string page_address(std::string_view page) {
  std::string out(kAppOrigin);
  // "/bubble.html" and "bubble.html" give the same address.
  if (!page.starts_with('/')) out += '/';
  out += page;
  return out;
}

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string_view> window_page(std::string_view window_label) {
  for (const auto& [label, page] : kWindowPages) {
    if (label == window_label) return page;
  }
  return std::nullopt;
}

bool may_load_page(std::string_view window_label, std::string_view uri) {
  const auto page = window_page(window_label);
  if (!page) return false;
  // Compared as the scheme handler will serve it, so that no spelling of another page passes.
  const auto resource = asset_resource_path(uri);
  return resource && *resource == std::string(kPagesResourcePrefix) + "/" + std::string(*page);
}

std::optional<std::string> asset_resource_path(std::string_view uri) {
  if (!is_app_address(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOrigin.size());
  // Cut before decoding, so an escaped "%3F" stays part of the path.
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  if (decoded->empty() || *decoded == "/") *decoded = "/index.html";
  // Only plain segments: nothing that could climb out of the pages or confuse the lookup.
  std::string_view rest = *decoded;
  // The path starts with '/' here, because is_app_address allowed only '/', '?' or '#' after the
  // origin and the query and fragment were cut. Dropping one character removes that slash.
  rest.remove_prefix(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Empty segments refuse "//" and a trailing slash; "a/../b" fails on "..".
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (segment.find('\\') != std::string_view::npos) return std::nullopt;
    // A NUL can arrive only as "%00", since the text was decoded.
    if (segment.find('\0') != std::string_view::npos) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(kPagesResourcePrefix) + *decoded;
}

std::string event_payload_json(std::string_view payload_json) {
  // With no payload, the event carries JSON null.
  if (payload_json.empty()) return "null";
  // The parser refuses ill-formed UTF-8, so accepted text is valid as it stands.
  if (nlohmann::json::accept(payload_json)) return std::string(payload_json);
  // Text that is not JSON travels as a JSON string, repaired to valid UTF-8 first.
  std::string text;
  json::write_string(text, text::to_valid_utf8(payload_json));
  return text;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Only the last segment's extension counts: "/a.b/file" has no dot in "file", so it is served as
  // octet-stream. The extension is lowered, so "PNG" matches "png".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += ascii_lower(c);
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace velmora::desktop
