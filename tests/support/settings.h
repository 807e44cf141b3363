#pragma once

// settings.json as tests arrange it before set-up.

#include <expected>
#include <filesystem>
#include <string>

#include "core/settings/settings.h"

namespace velmora::testing {

// The record a sign-in leaves: `username` signed in with `token` at `server_url`; every other
// member as a file without its key gives.
Settings signed_in_settings(std::string server_url, std::string token, std::string username);

// Saves the record at `path` the way the program does, creating the folder first.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const Settings& settings);

}  // namespace velmora::testing
