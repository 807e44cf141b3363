/*
 * Parses a release manifest, a JSON object, into a ReleaseManifest. read_release_manifest drives
 * one Cursor through the text. read_object walks each object's members and hands each key to a
 * callback that must consume its value; read_text takes string values, and read_entry reads the
 * one platforms member named kUpdatePlatform. Unknown keys are skipped, and every error comes back
 * as text under one prefix.
 */
#include "app/update/manifest.h"

#include <set>
#include <utility>

#include "core/json/cursor.h"

namespace velmora {

namespace {

using json::Cursor;

constexpr std::string_view kPrefix = "更新清单无效：";

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(std::string(kPrefix) + std::string(why));
}

// Shared error for any failure the cursor reports while reading, as opposed to a value of the
// wrong kind.
const std::unexpected<std::string> kNotJson = invalid("不是有效的 JSON");

// Reads a member's text value; `nullable` lets null stand for no value.
std::expected<std::optional<std::string>, std::string> read_text(Cursor& c, std::string_view name,
                                                                 bool nullable) {
  // With `nullable`, null gives an empty optional; without it null is refused as not text, so the
  // optional then always holds a value.
  if (nullable && c.consume_null()) return std::nullopt;
  if (c.peek() != '"') return invalid(std::string(name) + " 不是文本");
  std::string value;
  if (!c.read_string(value)) return kNotJson;
  return value;
}

// Walks one object's members: `on_member(key)` reads or skips each value. A key given twice
// fails the object.
template <class OnMember>
std::expected<void, std::string> read_object(Cursor& c, std::string_view name, OnMember on_member) {
  if (c.peek() != '{') {
    return invalid(name.empty() ? std::string("不是 JSON 对象") : std::string(name) + " 不是对象");
  }
  if (!c.begin_object()) return kNotJson;
  std::set<std::string, std::less<>> seen;
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    const int step = c.next_member(first, key, scratch);
    if (step < 0) return kNotJson;
    if (step == 0) return {};
    // The seen-set must own its keys, so each is copied; a repeated key fails the object even when
    // its value would only be skipped, e.g. two "notes" members.
    std::string owned(key);
    if (!seen.insert(owned).second) return invalid("重复的键 " + owned);
    if (auto read = on_member(owned); !read) return read;
  }
}

std::expected<ReleaseEntry, std::string> read_entry(Cursor& c) {
  const std::string where = "platforms." + std::string(kUpdatePlatform);
  std::optional<std::string> url;
  std::optional<std::string> signature;
  auto read = read_object(c, where,
                          [&](const std::string& key) -> std::expected<void, std::string> {
                            if (key == "url" || key == "signature") {
                              auto value = read_text(c, where + "." + key, false);
                              if (!value) return std::unexpected(value.error());
                              (key == "url" ? url : signature) = std::move(*value);
                              return {};
                            }
                            if (!c.skip_value()) return kNotJson;
                            return {};
                          });
  if (!read) return std::unexpected(read.error());
  // An empty url or signature counts as missing, just like an absent one.
  if (!url || url->empty()) return invalid(where + " 缺少 url");
  if (!signature || signature->empty()) return invalid(where + " 缺少 signature");
  return ReleaseEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
  Cursor c(text);
  ReleaseManifest manifest;
  bool has_version = false;
  bool has_platforms = false;
  auto read = read_object(c, "", [&](const std::string& key) -> std::expected<void, std::string> {
    if (key == "version") {
      auto value = read_text(c, key, false);
      if (!value) return std::unexpected(value.error());
      // The double dereference holds because read_text without nullable never yields an empty
      // optional.
      manifest.version = std::move(**value);
      has_version = true;
      return {};
    }
    if (key == "notes" || key == "pub_date") {
      auto value = read_text(c, key, true);
      if (!value) return std::unexpected(value.error());
      (key == "notes" ? manifest.notes : manifest.pub_date) = std::move(*value);
      return {};
    }
    if (key == "platforms") {
      has_platforms = true;
      return read_object(c, key,
                         [&](const std::string& platform) -> std::expected<void, std::string> {
                           // Other platforms' entries are skipped unchecked, so a malformed one
                           // cannot fail this platform's update; when ours is absent, entry is
                           // left as it was.
                           if (platform != kUpdatePlatform) {
                             if (!c.skip_value()) return kNotJson;
                             return {};
                           }
                           auto entry = read_entry(c);
                           if (!entry) return std::unexpected(entry.error());
                           manifest.entry = std::move(*entry);
                           return {};
                         });
    }
    if (!c.skip_value()) return kNotJson;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Text left after the top object that at_end does not accept makes the whole manifest invalid
  // JSON.
  if (!c.at_end()) return kNotJson;
  // Presence is checked only after the walk, so a structural or type error anywhere is reported
  // first; the semver check then runs before platforms are required.
  if (!has_version) return invalid("缺少 version");
  auto semver = parse_semver(manifest.version);
  if (!semver) return invalid("version 不是语义化版本（" + manifest.version + "）");
  manifest.semver = std::move(*semver);
  if (!has_platforms) return invalid("缺少 platforms");
  return manifest;
}

}  // namespace velmora
