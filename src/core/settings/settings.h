#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/page_options.h"

namespace velmora {

// The built-in server base URL: https, no trailing "/".
inline constexpr std::string_view DEFAULT_SERVER_URL = "https://news.orbenic.net";

std::string default_theme();
std::string default_sound_choice();
std::string default_custom_color();

// Everything remembered between runs. The member initialisers are the defaults of a key that a
// valid settings.json lacks; `default_settings()` gives the different start-up defaults.
struct Settings {
  std::string server_url;
  std::string token;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role;
  std::int64_t cache_retention_days = page_options::kDefaultRetentionDays;
  std::string theme = default_theme();
  std::string sound_choice = default_sound_choice();
  std::vector<std::int64_t> channel_order;
  std::string custom_color = default_custom_color();
  bool bubble_enabled = true;

  bool operator==(const Settings&) const = default;
};

// The record used when settings.json is missing or unreadable: signed out, default server,
// theme and sound left empty, bubble off.
Settings default_settings();

// How settings.json was found at start-up.
enum class SettingsFileState {
  kLoaded,   // read and valid
  kMissing,  // no file, or a folder at the path
  kDamaged,  // a file that did not load: unreadable, larger than kMaxSettingsBytes, not UTF-8,
             // not the record; or no file at all (a named pipe, a socket, a link to a device)
};

// settings.json is a few hundred bytes; a larger file is damaged and not read further.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

struct LoadedSettings {
  Settings settings;
  SettingsFileState state = SettingsFileState::kMissing;
};

// Reads settings.json (at most kMaxSettingsBytes of it); never fails and never writes. A file
// that is not kLoaded gives `default_settings()`.
LoadedSettings read_settings_file(const std::filesystem::path& path);

// Reads settings.json; never fails and never writes.
Settings load_settings(const std::filesystem::path& path);

// Where a damaged settings.json is kept: the path with ".bad" added.
std::filesystem::path damaged_settings_path(const std::filesystem::path& path);

// Keeps the damaged file at `path` beside it as damaged_settings_path(path), replacing an older
// one: the file is moved there, or for a symlink to a file its target's bytes are copied there
// (a link to anything else is moved itself). Answers
// the file-system error text; nothing at `path` is no error.
std::expected<void, std::string> keep_damaged_settings(const std::filesystem::path& path);

// Removes the temporary files that a save interrupted by a crash left beside settings.json (they
// may hold the token). Answers how many were removed.
std::size_t remove_stale_settings_temps(const std::filesystem::path& path);

// The exact text `save_settings` writes.
std::string settings_to_text(const Settings& settings);

// Replaces settings.json whole: a temporary file in the same folder is written, flushed to disk
// and renamed over the old one, so a crash leaves either the old or the new file. The file is
// private to the user (0600). When settings.json is a symlink, its final target is replaced the
// same way (in the target's folder) and the link stays. Answers the file-system error text on
// failure.
std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                               const Settings& settings);

// For a file that save_settings cannot replace (a full disk, a folder that may not be written):
// writes the record over the file's own bytes, padded with spaces to the file's length, so that
// no byte more is needed. Only when the record's text is no longer than the file (a record that
// has lost its sign-in is); answers the file-system error text otherwise. A crash midway leaves
// a file that does not load, which is read as no settings at all.
std::expected<void, std::string> overwrite_settings_in_place(const std::filesystem::path& path,
                                                             const Settings& settings);

std::string normalize_server_url(std::string_view text);
std::string normalize_theme(std::string_view text);
std::string normalize_sound_choice(std::string_view text);
std::string normalize_custom_color(std::string_view text);

// The operating system's wording of an errno value.
std::string os_error_text(int err);

}  // namespace velmora

template <>
struct velmora::json::RecordDef<velmora::Settings> {
  using R = velmora::Settings;
  static constexpr std::array fields = {
      field<&R::server_url>("server_url"),
      field<&R::token>("token"),
      field<&R::username>("username"),
      field<&R::display_name>("display_name"),
      field<&R::avatar_url>("avatar_url"),
      field<&R::role>("role"),
      field<&R::cache_retention_days>("cache_retention_days"),
      field<&R::theme>("theme"),
      field<&R::sound_choice>("sound_choice"),
      field<&R::channel_order>("channel_order"),
      field<&R::custom_color>("custom_color"),
      field<&R::bubble_enabled>("bubble_enabled"),
  };
};
