#pragma once

// Where the program's web process extension (web_extension/release_memory.cc) is found.

#include <filesystem>
#include <optional>

namespace velmora::desktop {

// The folder of the web process extension for the program at `program`: web-extensions beside
// it in the build tree, lib/velmora/web-extensions in an install tree (bin/velmora). None when
// neither exists.
std::optional<std::filesystem::path> find_web_extensions_dir(const std::filesystem::path& program);

}  // namespace velmora::desktop
