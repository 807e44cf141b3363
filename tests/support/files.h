#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`, creating its folder first; false when that fails.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::testing
