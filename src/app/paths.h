#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The user's home folder ($HOME, else the password database).
std::expected<std::filesystem::path, std::string> home_dir();
// $XDG_CONFIG_HOME/net.orbenic.news (default ~/.config): settings.json lives here.
std::expected<std::filesystem::path, std::string> config_dir();
// $XDG_DATA_HOME/net.orbenic.news (default ~/.local/share): the message caches live here.
std::expected<std::filesystem::path, std::string> data_dir();
// The user's Pictures folder from user-dirs.dirs; none when the user has not named one.
std::optional<std::filesystem::path> pictures_dir();

// Creates the folder and its missing parents; new folders are private to the user (0700).
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Takes every permission bit outside `mode` (0700, 0600) away from an existing folder or file of
// this user. A symlink, a missing path or someone else's is left as it is.
void restrict_to_owner(const std::filesystem::path& path, unsigned mode);

}  // namespace velmora
