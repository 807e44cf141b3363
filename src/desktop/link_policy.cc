#include "desktop/link_policy.h"

#include <glib.h>

#include <memory>

#include "core/text/ascii.h"
#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string refused(std::string_view url) { return "Not allowed to open url " + std::string(url); }

constexpr auto equals_ignoring_case = text::equals_ignoring_ascii_case;

bool is_format_character(gunichar c) { return g_unichar_type(c) == G_UNICODE_FORMAT; }

// Control characters (C0, DEL, C1), white space, ASCII or Unicode, and format characters
// (direction overrides and isolates, zero-width ones, the byte order mark): none belongs in a
// link handed to another program, and the format characters make what the reader sees differ
// from where the link goes. Invalid UTF-8 is refused as well.
bool has_unsafe_character(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return true;
    if (g_unichar_iscntrl(c) || g_unichar_isspace(c) || is_format_character(c)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

// Whether the text's percent-escapes stand for a format character: browsers and mail programs
// show decoded addresses, subjects and recipients. Escapes that form no UTF-8 are skipped a
// byte at a time; a malformed escape is left to the URI parser.
bool escapes_format_character(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return false;
  GBytes* decoded = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr,
                                         nullptr);
  if (decoded == nullptr) return false;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(decoded, &size));
  bool found = false;
  for (const char *p = data, *end = data + size; p < end && !found;) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;
      continue;
    }
    found = is_format_character(c);
    p = g_utf8_next_char(p);
  }
  g_bytes_unref(decoded);
  return found;
}

// Whether a mailto query (already split from the path) names a parameter that attaches a file.
bool mailto_attaches(const char* query) {
  if (query == nullptr) return false;
  GError* error = nullptr;
  GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_CASE_INSENSITIVE, &error);
  if (params == nullptr) {
    g_clear_error(&error);
    return true;  // a query GLib cannot split could hide one
  }
  const bool attaches = g_hash_table_contains(params, "attach") ||
                        g_hash_table_contains(params, "attachment");
  g_hash_table_unref(params);
  return attaches;
}

}  // namespace

std::optional<std::string> link_refusal(std::string_view url) {
  if (auto refusal = open_url_refusal(url)) return refusal;
  if (has_unsafe_character(url) || escapes_format_character(url)) return refused(url);
  const std::string text(url);
  GError* error = nullptr;
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error));
  if (!uri) {
    g_clear_error(&error);
    return refused(url);
  }
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  if (equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https")) {
    const char* host = g_uri_get_host(uri.get());
    if (host == nullptr || *host == '\0') return refused(url);
  }
  if (equals_ignoring_case(scheme, "mailto")) {
    // Mail programs differ on what follows a "#" and on ";" between parameters, and some read
    // an attachment there: a mail link has neither.
    if (g_uri_get_fragment(uri.get()) != nullptr) return refused(url);
    const char* query = g_uri_get_query(uri.get());
    if (query != nullptr && std::string_view(query).find(';') != std::string_view::npos) {
      return refused(url);
    }
    // Percent-escapes stay as written here; the parameter names are decoded by the split.
    if (mailto_attaches(query)) return refused(url);
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
