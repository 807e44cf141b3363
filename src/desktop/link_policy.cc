#include "desktop/link_policy.h"

#include <glib.h>

#include <memory>

#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string refused(std::string_view url) { return "Not allowed to open url " + std::string(url); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Control characters (C0, DEL, C1) and white space, ASCII or Unicode: none belongs in a link
// handed to another program. Invalid UTF-8 is refused as well.
bool has_control_or_space(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return true;
    if (g_unichar_iscntrl(c) || g_unichar_isspace(c)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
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
  if (has_control_or_space(url)) return refused(url);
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
    // Percent-escapes stay as written here; the parameter names are decoded by the split.
    if (mailto_attaches(g_uri_get_query(uri.get()))) return refused(url);
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
